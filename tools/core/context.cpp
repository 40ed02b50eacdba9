#include "tools/core/context.hpp"

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

namespace tools {
namespace detail {

namespace {
// The earlier of two deadlines, none counting as never.
std::optional<Clock::time_point> EarlierDeadline(const std::optional<Clock::time_point>& a,
                                                 const std::optional<Clock::time_point>& b) {
  if (!a)
    return b;
  if (!b)
    return a;
  return std::min(*a, *b);
}
}  // namespace

// The cancellation state shared by a cancellable context and its value-only descendants.
struct CancelNode {
  // The node's own owner: children keep their parent alive through it, and a cancelling parent
  // reaches its children through theirs.
  std::weak_ptr<CancelNode> self;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Error> cause;
  std::optional<Clock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  // The cancellable children that end with this node, in a list threaded through them (under
  // this node's `mu`): a child, made for every request, costs its parent no allocation. A child
  // leaves the list when it goes away, so a long-lived parent does not accumulate finished ones.
  CancelNode* first_child = nullptr;
  // This node's place in its parent's list, guarded by the parent's `mu`.
  std::shared_ptr<CancelNode> parent;
  CancelNode* previous_sibling = nullptr;
  CancelNode* next_sibling = nullptr;

  ~CancelNode() {
    if (parent) {
      std::lock_guard lock(parent->mu);
      Unlink();
    }
  }

  void Cancel(const Error& e, const std::optional<Error>& c) {
    std::map<std::uint64_t, std::function<void()>> to_call;
    std::vector<std::shared_ptr<CancelNode>> children;
    {
      std::lock_guard lock(mu);
      if (done)
        return;
      done = true;
      err = e;
      cause = c.has_value() ? c : std::optional<Error>(e);
      to_call.swap(callbacks);
      for (CancelNode* child = first_child; child != nullptr; child = child->next_sibling) {
        // A child that is going away waits for this lock to leave the list: skipped.
        if (auto alive = child->self.lock())
          children.push_back(std::move(alive));
      }
    }
    cv.notify_all();
    for (auto& child : children)
      child->Cancel(*err, cause);
    for (auto& [id, fn] : to_call)
      fn();
  }

  // Registers fn; returns 0 when the node has already ended (fn is then not stored).
  std::uint64_t Register(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (done)
      return 0;
    std::uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  // Makes `child` end with this node: at once when this node has ended. The child's deadline
  // becomes the earlier of this node's and `own_deadline`.
  void Adopt(const std::shared_ptr<CancelNode>& child,
             const std::optional<Clock::time_point>& own_deadline) {
    std::optional<Error> ended, ended_cause;
    {
      std::lock_guard lock(mu);
      child->deadline = EarlierDeadline(deadline, own_deadline);
      if (done) {
        ended = err;
        ended_cause = cause;
      } else {
        child->parent = self.lock();
        child->next_sibling = first_child;
        if (first_child != nullptr)
          first_child->previous_sibling = child.get();
        first_child = child.get();
        return;
      }
    }
    child->Cancel(*ended, ended_cause);
  }

 private:
  // Under the parent's `mu`.
  void Unlink() {
    if (previous_sibling != nullptr)
      previous_sibling->next_sibling = next_sibling;
    else
      parent->first_child = next_sibling;
    if (next_sibling != nullptr)
      next_sibling->previous_sibling = previous_sibling;
  }
};

struct ContextState {
  // For value lookup; it also keeps the ancestors' cancellation nodes alive.
  std::shared_ptr<const ContextState> parent;
  // Null: never ends. The node is made with this state or with an ancestor's.
  CancelNode* cancel = nullptr;
  std::string_view key;  // a constant of the program
  std::any value;
  bool has_value = false;
};

// A cancellable context's state with its node, in one allocation: one is made for every request.
struct CancellableState {
  CancelNode node;
  ContextState state;
};

namespace {

// Every request ends its context, so the two errors are made once: an error is immutable, and
// a copy shares it. Never destroyed: contexts end until the process does.
Error CanceledError() {
  static const Error* canceled =
      new Error(std::string(kContextCanceled), std::make_shared<ContextEndedDetail>(false));
  return *canceled;
}
Error DeadlineError() {
  static const Error* exceeded =
      new Error(std::string(kDeadlineExceeded), std::make_shared<ContextEndedDetail>(true));
  return *exceeded;
}

// One thread for all deadlines of the process; it lives until the process ends.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: used until exit
    return *timer;
  }

