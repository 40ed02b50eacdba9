/*
 * Expands a format string against a list of typed arguments, appending to the caller's string.
 * AppendFormatArgs scans the format once and passes each verb with the next unused argument to
 * AppendVerb. That handles q and x itself and leaves the rest to AppendValue, where the argument's
 * kind, not the verb, selects the text form. A mismatch between format and arguments shows up in
 * the output instead of failing.
 */
#include "tools/core/format.hpp"

#include <charconv>
#include <cmath>

#include "tools/core/duration.hpp"

namespace tools {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendInteger(std::string& out, auto v) {
  // Enough for a 64-bit value in decimal, which takes at most 20 characters with its sign.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, res.ptr);
}

void AppendHexInteger(std::string& out, const FormatArg& arg) {
  char buf[24];
  if (arg.kind() == FormatArg::Kind::kSigned && arg.signed_value() < 0) {
    out.push_back('-');
    // Negated in unsigned arithmetic because the most negative value has no positive counterpart;
    // -255 becomes "-ff".
    auto magnitude = static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(arg.signed_value());
    auto res = std::to_chars(buf, buf + sizeof(buf), magnitude, 16);
    out.append(buf, res.ptr);
    return;
  }
  std::uint64_t v = arg.kind() == FormatArg::Kind::kSigned
                        ? static_cast<std::uint64_t>(arg.signed_value())
                        : arg.unsigned_value();
  auto res = std::to_chars(buf, buf + sizeof(buf), v, 16);
  out.append(buf, res.ptr);
}

// The shortest digits that read back as `v`, in fixed notation unless the exponent is below -4
// or at least 6, where the exponent form ("1e+06", "1.5e-07") is written.
void AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[40];
  // The scientific form is made first because its exponent decides the notation; its digits are
  // reused if that form is kept.
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = sci.find('e');
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a minus sign but not a plus, so the plus must go.
  if (exp_text.front() == '+')
    exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // 123456 has exponent 5 and stays "123456"; 1000000 has exponent 6 and becomes "1e+06".
  if (exponent < -4 || exponent >= 6) {
    out.append(sci.substr(0, e));
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10)
      out.push_back('0');
    AppendInteger(out, magnitude);
    return;
  }
  // With the exponent between -4 and 5 the fixed form stays short, so the same buffer is enough.
  res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

void AppendHexBytes(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 0xf]);
  }
}

// Decodes one UTF-8 sequence at the start of `s`; returns its length and code point, or a
// length of 0 when the bytes are not valid UTF-8.
std::size_t DecodeRune(std::string_view s, char32_t& rune) {
  // Reads the first byte unchecked, so the text must not be empty.
  auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc0 ? 2 : 0;
  if (len == 0 || b0 > 0xf4 || s.size() < len)
    return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1f, 0x0f or 0x07 for lengths 2, 3 and
  // 4.
  char32_t r = b0 & (0x7f >> len);
  for (std::size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80)
      return 0;
    r = (r << 6) | (b & 0x3f);
  }
  static constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, surrogates and values past U+10FFFF. The bytes c0 af decode to 0x2f,
  // below the 0x80 minimum for two bytes, and are refused.
  if (r < kMinForLength[len] || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff))
    return 0;
  rune = r;
  return len;
}

// Code points that are controls, format characters, separators other than the plain space, or
// never assigned: they are written escaped so a reader sees them.
bool IsPrintableRune(char32_t r) {
  // AppendQuoted handles ASCII itself and asks only about decoded multi-byte code points, so
  // answering false for all of ASCII does no harm there.
  if (r <= 0xa0)
    return false;
  if (r == 0xad || (r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f) ||
      (r >= 0x205f && r <= 0x206f) || r == 0x3000 || r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb))
    return false;
  // The mask test matches the last two code points of every plane, such as U+FFFE and U+1FFFF; the
  // ranges are further noncharacters and the private use area.
  if ((r & 0xfffe) == 0xfffe || (r >= 0xfdd0 && r <= 0xfdef) || (r >= 0xe000 && r <= 0xf8ff))
    return false;
  return r < 0xf0000;
}

