// The context of one request or job step handed to use cases and repositories. Beside
// cancellation, deadline and values it carries the open database transaction, if any.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"

namespace file_storage::repository::db {

class UserContext {
 public:
  // A context made directly from a request or task context: no parent.
  UserContext(tools::Context ctx) : ctx_(std::move(ctx)) {}  // NOLINT: implicit by design
  UserContext(tools::Context ctx, const UserContext& parent)
      : ctx_(std::move(ctx)), parent_(std::make_shared<const UserContext>(parent)) {}

  std::optional<tools::Clock::time_point> Deadline() const { return ctx_.Deadline(); }
  bool Done() const { return ctx_.Done(); }
  std::optional<tools::Error> Err() const { return ctx_.Err(); }
  template <class T>
  const T* Value(std::string_view key) const {
    return ctx_.Value<T>(key);
  }

  // The context this one was derived from, or null.
  const UserContext* Parent() const { return parent_.get(); }

  const tools::Context& Context() const { return ctx_; }
  operator const tools::Context&() const { return ctx_; }  // NOLINT: implicit by design

 private:
  tools::Context ctx_;
  std::shared_ptr<const UserContext> parent_;
};

}  // namespace file_storage::repository::db
