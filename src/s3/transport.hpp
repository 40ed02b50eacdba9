// The HTTP side of the S3 client: signed requests over libcurl, with connections kept alive in
// a bounded pool of handles shared by every caller thread, and each request bounded by the
// caller's context (its cancellation and deadline) and by a stall time-out.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/s3/sigv4.hpp"
#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/remote/curl_transfer.hpp"

namespace file_storage::s3 {

// A byte stream read once, front to back: what an object is uploaded from.
class Reader {
 public:
  virtual ~Reader() = default;
  // Fills up to buffer.size() bytes; 0 means the stream has ended.
  virtual tools::Result<std::size_t> Read(std::span<char> buffer) = 0;
};

// A reader over bytes in memory that the caller keeps alive.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  tools::Result<std::size_t> Read(std::span<char> buffer) override {
    const std::size_t n = std::min(buffer.size(), data_.size());
    std::copy_n(data_.data(), n, buffer.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

struct TransportOptions {
  std::string endpoint;  // host[:port]
  bool use_ssl = false;
  Credentials credentials;
  std::string region = "us-east-1";
  std::chrono::milliseconds connect_timeout{10000};
  // A transfer that moves no byte for this long fails, whatever the context allows.
  std::chrono::milliseconds stall_timeout{60000};
  // Handles (and with them open connections) kept for reuse between requests.
  std::size_t max_idle_handles = 64;
};

struct Request {
  std::string method{};
  std::string bucket{};
  std::string key{};
  QueryParams query{};
  std::vector<std::pair<std::string, std::string>> headers{};
  // The body: in memory (signed with its hash), or streamed from `source` (sent unsigned, see
  // client.cpp), or none.
  std::string_view body{};
  Reader* source = nullptr;
  std::int64_t source_length = 0;
  // Answer bodies past this size fail the request, so that no answer can fill memory.
  std::size_t max_answer = 16 << 20;
  // When set, the answer body is written here instead of into Response::body (ranged reads).
  std::span<char> answer_buffer{};
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::size_t buffered = 0;  // bytes written into Request::answer_buffer
  long new_connections = 0;  // connections opened for this request (0: one was reused)

  // The first value of the header (name in lower case), or nothing.
  std::optional<std::string_view> Header(std::string_view name) const;
};

// The answer to a request whose body is pulled piece by piece (Transport::Stream): curl reads
// from the store only while a Read asks for bytes, so a body of any length holds one piece of
// memory and the store waits while the reader does. Dropping it before the body ended aborts
// the transfer; its connection is then closed, not reused.
class AnswerStream {
 public:
  AnswerStream(AnswerStream&&) noexcept;
  AnswerStream& operator=(AnswerStream&&) noexcept;
  ~AnswerStream();

  // Status and headers; an answer outside 2xx has its body in Response::body (Read gives 0).
  const Response& response() const;
  // Fills `buffer` with the next bytes of the body; fewer only at its end (0 after it). Fails
  // when the transfer does: the connection broke, the store stalled, the context ended.
  tools::Result<std::size_t> Read(std::span<char> buffer);

 private:
  friend class Transport;
  struct State;
  explicit AnswerStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Transport {
 public:
  explicit Transport(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends a signed request and returns the answer whatever its status; fails only when no
  // answer came (connection, time-out, cancellation, a source that failed).
  tools::Result<Response> Perform(const tools::Context& ctx, const Request& request) const;

  // Perform, and turn an answer outside 2xx into the store's error (code parsed from the body).
  tools::Result<Response> PerformOk(const tools::Context& ctx, const Request& request) const;

  // Sends a signed request without a body and returns once the answer's status and headers
  // came; a 2xx answer's body is left to be read from the stream, whatever its length.
  tools::Result<AnswerStream> Stream(const tools::Context& ctx, const Request& request) const;

  const TransportOptions& options() const { return options_; }

 private:
  TransportOptions options_;
  std::string base_url_;
  std::unique_ptr<tools::remote::CurlHandlePool> pool_;
};

// The store's error for an answer outside 2xx: parsed from its XML body, or made from the status
// when there is no body (HEAD).
tools::Error ErrorFromResponse(const Request& request, const Response& response);

}  // namespace file_storage::s3
