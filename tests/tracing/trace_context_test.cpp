/*
 * Checks how trace data crosses process borders as traceparent, tracestate and baggage text, and
 * how spans live in a Context. The codec tests put one header through a parser and compare what
 * comes back out. The propagation tests follow the whole path: Extract reads headers through a
 * getter callback into a Context, StartSpan derives a child from it, and Inject hands the child's
 * headers to a setter callback. Deriving a Context leaves its parent as it was, so a test can hold
 * root and child side by side.
 */
#include "tools/tracing/trace_context.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace tools::tracing {
namespace {

constexpr std::string_view kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr std::string_view kSpan = "00f067aa0ba902b7";

TEST(Traceparent, ParseTable) {
  struct Case {
    std::string value;
    bool valid;
    // Compared for accepted values alone, so the 0 in the rejected rows is a filler.
    std::uint8_t flags;
  };
  // A string_view cannot be joined to a literal with +, hence the std::string copies.
  const std::string t(kTrace);
  const std::string s(kSpan);
  // A version 00 value has 2+1+32+1+16+1+2 = 55 characters. Flags keep bit 0 alone: ff gives 1 and
  // 02 gives 0. An extra field is refused in version 00 but allowed in cc, and version ff is
  // refused outright. The other bad rows break the digit count, the separators, the lower-case hex
  // or the rule that an id is not all zeros.
  const Case cases[] = {
      {"00-" + t + "-" + s + "-01", true, 1},
      {"00-" + t + "-" + s + "-00", true, 0},
      // Unknown flags are dropped, the sampled bit is kept.
      {"00-" + t + "-" + s + "-ff", true, 1},
      {"00-" + t + "-" + s + "-02", true, 0},
      // Later versions may carry more fields after a dash.
      {"01-" + t + "-" + s + "-01", true, 1},
      {"cc-" + t + "-" + s + "-01-what-the-future-holds", true, 1},
      {"cc-" + t + "-" + s + "-01x", false, 0},
      {"ff-" + t + "-" + s + "-01", false, 0},
      {"00-" + t + "-" + s + "-01-extra", false, 0},
      {"00-" + t + "-" + s + "-1", false, 0},
      {"00-" + std::string(32, '0') + "-" + s + "-01", false, 0},
      {"00-" + t + "-" + std::string(16, '0') + "-01", false, 0},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + s + "-01", false, 0},
      {"00-" + t + "-00F067AA0BA902B7-01", false, 0},
      {"0X-" + t + "-" + s + "-01", false, 0},
      {"00-" + t.substr(1) + "-" + s + "-01", false, 0},
      {"00_" + t + "_" + s + "_01", false, 0},
      {"00-" + t + "-" + s + "-0g", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto parsed = ParseTraceparent(c.value);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.value;
    // A refused value has no fields to compare, and the ASSERT has already confirmed that the
    // refusal was wanted.
    if (!parsed)
      continue;
    EXPECT_EQ(TraceIdHex(*parsed), kTrace);
    EXPECT_EQ(SpanIdHex(parsed->span_id), kSpan);
    EXPECT_EQ(parsed->flags, c.flags) << c.value;
  }
}

TEST(Traceparent, FormatRoundTrip) {
  auto parsed = ParseTraceparent("00-" + std::string(kTrace) + "-" + std::string(kSpan) + "-01");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(FormatTraceparent(*parsed),
            "00-" + std::string(kTrace) + "-" + std::string(kSpan) + "-01");
}

TEST(Spans, StartSpanKeepsTraceAndMakesNewSpan) {
  Context root = StartSpan(Context::Background(), "root");
  const Span* first = CurrentSpan(root);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->context.IsValid());
  EXPECT_TRUE(first->context.Sampled());
  EXPECT_EQ(first->name, "root");
  EXPECT_FALSE(first->parent_span_id.has_value());

  Context child = StartSpan(root, "child");
  const Span* second = CurrentSpan(child);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->context.trace_id, first->context.trace_id);
  EXPECT_NE(second->context.span_id, first->context.span_id);
  // parent_span_id is an optional: empty for the root, and equal to the root's span id here.
  EXPECT_EQ(second->parent_span_id, first->context.span_id);
  // The parent context is unchanged.
  EXPECT_EQ(SpanFromContext(root)->span_id, first->context.span_id);

  EXPECT_EQ(SpanFromContext(Context::Background()), nullptr);
  // With no span the result is 32 zeros, not an empty string; ParseTraceparent refuses that same
  // id.
  EXPECT_EQ(TraceIdHexFromContext(Context::Background()), std::string(32, '0'));
  EXPECT_EQ(TraceIdHexFromContext(child), TraceIdHex(first->context.trace_id));
}

TEST(Spans, IdsAreRandom) {
  std::set<TraceId> traces;
  std::set<SpanId> spans;
  // A set drops duplicates, so a size below 1000 means an id came twice. 1000 draws make about
  // 500000 pairs, which is negligible against the 2^64 values of even the shorter span id.
  for (int i = 0; i < 1000; ++i) {
    traces.insert(NewTraceId());
    spans.insert(NewSpanId());
  }
  EXPECT_EQ(traces.size(), 1000u);
  EXPECT_EQ(spans.size(), 1000u);
}

