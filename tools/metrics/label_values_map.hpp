// Entries keyed by a list of label values, made on first use and kept for the life of the map.
// Finding an existing entry takes a shared lock and allocates nothing, so the map can sit on
// the path of every request.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tools::metrics {
namespace detail {

struct LabelValuesHash {
  using is_transparent = void;
  template <class Values>
  std::size_t operator()(const Values& values) const noexcept {
    std::size_t h = 14695981039346656037ULL;
    for (std::string_view v : values) {
      h = (h ^ std::hash<std::string_view>{}(v)) * 1099511628211ULL;
    }
    return h;
  }
};

struct LabelValuesEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](std::string_view x, std::string_view y) { return x == y; });
  }
};

}  // namespace detail

template <class T>
class LabelValuesMap {
 public:
  // The entry of `values`, initialised from `make()` (which returns a T) when there is none
  // yet. The entry stays at its address as long as the map.
  template <class Make>
  T& FindOrMake(std::span<const std::string_view> values, const Make& make) {
    {
      std::shared_lock lock(mu_);
      if (auto it = entries_.find(values); it != entries_.end()) {
        return *it->second;
      }
    }
    std::vector<std::string> key(values.begin(), values.end());
    std::unique_lock lock(mu_);
    auto [it, inserted] = entries_.try_emplace(std::move(key), nullptr);
    if (inserted) {
      // Initialised in place: T need not be movable.
      it->second.reset(new T(make()));
    }
    return *it->second;
  }

  // Calls each(values, entry) for every entry, under the shared lock.
  template <class Each>
  void ForEach(const Each& each) const {
    std::shared_lock lock(mu_);
    for (const auto& [values, entry] : entries_) {
      each(values, static_cast<const T&>(*entry));
    }
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::vector<std::string>, std::unique_ptr<T>, detail::LabelValuesHash,
                     detail::LabelValuesEqual>
      entries_;
};

}  // namespace tools::metrics
