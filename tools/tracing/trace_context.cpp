/*
 * Carries trace identity and baggage between a Context and the W3C traceparent, tracestate and
 * baggage headers. Extract parses incoming headers into context values, StartSpan derives a child
 * from the current span, and Inject writes the current span and baggage to outgoing headers. Span
 * and baggage sit under separate context keys, so either can be present without the other.
 * Malformed input is dropped without an error: the parsers return nothing or an empty result, and
 * the context keeps what it had.
 */
#include "tools/tracing/trace_context.hpp"

#include <algorithm>
#include <random>

namespace tools::tracing {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kTraceparent = "traceparent";
constexpr std::string_view kTracestate = "tracestate";
constexpr std::string_view kBaggageHeader = "baggage";
// Length of a version 00 value: 2 version digits, 32 trace id, 16 span id and 2 flag digits, plus
// 3 dashes.
constexpr std::size_t kTraceparentSize = 55;
constexpr std::size_t kMaxTracestateMembers = 32;
constexpr std::size_t kMaxBaggageMembers = 180;
constexpr std::size_t kMaxBaggageBytes = 8192;

std::mt19937_64& Generator() {
  // One generator per thread needs no lock. It is seeded from random_device once, on the thread's
  // first use.
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seed{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seed);
  }();
  return gen;
}

template <std::size_t N>
void FillRandom(std::array<std::uint8_t, N>& bytes) {
  auto& gen = Generator();
  // Draws again if every byte came out zero, because IsValid treats an all-zero id as no id.
  do {
    // Each draw fills up to eight bytes, low byte first. The inner bound stops the last draw at N
    // when N is not a multiple of eight.
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t v = gen();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j)
        bytes[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
  } while (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
}

template <std::size_t N>
void AssignHex(const std::array<std::uint8_t, N>& bytes, std::string& out) {
  // Replaces the old content of `out` and can reuse its storage.
  out.resize(2 * N);
  for (std::size_t i = 0; i < N; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0xf];
  }
}

template <std::size_t N>
std::string Hex(const std::array<std::uint8_t, N>& bytes) {
  std::string out;
  AssignHex(bytes, out);
  return out;
}

// Lower-case hex only: the trace-context format does not allow upper case.
int LowerHexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// Percent-encoding allows both cases.
int AnyCaseHexValue(char c) {
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return LowerHexValue(c);
}

