// One incoming HTTP request as handlers see it: method, target, decoded path, query, headers,
// the request context and a streaming body.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/core/unique_fd.hpp"
#include "tools/http/headers.hpp"
#include "tools/http/spool.hpp"

namespace tools::http {

// The request body as a stream. Read returns 0 at the end of the body; the body is never held
// whole in memory by the server.
class BodyReader {
 public:
  // The file that holds the whole body, and where in it this reader stands.
  struct SpooledBody {
    std::shared_ptr<const SpoolFile> file;
    std::uint64_t offset = 0;
  };

  virtual ~BodyReader() = default;
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // Set when the server spooled the whole body and this reads it as it is, so that a part of it
  // can be read in place later; none for a body in memory or a reader that changes the bytes.
  virtual std::optional<SpooledBody> Spooled() const { return std::nullopt; }
};

// Takes over the connection of a request that leaves HTTP (a WebSocket upgrade) or whose answer
// takes long to make (a CPU profile): it receives the socket and the bytes the server had read
// past the request. It runs on the connection's I/O thread, so it must only hand them on.
using ConnectionTaker = std::function<void(UniqueFd socket, std::string buffered)>;

// Query parameters: name -> values in order of appearance.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Decodes %XX escapes; with `plus_as_space` also "+" (query components). Fails on a bad escape.
Result<std::string> PercentDecode(std::string_view text, bool plus_as_space);
// Parses a raw query text ("a=1&b=x%20y"). Fails on a bad escape.
Result<QueryValues> ParseQuery(std::string_view raw_query);

class Request {
 public:
  // `target` is the request-target as received ("/a%20b?x=1"); the path is decoded from it.
  // Fails when the path holds a bad escape.
  static Result<Request> Make(std::string method, std::string target, Headers header);

  const std::string& Method() const { return method_; }
  // The request-target as received: escaped path and query.
  const std::string& Target() const { return target_; }
  // The decoded path, without query.
  const std::string& Path() const { return path_; }
  // The escaped path as received.
  std::string_view RawPath() const { return std::string_view(target_).substr(0, path_end_); }
  // The query as received, without "?".
  std::string_view RawQuery() const {
    return path_end_ < target_.size() ? std::string_view(target_).substr(path_end_ + 1)
                                      : std::string_view();
  }
  // The parsed query; malformed pairs fail.
  Result<QueryValues> Query() const { return ParseQuery(RawQuery()); }
  // "HTTP/1.1" or "HTTP/1.0".
  const std::string& Proto() const { return proto_; }
  void SetProto(std::string proto) { proto_ = std::move(proto); }

  const Headers& Header() const { return header_; }
  Headers& Header() { return header_; }
  // The "Host" header.
  std::string Host() const { return header_.Get("Host"); }
  // The declared body length, when the request declares one.
  std::optional<std::uint64_t> ContentLength() const { return content_length_; }
  void SetContentLength(std::optional<std::uint64_t> n) { content_length_ = n; }

  // The peer address "ip:port" ("[ip]:port" for IPv6).
  const std::string& RemoteAddr() const { return remote_addr_; }
  void SetRemoteAddr(std::string addr) { remote_addr_ = std::move(addr); }

  // The request context: derived from the server's base context, cancelled when the request
  // ends or the server stops. Middlewares may replace it with a child (trace span, values).
  const tools::Context& context() const { return ctx_; }
  void SetContext(tools::Context ctx) { ctx_ = std::move(ctx); }

  // The body stream; an empty body when none was attached.
  BodyReader& Body();
  void SetBody(BodyReader* body) { body_ = body; }

  // Asks the server to hand the connection to `taker` once the handler returns, instead of
  // sending the handler's answer; the server then forgets the connection.
  void TakeConnection(ConnectionTaker taker) { taker_ = std::move(taker); }
  ConnectionTaker& Taker() { return taker_; }

  // How the server that received the request bounds the memory of request bodies: readers of
  // the body that keep parts of it (forms) follow the same budget and spool directory. The
  // server's policy outlives its requests; a request made elsewhere has the default policy.
  const SpoolPolicy& Spooling() const { return *spooling_; }
  void SetSpooling(const SpoolPolicy& spooling) { spooling_ = &spooling; }

 private:
  static const SpoolPolicy& DefaultSpooling();

  std::string method_;
  std::string target_;
  std::string path_;
  std::size_t path_end_ = 0;  // where the path ends in the target: its size, or the "?"
  std::string proto_ = "HTTP/1.1";
  Headers header_;
  std::optional<std::uint64_t> content_length_;
  std::string remote_addr_;
  tools::Context ctx_;
  BodyReader* body_ = nullptr;
  const SpoolPolicy* spooling_ = &DefaultSpooling();
  ConnectionTaker taker_;
};

}  // namespace tools::http
