// A response writer that keeps the answer in memory, for driving the router without a server.
#pragma once

#include <string>

#include "tools/http/response_writer.hpp"

namespace test_metrics {

class RecordingWriter final : public tools::http::ResponseWriter {
 public:
  tools::http::Headers& Header() override { return header_; }
  // The status can change until something is written; after that, calls are ignored without an
  // error. WriteHeader(500), Write, WriteHeader(200) leaves 500.
  void WriteHeader(int status) override {
    if (!written_) {
      status_ = status;
    }
  }
  void WriteHeaderNow() override { written_ = true; }
  // The first write fixes the status, even when the data is empty. Writes append, so body() holds
  // all the pieces in order.
  tools::Result<std::size_t> Write(std::string_view data) override {
    written_ = true;
    body_.append(data);
    return data.size();
  }
  tools::Result<std::size_t> WriteString(std::string_view text) override { return Write(text); }
  // Fails instead of recording nothing, so a handler that sends a file can't pass for one with an
  // empty body.
  tools::Result<std::size_t> SendFile(int, std::uint64_t, std::uint64_t) override {
    return tools::Error("not supported");
  }
  tools::Status Flush() override { return tools::Ok(); }
  int StatusCode() const override { return status_; }
  std::uint64_t Size() const override { return body_.size(); }
  bool Written() const override { return written_; }

  const std::string& body() const { return body_; }

 private:
  tools::http::Headers header_;
  // What StatusCode reports when the handler never sets a status.
  int status_ = 200;
  bool written_ = false;
  std::string body_;
};

}  // namespace test_metrics
