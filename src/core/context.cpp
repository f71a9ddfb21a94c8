/*
 * Ends trees of contexts by cancel call, by deadline or through their parent, and all three ways
 * meet in Context::cancel. A child registers a callback with its parent, and a context with a
 * future deadline is queued on one shared timer thread. cancel records the reason first, wakes the
 * waiters, detaches from the parent and then runs the callbacks one by one without holding the
 * lock. Links to parents, timers and cancel functions are weak, so none of them keeps a context
 * alive.
 */
#include "core/context.hpp"

#include <thread>
#include <vector>

namespace vistrel::core {

namespace {

// One thread serves every deadline of the process; it holds only weak
// references, so a context that nobody keeps is not kept alive by its timer.
class DeadlineThread {
 public:
  static DeadlineThread& Get() {
    static DeadlineThread* t = new DeadlineThread();  // never destroyed: contexts may outlive statics
    return *t;
  }

  // The wake-up makes loop look at the front again: if it sleeps towards a deadline 10 s away and
  // one 2 s away is added, it now waits for the nearer one.
  void Add(Context::Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lk(mu_);
    queue_.emplace(when, std::move(ctx));
    cv_.notify_one();
  }

 private:
  DeadlineThread() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto weak = std::move(it->second);
      queue_.erase(it);
      // cancel runs callbacks on this thread, and one of them may create a context with a timeout,
      // which calls Add and needs mu_. A slow callback holds back the deadlines behind it.
      lk.unlock();
      if (auto ctx = weak.lock()) ctx->cancel(ErrDeadlineExceeded);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context>> queue_;
};

}  // namespace

ContextPtr Context::Background() {
  static ContextPtr bg = std::make_shared<Context>();
  return bg;
}

std::pair<ContextPtr, CancelFunc> Context::child(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  auto c = std::make_shared<Context>();
  // A child cannot outlast its parent's deadline: with 5 s left on the parent and 30 s asked for,
  // the child gets 5 s.
  if (parent && parent->deadline_ && (!deadline || *parent->deadline_ < *deadline)) deadline = parent->deadline_;
  c->deadline_ = deadline;
  std::weak_ptr<Context> weak = c;
  if (parent) {
    c->parent_ = parent;
    // Registering may run the callback at once when the parent has ended.
    auto id = parent->OnDone([weak, p = std::weak_ptr<Context>(parent)] {
      auto self = weak.lock();
      auto par = p.lock();
      if (!self) return;
      std::optional<Error> why = par ? par->Err() : std::nullopt;
      // A parent's timeout reaches the child as a timeout; any other end, or a parent already
      // gone, counts as cancellation.
      self->cancel(why && why->Is(ErrDeadlineExceeded) ? ErrDeadlineExceeded : ErrCanceled);
    });
    std::lock_guard lk(c->mu_);
    c->parentCallback_ = id;
  }
  // If the parent had already ended, the callback above has ended c too, and no timer is needed.
  if (deadline && !c->Done()) {
    if (*deadline <= Clock::now()) {
      c->cancel(ErrDeadlineExceeded);
    } else {
      DeadlineThread::Get().Add(*deadline, weak);
    }
  }
  CancelFunc cancel = [weak] {
    if (auto self = weak.lock()) self->cancel(ErrCanceled);
  };
  return {c, cancel};
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  return child(parent, std::nullopt);
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  return child(parent, deadline);
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent, Duration timeout) {
  return child(parent, Clock::now() + timeout);
}

Context::~Context() {
  // Without this, a long-lived parent such as Background would collect a dead callback for each
  // child it ever had.
  if (auto p = parent_.lock(); p && parentCallback_ != 0) p->RemoveCallback(parentCallback_);
}

bool Context::Done() const {
  std::lock_guard lk(mu_);
  return err_ != nullptr;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lk(mu_);
  if (err_ == nullptr) return std::nullopt;
  return Error(*err_);
}

Context::CallbackId Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (err_ == nullptr) {
      CallbackId id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Called after the lock is released, since fn may call back into this context, as the child's
  // callback does with Err.
  fn();
  return 0;
}

void Context::RemoveCallback(CallbackId id) {
  std::lock_guard lk(mu_);
  callbacks_.erase(id);
}

void Context::RemoveCallbackAndWait(CallbackId id) {
  std::unique_lock lk(mu_);
  callbacks_.erase(id);
  // A callback that removes itself would wait for its own return. Id 0 stands for a callback that
  // OnDone already ran, so there is nothing to wait for.
  if (id == 0 || runningOn_ == std::this_thread::get_id()) return;
  cv_.wait(lk, [&] { return running_ != id; });
}

void Context::Wait() const {
  std::unique_lock lk(mu_);
  // Returns once the reason is set; callbacks may still be running then.
  cv_.wait(lk, [&] { return err_ != nullptr; });
}

bool Context::WaitFor(Duration limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return err_ != nullptr; });
}

// The first reason wins and later calls return at once. The address of why is kept, so it must
// outlive the context, as the two global sentinels do.
void Context::cancel(const Sentinel& why) {
  std::shared_ptr<Context> parent;
  CallbackId parentCb = 0;
  {
    std::lock_guard lk(mu_);
    if (err_ != nullptr) return;
    err_ = &why;
    parent = parent_.lock();
    parentCb = parentCallback_;
    // Zeroed so that the destructor does not remove the callback again.
    parentCallback_ = 0;
  }
  cv_.notify_all();
  if (parent && parentCb != 0) parent->RemoveCallback(parentCb);
  // One at a time, each taken out under the lock, so that a callback
  // removed meanwhile never runs and RemoveCallbackAndWait can wait for
  // the one running.
  std::unique_lock lk(mu_);
  while (!callbacks_.empty()) {
    auto node = callbacks_.extract(callbacks_.begin());
    running_ = node.key();
    runningOn_ = std::this_thread::get_id();
    lk.unlock();
    node.mapped()();
    node = {};  // what it holds goes before anyone is told it ran
    lk.lock();
    running_ = 0;
    runningOn_ = {};
    cv_.notify_all();
  }
}

}  // namespace vistrel::core
