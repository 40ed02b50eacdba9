#include "src/s3/transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "src/s3/error.hpp"
#include "src/s3/xml.hpp"

namespace file_storage::s3 {
namespace {

// Error answers are read into memory to learn the store's code; none is longer than this.
constexpr std::size_t kMaxErrorBody = 64 << 10;

struct Transfer {
  const Request* request = nullptr;
  Response* response = nullptr;
  CURL* handle = nullptr;
  std::string_view body_left;
  std::int64_t sent = 0;
  std::optional<tools::Error> failure;
  // A streamed answer (Transport::Stream): the reader's buffer being filled, the bytes of the
  // last write that did not fit in it, and whether curl holds back a write until the next Read.
  bool streamed = false;
  std::span<char> into;
  std::size_t filled = 0;
  std::string spill;
  std::int64_t received = 0;
  bool paused = false;
};

std::size_t ReadBody(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t room = size * count;
  if (t.request->source == nullptr) {
    const std::size_t n = std::min(room, t.body_left.size());
    std::memcpy(buffer, t.body_left.data(), n);
    t.body_left.remove_prefix(n);
    return n;
  }
  const auto left = static_cast<std::size_t>(t.request->source_length - t.sent);
  if (left == 0)
    return 0;
  auto read = t.request->source->Read({buffer, std::min(room, left)});
  if (!read.ok()) {
    t.failure = tools::Wrap(read.error(), "s3 upload source Read failed");
    return CURL_READFUNC_ABORT;
  }
  if (*read == 0) {
    t.failure = tools::Error("s3 upload source ended after " + std::to_string(t.sent) + " of " +
                             std::to_string(t.request->source_length) + " bytes");
    return CURL_READFUNC_ABORT;
  }
  t.sent += static_cast<std::int64_t>(*read);
  return *read;
}

std::size_t WriteAnswer(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  const bool success = status >= 200 && status < 300;
  if (success && t.streamed) {
    const std::size_t room = t.into.size() - t.filled;
    if (room == 0) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    const std::size_t now = std::min(room, n);
    std::memcpy(t.into.data() + t.filled, data, now);
    t.filled += now;
    // curl hands over what it read at once: the rest waits for the next Read.
    t.spill.assign(data + now, n - now);
    t.received += static_cast<std::int64_t>(n);
    return n;
  }
  std::span<char> target = t.request->answer_buffer;
  if (success && !target.empty()) {
    if (n > target.size() - t.response->buffered) {
      t.failure = tools::Error("s3 answer is longer than the " + std::to_string(target.size()) +
                               " bytes asked for");
      return CURL_WRITEFUNC_ERROR;
    }
    std::memcpy(target.data() + t.response->buffered, data, n);
    t.response->buffered += n;
    return n;
  }
  const std::size_t limit = success ? t.request->max_answer : kMaxErrorBody;
  if (t.response->body.size() + n > limit) {
    t.failure = tools::Error("s3 answer is longer than " + std::to_string(limit) + " bytes");
    return CURL_WRITEFUNC_ERROR;
  }
  t.response->body.append(data, n);
  return n;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

std::size_t WriteHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after 100 Continue, for instance): only the last one counts.
    t.response->headers.clear();
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    t.response->headers.emplace_back(std::move(name), Trim(line.substr(colon + 1)));
  }
  return line.size();
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// A request set up on a handle of the pool, with all its transfer refers to.
struct Call {
  Request request;
  Response response;
  Transfer transfer;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  std::string url;
  char error_text[CURL_ERROR_SIZE] = {};
  std::optional<tools::Clock::time_point> deadline;
  std::optional<tools::remote::CurlLease> lease;

