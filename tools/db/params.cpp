/*
 * Turns values into the text form PostgreSQL takes as parameters, and reads its timestamps back.
 * Formatting splits a time into a UTC day and a time of day. Parsing walks the text once with a
 * shared position that the helpers move only on success, then adds the parts up and subtracts the
 * offset.
 */
#include "tools/db/params.hpp"

#include <cstdio>

namespace tools::db {

Param::Param(Timestamp v) : text_(FormatTimestamp(v)) {}

// The elements a,b and x"y become {"a,b","x\"y"}; no elements give {}.
Param Param::TextArray(std::span<const std::string> values) {
  std::string text = "{";
  for (const std::string& value : values) {
    // Anything past the opening brace means an element came before, since even an empty one leaves
    // its two quotes.
    if (text.size() > 1) {
      text += ',';
    }
    text += '"';
    for (char c : value) {
      if (c == '"' || c == '\\') {
        text += '\\';
      }
      text += c;
    }
    text += '"';
  }
  text += '}';
  return Param(std::move(text));
}

const std::string& Param::Text() const {
  static const std::string kEmpty;
  return text_ ? *text_ : kEmpty;
}

std::string FormatTimestamp(Timestamp t) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one
  // microsecond before the epoch prints as 1969-12-31 23:59:59.999999.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> time{t - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d.%06lld+00", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()),
                static_cast<long long>(time.subseconds().count()));
  return text;
}

}  // namespace tools::db

namespace tools::db {
namespace {

// Reads exactly `width` digits at `pos`, or fails.
bool ReadNumber(std::string_view text, std::size_t& pos, std::size_t width, int& out) {
  if (pos + width > text.size()) {
    return false;
  }
  out = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') {
      return false;
    }
    out = out * 10 + (c - '0');
  }
  pos += width;
  return true;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

Result<Timestamp> ParseTimestamp(std::string_view text) {
  using namespace std::chrono;
  const Error invalid("tools db invalid timestamp \"" + std::string(text) + "\"");
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!ReadNumber(text, pos, 4, y) || !Expect(text, pos, '-') || !ReadNumber(text, pos, 2, mo) ||
      !Expect(text, pos, '-') || !ReadNumber(text, pos, 2, d)) {
    return invalid;
  }
  const year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (!ymd.ok()) {
    return invalid;
  }
  microseconds fraction{0};
  if (Expect(text, pos, ' ') || Expect(text, pos, 'T')) {
    // Hour 24 and second 60 are accepted and carry over in the final sum: 24:00:00 becomes the
    // next day's midnight.
    if (!ReadNumber(text, pos, 2, h) || !Expect(text, pos, ':') || !ReadNumber(text, pos, 2, mi) ||
        !Expect(text, pos, ':') || !ReadNumber(text, pos, 2, s) || h > 24 || mi > 59 || s > 60) {
      return invalid;
    }
    if (Expect(text, pos, '.')) {
      int digits = 0;
      long long value = 0;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        // Digits after the sixth are read but dropped, so the fraction is cut, not rounded.
        if (digits < 6) {
          value = value * 10 + (text[pos] - '0');
          ++digits;
        }
        ++pos;
      }
      if (digits == 0) {
        return invalid;
      }
      // Scales a short fraction to microseconds: ".5" gives 5, then 500000.
      for (; digits < 6; ++digits) {
        value *= 10;
      }
      fraction = microseconds{value};
    }
  }
  seconds offset{0};
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0, os = 0;
    if (!ReadNumber(text, pos, 2, oh)) {
      return invalid;
    }
    if (Expect(text, pos, ':') && !ReadNumber(text, pos, 2, om)) {
      return invalid;
    }
    if (Expect(text, pos, ':') && !ReadNumber(text, pos, 2, os)) {
      return invalid;
    }
    // The sign covers all three parts: "-03:30" is minus 12600 seconds.
    offset = sign * (hours{oh} + minutes{om} + seconds{os});
  }
  // Leftover text is an error, such as the "30" of "+0530", where the colon is absent.
  if (pos != text.size()) {
    return invalid;
  }
  // Local time minus offset is UTC: 03:04:05+02 becomes 01:04:05.
  return Timestamp{sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + fraction - offset};
}

}  // namespace tools::db
