/*
 * Converts an instant between RFC 3339 text, JSON, nanosecond time points and database values. The
 * conversions meet in whole UTC seconds, nanoseconds counted forward from that second, and the
 * offset the text was given in. UnmarshalJSON strips the quotes and hands over to UnmarshalText,
 * which checks everything before it stores anything. Text and database output are in UTC and do
 * not carry the offset.
 */
#include "tools/types/utc_time.hpp"

#include <charconv>
#include <optional>

namespace tools::types {
namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Pads on the left, so 7 at width 2 gives "07"; a longer number is not cut.
std::string Pad(unsigned value, int width) {
  std::string s = std::to_string(value);
  if (static_cast<int>(s.size()) < width)
    s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
  return s;
}

// Reads exactly `width` decimal digits at `pos`.
std::optional<unsigned> Digits(std::string_view text, std::size_t pos, std::size_t width) {
  // Lets callers probe fixed positions in a short text without checking its length first.
  if (pos + width > text.size())
    return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return std::nullopt;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return v;
}

Error ParseError(std::string_view text) {
  return Error("parsing time \"" + std::string(text) + "\" as RFC 3339 failed");
}

}  // namespace

// Carries whole seconds out of `nanos` so that nanos_ stays below one second, as comparison and
// the nine-digit fraction require: 1'500'000'000 adds one second and leaves 500'000'000.
UTCTime::UTCTime(std::chrono::sys_seconds s, std::uint32_t nanos, std::chrono::seconds offset)
    : seconds_(s + seconds{nanos / kNanosPerSecond}),
      nanos_(static_cast<std::uint32_t>(nanos % kNanosPerSecond)),
      offset_(offset) {}

UTCTime UTCTime::FromTimePoint(std::chrono::sys_time<std::chrono::nanoseconds> tp) {
  // Rounds towards the past so the remainder is never negative: 0.25 s before the epoch becomes
  // second -1 plus 750'000'000 ns.
  auto s = std::chrono::floor<seconds>(tp);
  return UTCTime(s, static_cast<std::uint32_t>((tp - s).count()));
}

std::chrono::sys_time<std::chrono::nanoseconds> UTCTime::TimePoint() const {
  return seconds_ + std::chrono::nanoseconds{nanos_};
}

Result<std::string> UTCTime::MarshalJSON() const {
  const auto day = std::chrono::floor<days>(seconds_);
  static const sys_days kFirst = sys_days{year{0} / 1 / 1};
  static const sys_days kLast = sys_days{year{9999} / 12 / 31};
  if (day < kFirst || day > kLast) {
    return Wrap(Error("Time.MarshalJSON: year outside of range [0,9999]"),
                "tools types UTCTime MarshalJSON MarshalJSON failed");
  }
  const year_month_day ymd{day};
  const auto tod = seconds_ - day;
  const auto h = std::chrono::duration_cast<std::chrono::hours>(tod);
  const auto m = std::chrono::duration_cast<std::chrono::minutes>(tod - h);
  const auto s = tod - h - m;
  // Appended piece by piece: GCC 12 at -O3 raises a false -Wrestrict on `"literal" + string&&`.
  std::string out = "\"";
  // The range check above keeps the year from being negative, so the unsigned cast cannot wrap.
  out += Pad(static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  out += '-';
  out += Pad(static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  out += Pad(static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  out += Pad(static_cast<unsigned>(h.count()), 2);
  out += ':';
  out += Pad(static_cast<unsigned>(m.count()), 2);
  out += ':';
  out += Pad(static_cast<unsigned>(s.count()), 2);
  if (nanos_ != 0) {
    // Leading zeros carry the scale: 5'000'000 ns becomes "005000000", then ".005". A non-zero
    // digit is present, so the trimming stops.
    std::string frac = Pad(nanos_, 9);
    while (frac.back() == '0')
      frac.pop_back();
    out += "." + frac;
  }
  out += "Z\"";
  return out;
}

Status UTCTime::UnmarshalText(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  auto y = Digits(text, 0, 4), mo = Digits(text, 5, 2), d = Digits(text, 8, 2);
  auto h = Digits(text, 11, 2), mi = Digits(text, 14, 2), s = Digits(text, 17, 2);
  // The digit tests come first: once the seconds were read, the text has at least 19 characters
  // and the separator indexes are in range.
  if (!y || !mo || !d || !h || !mi || !s || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':')
    return ParseError(text);
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
      ++pos;
    const std::size_t n = pos - start;
    if (n == 0 || n > 9)
      return ParseError(text);
    nanos = *Digits(text, start, n);
    // Scales the fraction to nanoseconds: ".25" reads as 25 with two digits, and seven
    // multiplications give 250'000'000.
    for (std::size_t i = n; i < 9; ++i)
      nanos *= 10;
  }
  seconds offset{0};
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    auto oh = Digits(text, pos + 1, 2), om = Digits(text, pos + 4, 2);
    // Minutes that were read prove that the colon's index is in range.
    if (!oh || !om || text[pos + 3] != ':' || *oh > 23 || *om > 59)
      return ParseError(text);
    offset = std::chrono::hours{*oh} + std::chrono::minutes{*om};
    if (text[pos] == '-')
      offset = -offset;
    pos += 6;
  } else {
    return ParseError(text);
  }
  if (pos != text.size())
    return ParseError(text);
  const year_month_day ymd{year{static_cast<int>(*y)}, std::chrono::month{*mo},
                           std::chrono::day{*d}};
  // Rejects days the month lacks, such as 30 February, and also second 60.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59)
    return ParseError(text);
  const auto local =
      sys_days{ymd} + std::chrono::hours{*h} + std::chrono::minutes{*mi} + seconds{*s};
  // Local time minus offset gives UTC: 12:00+02:00 is stored as 10:00. The fields change only from
  // here on, so a failed parse leaves the value as it was.
  seconds_ = local - offset;
  nanos_ = nanos;
  offset_ = offset;
  return Ok();
}

Status UTCTime::UnmarshalJSON(std::string_view json) {
  if (json == "null")
    return Ok();
  if (json.size() < 2 || json.front() != '"' || json.back() != '"')
    return Error("Time.UnmarshalJSON: input is not a JSON string");
  // Escape sequences are not decoded, so a string that contains one fails to parse.
  return UnmarshalText(json.substr(1, json.size() - 2));
}

DbValue UTCTime::Value() const {
  // Integer division drops what is below a microsecond: 1'999 ns is stored as 1 µs.
  return DbTime{seconds_ + std::chrono::microseconds{nanos_ / 1000}};
}

Status UTCTime::Scan(const DbValue& value) {
  if (const auto* unix = std::get_if<std::int64_t>(&value)) {
    *this = UTCTime(std::chrono::sys_seconds{seconds{*unix}}, 0);
  } else if (const auto* t = std::get_if<DbTime>(&value)) {
    // Floors as FromTimePoint does, for times before the epoch; the remainder is in microseconds,
    // hence the factor 1000. The offset becomes zero.
    const auto s = std::chrono::floor<seconds>(*t);
    *this = UTCTime(s, static_cast<std::uint32_t>((*t - s).count() * 1000));
  }
  return Ok();
}

}  // namespace tools::types