  CURL* handle() const { return lease->handle().easy; }
};

// Reads a streamed answer's body with this many bytes per write: fewer calls, and a bound on
// what a write leaves over for the next Read.
constexpr long kStreamBufferBytes = 256 << 10;

tools::Result<std::unique_ptr<Call>> SetUp(const tools::Context& ctx,
                                           const TransportOptions& options,
                                           const std::string& base_url,
                                           tools::remote::CurlHandlePool& pool,
                                           const Request& request) {
  if (auto ended = ctx.Err())
    return *ended;
  auto call = std::make_unique<Call>();
  call->request = request;
  call->deadline = ctx.Deadline();

  SigningRequest signing;
  signing.method = request.method;
  signing.encoded_path = ObjectPath(request.bucket, request.key);
  signing.query = request.query;
  signing.headers = request.headers;
  signing.headers.emplace_back("Host", options.endpoint);
  // A streamed body is read once, so its hash cannot be known before its headers are sent;
  // the signature then covers the headers only, and TLS guards the bytes.
  if (request.source != nullptr)
    signing.payload_hash = kUnsignedPayload;
  else if (!request.body.empty())
    signing.payload_hash = Sha256Hex(request.body);
  else
    signing.payload_hash = kEmptyPayloadHash;
  signing.headers.emplace_back("X-Amz-Content-Sha256", signing.payload_hash);
  const Signature signature =
      Sign(signing, options.credentials, {options.region, "s3"}, std::chrono::system_clock::now());

  std::vector<std::string> lines;
  for (const auto& [name, value] : signing.headers)
    lines.push_back(name + ": " + value);
  lines.push_back("Authorization: " + signature.authorization);
  // Bodies go out at once: waiting for 100 Continue costs a round trip per part.
  lines.push_back("Expect:");
  for (const std::string& line : lines) {
    curl_slist* head = curl_slist_append(call->header_list.get(), line.c_str());
    if (head == nullptr)
      return tools::Error("s3 curl_slist_append failed");
    (void)call->header_list.release();
    call->header_list.reset(head);
  }

  call->url = base_url + signing.encoded_path;
  if (!request.query.empty())
    call->url += "?" + CanonicalQuery(request.query);

  call->transfer.request = &call->request;
  call->transfer.response = &call->response;
  call->transfer.body_left = call->request.body;

  std::optional<tools::remote::CurlHandle> acquired = pool.Acquire();
  if (!acquired)
    return tools::Error("s3 curl handle could not be made");
  call->lease.emplace(pool, *acquired);
  CURL* handle = call->handle();
  call->transfer.handle = handle;

  tools::remote::SetUpCurlTransfer(handle, {.url = call->url.c_str(),
                                            .headers = call->header_list.get(),
                                            .error_text = call->error_text,
                                            .write_body = WriteAnswer,
                                            .write_header = WriteHeader,
                                            .callbacks_data = &call->transfer,
                                            .connect_timeout = options.connect_timeout,
                                            .stall_timeout = options.stall_timeout,
                                            .deadline = call->deadline});
  if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (request.method == "PUT" || request.method == "POST") {
    const curl_off_t size = request.source != nullptr
                                ? request.source_length
                                : static_cast<curl_off_t>(request.body.size());
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, size);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(handle, CURLOPT_READDATA, &call->transfer);
    if (request.method == "POST")
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "POST");
  } else if (request.method != "GET") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return call;
}

// What curl learnt of the answer once its status line and headers came.
void RecordAnswer(Call& call) {
  curl_easy_getinfo(call.handle(), CURLINFO_RESPONSE_CODE, &call.response.status);
  curl_easy_getinfo(call.handle(), CURLINFO_NUM_CONNECTS, &call.response.new_connections);
}

// The end of a call's transfer: its failure, or the answer's status recorded.
tools::Status Ended(const tools::Context& ctx, Call& call, CURLcode code) {
  const std::string what = "s3 " + call.request.method + " " + call.url;
  if (code != CURLE_OK) {
    // curl's own clock may run out a moment before the context ends (its timer thread cancels
    // it at the deadline): the deadline is then the cause.
    if (code == CURLE_OPERATION_TIMEDOUT && call.deadline &&
        tools::Clock::now() + std::chrono::milliseconds(50) >= *call.deadline)
      ctx.WaitUntil(*call.deadline + std::chrono::milliseconds(200));
    if (auto ended = ctx.Err())
      return tools::Wrap(*ended, what);
    if (call.transfer.failure)
      return tools::Wrap(*call.transfer.failure, what);
    std::string text = curl_easy_strerror(code);
    if (call.error_text[0] != '\0')
      text += " (" + std::string(call.error_text) + ")";
    return tools::Error(what + ": " + text);
  }
  RecordAnswer(call);
  return tools::Ok();
}

}  // namespace

struct AnswerStream::State {
  State(const tools::Context& context, std::unique_ptr<Call> c)
      : ctx(context), call(std::move(c)), run(ctx, call->lease->handle()) {}

  // Whether all of the body announced came: curl then only has to end the transfer, which
  // keeps its connection for the next request.
  bool BodyComplete() const { return length >= 0 && call->transfer.received >= length; }

  tools::Context ctx;
  std::unique_ptr<Call> call;
  tools::remote::CurlRun run;  // ends before the call gives its handle back
  curl_off_t length = -1;      // the body's, when the answer announced it
};

std::optional<std::string_view> Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name)
      return value;
  }
  return std::nullopt;
}

Transport::Transport(TransportOptions options)
    : options_(std::move(options)),
      base_url_((options_.use_ssl ? "https://" : "http://") + options_.endpoint),
      pool_(std::make_unique<tools::remote::CurlHandlePool>(options_.max_idle_handles)) {}

