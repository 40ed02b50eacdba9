/*
 * Checks exemplar labels, stamps them with a time and stores them in a caller's slot. The check
 * result carries the verdict, so storing relies on it and does not count characters again.
 */
#include "tools/metrics/exemplar.hpp"

#include <chrono>
#include <string_view>

#include "tools/metrics/names.hpp"

namespace tools::metrics {
namespace {

// Characters of UTF-8 text: every byte that does not continue a sequence starts one.
std::size_t CountRunes(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // Continuation bytes have the form 10xxxxxx. The two bytes C3 A9 count as one character: C3
    // masks to C0, A9 to 80.
    n += (c & 0xC0) != 0x80 ? 1 : 0;
  }
  return n;
}

}  // namespace

bool IsValidExemplar(const Labels& labels) {
  std::size_t runes = 0;
  for (const auto& pair : labels) {
    if (!IsValidLabelName(pair.name)) {
      return false;
    }
    runes += CountRunes(pair.name) + CountRunes(pair.value);
  }
  return runes <= kExemplarMaxRunes;
}

CheckedExemplar CheckExemplar(const Labels& labels) {
  const bool valid = IsValidExemplar(labels);
  // The result refers to the caller's labels instead of copying them, so it must not outlive them.
  return {
      .labels = labels,
      .valid = valid,
      .taken = valid ? std::chrono::system_clock::now() : std::chrono::system_clock::time_point()};
}

void KeepExemplar(std::optional<Exemplar>& slot, const CheckedExemplar& exemplar, double value) {
  if (!exemplar.valid)
    return;
  if (!slot) {
    slot = Exemplar{exemplar.labels, value, exemplar.taken};
    return;
  }
  slot->labels = exemplar.labels;
  slot->value = value;
  slot->timestamp = exemplar.taken;
}

}  // namespace tools::metrics
