/*
 * Creates errors from errno values and answers questions about a chain of causes. Each error holds
 * a shared pointer to a constant node, and each node points to its cause, so copying or wrapping
 * shares nodes instead of duplicating them. The errno and existence tests search the whole chain
 * through Find and so still hold after wrapping.
 */
#include "tools/core/error.hpp"

#include <cstring>

namespace tools {

Error Error::FromErrno(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return Error(text, std::make_shared<ErrnoDetail>(code));
}

Error Error::FromErrno(int code, std::string_view op, std::string_view path) {
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string message;
  // The 3 counts the space and the ": " added between the parts.
  message.reserve(op.size() + path.size() + std::strlen(text) + 3);
  message.append(op).append(" ").append(path).append(": ").append(text);
  return Error(std::move(message), std::make_shared<ErrnoDetail>(code));
}

std::string Error::Text() const {
  std::string text = node_->message;
  for (const Node* n = node_->cause.get(); n != nullptr; n = n->cause.get()) {
    text.append(": ").append(n->message);
  }
  return text;
}

std::optional<Error> Error::Cause() const {
  if (!node_->cause)
    return std::nullopt;
  // Shares ownership of the cause's node, so the result may outlive this error.
  return Error(node_->cause);
}

int Error::Errno() const {
  const auto* d = Find<ErrnoDetail>();
  return d != nullptr ? d->code : 0;
}

bool Error::IsNotExist() const {
  return Errno() == ENOENT || Find<NotExistDetail>() != nullptr;
}

bool Error::IsAlreadyExists() const {
  return Errno() == EEXIST || Find<AlreadyExistsDetail>() != nullptr;
}

}  // namespace tools
