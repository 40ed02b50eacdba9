#include "src/api/http/pprof/cpu_profile.hpp"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace file_storage::api::http::pprof {

namespace {

using namespace std::chrono_literals;

// Shown in /debug/pprof/threads while a profile runs.
constexpr const char* kThreadName = "cpu-profile";
// How long the profile thread waits for a client that reads its answer slowly.
constexpr auto kSendTimeout = 60s;

// Releases the one-profile-at-a-time claim unless a profile thread took it over.
struct Claim {
  explicit Claim(std::atomic<bool>& b) : busy(&b) {}
  ~Claim() {
    if (busy != nullptr)
      busy->store(false);
  }
  std::atomic<bool>* busy;
};

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Answer(int fd, std::string_view status, std::string_view content_type, std::string_view body,
            std::string_view extra_headers = {}) {
  std::string head = "HTTP/1.1 " + std::string(status) +
                     "\r\nContent-Type: " + std::string(content_type) + "\r\n" +
                     std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n";
  SendAll(fd, head);
  SendAll(fd, body);
}

// Waits until `until`, the client's leaving or a stop; true when the time ran out.
bool WaitForProfile(int fd, std::chrono::steady_clock::time_point until,
                    const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= 0s)
      return true;
    pollfd p{.fd = fd, .events = POLLRDHUP, .revents = 0};
    int slice = static_cast<int>(
        std::min<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(left) + 1ms, 100ms)
            .count());
    int n = ::poll(&p, 1, slice);
    if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
      return false;
  }
  return false;
}

}  // namespace

CpuProfiler::CpuProfiler(std::string scratch_dir) : scratch_dir_(std::move(scratch_dir)) {}

CpuProfiler::~CpuProfiler() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void CpuProfiler::Handle(tools::http::Exchange& ex) {
  int seconds = kDefaultProfileSeconds;
  auto query = ex.request().Query();
  if (query && query->contains("seconds")) {
    const std::string& text = query->at("seconds").front();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size() || seconds <= 0 ||
        seconds > kMaxProfileSeconds)
      return ex.String(400, "bad seconds: a whole number from 1 to " +
                                std::to_string(kMaxProfileSeconds) + " is expected\n");
  }
  if (busy_.exchange(true))
    return ex.String(409, "Could not enable CPU profiling: cpu profiling already in use\n");
  auto claim = std::make_shared<Claim>(busy_);
  // The connection is handed over on the I/O thread once this handler returns; the previous
  // profile thread has ended by then (it frees the claim last), so joining it is immediate.
  ex.request().TakeConnection([this, claim, seconds](tools::UniqueFd socket, std::string) {
    if (thread_.joinable())
      thread_.join();
    claim->busy = nullptr;
    thread_ =
        std::jthread([this, seconds, fd = std::make_shared<tools::UniqueFd>(std::move(socket))](
                         std::stop_token stop) {
          ::pthread_setname_np(::pthread_self(), kThreadName);
          Run(std::move(*fd), std::chrono::seconds(seconds), stop);
          busy_.store(false);
        });
  });
}

void CpuProfiler::Run(tools::UniqueFd socket, std::chrono::seconds duration, std::stop_token stop) {
  // The event loop left the socket non-blocking; this thread waits on it instead.
  ::fcntl(socket.get(), F_SETFL, ::fcntl(socket.get(), F_GETFL) & ~O_NONBLOCK);
  std::string path = scratch_dir_ + "/file-storage-cpu-profile-" + std::to_string(::getpid());
  if (ProfilerStart(path.c_str()) == 0)
    return Answer(socket.get(), "500 Internal Server Error", "text/plain; charset=utf-8",
                  "Could not enable CPU profiling: the profiler did not start\n");
  const bool complete =
      WaitForProfile(socket.get(), std::chrono::steady_clock::now() + duration, stop);
  ProfilerStop();
  std::string profile;
  {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    profile = s.str();
  }
  ::unlink(path.c_str());
  if (!complete)
    return;
  timeval timeout{.tv_sec = std::chrono::seconds(kSendTimeout).count(), .tv_usec = 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  Answer(socket.get(), "200 OK", "application/octet-stream", profile,
         "Content-Disposition: attachment; filename=\"profile\"\r\n");
}

}  // namespace file_storage::api::http::pprof
