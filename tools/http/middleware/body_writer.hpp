// A response writer that copies every body block written through Write into a second sink (the
// request log's capture buffer) before passing it on. Every other operation goes straight to
// the wrapped writer, so text written with WriteString is not captured.
#pragma once

#include <string>

#include "tools/http/response_writer.hpp"

namespace tools::http::middleware {

class BodyWriter : public ResponseWriter {
 public:
  BodyWriter(ResponseWriter& inner, std::string& capture) : inner_(inner), capture_(capture) {}

  Result<std::size_t> Write(std::string_view data) override;

  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  void WriteHeaderNow() override { inner_.WriteHeaderNow(); }
  Result<std::size_t> WriteString(std::string_view text) override {
    return inner_.WriteString(text);
  }
  Result<std::size_t> SendFile(int fd, std::uint64_t offset, std::uint64_t count) override {
    return inner_.SendFile(fd, offset, count);
  }
  Result<std::size_t> SendSource(std::shared_ptr<RangeSource> source, std::uint64_t offset,
                                 std::uint64_t count) override {
    return inner_.SendSource(std::move(source), offset, count);
  }
  Status Flush() override { return inner_.Flush(); }
  int StatusCode() const override { return inner_.StatusCode(); }
  std::uint64_t Size() const override { return inner_.Size(); }
  bool Written() const override { return inner_.Written(); }

 private:
  ResponseWriter& inner_;
  std::string& capture_;
};

}  // namespace tools::http::middleware
