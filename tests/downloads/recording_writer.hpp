// A response writer that keeps the answer in memory, so file responses can be checked without a
// connection. SendFile reads the file the way the server would send it.
#pragma once

#include <unistd.h>

#include <string>

#include "tools/http/response_writer.hpp"

namespace downloads_test {

// The first body write fixes the status, and all body bytes end up in one buffer whichever call
// brought them.
class RecordingWriter : public tools::http::ResponseWriter {
 public:
  tools::http::Headers& Header() override { return headers_; }
  // The status can be replaced until something is written; later calls are ignored without an
  // error.
  void WriteHeader(int status) override {
    if (!written_)
      status_ = status;
  }
  void WriteHeaderNow() override { written_ = true; }
  tools::Result<std::size_t> Write(std::string_view data) override {
    written_ = true;
    body_.append(data);
    return data.size();
  }
  tools::Result<std::size_t> WriteString(std::string_view text) override { return Write(text); }
  // Counts as written even if the read fails. pread takes an explicit offset and leaves the
  // descriptor's own position alone.
  tools::Result<std::size_t> SendFile(int fd, std::uint64_t offset, std::uint64_t count) override {
    written_ = true;
    ++send_file_calls_;
    std::string buf(count, '\0');
    ssize_t n = ::pread(fd, buf.data(), count, static_cast<off_t>(offset));
    if (n < 0)
      return tools::Error::FromErrno(errno, "pread", "");
    // A range running past the end of the file gives fewer bytes than asked, so only the n bytes
    // read are kept and reported.
    body_.append(buf.data(), static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
  tools::Status Flush() override { return tools::Ok(); }
  int StatusCode() const override { return status_; }
  std::uint64_t Size() const override { return body_.size(); }
  bool Written() const override { return written_; }

  const std::string& body() const { return body_; }
  const tools::http::Headers& headers() const { return headers_; }
  int send_file_calls() const { return send_file_calls_; }

 private:
  tools::http::Headers headers_;
  int status_ = 200;
  bool written_ = false;
  std::string body_;
  // Lets a test tell a body sent from a descriptor from one passed through Write.
  int send_file_calls_ = 0;
};

}  // namespace downloads_test
