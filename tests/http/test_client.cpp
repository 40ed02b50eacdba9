/*
 * Sends test requests in two ways: through libcurl, with the answer parsed into a Response, and as
 * raw bytes over a plain TCP socket. Do sets up a fresh curl handle per call, and the callbacks
 * OnBody and OnHeader fill the Response while curl_easy_perform runs. RawExchange builds on
 * SendOnNewConnection and reads until the peer closes or falls silent, which suits bytes that curl
 * would not send.
 */
#include "tests/http/test_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace test_http {

namespace {

// libcurl hands over the body in chunks, so they are appended; returning a count other than size *
// n would abort the transfer.
std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* headers = static_cast<tools::http::Headers*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    *headers = tools::http::Headers();  // a new response (after 100 Continue or a redirect)
    return size * n;
  }
  // The blank line that ends a header block has no colon and is skipped here.
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    // "Name: v\r\n" is split into "Name" and " v\r\n", and trimming leaves "v".
    while (!value.empty() && (value.front() == ' '))
      value.erase(value.begin());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
      value.pop_back();
    headers->Add(name, value);
  }
  return size * n;
}

}  // namespace

Response Do(const OutgoingRequest& request) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Response out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // Changing the method name alone would leave curl waiting for the body that a HEAD answer
  // announces but does not carry.
  if (request.method == "HEAD")
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.timeout_seconds);
  // Stops curl from resolving "/../" and "/./" itself, so the server sees the path as the test
  // wrote it.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers)
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // An empty value removes curl's own Expect header, so it does not hold back a large body waiting
  // for 100 Continue.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_mime* mime = nullptr;
  if (!request.form.empty()) {
    mime = curl_mime_init(curl);
    for (const auto& p : request.form) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, p.name.c_str());
      if (!p.file_path.empty()) {
        curl_mime_filedata(part, p.file_path.c_str());
        if (!p.file_name.empty())
          curl_mime_filename(part, p.file_name.c_str());
      } else {
        curl_mime_data(part, p.value.data(), p.value.size());
        if (p.is_file || !p.file_name.empty())
          curl_mime_filename(part, p.file_name.c_str());
      }
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    // curl keeps this pointer without copying; request.body outlives the transfer. The explicit
    // size lets the body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK)
    out.error = curl_easy_strerror(rc);
  // Stays 0 when no response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  if (mime != nullptr)
    curl_mime_free(mime);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

tools::UniqueFd SendOnNewConnection(const std::string& host, int port, const std::string& bytes) {
  tools::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return tools::UniqueFd();
  std::size_t sent = 0;
  // send may take part of the bytes, so the loop goes on from the rest. MSG_NOSIGNAL turns a
  // closed peer into an error return instead of SIGPIPE.
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      break;
    sent += static_cast<std::size_t>(n);
  }
  return fd;
}

std::string RawExchange(const std::string& host, int port, const std::string& bytes, int idle_ms) {
  const tools::UniqueFd fd = SendOnNewConnection(host, port, bytes);
  if (!fd.valid())
    return {};
  std::string out;
  char buf[65536];
  while (true) {
    pollfd p{fd.get(), POLLIN, 0};
    // The wait starts anew for each chunk, so idle_ms limits the silence between chunks, not the
    // whole exchange.
    if (::poll(&p, 1, idle_ms) <= 0)
      break;
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0)
      break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace test_http
