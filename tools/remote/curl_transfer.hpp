// libcurl transfers bounded by a tools::Context: each runs on a multi handle of its own whose
// wait wakes the moment the context ends, and finished handles are kept (with their open
// connections) in a bounded pool shared by every caller thread.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tools/core/context.hpp"

namespace tools::remote {

// Calls curl_global_init once per process.
void InitCurl();

// An easy handle with the multi handle it runs on.
struct CurlHandle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

class CurlHandlePool {
 public:
  explicit CurlHandlePool(std::size_t max_idle);
  ~CurlHandlePool();
  CurlHandlePool(const CurlHandlePool&) = delete;
  CurlHandlePool& operator=(const CurlHandlePool&) = delete;

  // An idle handle, or a new one; nothing when curl cannot make one.
  std::optional<CurlHandle> Acquire();
  // Resets the handle's options and keeps it while fewer than max_idle are idle.
  void Release(CurlHandle handle);

 private:
  const std::size_t max_idle_;
  std::mutex mutex_;  // guards idle_
  std::vector<CurlHandle> idle_;
};

// A handle leased from a pool for the length of one transfer.
class CurlLease {
 public:
  CurlLease(CurlHandlePool& pool, CurlHandle handle) : pool_(pool), handle_(handle) {}
  ~CurlLease() { pool_.Release(handle_); }
  CurlLease(const CurlLease&) = delete;
  CurlLease& operator=(const CurlLease&) = delete;
  const CurlHandle& handle() const { return handle_; }

 private:
  CurlHandlePool& pool_;
  CurlHandle handle_;
};

// What every transfer sets on its easy handle before it runs.
struct CurlTransferSetup {
  const char* url = nullptr;
  curl_slist* headers = nullptr;
  char* error_text = nullptr;  // CURL_ERROR_SIZE bytes
  curl_write_callback write_body = nullptr;
  curl_write_callback write_header = nullptr;
  void* callbacks_data = nullptr;  // handed to both callbacks
  std::chrono::milliseconds connect_timeout{};
  // A transfer that moves no byte for this long fails (rounded to whole seconds, at least one).
  std::chrono::milliseconds stall_timeout{};
  // The transfer ends by then whatever it is doing (the caller's context deadline).
  std::optional<Clock::time_point> deadline;
};

// Sets the target, the answer callbacks and the time limits of `setup` on the handle.
void SetUpCurlTransfer(CURL* handle, const CurlTransferSetup& setup);

// The transfer of a handle run on its multi handle step by step, so that the caller can stop
// between steps (a paused download waits for its reader). Ending the context wakes a wait at
// once. Destroying it before the transfer ended aborts the transfer; its connection is then
// closed, never reused.
class CurlRun {
 public:
  CurlRun(const Context& ctx, const CurlHandle& handle);
  ~CurlRun();
  CurlRun(const CurlRun&) = delete;
  CurlRun& operator=(const CurlRun&) = delete;

  // Lets curl move the transfer on as far as it can without waiting; false once it ended.
  bool Step();
  // Waits until the transfer can move on, at most a second, less when the context ends.
  void Wait();
  // The transfer's result once it ended; CURLE_ABORTED_BY_CALLBACK when the context ended first.
  std::optional<CURLcode> result() const { return result_; }

 private:
  struct Waker;
  Context ctx_;
  CurlHandle handle_;
  std::shared_ptr<Waker> waker_;
  Context::Callback on_done_;
  std::optional<CURLcode> result_;
};

// Runs the handle's transfer until it ends or the context does; returns the transfer's result,
// or CURLE_ABORTED_BY_CALLBACK when the context ended first.
CURLcode RunCurlTransfer(const Context& ctx, const CurlHandle& handle);

}  // namespace tools::remote
