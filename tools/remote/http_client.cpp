/*
 * Sends HTTP requests through a chain of RoundTripper functions, each of which may change or
 * observe a request before passing it on. The innermost one runs Perform on a curl handle from a
 * shared pool, and the options wrap logging and tracing around whatever transport the client has
 * when they are applied. Perform gives curl the two callbacks, which fill the HttpResponse through
 * a Transfer, and turns curl's outcome into a Result.
 */
#include "tools/remote/http_client.hpp"

#include <algorithm>
#include <cstring>
#include <map>

#include "tools/core/format.hpp"
#include "tools/remote/curl_transfer.hpp"
#include "tools/tracing/trace_context.hpp"

namespace tools::remote {
namespace {

// Header names compare without regard to case. The casts are needed because tolower is undefined
// for negative char values.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Shared by Perform and the curl callbacks; `too_long` tells Perform that the abort came from the
// size limit and not from the network.
struct Transfer {
  HttpResponse* response = nullptr;
  std::size_t max_answer = 0;
  bool too_long = false;
};

std::size_t WriteAnswer(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The limit is inclusive: with a maximum of 10 and 8 bytes held, a block of 2 is kept and a
  // block of 3 aborts the transfer without being stored.
  if (t.response->body.size() + n > t.max_answer) {
    t.too_long = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t.response->body.append(data, n);
  return n;
}

std::size_t WriteHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // A status line "HTTP/1.1 200 OK" gives the status "200 OK". If nothing follows the version, the
  // status stays empty and Perform fills in the number.
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after 100 Continue, for instance): only the last one counts.
    t.response->headers.clear();
    const auto space = line.find(' ');
    t.response->status = space == std::string_view::npos ? "" : Trim(line.substr(space + 1));
    return line.size();
  }
  // Only the first colon separates, so values may contain more of them. The blank line that ends
  // the headers has none and is passed over. Repeated headers are kept as separate entries.
  const auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t.response->headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
  // curl takes any count other than the full length as a failure, so ignored lines are reported as
  // consumed too.
  return line.size();
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

Result<HttpResponse> Perform(CurlHandlePool& pool, const TransportOptions& options,
                             const HttpRequest& request) {
  const Context& ctx = request.context;
  const std::string what = request.method + " " + request.url;
  if (auto ended = ctx.Err())
    return Wrap(*ended, what);

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto add_header = [&](const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list intact, still owned by
    // header_list. On success the head is usually the same pointer, so it is released before
    // reset; otherwise reset would free the list it is about to hold.
    curl_slist* head = curl_slist_append(header_list.get(), line.c_str());
    if (head == nullptr)
      return false;
    (void)header_list.release();
    header_list.reset(head);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    // curl drops a header given as "Name:"; "Name;" sends it with an empty value.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value))
      return Error(what + ": curl_slist_append failed");
  }
  // A name with no value removes the Expect header curl may add itself, so a large body is sent
  // without waiting for a 100 Continue.
  if (!add_header("Expect:"))
    return Error(what + ": curl_slist_append failed");
  // Replaces only the Host header; the connection still goes to the host in the URL.
  if (!request.host.empty() && !add_header("Host: " + request.host))
    return Error(what + ": curl_slist_append failed");

  std::optional<CurlHandle> acquired = pool.Acquire();
  if (!acquired)
    return Error(what + ": curl handle could not be made");
  // Declared after header_list, so the lease is gone before the headers that curl points to are
  // freed.
  const CurlLease lease(pool, *acquired);
  CURL* handle = lease.handle().easy;

  HttpResponse response;
  Transfer transfer{&response, options.max_answer_bytes};
  // Starts zeroed, so that an empty text later means curl gave no detail.
  char error_text[CURL_ERROR_SIZE] = {};
  const std::optional<Clock::time_point> deadline = ctx.Deadline();
  SetUpCurlTransfer(handle, {.url = request.url.c_str(),
                             .headers = header_list.get(),
                             .error_text = error_text,
                             .write_body = WriteAnswer,
                             .write_header = WriteHeader,
                             .callbacks_data = &transfer,
                             .connect_timeout = options.connect_timeout,
                             .stall_timeout = options.stall_timeout,
                             .deadline = deadline});
  // NOBODY keeps curl from waiting for a body that an answer to HEAD does not carry.
  if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else {
    // POST and PUT go through here even when empty, so that they announce a length of 0. The
    // explicit size lets a body contain zero bytes, and curl does not copy the data, so
    // request.body must stay unchanged until the transfer ends.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    }
    // Setting POSTFIELDS makes curl send a POST; this puts the real method name in its place while
    // the body is kept.
    if (request.method != "POST")
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = RunCurlTransfer(ctx, lease.handle());
  // Causes are checked in order: an ended context first, then the size limit, and only then curl's
  // own message. With the deadline at 10.000 s, a curl timeout at 9.960 s counts as the deadline,
  // but one at 9.940 s is reported as curl's.
  if (code != CURLE_OK) {
    // curl's own clock may run out a moment before the context ends: the deadline is then
    // the cause.
    if (code == CURLE_OPERATION_TIMEDOUT && deadline &&
        Clock::now() + std::chrono::milliseconds(50) >= *deadline)
      ctx.WaitUntil(*deadline + std::chrono::milliseconds(200));
    if (auto ended = ctx.Err())
      return Wrap(*ended, what);
    if (transfer.too_long)
      return Error(what + ": answer is longer than " + std::to_string(transfer.max_answer) +
                   " bytes");
    std::string text = curl_easy_strerror(code);
    if (error_text[0] != '\0')
      text += " (" + std::string(error_text) + ")";
    return Error(what + ": " + text);
  }
  // curl writes a long here, so the variable must be one. Statuses such as 404 or 500 are answers,
  // not errors, at this point.
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  response.status_code = static_cast<int>(status);
  if (response.status.empty())
    response.status = std::to_string(status);
  return response;
}

// The URL's path without its query or fragment.
std::string_view UrlPath(std::string_view url) {
  std::size_t start = 0;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    start = url.find('/', scheme + 3);
    if (start == std::string_view::npos)
      return "/";
  }
  std::string_view rest = url.substr(start);
  return rest.substr(0, rest.find_first_of("?#"));
}

class httpClientService final : public HTTPClientService {
 public:
  explicit httpClientService(Client client) : client_(std::move(client)) {}
  const Client& GetClient() const override { return client_; }