TEST(Propagation, ExtractThenInjectChildSpan) {
  // std::less<> lets find take the getter's string_view without building a std::string key.
  std::map<std::string, std::string, std::less<>> in = {
      {"traceparent", "00-" + std::string(kTrace) + "-" + std::string(kSpan) + "-01"},
      {"tracestate", "congo=t61rcWkgMzE, rojo=00f067aa0ba902b7"},
      {"baggage", "userId=alice%20smith;p1;p2 = v2, serverNode = DF%2028,isProduction=false"},
  };
  auto get = [&in](std::string_view name) {
    auto it = in.find(name);
    // The getter reports a missing header to Extract as an empty string.
    return it == in.end() ? std::string() : it->second;
  };
  Context ctx = Extract(Context::Background(), get);
  const SpanContext* remote = SpanFromContext(ctx);
  ASSERT_NE(remote, nullptr);
  EXPECT_TRUE(remote->remote);
  EXPECT_EQ(remote->trace_state, "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7");
  const Baggage* baggage = BaggageFromContext(ctx);
  ASSERT_NE(baggage, nullptr);
  ASSERT_NE(baggage->Find("userId"), nullptr);
  EXPECT_EQ(baggage->Find("userId")->value, "alice smith");
  EXPECT_EQ(baggage->Find("userId")->properties, "p1;p2=v2");
  // %20 takes exactly two hex digits, so DF%2028 decodes to "DF", a space and "28".
  EXPECT_EQ(baggage->Find("serverNode")->value, "DF 28");

  Context child = StartSpan(ctx, "handler");
  std::map<std::string, std::string, std::less<>> out;
  Inject(child, [&out](std::string_view k, std::string_view v) { out[std::string(k)] = v; });
  const std::string prefix = "00-" + std::string(kTrace) + "-";
  // The prefix is 36 characters long, so the new span id fills positions 36 to 51 and the flags
  // part starts at 52.
  ASSERT_EQ(out["traceparent"].size(), 55u);
  EXPECT_EQ(out["traceparent"].substr(0, prefix.size()), prefix);
  EXPECT_NE(out["traceparent"].substr(prefix.size(), 16), kSpan);
  EXPECT_EQ(out["traceparent"].substr(52), "-01");
  EXPECT_EQ(out["tracestate"], "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7");
  // Order is kept and values are percent-encoded again, while the optional spaces of the incoming
  // header are gone.
  EXPECT_EQ(out["baggage"], "userId=alice%20smith;p1;p2=v2,serverNode=DF%2028,isProduction=false");
}

TEST(Propagation, InvalidHeadersLeaveContextAlone) {
  std::map<std::string, std::string, std::less<>> in = {
      {"traceparent", "00-" + std::string(32, '0') + "-" + std::string(kSpan) + "-01"},
      {"tracestate", "a=1"},
      {"baggage", "no-equals-sign"},
  };
  Context ctx = Extract(Context::Background(), [&in](std::string_view name) {
    auto it = in.find(name);
    return it == in.end() ? std::string() : it->second;
  });
  EXPECT_EQ(SpanFromContext(ctx), nullptr);
  EXPECT_EQ(BaggageFromContext(ctx), nullptr);
  // Inject must not call its setter at all when the context has neither a span nor baggage, not
  // even with empty values.
  std::map<std::string, std::string> out;
  Inject(ctx, [&out](std::string_view k, std::string_view v) { out[std::string(k)] = v; });
  EXPECT_TRUE(out.empty());
}

TEST(Tracestate, InvalidListIsDropped) {
  struct Case {
    const char* header;
    const char* want;
  };
  // An empty member between commas is skipped, but one bad member drops the whole list: "a=x,y"
  // does not keep a=x.
  const Case cases[] = {
      {"a=1,,b=2", "a=1,b=2"},
      {"tenant@sys=x", "tenant@sys=x"},
      {"A=1", ""},
      {"a=1,a=2", ""},
      {"a", ""},
      {"a=x,y", ""},
      {"a=", ""},
  };
  for (const auto& c : cases) {
    Context ctx = Extract(Context::Background(), [&c](std::string_view name) {
      if (name == "traceparent")
        return "00-" + std::string(kTrace) + "-" + std::string(kSpan) + "-01";
      return name == "tracestate" ? std::string(c.header) : std::string();
    });
    // The traceparent is good in each case, so a bad tracestate costs the list and not the span.
    ASSERT_NE(SpanFromContext(ctx), nullptr);
    EXPECT_EQ(SpanFromContext(ctx)->trace_state, c.want) << c.header;
  }
}

TEST(BaggageCodec, Table) {
  struct Case {
    const char* header;
    const char* serialized;  // "" when the header is invalid
  };
  // Values are decoded and encoded again, which turns %e2 into %E2. For a repeated key the last
  // value wins. Unlike the empty member in a tracestate, a trailing comma makes the whole header
  // invalid.
  const Case cases[] = {
      {"k=v", "k=v"},
      {" k = v ", "k=v"},
      {"k=a%2Cb%3Bc", "k=a%2Cb%3Bc"},
      {"k=%e2%82%ac", "k=%E2%82%AC"},
      {"k=", "k="},
      {"k=v;prop", "k=v;prop"},
      {"k=v,k=w", "k=w"},
      {"k=bad value", ""},
      {"k=100%", ""},
      {"=v", ""},
      {"k v=1", ""},
      {"k=v,", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Baggage::Parse(c.header).String(), c.serialized) << c.header;

  Baggage b;
  EXPECT_TRUE(b.Set("name", "a b,c;d%\\\""));
  EXPECT_FALSE(b.Set("bad key", "x"));
  // The refused key left nothing behind: the output holds the one accepted entry.
  EXPECT_EQ(b.String(), "name=a%20b%2Cc%3Bd%25%5C%22");
  EXPECT_EQ(Baggage::Parse(b.String()).Find("name")->value, "a b,c;d%\\\"");
}

}  // namespace
}  // namespace tools::tracing
