/*
 * Shares one roster read among the callers waiting for it and runs the reads one after another on
 * a strand. join puts a caller on the pending Flight, or makes one and starts run when no read is
 * under way; run waits out the gap, takes the Flight from next_, reads and publishes the result.
 * Do and DoBlocking wait for that Flight or for the caller's own context. Where both mutexes are
 * held, mu_ is taken before the Flight's.
 */
#include "rosterread/serializer.hpp"

#include <atomic>
#include <condition_variable>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/sleep.hpp"

namespace vistrel::rosterread {

// One read and the callers sharing it. done turns true once, and info or err is set under the same
// lock, so whoever sees done also sees the outcome.
struct Serializer::Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Info info;
  std::optional<core::Error> err;
  bool refresh = false;
  int requests = 0;
  // Run once when the read has finished.
  std::vector<std::function<void()>> waiters;

  // Runs fn when the read has finished, at once when it has.
  void onDone(std::function<void()> fn) {
    {
      std::lock_guard lk(mu);
      if (!done) {
        waiters.push_back(std::move(fn));
        return;
      }
    }
    // Outside the lock, since fn may go on to lock mu itself.
    fn();
  }
  core::Result<Info> result() {
    std::lock_guard lk(mu);
    if (err) return core::Fail(*err);
    return info;
  }
};

namespace {

// Where a waiter's ctx callback is kept: removed once the waiter has
// resumed, even when the read finished before it was registered.
struct CallbackSlot {
  std::mutex mu;
  core::Context::CallbackId id = 0;
  bool resumed = false;
};

// Resumes the awaiting coroutine on its own executor when the read has
// finished or ctx has ended, whichever is first. Once fired, the copies of
// the waker left behind hold neither the coroutine nor its executor's work.
asio::awaitable<void> awaitEither(std::shared_ptr<Serializer::Flight> f, core::ContextPtr ctx,
                                  std::shared_ptr<CallbackSlot> slot) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [f0 = f, ctx0 = ctx, slot0 = slot](auto handler) {
        // Once the handler is handed over the coroutine may resume on
        // another thread and end the frame holding this lambda: only these
        // copies are used from there on.
        auto f = f0;
        auto ctx = ctx0;
        auto slot = slot0;
        // Tracked work keeps the executor's context from running dry while the coroutine is
        // suspended.
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        using Handler = decltype(handler);
        using Work = decltype(work);
        // Both callbacks share this one handler: the first call swaps it out under mu, a later one
        // finds null and does nothing, so the coroutine resumes once.
        struct Waker {
          std::mutex mu;
          std::unique_ptr<Handler> h;
          std::unique_ptr<Work> work;
        };
        auto w = std::make_shared<Waker>();
        w->h = std::make_unique<Handler>(std::move(handler));
        w->work = std::make_unique<Work>(std::move(work));
        auto fire = [w]() {
          std::unique_ptr<Handler> h;
          std::unique_ptr<Work> ex;
          {
            std::lock_guard lk(w->mu);
            h.swap(w->h);
            ex.swap(w->work);
          }
          if (h) asio::post(*ex, [h = std::move(h)]() mutable { std::move (*h)(); });
        };
        f->onDone(fire);
        auto id = ctx->OnDone(fire);
        // The coroutine may have resumed before the id was known. Whichever side comes second
        // removes the callback: this one when resumed is set, otherwise Do with the stored id.
        std::lock_guard lk(slot->mu);
        if (slot->resumed) {
          if (id) ctx->RemoveCallback(id);
        } else {
          slot->id = id;
        }
      },
      asio::use_awaitable);
}

}  // namespace

Serializer::Serializer(core::ContextPtr ctx, asio::any_io_executor ex, ReadFunc read, Options opts)
    : ctx_(ctx ? std::move(ctx) : core::Context::Background()),
      strand_(asio::make_strand(std::move(ex))),
      read_(std::move(read)),
      opts_(std::move(opts)),
      tasks_(opts_.log) {
  if (!opts_.now) opts_.now = [] { return Clock::now(); };
}

Serializer::~Serializer() {
  Close();
}

void Serializer::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  tasks_.Close();
  tasks_.Wait();
}

// A read that has started has left next_, so its callers are not counted.
int Serializer::PendingRequests() {
  std::lock_guard lk(mu_);
  if (!next_) return 0;
  std::lock_guard fl(next_->mu);
  return next_->requests;
}

