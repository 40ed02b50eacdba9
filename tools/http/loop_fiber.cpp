#include "tools/http/loop_fiber.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/preallocated.hpp>
#include <memory>
#include <utility>

#include "tools/core/ready_wait.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace tools::http {

namespace asio = boost::asio;
namespace bctx = boost::context;

namespace {

std::size_t PageBytes() {
  static const std::size_t bytes = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return bytes;
}

// AddressSanitizer checks every access against the bounds of the stack the thread runs on, so it
// must hear of each switch between a thread's own stack and a fiber's. Without the sanitizer
// these do nothing.
struct StackBounds {
  const void* bottom = nullptr;
  std::size_t size = 0;
};

void StartSwitch([[maybe_unused]] void** fake_stack, [[maybe_unused]] const StackBounds& to) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(fake_stack, to.bottom, to.size);
#endif
}

void FinishSwitch([[maybe_unused]] void* fake_stack, [[maybe_unused]] StackBounds* from) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fake_stack, from != nullptr ? &from->bottom : nullptr,
                                  from != nullptr ? &from->size : nullptr);
#endif
}

// Gives a fiber's stack back to the pool when the fiber ends.
struct PooledStack {
  FiberStacks* stacks;
  void* stack;
  bctx::stack_context allocate() { return {}; }  // never called: the stack is preallocated
  void deallocate(bctx::stack_context&) noexcept { stacks->Give(stack); }
};

// Whether fd is ready for r now (an error or hang-up pending counts: the next operation on the
// descriptor reports it).
bool Ready(int fd, Readiness r) {
  pollfd p{fd, static_cast<short>(r == Readiness::kRead ? POLLIN : POLLOUT), 0};
  return ::poll(&p, 1, 0) > 0;
}

// One request's fiber. It runs on the loop's thread until it leaves the loop, and then on a
// worker; it is resumed by whoever holds a reference (the wait that it is suspended on, or the
// worker task that it is handed to), so it lives until it has finished and reported.
class LoopFiber final : public ReadyWaiter, public std::enable_shared_from_this<LoopFiber> {
 public:
  LoopFiber(asio::any_io_executor loop, FiberStacks& stacks, void* stack, WorkerPool& workers,
            std::function<bool()> serve)
      : loop_(std::move(loop)),
        workers_(workers),
        serve_(std::move(serve)),
        stack_{stack, stacks.Bytes()} {
    bctx::stack_context context;
    context.size = stacks.Bytes();
    context.sp = static_cast<char*>(stack) + stacks.Bytes();
    fiber_ = bctx::fiber(std::allocator_arg, bctx::preallocated(context.sp, context.size, context),
                         PooledStack{&stacks, stack},
                         [this](bctx::fiber&& back) { return Run(std::move(back)); });
  }

  // Runs the fiber from the calling thread until it suspends or finishes. On the loop its waits
  // go through this fiber; on a worker they block as any worker's do.
  void Resume(bool on_loop) {
    const auto self = shared_from_this();
    ReadyWaiter* const previous = SetReadyWaiter(on_loop ? this : nullptr);
    void* fake_stack = nullptr;
    StartSwitch(&fake_stack, stack_);
    fiber_ = std::move(fiber_).resume();
    FinishSwitch(fake_stack, nullptr);
    SetReadyWaiter(previous);
    if (!fiber_) {
      Report();
    } else if (leaving_) {
      leaving_ = false;
      workers_.Post([self] { self->Resume(false); });
    }
  }

  // Keeps `report` to run when the fiber finishes; returns false, leaving `report` alone, when it
  // already has.
  bool KeepUntilDone(Task& report) {
    std::lock_guard lock(mu_);
    if (done_)
      return false;
    on_done_ = std::move(report);
    return true;
  }

  bool Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  bool Result() const { return result_; }

 private:
  bctx::fiber Run(bctx::fiber&& back) {
    FinishSwitch(nullptr, &resumer_stack_);
    back_ = std::move(back);
    try {
      result_ = serve_();
    } catch (const bctx::detail::forced_unwind&) {
      throw;
    } catch (...) {
      // The server's handler wrapper answers every exception itself; nothing reaches here.
      result_ = false;
    }
    StartSwitch(nullptr, resumer_stack_);
    return std::move(back_);
  }

  // Inside the fiber: back to whoever resumed it, until it is resumed again.
  void Suspend() {
    void* fake_stack = nullptr;
    StartSwitch(&fake_stack, resumer_stack_);
    back_ = std::move(back_).resume();
    FinishSwitch(fake_stack, &resumer_stack_);
  }

