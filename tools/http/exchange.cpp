/*
 * Runs one request through its handler chain and holds the state its handlers share. Reset
 * installs the chain and rewinds the position, then Next walks it; a handler that calls Next
 * itself runs the remainder nested inside its own call. Abort moves that same position past the
 * chain's end, so loops still on the stack stop as well.
 */
#include "tools/http/exchange.hpp"

namespace tools::http {

std::string Exchange::Param(std::string_view name) const {
  for (const auto& p : params_) {
    if (p.name == name)
      return p.value;
  }
  return {};
}

const std::string& Exchange::FullPath() const {
  static const std::string none;
  return full_path_ != nullptr ? *full_path_ : none;
}

void Exchange::Reset(HandlersChain const* handlers, Params params, const std::string* full_path) {
  handlers_ = handlers;
  params_ = std::move(params);
  full_path_ = full_path;
  index_ = -1;
}

void Exchange::Next() {
  if (handlers_ == nullptr)
    return;
  // The position is a member, so nested calls share it: if the first of three handlers calls Next,
  // the inner loop leaves 3 behind and the outer one ends without running a handler twice.
  ++index_;
  while (index_ < static_cast<std::int64_t>(handlers_->size())) {
    (*handlers_)[static_cast<std::size_t>(index_)](*this);
    ++index_;
  }
}

// Loops that unwind afterwards still increment the position; half of INT64_MAX leaves room for
// that, and IsAborted stays true.
void Exchange::Abort() {
  index_ = kAbortIndex;
}

bool Exchange::IsAborted() const {
  return index_ >= kAbortIndex;
}

void Exchange::AbortWithStatus(int status) {
  writer_->WriteHeader(status);
  writer_->WriteHeaderNow();
  Abort();
}

const std::any* Exchange::Get(std::string_view key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

void Exchange::AddError(tools::Error error, std::optional<std::string> meta) {
  errors_.push_back(RecordedError{std::move(error), std::move(meta)});
}

std::string Exchange::ClientIP() const {
  const std::string& addr = request_->RemoteAddr();
  if (!addr.empty() && addr.front() == '[') {
    std::size_t end = addr.find(']');
    return end == std::string::npos ? addr : addr.substr(1, end - 1);
  }
  std::size_t colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(0, colon);
}

void Exchange::Data(int status, std::string_view content_type, std::string_view body) {
  writer_->WriteHeader(status);
  writer_->Header().Set("Content-Type", content_type);
  auto written = writer_->Write(body);
  if (!written)
    AddError(written.error());
}

void Exchange::Status(int status) {
  writer_->WriteHeader(status);
}

}  // namespace tools::http
