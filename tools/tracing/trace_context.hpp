// Trace context carried in tools::Context: the current span (trace id, span id, flags,
// tracestate) and the baggage, with W3C propagation ("traceparent", "tracestate", "baggage")
// through header callbacks so HTTP and AMQP can share it. Spans are not exported.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/context.hpp"

namespace tools::tracing {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

inline constexpr std::uint8_t kFlagSampled = 0x01;

struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  std::uint8_t flags = 0;
  // The "tracestate" header as received, passed on unchanged (empty: none).
  std::string trace_state;
  // True when the span came from another process (Extract).
  bool remote = false;

  // Both ids are not all zeros.
  bool IsValid() const;
  bool Sampled() const { return (flags & kFlagSampled) != 0; }
};

// A span of this process: its context, its name and the span it is a child of.
struct Span {
  SpanContext context;
  std::string name;
  std::optional<SpanId> parent_span_id;
};

// Context keys of the current span and of the baggage.
inline constexpr std::string_view kSpanKey = "tools.tracing.span";
inline constexpr std::string_view kBaggageKey = "tools.tracing.baggage";

// A child context whose current span has the given context (for a remote parent).
Context WithSpan(const Context& ctx, SpanContext span);
// The current span's context, or null when the context holds no span.
const SpanContext* SpanFromContext(const Context& ctx);
const Span* CurrentSpan(const Context& ctx);

// A child context with a new span named `name`: a new span id, the current span's trace id,
// flags and tracestate, or a new sampled trace when there is no valid current span.
Context StartSpan(const Context& ctx, std::string_view name);
// A child context with a new span named `name` that starts a trace of its own whatever the
// current span is: a server's span for a request that arrived without trace headers.
Context StartRootSpan(const Context& ctx, std::string_view name);

// Random, never all-zero ids from a per-thread generator.
TraceId NewTraceId();
SpanId NewSpanId();

// 32 / 16 lowercase hex digits.
std::string TraceIdHex(const TraceId& id);
std::string TraceIdHex(const SpanContext& span);
std::string SpanIdHex(const SpanId& id);
// The trace id of the context's span, 32 zeros without one.
std::string TraceIdHexFromContext(const Context& ctx);
// The same written over `out`, whose storage is reused (a text made for every request).
void AssignTraceIdHexFromContext(const Context& ctx, std::string& out);

// "00-<trace id>-<span id>-<flags>".
std::string FormatTraceparent(const SpanContext& span);
// Parses a traceparent value: version "ff" and upper-case hex are rejected, version "00" must be
// exactly 55 characters, a later version may carry more data after a '-', all-zero ids are
// invalid. Only the sampled flag is kept. Returns nothing when the value is invalid.
std::optional<SpanContext> ParseTraceparent(std::string_view value);

// One baggage member: a key (a token), a value (decoded), and its properties as written
// ("p1;p2=v2", without the leading ';').
struct BaggageMember {
  std::string key;
  std::string value;
  std::string properties;
};

class Baggage {
 public:
  // Parses a "baggage" header value; an invalid value gives empty baggage.
  static Baggage Parse(std::string_view header);
  // "k1=v1;p,k2=v2" with the values percent-encoded.
  std::string String() const;

  const std::vector<BaggageMember>& members() const { return members_; }
  bool empty() const { return members_.empty(); }
  const BaggageMember* Find(std::string_view key) const;
  // Adds or replaces a member. Returns false when the key is not a valid token.
  bool Set(std::string_view key, std::string_view value, std::string_view properties = {});

 private:
  std::vector<BaggageMember> members_;
};

Context WithBaggage(const Context& ctx, Baggage baggage);
// The context's baggage, or null.
const Baggage* BaggageFromContext(const Context& ctx);

// Reads a header (empty when absent); the header name is given in lower case.
using HeaderGetter = std::function<std::string(std::string_view name)>;
using HeaderSetter = std::function<void(std::string_view name, std::string_view value)>;

// A child context with the remote span of a valid "traceparent" (with its "tracestate") and the
// "baggage"; without valid headers the context is returned as it is.
Context Extract(const Context& ctx, const HeaderGetter& get);
// Sets "traceparent" and "tracestate" for the current span (when valid) and "baggage" (when
// not empty).
void Inject(const Context& ctx, const HeaderSetter& set);

}  // namespace tools::tracing
