// Error values with a chain of causes, and Result<T> for operations that can fail.
// Every layer wraps the error it receives with the fixed message of its failed step.
#pragma once

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tools {

// Typed information attached to one link of an error chain (an errno, a ServiceError, an S3
// error code, ...). Searched with Error::Find<T>(), outermost first.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

// The operating-system error number behind a failure.
struct ErrnoDetail : ErrorDetail {
  explicit ErrnoDetail(int code) : code(code) {}
  int code;
};

// Marks a failure as "the thing does not exist" or "already exists" when no errno says so.
struct NotExistDetail : ErrorDetail {};
struct AlreadyExistsDetail : ErrorDetail {};

class Error {
 public:
  explicit Error(std::string message)
      : node_(std::make_shared<Node>(Node{std::move(message), nullptr, nullptr})) {}
  Error(std::string message, const Error& cause)
      : node_(std::make_shared<Node>(Node{std::move(message), nullptr, cause.node_})) {}
  Error(std::string message, std::shared_ptr<const ErrorDetail> detail)
      : node_(std::make_shared<Node>(Node{std::move(message), std::move(detail), nullptr})) {}
  Error(std::string message, std::shared_ptr<const ErrorDetail> detail, const Error& cause)
      : node_(std::make_shared<Node>(Node{std::move(message), std::move(detail), cause.node_})) {}

  // An error from errno: its text is strerror's.
  static Error FromErrno(int code);
  // An error from errno with the operation and path it concerns: "open /a/b: No such file ...".
  static Error FromErrno(int code, std::string_view op, std::string_view path);

  // The message of this link only.
  const std::string& Message() const { return node_->message; }
  // The whole chain: message, ": ", cause text, ...
  std::string Text() const;
  std::optional<Error> Cause() const;

  // The outermost detail of type T in the chain, or null.
  template <class T>
  const T* Find() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (auto* d = dynamic_cast<const T*>(n->detail.get()))
        return d;
    }
    return nullptr;
  }

  // The errno found in the chain, or 0.
  int Errno() const;
  bool IsNotExist() const;
  bool IsAlreadyExists() const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const ErrorDetail> detail;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// Wraps `cause` with the fixed message of the failed step.
inline Error Wrap(const Error& cause, std::string message) {
  return Error(std::move(message), cause);
}

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>);

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() {
  return {};
}

}  // namespace tools