// Demands exactly two digits per byte: "4b" gives 4 << 4 | 11 = 75. On failure `out` may be partly
// written, so callers must drop it.
template <std::size_t N>
bool ParseHex(std::string_view s, std::array<std::uint8_t, N>& out) {
  if (s.size() != 2 * N)
    return false;
  for (std::size_t i = 0; i < N; ++i) {
    int hi = LowerHexValue(s[2 * i]);
    int lo = LowerHexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

template <std::size_t N>
bool AllZero(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Splits on `sep`, trimming optional white space around each piece.
std::vector<std::string_view> SplitTrimmed(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto pos = s.find(sep);
    // The pieces are views into the caller's text and must not outlive it. Empty pieces are kept:
    // "a, ,b" gives "a", "" and "b", and empty text gives one empty piece, so the result has at
    // least one element.
    parts.push_back(TrimOws(s.substr(0, pos)));
    if (pos == std::string_view::npos)
      return parts;
    s.remove_prefix(pos + 1);
  }
}

bool IsLcAlpha(char c) {
  return c >= 'a' && c <= 'z';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsKeyChar(char c) {
  return IsLcAlpha(c) || IsDigit(c) || c == '_' || c == '-' || c == '*' || c == '/';
}

// simple-key, or tenant-id "@" system-id.
bool IsTracestateKey(std::string_view key) {
  // Splits at the first '@'. A second one falls into the system part, where IsKeyChar refuses it.
  // The longest tenant form, 241 + 1 + 14, is 256 characters, the same limit as for a simple key.
  auto at = key.find('@');
  if (at == std::string_view::npos) {
    return !key.empty() && key.size() <= 256 && IsLcAlpha(key[0]) &&
           std::all_of(key.begin(), key.end(), IsKeyChar);
  }
  std::string_view tenant = key.substr(0, at);
  std::string_view system = key.substr(at + 1);
  return !tenant.empty() && tenant.size() <= 241 && (IsLcAlpha(tenant[0]) || IsDigit(tenant[0])) &&
         std::all_of(tenant.begin(), tenant.end(), IsKeyChar) && !system.empty() &&
         system.size() <= 14 && IsLcAlpha(system[0]) &&
         std::all_of(system.begin(), system.end(), IsKeyChar);
}

bool IsTracestateValue(std::string_view value) {
  // Spaces are allowed inside a value but not at its end.
  if (value.empty() || value.size() > 256 || value.back() == ' ')
    return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7e && c != ',' && c != '='; });
}

// The tracestate list with empty members dropped, or empty when it is not valid (an invalid
// tracestate is discarded without affecting the traceparent).
std::string NormalizeTracestate(std::string_view header) {
  std::string out;
  std::vector<std::string_view> keys;
  for (std::string_view member : SplitTrimmed(header, ',')) {
    // Empty members are legal in a list and do not count towards the limit: "a=1,,b=2" becomes
    // "a=1,b=2".
    if (member.empty())
      continue;
    auto eq = member.find('=');
    if (eq == std::string_view::npos)
      return {};
    std::string_view key = member.substr(0, eq);
    // The key ends at the first '=', and a further one makes the value invalid. A repeated key
    // invalidates the entire list, not just the second member.
    if (!IsTracestateKey(key) || !IsTracestateValue(member.substr(eq + 1)) ||
        std::find(keys.begin(), keys.end(), key) != keys.end())
      return {};
    keys.push_back(key);
    if (keys.size() > kMaxTracestateMembers)
      return {};
    if (!out.empty())
      out.push_back(',');
    out.append(member);
  }
  return out;
}

bool IsTokenChar(char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kSpecials.find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// Characters a baggage value may hold without percent-encoding.
bool IsBaggageOctet(char c) {
  // '%' passes this test, so both percent functions handle it separately. Spaces, control
  // characters and bytes outside ASCII fail.
  return c >= 0x21 && c <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\';
}

// "a%20b" gives "a b". On false, `out` holds only the part decoded so far.
bool PercentDecode(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!IsBaggageOctet(s[i]))
      return false;
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text: at i = 0, "%41" has size 3 and passes, while "%4" has
    // size 2 and fails.
    if (i + 2 >= s.size())
      return false;
    int hi = AnyCaseHexValue(s[i + 1]);
    int lo = AnyCaseHexValue(s[i + 2]);
    if (hi < 0 || lo < 0)
      return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
    // Skips the two digits; the loop's own step moves past the '%'.
    i += 2;
  }
  return true;
}

// Appends to `out`, where PercentDecode clears it first.
void PercentEncode(std::string_view s, std::string& out) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  for (char c : s) {
    // A literal '%' is written as %25, otherwise decoding would read it as the start of an escape.
    if (IsBaggageOctet(c) && c != '%') {
      out.push_back(c);
      continue;
    }
    auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kUpperHex[b >> 4]);
    out.push_back(kUpperHex[b & 0xf]);
  }
}

// property = key OWS "=" OWS value / key; returns it normalized, or nothing when invalid.
std::optional<std::string> NormalizeProperty(std::string_view property) {
  auto eq = property.find('=');
  // Without '=' the substr takes the whole text, so a bare key is a complete property.
  std::string_view key = TrimOws(property.substr(0, eq));
  if (!IsToken(key))
    return std::nullopt;
  std::string out(key);
  if (eq == std::string_view::npos)
    return out;
  std::string_view value = TrimOws(property.substr(eq + 1));
  // The value is checked but not decoded. Its escapes stay as received and can be written out
  // again unchanged.
  if (!std::all_of(value.begin(), value.end(), IsBaggageOctet))
    return std::nullopt;
  out.push_back('=');
  out.append(value);
  return out;
}

}  // namespace

bool SpanContext::IsValid() const {
  return !AllZero(trace_id) && !AllZero(span_id);
}

Context WithSpan(const Context& ctx, SpanContext span) {
  // The stored span has no name and no parent id. A later StartSpan on the result uses it as the
  // parent.
  return ctx.WithValue(kSpanKey, Span{std::move(span), std::string(), std::nullopt});
}

const Span* CurrentSpan(const Context& ctx) {
  return ctx.Value<Span>(kSpanKey);
}

const SpanContext* SpanFromContext(const Context& ctx) {
  const Span* span = CurrentSpan(ctx);
  // Points into the stored span, not at a copy.
  return span != nullptr ? &span->context : nullptr;
}

