// A small blocking HTTP client for tests (libcurl): one request, the whole answer in memory.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/core/unique_fd.hpp"
#include "tools/http/headers.hpp"

namespace test_http {

struct Response {
  long status = 0;
  tools::http::Headers headers;
  std::string body;
  std::string error;  // transport failure, empty on success
};

struct FormPart {
  std::string name = {};
  std::string value = {};      // content of a value part, or of a file part given in memory
  std::string file_name = {};  // non-empty: a file part with this file name
  std::string file_path = {};  // non-empty: a file part read from this path
  bool is_file = false;
};

struct OutgoingRequest {
  std::string method = "GET";
  std::string url = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  std::vector<FormPart> form = {};  // non-empty: a multipart/form-data body
  bool follow_redirects = false;
  long timeout_seconds = 120;  // the whole exchange
};

Response Do(const OutgoingRequest& request);
inline Response Get(const std::string& url) {
  return Do(OutgoingRequest{.url = url});
}

// Opens a TCP connection and sends raw bytes on it; returns the socket, invalid when the
// connection failed.
tools::UniqueFd SendOnNewConnection(const std::string& host, int port, const std::string& bytes);

// Sends raw bytes on a new TCP connection and returns everything read until the peer closes or
// `idle_ms` pass without data.
std::string RawExchange(const std::string& host, int port, const std::string& bytes,
                        int idle_ms = 1000);

}  // namespace test_http
