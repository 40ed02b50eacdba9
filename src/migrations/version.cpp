/*
 * Converts between version text and four numbers. ParseVersion skips anything before the first
 * digit, needs three dotted numbers and ignores what follows them, so "v1.18.0-x" reads as
 * 1.18.0.0. ToString writes all four, giving stored versions one spelling.
 */
#include "src/migrations/version.hpp"

#include <cctype>
#include <limits>

namespace file_storage::migrations {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads a decimal number at `pos`; fails on no digits or overflow.
bool ReadNumber(std::string_view text, std::size_t& pos, std::uint64_t& out) {
  const std::size_t start = pos;
  out = 0;
  while (pos < text.size() && IsDigit(text[pos])) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[pos] - '0');
    // Tests before multiplying, as unsigned overflow would wrap unnoticed. With
    // 1844674407370955161 read so far, a next digit of 5 just fits and 6 is refused.
    if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return false;
    }
    out = out * 10 + digit;
    ++pos;
  }
  return pos > start;
}

bool ReadDotNumber(std::string_view text, std::size_t& pos, std::uint64_t& out) {
  if (pos + 1 >= text.size() || text[pos] != '.' || !IsDigit(text[pos + 1])) {
    return false;
  }
  ++pos;
  return ReadNumber(text, pos, out);
}

}  // namespace

std::string Version::ToString() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + "." +
         std::to_string(fourth);
}

tools::Result<Version> ParseVersion(std::string_view text) {
  const tools::Error failed("version parse failed");
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  std::size_t pos = 0;
  while (pos < text.size() && !IsDigit(text[pos])) {
    ++pos;
  }
  Version v;
  if (!ReadNumber(text, pos, v.major) || !ReadDotNumber(text, pos, v.minor) ||
      !ReadDotNumber(text, pos, v.patch)) {
    return failed;
  }
  std::size_t fourth_pos = pos;
  if (ReadDotNumber(text, fourth_pos, v.fourth)) {
    pos = fourth_pos;
  } else {
    // The fourth number is optional. The reset matters because a number that overflows leaves its
    // first digits in v.fourth.
    v.fourth = 0;
  }
  return v;
}

}  // namespace file_storage::migrations