std::shared_ptr<Serializer::Flight> Serializer::join(bool refresh) {
  std::shared_ptr<Flight> f;
  bool start = false;
  {
    std::lock_guard lk(mu_);
    if (next_) {
      f = next_;
    } else {
      f = std::make_shared<Flight>();
      next_ = f;
      // A running read's loop picks up next_ afterwards; a second task here would let two reads
      // overlap.
      start = !running_;
    }
    std::lock_guard fl(f->mu);
    f->requests++;
    // One caller asking is enough. The flag is not passed to read_, only reported in Finished.
    f->refresh = f->refresh || refresh;
  }
  if (start && !tasks_.Spawn(strand_, run(), "roster read")) {
    // Closed: nothing will read, so the read ends as the context would.
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lk(mu_);
      if (next_ == f) next_.reset();
      std::lock_guard fl(f->mu);
      f->done = true;
      f->err = core::Error(ctx_->Err().value_or(core::Error(core::ErrCanceled)));
      waiters.swap(f->waiters);
    }
    f->cv.notify_all();
    for (auto& w : waiters) w();
  }
  return f;
}

asio::awaitable<core::Result<Info>> Serializer::Do(core::ContextPtr ctx, bool refresh) {
  if (!ctx) ctx = core::Context::Background();
  auto f = join(refresh);
  auto slot = std::make_shared<CallbackSlot>();
  co_await awaitEither(f, ctx, slot);
  core::Context::CallbackId id = 0;
  {
    std::lock_guard lk(slot->mu);
    slot->resumed = true;
    id = slot->id;
  }
  if (id) ctx->RemoveCallback(id);
  {
    // When both the read and ctx have ended, the read's result wins: only done decides.
    std::lock_guard lk(f->mu);
    if (!f->done) co_return core::Fail(ErrReadStillRunning);
  }
  co_return f->result();
}

core::Result<Info> Serializer::DoBlocking(core::ContextPtr ctx, bool refresh) {
  if (!ctx) ctx = core::Context::Background();
  auto f = join(refresh);
  auto cb = ctx->OnDone([f] {
    // Locking mu keeps this notify from falling between the predicate's check and the wait, where
    // it would be lost.
    std::lock_guard lk(f->mu);
    f->cv.notify_all();
  });
  bool done;
  {
    std::unique_lock lk(f->mu);
    f->cv.wait(lk, [&] { return f->done || ctx->Done(); });
    done = f->done;
  }
  if (cb) ctx->RemoveCallback(cb);
  if (!done) return core::Fail(ErrReadStillRunning);
  return f->result();
}

asio::awaitable<void> Serializer::sleep(core::Duration d) {
  if (d <= core::Duration::zero() || ctx_->Done()) co_return;
  if (opts_.sleep) {
    co_await opts_.sleep(ctx_, d);
    co_return;
  }
  // The timer lives on this task's strand, so the cancel posted there
  // cannot overtake the wait.
  auto timer = std::make_shared<asio::steady_timer>(strand_, d);
  core::Unhook unhook{ctx_, core::CancelOnDone(ctx_, timer)};
  // A cancelled wait lands in ec instead of throwing, so run goes on and ends the Flight with the
  // context's error.
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> Serializer::run() {
  for (;;) {
    std::optional<Clock::time_point> last;
    {
      std::lock_guard lk(mu_);
      last = lastStart_;
    }
    // The gap counts from start to start: with a gap of 5 s, a last start at 10 s and now at 12 s,
    // this sleeps 3 s; at 16 s the value is negative and sleep returns at once.
    if (last) co_await sleep(*last + opts_.gap - opts_.now());

    std::shared_ptr<Flight> f;
    {
      std::lock_guard lk(mu_);
      // From here nobody can join f, so its requests and refresh are final.
      f = std::move(next_);
      next_.reset();
      running_ = true;
      lastStart_ = opts_.now();
    }
    auto started = opts_.now();
    core::Result<Info> r = core::Fail(core::ErrCanceled);
    if (auto e = ctx_->Err()) {
      r = core::Fail(*e);
    } else {
      try {
        r = co_await read_(ctx_);
      } catch (...) {
        r = core::Fail("rosterread: the read failed: " + core::ExceptionText(std::current_exception()));
      }
    }
    Finished fin;
    {
      std::lock_guard fl(f->mu);
      fin.refresh = f->refresh;
      fin.requests = f->requests;
    }
    if (r) {
      fin.info = *r;
    } else {
      fin.err = r.error();
    }
    fin.took = opts_.now() - started;
    if (opts_.finished) opts_.finished(fin);

    bool more;
    {
      // Clearing running_ and checking next_ under one lock strands nobody: a Flight already
      // pending is served by this loop, and with none pending the next caller starts a new task.
      // It precedes the wake-ups, so a woken caller may ask again at once.
      std::lock_guard lk(mu_);
      running_ = false;
      more = next_ != nullptr;
    }
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard fl(f->mu);
      f->done = true;
      if (r) {
        f->info = *r;
      } else {
        f->err = r.error();
      }
      waiters.swap(f->waiters);
    }
    f->cv.notify_all();
    for (auto& w : waiters) w();
    if (!more) co_return;
  }
}

}  // namespace vistrel::rosterread