void AppendUnicodeEscape(std::string& out, char32_t r) {
  int digits = r > 0xffff ? 8 : 4;
  out += r > 0xffff ? "\\U" : "\\u";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHexDigits[(r >> shift) & 0xf]);
}

void AppendVerb(std::string& out, char verb, const FormatArg& arg) {
  using Kind = FormatArg::Kind;
  switch (verb) {
    case 'q':
      if (arg.kind() == Kind::kText) {
        AppendQuoted(out, arg.text());
      } else {
        // Rendered apart first, so that escaping applies to the finished text: the number 5
        // becomes "5" in quotes.
        std::string value;
        AppendValue(value, arg);
        AppendQuoted(out, value);
      }
      return;
    case 'x':
      if (arg.kind() == Kind::kText) {
        AppendHexBytes(out, arg.text());
        return;
      }
      if (arg.kind() == Kind::kSigned || arg.kind() == Kind::kUnsigned) {
        AppendHexInteger(out, arg);
        return;
      }
      // Kinds without a hex form, such as bool or double, fall back to the default form.
      break;
    default:
      break;
  }
  AppendValue(out, arg);
}

}  // namespace

void AppendValue(std::string& out, const FormatArg& arg) {
  // FormatArg keeps its numbers and the error pointer in a union, so each case must read the
  // member that its kind was built with.
  switch (arg.kind()) {
    case FormatArg::Kind::kText:
      out.append(arg.text());
      return;
    case FormatArg::Kind::kSigned:
      AppendInteger(out, arg.signed_value());
      return;
    case FormatArg::Kind::kUnsigned:
      AppendInteger(out, arg.unsigned_value());
      return;
    case FormatArg::Kind::kBool:
      out += arg.unsigned_value() != 0 ? "true" : "false";
      return;
    case FormatArg::Kind::kDouble:
      AppendDouble(out, arg.double_value());
      return;
    case FormatArg::Kind::kError:
      out += arg.error().Text();
      return;
    case FormatArg::Kind::kDuration:
      out += FormatDuration(std::chrono::nanoseconds(arg.signed_value()));
      return;
  }
}

void AppendZeroPadded(std::string& out, long value, int width) {
  std::array<char, 24> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  const char* first = digits.data();
  if (*first == '-') {
    out.push_back('-');
    ++first;
    // The sign uses up one place of the width: -5 with width 3 gives "-05".
    --width;
  }
  const auto size = static_cast<std::size_t>(end - first);
  // Compared as int so that a negative width adds no zeros instead of turning into a huge unsigned
  // count.
  if (static_cast<int>(size) < width)
    out.append(static_cast<std::size_t>(width) - size, '0');
  out.append(first, size);
}

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Advanced before the switch because its cases continue the outer loop directly.
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        out.push_back(kHexDigits[c >> 4]);
        out.push_back(kHexDigits[c & 0xf]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    char32_t rune = 0;
    std::size_t len = DecodeRune(text.substr(i), rune);
    // Only the offending byte is escaped and decoding resumes at the next one, so a valid
    // character after a broken sequence survives.
    if (len == 0) {
      out += "\\x";
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0xf]);
      ++i;
      continue;
    }
    if (IsPrintableRune(rune))
      out.append(text.substr(i, len));
    else
      AppendUnicodeEscape(out, rune);
    i += len;
  }
  out.push_back('"');
}

void AppendFormatArgs(std::string& out, std::string_view fmt, std::span<const FormatArg> args) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A percent sign at the very end has no verb and is copied as it is.
    if (c != '%' || i + 1 == fmt.size()) {
      out.push_back(c);
      continue;
    }
    ++i;
    // An error's text already carries every wrapped message and no call stacks are recorded,
    // so %+v writes the same as %v.
    if (fmt[i] == '+' && i + 1 < fmt.size())
      ++i;
    char verb = fmt[i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // The format "%s %d" with the single argument "a" gives "a %!d(MISSING)".
    if (next == args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    AppendVerb(out, verb, args[next++]);
  }
  for (; next < args.size(); ++next) {
    out += "%!(EXTRA ";
    AppendValue(out, args[next]);
    out.push_back(')');
  }
}

}  // namespace tools