namespace {

Context StartSpanWithParent(const Context& ctx, std::string_view name, const SpanContext* parent) {
  Span span;
  span.name = std::string(name);
  // A parent that is not valid counts as none, so the span starts a new trace instead of
  // inheriting a zero id.
  if (parent != nullptr && parent->IsValid()) {
    span.context.trace_id = parent->trace_id;
    // The child keeps the parent's sampling decision, so a trace stays sampled or unsampled across
    // its spans. `remote` is not copied, because the child was started here.
    span.context.flags = parent->flags;
    span.context.trace_state = parent->trace_state;
    span.parent_span_id = parent->span_id;
  } else {
    span.context.trace_id = NewTraceId();
    span.context.flags = kFlagSampled;
  }
  // Set in both cases: a child shares its parent's trace id but needs a span id of its own.
  span.context.span_id = NewSpanId();
  return ctx.WithValue(kSpanKey, std::move(span));
}

}  // namespace

Context StartSpan(const Context& ctx, std::string_view name) {
  return StartSpanWithParent(ctx, name, SpanFromContext(ctx));
}

Context StartRootSpan(const Context& ctx, std::string_view name) {
  // Passing no parent ignores the current span of ctx. Other values of ctx, baggage among them,
  // carry over.
  return StartSpanWithParent(ctx, name, nullptr);
}

TraceId NewTraceId() {
  TraceId id;
  FillRandom(id);
  return id;
}

SpanId NewSpanId() {
  SpanId id;
  FillRandom(id);
  return id;
}

std::string TraceIdHex(const TraceId& id) {
  return Hex(id);
}

std::string TraceIdHex(const SpanContext& span) {
  return Hex(span.trace_id);
}

std::string SpanIdHex(const SpanId& id) {
  return Hex(id);
}

std::string TraceIdHexFromContext(const Context& ctx) {
  std::string out;
  AssignTraceIdHexFromContext(ctx, out);
  return out;
}

// Gives 32 characters in either case, with zeros standing for no span. Taking the string from the
// caller allows its storage to be reused between calls.
void AssignTraceIdHexFromContext(const Context& ctx, std::string& out) {
  const SpanContext* span = SpanFromContext(ctx);
  if (span != nullptr)
    AssignHex(span->trace_id, out);
  else
    out.assign(32, '0');
}

std::string FormatTraceparent(const SpanContext& span) {
  // The version is fixed at 00, whatever version a remote parent used.
  std::string out = "00-";
  out += Hex(span.trace_id);
  out.push_back('-');
  out += Hex(span.span_id);
  out.push_back('-');
  out.push_back(kHexDigits[span.flags >> 4]);
  out.push_back(kHexDigits[span.flags & 0xf]);
  return out;
}

std::optional<SpanContext> ParseTraceparent(std::string_view value) {
  // The length test must come first, as it makes the fixed positions below readable. The dashes
  // sit at 2, 35 and 52, after 2, 32 and 16 digits.
  if (value.size() < kTraceparentSize || value[2] != '-' || value[35] != '-' || value[52] != '-')
    return std::nullopt;
  std::array<std::uint8_t, 1> version{};
  std::array<std::uint8_t, 1> flags{};
  SpanContext span;
  if (!ParseHex(value.substr(0, 2), version) || !ParseHex(value.substr(3, 32), span.trace_id) ||
      !ParseHex(value.substr(36, 16), span.span_id) || !ParseHex(value.substr(53, 2), flags))
    return std::nullopt;
  // The trace-context format reserves version ff as invalid.
  if (version[0] == 0xff)
    return std::nullopt;
  // Version 00 has exactly four fields; a later version may append fields after a '-'.
  if (version[0] == 0 && value.size() != kTraceparentSize)
    return std::nullopt;
  // A longer value may only go on with a further field: "-01-x" is accepted for a later version,
  // "-01x" is not.
  if (value.size() > kTraceparentSize && value[kTraceparentSize] != '-')
    return std::nullopt;
  if (!span.IsValid())
    return std::nullopt;
  // Keeps only the sampled bit, so flags this code does not know are not passed on: 03 becomes 01.
  span.flags = flags[0] & kFlagSampled;
  return span;
}