  Status WaitReady(int fd, Readiness r) override {
    // Under load the database has mostly answered by the time the loop has served its other
    // ready connections once: a look after one turn of the loop spares registering the socket
    // with the loop and removing it again (two system calls and a wake-up) on most waits.
    asio::post(loop_, [self = shared_from_this()] { self->Resume(true); });
    Suspend();
    if (Ready(fd, r))
      return {};
    asio::posix::stream_descriptor descriptor(loop_);
    boost::system::error_code ec;
    descriptor.assign(fd, ec);
    if (ec)
      return Error("wait for descriptor " + std::to_string(fd) + ": " + ec.message());
    boost::system::error_code waited;
    descriptor.async_wait(
        r == Readiness::kRead ? asio::posix::descriptor_base::wait_read
                              : asio::posix::descriptor_base::wait_write,
        [self = shared_from_this(), &waited](const boost::system::error_code& result) {
          waited = result;
          self->Resume(true);
        });
    Suspend();
    descriptor.release();
    if (waited)
      return Error("wait for descriptor " + std::to_string(fd) + ": " + waited.message());
    return {};
  }

  void LeaveEventLoop() override {
    leaving_ = true;
    Suspend();
  }

  void Report() {
    Task report;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      report = std::move(on_done_);
    }
    // The awaiting coroutine goes on from the loop, not from within this call: the fiber's
    // resumer (a wait's completion) is still on the stack.
    if (report)
      asio::post(loop_, std::move(report));
  }

  asio::any_io_executor loop_;
  WorkerPool& workers_;
  std::function<bool()> serve_;
  const StackBounds stack_;
  StackBounds resumer_stack_;
  bctx::fiber fiber_;  // the fiber, while it is suspended
  bctx::fiber back_;   // inside the fiber: whoever resumed it
  bool leaving_ = false;
  bool result_ = false;
  std::mutex mu_;
  bool done_ = false;  // under mu_
  Task on_done_;       // under mu_
};

}  // namespace

FiberStacks::FiberStacks(std::size_t max, std::size_t bytes)
    : max_(max), bytes_((bytes + PageBytes() - 1) / PageBytes() * PageBytes()) {}

FiberStacks::~FiberStacks() {
  for (void* stack : free_)
    ::munmap(static_cast<char*>(stack) - PageBytes(), bytes_ + PageBytes());
}

void* FiberStacks::Take() {
  std::lock_guard lock(mu_);
  if (taken_ >= max_)
    return nullptr;
  void* stack = nullptr;
  if (!free_.empty()) {
    stack = free_.back();
    free_.pop_back();
  } else {
    void* mapped = ::mmap(nullptr, bytes_ + PageBytes(), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED)
      return nullptr;
    if (::mprotect(mapped, PageBytes(), PROT_NONE) != 0) {
      ::munmap(mapped, bytes_ + PageBytes());
      return nullptr;
    }
    stack = static_cast<char*>(mapped) + PageBytes();
  }
  ++taken_;
  return stack;
}

void FiberStacks::Give(void* stack) {
  std::lock_guard lock(mu_);
  free_.push_back(stack);
  if (--taken_ == 0)
    idle_.notify_all();
}

void FiberStacks::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return taken_ == 0; });
}

asio::awaitable<std::optional<bool>> ServeOnLoopFiber(asio::any_io_executor loop,
                                                      FiberStacks& stacks, WorkerPool& workers,
                                                      std::function<bool()> serve) {
  void* stack = stacks.Take();
  if (stack == nullptr)
    co_return std::nullopt;
  auto fiber = std::make_shared<LoopFiber>(loop, stacks, stack, workers, std::move(serve));
  fiber->Resume(true);
  if (fiber->Done())
    co_return fiber->Result();
  // Named rather than a temporary of the co_await expression: GCC 12 may destroy such a
  // temporary twice.
  auto await_report = [fiber, loop](auto handler) {
    Task report(
        [fiber, handler = std::move(handler)]() mutable { std::move(handler)(fiber->Result()); });
    // The fiber may have finished on a worker meanwhile: the result then goes through the loop,
    // as a handler must not complete within the call that starts it.
    if (!fiber->KeepUntilDone(report))
      asio::post(loop, std::move(report));
  };
  const bool result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      await_report, asio::use_awaitable);
  co_return result;
}

}  // namespace tools::http