 private:
  Client client_;
};

}  // namespace

// Gives the first match. An absent header and an empty one both give an empty string.
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name))
      return value;
  }
  return {};
}

void HttpRequest::SetHeader(std::string_view name, std::string value) {
  // Removes every entry of that name, whatever its case, so exactly one remains. `name` must not
  // point into these headers, since it is read again after the removal.
  std::erase_if(headers, [&](const auto& h) { return SameName(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

HttpRequest NewRequest(const Context& ctx, std::string method, std::string url) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.context = ctx;
  return request;
}

HttpRequest NewJSONRequest(const Context& ctx, std::string method, std::string url,
                           std::string json_body) {
  HttpRequest request = NewRequest(ctx, std::move(method), std::move(url));
  request.SetHeader("Content-Type", "application/json");
  request.body = std::move(json_body);
  return request;
}

RoundTripper NewCurlTransport(TransportOptions options) {
  // The pool is shared because a RoundTripper can be copied: all copies use the same connections,
  // and the last one frees the pool.
  auto pool = std::make_shared<CurlHandlePool>(options.max_idle_connections);
  return [pool, options](const HttpRequest& request) { return Perform(*pool, options, request); };
}

std::string DefaultLogLine(const LogParams& p) {
  return Format("{%s %s %s %s %s %s %d %s %d}", p.Host, p.RemoteAddr, p.URL, p.ContentType,
                p.Method, p.Status, p.StatusCode, p.Response, p.Duration.count());
}

RoundTripper NewTransport(RoundTripper next, const LoggerConfig& config) {
  if (!config.Logger)
    return next;
  // Path -> the status whose answers are not logged; 0: none is logged.
  std::map<std::string, int, std::less<>> skip;
  for (const std::string& path : config.Skip.AllStatuses)
    skip[path] = 0;
  // Written second, so it wins for a path in both lists: its 200 answers are skipped, while a 503
  // is logged.
  for (const std::string& path : config.Skip.OKStatus)
    skip[path] = 200;
  return [next = std::move(next), skip = std::move(skip), logger = *config.Logger,
          formatter = config.Formatter,
          with_response = config.WithResponse](const HttpRequest& request) -> Result<HttpResponse> {
    const auto start = Clock::now();
    Result<HttpResponse> answer = next(request);
    // A request without an answer is not logged here; the caller gets the wrapped error.
    if (!answer)
      return Wrap(answer.error(), "tools logger NewTransport RoundTrip failed");
    // The path must match an entry exactly, with the query and fragment left out.
    if (auto it = skip.find(UrlPath(request.url));
        it != skip.end() && (it->second == 0 || it->second == answer->status_code))
      return answer;
    LogParams params{.Host = request.host,
                     .RemoteAddr = {},
                     .URL = request.url,
                     .ContentType = request.Header("Content-Type"),
                     .Method = request.method,
                     .Status = answer->status,
                     .StatusCode = answer->status_code,
                     .Response = with_response ? answer->body : std::string(),
                     .Duration = Clock::now() - start};
    logger.InfolnWithCtx(request.context, formatter ? formatter(params) : DefaultLogLine(params));
    return answer;
  };
}

Option WithLogger(LoggerConfig config) {
  return [config = std::move(config)](Client& client) {
    client.SetTransport(NewTransport(client.transport(), config));
  };
}

Option WithTraceInjection() {
  return [](Client& client) {
    client.SetTransport(
        [next = client.transport()](const HttpRequest& request) -> Result<HttpResponse> {
          // The request is copied because the caller's is const. The copy carries the new span in
          // both its context and its headers, so transports further in see the traced request.
          HttpRequest traced = request;
          traced.context = tracing::StartSpan(request.context, "HTTP " + request.method);
          tracing::Inject(traced.context, [&traced](std::string_view name, std::string_view v) {
            traced.SetHeader(name, std::string(v));
          });
          return next(traced);
        });
  };
}

// Drops the whole chain built so far, so it belongs before the options that wrap the transport.
Option WithTransport(RoundTripper transport) {
  return [transport = std::move(transport)](Client& client) { client.SetTransport(transport); };
}

std::unique_ptr<HTTPClientService> NewHTTPClientService(const std::vector<Option>& options) {
  Client client(NewCurlTransport());
  // Order matters, as the last option ends up outermost: with WithLogger followed by
  // WithTraceInjection, a request is traced first, then passes the logger, then reaches curl.
  for (const Option& option : options)
    option(client);
  return std::make_unique<httpClientService>(std::move(client));
}

}  // namespace tools::remote
