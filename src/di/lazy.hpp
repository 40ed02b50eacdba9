// Components built once, on first demand, and then shared: the building blocks of the
// container. A component that cannot be built stops the process before serving begins.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "tools/core/error.hpp"

namespace file_storage::di {

// Writes `text` to standard error and ends the process with status 1.
[[noreturn]] void StopProcess(std::string_view text);

template <class T>
class Lazy {
 public:
  using Builder = std::function<tools::Result<std::shared_ptr<T>>()>;

  // The shared instance, built by `build` on the first demand. Concurrent first demands build
  // once; a builder may demand other components (never its own).
  tools::Result<std::shared_ptr<T>> Get(const Builder& build) {
    std::lock_guard lock(mu_);
    if (!built_) {
      auto made = build();
      if (!made)
        return made.error();
      instance_ = std::move(*made);
      built_ = true;
    }
    return instance_;
  }

 private:
  std::mutex mu_;
  bool built_ = false;
  std::shared_ptr<T> instance_;
};

// The container's lookup: whatever the constructor produced (an absent component included); a
// construction failure stops the process with the error's text.
template <class T>
std::shared_ptr<T> Provide(Lazy<T>& slot, const typename Lazy<T>::Builder& build) {
  auto got = slot.Get(build);
  if (!got)
    StopProcess(got.error().Text());
  return std::move(*got);
}

// The service's lookup for components it cannot run without: an absent one stops the process
// with "is nil!".
template <class T>
T& NotNil(const std::shared_ptr<T>& component) {
  if (component == nullptr)
    StopProcess("is nil!");
  return *component;
}

}  // namespace file_storage::di
