/*
 * Drives libcurl transfers that a context can interrupt, on handle pairs reused through a pool. A
 * caller acquires a pair, configures its easy handle with SetUpCurlTransfer, then passes the pair
 * to RunCurlTransfer or steps a CurlRun itself. CurlRun alternates Step, which lets curl work,
 * with Wait, which sleeps until there is activity or the context's callback wakes it through
 * Waker. The set-up has to follow Acquire for each transfer, since Release resets the options.
 */
#include "tools/remote/curl_transfer.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace tools::remote {
namespace {

std::once_flag curl_initialised;

void Close(CurlHandle& handle) {
  if (handle.easy != nullptr)
    curl_easy_cleanup(handle.easy);
  if (handle.multi != nullptr)
    curl_multi_cleanup(handle.multi);
}

}  // namespace

void InitCurl() {
  std::call_once(curl_initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlHandlePool::CurlHandlePool(std::size_t max_idle) : max_idle_(max_idle) {
  InitCurl();
}

CurlHandlePool::~CurlHandlePool() {
  for (CurlHandle& handle : idle_)
    Close(handle);
}

std::optional<CurlHandle> CurlHandlePool::Acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      CurlHandle handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  CurlHandle handle{curl_multi_init(), curl_easy_init()};
  if (handle.multi == nullptr || handle.easy == nullptr) {
    // One of the two may have been made; Close skips the null one.
    Close(handle);
    return std::nullopt;
  }
  return handle;
}

void CurlHandlePool::Release(CurlHandle handle) {
  // Clears the options, among them pointers into the last caller's buffers, but keeps live
  // connections for reuse.
  curl_easy_reset(handle.easy);
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < max_idle_) {
      idle_.push_back(handle);
      return;
    }
  }
  Close(handle);
}

// Wakes a transfer's wait when its context ends. The context may still call the callback
// after it was unregistered, so the multi handle is reached through this guarded pointer,
// cleared before the handle goes back to the pool.
struct CurlRun::Waker {
  std::mutex mutex;  // guards multi
  CURLM* multi = nullptr;

  void Wake() {
    std::lock_guard lock(mutex);
    if (multi != nullptr)
      curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lock(mutex);
    multi = nullptr;
  }
};

CurlRun::CurlRun(const Context& ctx, const CurlHandle& handle)
    : ctx_(ctx), handle_(handle), waker_(std::make_shared<Waker>()) {
  waker_->multi = handle_.multi;
  curl_multi_add_handle(handle_.multi, handle_.easy);
  // The callback shares ownership of the Waker, so a late call finds a valid object even after the
  // run is gone.
  on_done_ = ctx_.OnDone([waker = waker_] { waker->Wake(); });
}

CurlRun::~CurlRun() {
  on_done_ = {};
  waker_->Detach();
  curl_multi_remove_handle(handle_.multi, handle_.easy);
}

bool CurlRun::Step() {
  if (result_)
    return false;
  int running = 0;
  if (curl_multi_perform(handle_.multi, &running) != CURLM_OK) {
    result_ = CURLE_FAILED_INIT;
    return false;
  }
  if (running == 0) {
    // Stands if curl reports no result for this handle; otherwise the loop replaces it.
    result_ = CURLE_ABORTED_BY_CALLBACK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(handle_.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle_.easy)
        result_ = msg->data.result;
    }
    return false;
  }
  // Checked after completion, so a transfer that finished in this step keeps its own result even
  // if the context has ended.
  if (ctx_.Done()) {
    result_ = CURLE_ABORTED_BY_CALLBACK;
    return false;
  }
  return true;
}

void CurlRun::Wait() {
  // A wake-up sent just before this call is not lost: curl_multi_poll then returns at once.
  curl_multi_poll(handle_.multi, nullptr, 0, 1000, nullptr);
}

void SetUpCurlTransfer(CURL* handle, const CurlTransferSetup& setup) {
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_URL, setup.url);
  // curl keeps pointers to the header list and the error buffer without copying them, so both must
  // outlive the transfer.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, setup.headers);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, setup.error_text);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, setup.write_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, setup.callbacks_data);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, setup.write_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, setup.callbacks_data);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(setup.connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Rounded down to whole seconds: 1500 ms gives 1, while 400 ms gives 0 and is raised to 1,
  // because 0 would switch the check off.
  curl_easy_setopt(
      handle, CURLOPT_LOW_SPEED_TIME,
      static_cast<long>(std::max<std::int64_t>(
          1, std::chrono::duration_cast<std::chrono::seconds>(setup.stall_timeout).count())));
  if (setup.deadline) {
    // Rounded up and then kept at 1 ms or more: a deadline already past gives zero or less, and to
    // curl 0 means no limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*setup.deadline - Clock::now());
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, left.count())));
  }
}

CURLcode RunCurlTransfer(const Context& ctx, const CurlHandle& handle) {
  CurlRun run(ctx, handle);
  while (run.Step())
    run.Wait();
  // Step returns false only once result_ is set, so it holds a value here.
  return *run.result();
}

}  // namespace tools::remote