Transport::~Transport() = default;

tools::Result<Response> Transport::Perform(const tools::Context& ctx,
                                           const Request& request) const {
  auto call = SetUp(ctx, options_, base_url_, *pool_, request);
  if (!call.ok())
    return call.error();
  const CURLcode code = tools::remote::RunCurlTransfer(ctx, (*call)->lease->handle());
  if (auto ended = Ended(ctx, **call, code); !ended.ok())
    return ended.error();
  return std::move((*call)->response);
}

tools::Result<AnswerStream> Transport::Stream(const tools::Context& ctx,
                                              const Request& request) const {
  auto call = SetUp(ctx, options_, base_url_, *pool_, request);
  if (!call.ok())
    return call.error();
  (*call)->transfer.streamed = true;
  curl_easy_setopt((*call)->handle(), CURLOPT_BUFFERSIZE, kStreamBufferBytes);
  auto state = std::make_unique<AnswerStream::State>(ctx, std::move(*call));
  // The first bytes of a 2xx body pause the transfer (there is nowhere to put them yet); an
  // error answer is read whole.
  while (state->run.Step() && !state->call->transfer.paused)
    state->run.Wait();
  Call& started = *state->call;
  if (auto code = state->run.result()) {
    if (auto ended = Ended(ctx, started, *code); !ended.ok())
      return ended.error();
  } else {
    RecordAnswer(started);
    curl_easy_getinfo(started.handle(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &state->length);
  }
  return AnswerStream(std::move(state));
}

AnswerStream::AnswerStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
AnswerStream::AnswerStream(AnswerStream&&) noexcept = default;
AnswerStream& AnswerStream::operator=(AnswerStream&&) noexcept = default;
AnswerStream::~AnswerStream() = default;

const Response& AnswerStream::response() const {
  return state_->call->response;
}

tools::Result<std::size_t> AnswerStream::Read(std::span<char> buffer) {
  Call& call = *state_->call;
  Transfer& t = call.transfer;
  const long status = call.response.status;
  if (status < 200 || status >= 300)
    return std::size_t{0};
  t.into = buffer;
  t.filled = std::min(buffer.size(), t.spill.size());
  std::memcpy(buffer.data(), t.spill.data(), t.filled);
  t.spill.erase(0, t.filled);
  if (t.paused && t.filled < buffer.size()) {
    // curl hands the write it held back over at once.
    t.paused = false;
    curl_easy_pause(call.handle(), CURLPAUSE_CONT);
  }
  tools::remote::CurlRun& run = state_->run;
  while (!run.result()) {
    // Past the end of the body curl only ends the transfer: let it, so that the connection is
    // kept.
    const bool wanted = t.filled < t.into.size() || state_->BodyComplete();
    if (!wanted || !run.Step())
      break;
    if (t.filled == t.into.size() && !state_->BodyComplete())
      break;
    run.Wait();
  }
  t.into = {};
  if (auto code = run.result(); code && *code != CURLE_OK) {
    if (auto ended = Ended(state_->ctx, call, *code); !ended.ok())
      return ended.error();
  }
  return std::exchange(t.filled, 0);
}

tools::Result<Response> Transport::PerformOk(const tools::Context& ctx,
                                             const Request& request) const {
  auto response = Perform(ctx, request);
  if (!response.ok())
    return response.error();
  if (response->status < 200 || response->status >= 300)
    return ErrorFromResponse(request, *response);
  return response;
}

tools::Error ErrorFromResponse(const Request& request, const Response& response) {
  S3ErrorDetail detail;
  if (auto parsed = xml::ParseError(response.body)) {
    detail = std::move(*parsed);
  } else if (response.status == 404) {
    // HEAD answers carry no body: the status alone tells what is missing.
    detail.code = request.key.empty() ? kNoSuchBucket : kNoSuchKey;
  } else if (response.status == 403) {
    detail.code = "AccessDenied";
  } else if (response.status == 416) {
    detail.code = kInvalidRange;
  } else if (response.status == 412) {
    detail.code = kPreconditionFailed;
  } else {
    detail.code = "HTTP" + std::to_string(response.status);
    detail.message = "the store answered " + std::to_string(response.status);
  }
  detail.http_status = response.status;
  detail.resource = request.bucket + (request.key.empty() ? "" : "/" + request.key);
  if (detail.request_id.empty()) {
    if (auto id = response.Header("x-amz-request-id"))
      detail.request_id = *id;
  }
  return MakeS3Error(std::move(detail));
}

}  // namespace file_storage::s3
