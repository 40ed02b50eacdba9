// printf-style formatting for the fixed message formats of the service ("%s failed: %v").
// The verbs follow the platform's conventions: %v default form, %s text, %d decimal, %t bool,
// %q quoted text with escapes, %+v full error chain, %% a percent sign.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "tools/core/error.hpp"

namespace tools {

// A non-owning view of one formatting argument. Build it only as a temporary inside a call:
// it refers to the caller's value.
class FormatArg {
 public:
  enum class Kind { kText, kSigned, kUnsigned, kBool, kDouble, kError, kDuration };

  FormatArg(std::string_view v) : kind_(Kind::kText), text_(v) {}  // NOLINT: implicit by design
  FormatArg(const char* v) : kind_(Kind::kText), text_(v != nullptr ? v : "") {}  // NOLINT
  FormatArg(const std::string& v) : kind_(Kind::kText), text_(v) {}               // NOLINT
  FormatArg(bool v) : kind_(Kind::kBool), unsigned_(v ? 1 : 0) {}                 // NOLINT
  FormatArg(double v) : kind_(Kind::kDouble), double_(v) {}                       // NOLINT
  FormatArg(float v) : kind_(Kind::kDouble), double_(v) {}                        // NOLINT
  FormatArg(const Error& v) : kind_(Kind::kError), error_(&v) {}                  // NOLINT
  template <std::signed_integral T>
  FormatArg(T v) : kind_(Kind::kSigned), signed_(v) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FormatArg(T v)
      : kind_(Kind::kUnsigned), unsigned_(v) {}  // NOLINT
  template <class Rep, class Period>
  FormatArg(std::chrono::duration<Rep, Period> v)  // NOLINT
      : kind_(Kind::kDuration),
        signed_(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count()) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t signed_value() const { return signed_; }
  std::uint64_t unsigned_value() const { return unsigned_; }
  double double_value() const { return double_; }
  const Error& error() const { return *error_; }

 private:
  Kind kind_;
  std::string_view text_;
  union {
    std::int64_t signed_ = 0;
    std::uint64_t unsigned_;
    double double_;
    const Error* error_;
  };
};

// Appends `fmt` with its verbs replaced by `args`. Verbs: %v, %+v (an error's whole chain; the
// chain text holds every wrapped message), %s, %d, %t, %q (the default form quoted), %x (lower
// hex of a number or of a text's bytes), %%. A verb without an argument is written as
// "%!v(MISSING)", an argument without a verb is appended as "%!(EXTRA <value>)", and a verb
// that does not fit the argument writes the argument in its default form.
void AppendFormatArgs(std::string& out, std::string_view fmt, std::span<const FormatArg> args);

// Appends the default (%v) form of one argument: text as is, numbers in decimal, true/false,
// an error's text, a duration in the compact form ("1.5s").
void AppendValue(std::string& out, const FormatArg& arg);

// Appends `value` in decimal with at least `width` digits, zeros in front ("%0*ld").
void AppendZeroPadded(std::string& out, long value, int width);

// Appends `text` between double quotes, escaping '"' and '\\', "\n", "\r", "\t", other control
// characters as \xHH, non-printable code points as \uHHHH; printable UTF-8 stays as it is and
// invalid UTF-8 bytes are written as \xHH.
void AppendQuoted(std::string& out, std::string_view text);

template <class... Args>
void AppendFormat(std::string& out, std::string_view fmt, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  AppendFormatArgs(out, fmt, list);
}

template <class... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  std::string out;
  out.reserve(fmt.size() + 16 * sizeof...(Args));
  AppendFormat(out, fmt, args...);
  return out;
}

// The arguments in their default form separated by single spaces (the "ln" logging forms).
template <class... Args>
std::string JoinValues(const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0)
      out.push_back(' ');
    AppendValue(out, list[i]);
  }
  return out;
}

// The arguments in their default form concatenated, with a space between two neighbours only
// when neither is a text (the plain logging forms: Info("a", 1, 2) gives "a1 2").
template <class... Args>
std::string ConcatValues(const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0 && list[i - 1].kind() != FormatArg::Kind::kText &&
        list[i].kind() != FormatArg::Kind::kText)
      out.push_back(' ');
    AppendValue(out, list[i]);
  }
  return out;
}

}  // namespace tools