  void Add(Clock::time_point at, std::weak_ptr<CancelNode> node) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(at, std::move(node));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto node = first->second.lock();
      queue_.erase(first);
      if (!node)
        continue;
      lock.unlock();
      node->Cancel(DeadlineError(), std::nullopt);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<CancelNode>> queue_;
};

}  // namespace
}  // namespace detail

struct ContextFactory {
  static ContextWithCancel Make(const Context& parent, std::optional<Clock::time_point> deadline) {
    auto made = std::make_shared<detail::CancellableState>();
    std::shared_ptr<detail::CancelNode> node(made, &made->node);
    node->self = node;
    made->state.parent = parent.state_;
    made->state.cancel = node.get();
    Context ctx(std::shared_ptr<detail::ContextState>(made, &made->state));
    CancelFunc cancel(node);

    if (detail::CancelNode* const pnode = parent.Node())
      pnode->Adopt(node, deadline);
    else
      node->deadline = deadline;
    if (deadline && node->deadline == deadline) {
      if (*deadline <= Clock::now()) {
        node->Cancel(detail::DeadlineError(), std::nullopt);
      } else {
        detail::DeadlineTimer::Instance().Add(*deadline, node);
      }
    }
    return {std::move(ctx), std::move(cancel)};
  }
};

Context::Context() = default;

detail::CancelNode* Context::Node() const {
  return state_ != nullptr ? state_->cancel : nullptr;
}

std::optional<Error> Context::Err() const {
  detail::CancelNode* const n = Node();
  if (!n)
    return std::nullopt;
  std::lock_guard lock(n->mu);
  return n->err;
}

std::optional<Error> Context::Cause() const {
  detail::CancelNode* const n = Node();
  if (!n)
    return std::nullopt;
  std::lock_guard lock(n->mu);
  return n->cause;
}

std::optional<Clock::time_point> Context::Deadline() const {
  detail::CancelNode* const n = Node();
  if (!n)
    return std::nullopt;
  std::lock_guard lock(n->mu);
  return n->deadline;
}

void Context::Wait() const {
  detail::CancelNode* const n = Node();
  if (!n) {
    // The background context never ends; a caller waiting on it waits forever.
    for (;;)
      std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(n->mu);
  n->cv.wait(lock, [&] { return n->done; });
}

bool Context::WaitFor(Clock::duration d) const {
  return WaitUntil(Clock::now() + d);
}

bool Context::WaitUntil(Clock::time_point t) const {
  detail::CancelNode* const n = Node();
  if (!n) {
    std::this_thread::sleep_until(t);
    return true;
  }
  std::unique_lock lock(n->mu);
  return !n->cv.wait_until(lock, t, [&] { return n->done; });
}

Context::Callback Context::OnDone(std::function<void()> fn) const {
  detail::CancelNode* const n = Node();
  if (!n)
    return {};
  std::uint64_t id = n->Register(fn);
  if (id == 0) {
    fn();
    return {};
  }
  return Callback(n->self, id);
}

const std::any* Context::FindValue(std::string_view key) const {
  for (const detail::ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->has_value && s->key == key)
      return &s->value;
  }
  return nullptr;
}

Context Context::WithValue(std::string_view key, std::any value) const {
  auto state = std::make_shared<detail::ContextState>();
  state->parent = state_;
  state->cancel = Node();
  state->key = key;
  state->value = std::move(value);
  state->has_value = true;
  return Context(std::move(state));
}

Context::Callback::Callback(Callback&& o) noexcept : node_(std::move(o.node_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Callback& Context::Callback::operator=(Callback&& o) noexcept {
  if (this != &o) {
    Reset();
    node_ = std::move(o.node_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Callback::~Callback() {
  Reset();
}

void Context::Callback::Reset() {
  if (id_ == 0)
    return;
  if (auto n = node_.lock()) {
    std::lock_guard lock(n->mu);
    n->callbacks.erase(id_);
  }
  id_ = 0;
}

void CancelFunc::operator()() const {
  if (auto n = node_.lock())
    n->Cancel(detail::CanceledError(), std::nullopt);
}

void CancelFunc::operator()(const Error& cause) const {
  if (auto n = node_.lock())
    n->Cancel(detail::CanceledError(), cause);
}

ContextWithCancel WithCancel(const Context& parent) {
  return ContextFactory::Make(parent, std::nullopt);
}

ContextWithCancel WithDeadline(const Context& parent, Clock::time_point deadline) {
  return ContextFactory::Make(parent, deadline);
}

ContextWithCancel WithTimeout(const Context& parent, Clock::duration timeout) {
  return ContextFactory::Make(parent, Clock::now() + timeout);
}

bool IsContextEnded(const Error& err) {
  return err.Find<ContextEndedDetail>() != nullptr;
}

}  // namespace tools