Baggage Baggage::Parse(std::string_view header) {
  Baggage baggage;
  // The size limit applies to the raw header, before decoding.
  if (TrimOws(header).empty() || header.size() > kMaxBaggageBytes)
    return baggage;
  // One bad member discards all the baggage. That includes an empty one, as in "a=1,,b=2", because
  // it has no '='; NormalizeTracestate tolerates that case.
  for (std::string_view member : SplitTrimmed(header, ',')) {
    std::vector<std::string_view> pieces = SplitTrimmed(member, ';');
    auto eq = pieces[0].find('=');
    if (eq == std::string_view::npos)
      return {};
    std::string_view key = TrimOws(pieces[0].substr(0, eq));
    std::string value;
    // The value is stored decoded and String encodes it again; properties keep their escapes.
    if (!IsToken(key) || !PercentDecode(TrimOws(pieces[0].substr(eq + 1)), value))
      return {};
    std::string properties;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      std::optional<std::string> property = NormalizeProperty(pieces[i]);
      if (!property)
        return {};
      if (!properties.empty())
        properties.push_back(';');
      properties += *property;
    }
    // A repeated key replaces the earlier entry in place: "a=1,b=2,a=3" leaves a=3, then b=2. The
    // member limit therefore counts distinct keys.
    baggage.Set(key, value, properties);
    if (baggage.members_.size() > kMaxBaggageMembers)
      return {};
  }
  return baggage;
}

std::string Baggage::String() const {
  std::string out;
  for (const BaggageMember& m : members_) {
    if (!out.empty())
      out.push_back(',');
    out += m.key;
    out.push_back('=');
    PercentEncode(m.value, out);
    if (!m.properties.empty()) {
      out.push_back(';');
      // Properties go out exactly as stored, so whoever calls Set must pass them already
      // normalized and joined with ';'.
      out += m.properties;
    }
  }
  return out;
}

// The pointer leads into the member vector, and a Set that adds a key can invalidate it.
const BaggageMember* Baggage::Find(std::string_view key) const {
  for (const BaggageMember& m : members_) {
    if (m.key == key)
      return &m;
  }
  return nullptr;
}

bool Baggage::Set(std::string_view key, std::string_view value, std::string_view properties) {
  // Refuses an empty key or one with characters outside the token set, as it could not be written
  // to the header. The baggage is then unchanged.
  if (!IsToken(key))
    return false;
  for (BaggageMember& m : members_) {
    if (m.key == key) {
      m.value = std::string(value);
      // The old properties are replaced together with the value, not merged.
      m.properties = std::string(properties);
      return true;
    }
  }
  members_.push_back(BaggageMember{std::string(key), std::string(value), std::string(properties)});
  return true;
}

Context WithBaggage(const Context& ctx, Baggage baggage) {
  return ctx.WithValue(kBaggageKey, std::move(baggage));
}

const Baggage* BaggageFromContext(const Context& ctx) {
  return ctx.Value<Baggage>(kBaggageKey);
}

Context Extract(const Context& ctx, const HeaderGetter& get) {
  Context out = ctx;
  // Without a usable traceparent the span already in ctx stays current, and tracestate is not even
  // read, since it has no meaning alone.
  if (std::optional<SpanContext> span = ParseTraceparent(TrimOws(get(kTraceparent)))) {
    span->trace_state = NormalizeTracestate(get(kTracestate));
    // Marks the span as one that came from another process.
    span->remote = true;
    out = WithSpan(out, std::move(*span));
  }
  Baggage baggage = Baggage::Parse(get(kBaggageHeader));
  // Empty baggage, which is also the result of a header that failed to parse, does not hide
  // baggage already in ctx.
  if (!baggage.empty())
    out = WithBaggage(out, std::move(baggage));
  return out;
}

void Inject(const Context& ctx, const HeaderSetter& set) {
  const SpanContext* span = SpanFromContext(ctx);
  // An invalid span is not sent. tracestate goes out only along with a traceparent, while baggage
  // below does not depend on a span.
  if (span != nullptr && span->IsValid()) {
    set(kTraceparent, FormatTraceparent(*span));
    if (!span->trace_state.empty())
      set(kTracestate, span->trace_state);
  }
  const Baggage* baggage = BaggageFromContext(ctx);
  if (baggage != nullptr && !baggage->empty())
    set(kBaggageHeader, baggage->String());
}

}  // namespace tools::tracing
