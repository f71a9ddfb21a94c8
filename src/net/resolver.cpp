/*
 * Turns a host name into addresses, with a limit on the wait. Resolve answers literals itself; for
 * names it starts a race between the lookup function and a context that carries the limit, and
 * awaits the OneShot both report to. The default lookup gives each name its own c-ares channel,
 * whose sockets and timeouts are watched by Asio on a strand. c-ares calls back when its interest
 * in a socket changes and when the answer is in; a finished query refuses new work at once and
 * destroys its channel in a later turn.
 */
#include "net/resolver.hpp"

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vistrel::net {

namespace asio = boost::asio;
namespace ip = asio::ip;

namespace {

using Answer = core::Result<Addresses>;

// One answer, from whichever of several parties gives it first, to one
// waiting coroutine. Later answers are dropped.
class OneShot : public std::enable_shared_from_this<OneShot> {
 public:
  // Either keeps the answer for a Wait still to come or hands it to the waiter already there. The
  // mutex decides which, since giver and waiter may be on different threads.
  void Give(Answer a) {
    std::unique_lock lk(mu_);
    if (given_) return;
    given_ = true;
    if (!waiter_) {
      answer_ = std::move(a);
      return;
    }
    auto w = std::move(*waiter_);
    waiter_.reset();
    lk.unlock();
    // Posting resumes the coroutine on its own executor, never inside the giver's call, which may
    // be a c-ares or context callback.
    asio::post(w.work, asio::append(std::move(w.handler), std::move(a)));
  }

  // Not a coroutine: GCC 12 mishandles lambdas made inside coroutine frames.
  asio::awaitable<Answer> Wait() {
    // The operation starts only when the awaitable is awaited, so the capture holds a shared
    // pointer to keep this object alive until then. It supports one waiter: the answer is moved
    // out, and a second Wait would find neither an answer nor a future Give.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Answer)>(
        [self = shared_from_this()](auto handler) {
          asio::any_io_executor ex = asio::get_associated_executor(handler);
          std::unique_lock lk(self->mu_);
          if (self->answer_) {
            Answer a = std::move(*self->answer_);
            self->answer_.reset();
            lk.unlock();
            asio::post(ex, asio::append(std::move(handler), std::move(a)));
            return;
          }
          // Stored under the same lock that found no answer, so a Give from another thread cannot
          // slip in between and be missed.
          self->waiter_.emplace(Waiter{asio::any_completion_handler<void(Answer)>(std::move(handler)),
                                       asio::prefer(ex, asio::execution::outstanding_work.tracked)});
        },
        asio::use_awaitable);
  }

 private:
  struct Waiter {
    asio::any_completion_handler<void(Answer)> handler;
    asio::any_io_executor work;  // keeps the caller's loop running meanwhile
  };
  std::mutex mu_;
  // Kept apart from answer_, which becomes empty again once the answer is handed over; later
  // answers must still be dropped then.
  bool given_ = false;
  std::optional<Answer> answer_;
  std::optional<Waiter> waiter_;
};

// Missing names and names without address records read the same to callers. Other c-ares texts get
// a lower-case first letter, because they are placed after a prefix: 'T' is 84, and 84 - 65 + 97
// is 116, 't'.
std::string aresText(int status) {
  if (status == ARES_ENOTFOUND || status == ARES_ENODATA) return "no such host";
  std::string m = ares_strerror(status);
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = char(m[0] - 'A' + 'a');
  return m;
}

// Lookups may begin on several threads at once; call_once makes the later ones wait until the
// library is set up.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One lookup on a c-ares channel of its own, driven by the caller's event
// loop through a strand. The lookup ends with its answer or when its
// context ends; either way the channel and its sockets go at once.
class CaresQuery : public std::enable_shared_from_this<CaresQuery> {
 public:
  // The timer and the socket watches use the strand as their executor, so their handlers never
  // enter the channel at the same time.
  explicit CaresQuery(asio::any_io_executor ex) : strand_(asio::make_strand(ex)), timer_(strand_) {}
  CaresQuery(const CaresQuery&) = delete;
  CaresQuery& operator=(const CaresQuery&) = delete;
  ~CaresQuery() { teardown(); }

  // Starts the lookup; its answer comes through Wait().
  void Begin(std::string host, std::string servers, const core::ContextPtr& ctx) {
    // The callback holds a weak pointer so that a long-lived context does not keep a finished
    // query alive. The work moves to the strand because the context may end on another thread.
    ctxCallback_ = ctx->OnDone([weak = weak_from_this()] {
      if (auto q = weak.lock()) {
        asio::dispatch(q->strand_, [q] {
          q->answer_->Give(core::Fail("operation was canceled"));
          q->teardown();
        });
      }
    });
    // With a zero id no lookup is started, so the answer then has to come from the callback above.
    if (ctxCallback_ == 0) return;
    asio::dispatch(strand_, [self = shared_from_this(), host = std::move(host), servers = std::move(servers)] {
      self->start(host, servers);
    });
  }
  asio::awaitable<Answer> Wait() { return answer_->Wait(); }
  core::Context::CallbackId CtxCallback() const { return ctxCallback_; }

 private:
  // A socket of the channel, watched for what c-ares wants of it. c-ares
  // owns the descriptor: it is released, never closed, here.
  struct Watch {
    Watch(const asio::any_io_executor& ex, int fd) : fd(fd), desc(ex, fd) {}
    int fd;
    asio::posix::stream_descriptor desc;
    // The want flags are c-ares' current interest, the reading and writing flags mark waits
    // already pending, and gone tells late handlers that the descriptor is no longer theirs.
    bool wantRead = false, wantWrite = false, reading = false, writing = false, gone = false;
  };

  static void sockState(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<CaresQuery*>(data)->onSockState(fd, readable != 0, writable != 0);
  }

  // Runs inside c-ares, so it must not destroy the channel; it frees the result on every path and
  // leaves the rest to finish.
  static void answered(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
    auto* q = static_cast<CaresQuery*>(arg);
    // These come from ares_destroy in teardown, possibly from the destructor, where the
    // shared_from_this in finish would throw.
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) {
      if (res) ares_freeaddrinfo(res);
      return;
    }
    if (status != ARES_SUCCESS) {
      if (res) ares_freeaddrinfo(res);
      q->finish(core::Fail(aresText(status)));
      return;
    }
    Addresses out;
    for (auto* n = res ? res->nodes : nullptr; n != nullptr; n = n->ai_next) {
      ip::address a;
      if (n->ai_family == AF_INET && n->ai_addr) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
        // Both sides hold the address in network byte order, so the bytes are copied without
        // swapping.
        ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &sin->sin_addr, 4);
        a = ip::address_v4(b);
      } else if (n->ai_family == AF_INET6 && n->ai_addr) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
        ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        a = ip::address_v6(b, sin6->sin6_scope_id);
      } else {
        continue;
      }
      // Keeps c-ares' order and the first of equal addresses: A, B, A becomes A, B.
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    if (res) ares_freeaddrinfo(res);
    // A success without usable addresses becomes an error, so a successful answer from here holds
    // at least one address.
    if (out.empty()) {
      q->finish(core::Fail("no such host"));
      return;
    }
    q->finish(std::move(out));
  }

  void start(const std::string& host, const std::string& servers) {
    // The context may have ended before this turn on the strand; no channel is made then.
    if (done_) return;
    initLibrary();
    ares_options o{};
    o.sock_state_cb = &CaresQuery::sockState;
    // A plain pointer is enough because the destructor destroys the channel, after which c-ares
    // has no one left to call.
    o.sock_state_cb_data = this;
    if (int st = ares_init_options(&channel_, &o, ARES_OPT_SOCK_STATE_CB); st != ARES_SUCCESS) {
      // Keeps teardown from destroying a channel that was never set up.
      channel_ = nullptr;
      finish(core::Fail(aresText(st)));
      return;
    }
    // Without a list the channel keeps the servers c-ares found in the system's configuration.
    if (!servers.empty()) {
      if (int st = ares_set_servers_ports_csv(channel_, servers.c_str()); st != ARES_SUCCESS) {
        finish(core::Fail("dns servers " + core::Quote(servers) + ": " + aresText(st)));
        return;
      }
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    // The answer may come at once (hosts file, bad names) and end us.
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &CaresQuery::answered, this);
    // Does nothing when the answer came at once, since finish has set done_ by then.
    armTimer();
  }

  void finish(Answer a) {
    answer_->Give(std::move(a));
    // Not from inside c-ares: the channel is destroyed on the next turn.
    if (done_) return;
    // Set before the posted teardown, so that no new watch or timer is armed in between.
    done_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->teardown(); });
  }

  // May run more than once, for example after the answer, at the context's end and from the
  // destructor. Cancelling the timer and releasing the descriptors also ends their pending waits,
  // whose handlers hold shared pointers to this query.
  void teardown() {
    done_ = true;
    timer_.cancel();
    if (channel_) {
      // Release before c-ares closes: every socket is reported gone first.
      auto ch = channel_;
      // Cleared before ares_destroy, whose callbacks re-enter this object and must find no channel
      // and no watches.
      channel_ = nullptr;
      for (auto& [fd, w] : watches_) release(*w);
      watches_.clear();
      ares_destroy(ch);
    }
    for (auto& [fd, w] : watches_) release(*w);
    watches_.clear();
  }

  static void release(Watch& w) {
    w.gone = true;
    // release cancels pending waits and gives up the descriptor without closing it; the
    // stream_descriptor's destructor would otherwise close a socket that c-ares owns.
    if (w.desc.is_open()) w.desc.release();
  }

  void onSockState(int fd, bool readable, bool writable) {
    auto it = watches_.find(fd);
    // No interest in either direction means c-ares is done with the socket. The entry goes at
    // once, because the system may reuse the number for a new socket, which needs a fresh Watch.
    if (!readable && !writable) {
      if (it != watches_.end()) {
        release(*it->second);
        watches_.erase(it);
      }
      return;
    }
    // Checked only after the removal above: a finished query takes no new sockets but must still
    // let go of old ones.
    if (done_) return;
    if (it == watches_.end()) it = watches_.emplace(fd, std::make_shared<Watch>(strand_, fd)).first;
    auto w = it->second;
    w->wantRead = readable;
    w->wantWrite = writable;
    arm(w);
  }

  // Each wait reports readiness once, so the handlers call this again after c-ares has done its
  // work. At most one wait per direction is pending, however often c-ares repeats its interest.
  void arm(const std::shared_ptr<Watch>& w) {
    if (done_ || w->gone) return;
    if (w->wantRead && !w->reading) {
      w->reading = true;
      w->desc.async_wait(asio::posix::descriptor_base::wait_read,
                         [self = shared_from_this(), w](const boost::system::error_code& ec) {
                           w->reading = false;
                           if (ec || self->done_ || w->gone) return;
                           // ARES_SOCKET_BAD stands for no socket on the write side. The call may
                           // deliver the answer or drop this socket, which is why arm checks done_
                           // and gone again; the captured pointer keeps the Watch valid even when
                           // its map entry is erased.
                           ares_process_fd(self->channel_, w->fd, ARES_SOCKET_BAD);
                           self->arm(w);
                           self->armTimer();
                         });
    }
    if (w->wantWrite && !w->writing) {
      w->writing = true;
      w->desc.async_wait(asio::posix::descriptor_base::wait_write,
                         [self = shared_from_this(), w](const boost::system::error_code& ec) {
                           w->writing = false;
                           if (ec || self->done_ || w->gone) return;
                           ares_process_fd(self->channel_, ARES_SOCKET_BAD, w->fd);
                           self->arm(w);
                           self->armTimer();
                         });
    }
  }

  // c-ares' own resends and server switches.
  void armTimer() {
    if (done_ || !channel_) return;
    timeval tv{};
    // Null means no query is waiting for a timeout, so no timer is needed.
    if (ares_timeout(channel_, nullptr, &tv) == nullptr) return;
    // Setting a new expiry cancels the earlier wait, whose handler then sees an error and returns.
    // A timeout of 2 s and 500000 us waits 2.5 s.
    timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->done_) return;
      // With no socket on either side c-ares only handles queries whose time has run out.
      ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->armTimer();
    });
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::shared_ptr<OneShot> answer_ = std::make_shared<OneShot>();
  ares_channel channel_ = nullptr;
  std::map<int, std::shared_ptr<Watch>> watches_;
  bool done_ = false;
  core::Context::CallbackId ctxCallback_ = 0;
};

// Takes its arguments by value, since the coroutine may run on after its caller's variables are
// gone.
asio::awaitable<Answer> caresLookup(std::string servers, std::string host, core::ContextPtr ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto q = std::make_shared<CaresQuery>(ex);
  q->Begin(std::move(host), std::move(servers), ctx);
  Answer a = co_await q->Wait();
  // Removed once the answer is in, so that a context serving many lookups does not gather
  // callbacks.
  if (q->CtxCallback() != 0) ctx->RemoveCallback(q->CtxCallback());
  co_return a;
}

struct Race {
  std::shared_ptr<OneShot> answer;
  core::ContextPtr ctx;  // the limit's: its deadline lives as long as it does
  core::CancelFunc cancel;
};

// The lookup runs on its own; whichever of its answer and the end of the
// limit (or of ctx) comes first is the caller's, and the other is dropped.
// (Apart from the coroutine: GCC 12 mishandles lambdas made in one.)
Race startRace(const LookupFunc& lookup, const asio::any_io_executor& ex, const std::string& host, core::Duration limit,
               const core::ContextPtr& ctx) {
  // The limit's context is a child of ctx, so one callback on it covers both ends; asking ctx
  // whether it is done then picks the error text.
  auto [lctx, cancel] = core::Context::WithTimeout(ctx, limit);
  auto answer = std::make_shared<OneShot>();
  auto ended =
      lctx->OnDone([answer, ctx] { answer->Give(core::Fail(ctx->Done() ? "operation was canceled" : "i/o timeout")); });
  if (ended != 0) {
    asio::co_spawn(ex, lookup(host, lctx), [answer](std::exception_ptr e, Answer a) {
      // An exception from the lookup is turned into an answer too, so the caller need not wait for
      // the limit to learn of it.
      if (!e) return answer->Give(std::move(a));
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        answer->Give(core::Fail(std::string("lookup failed: ") + x.what()));
      } catch (...) {
        answer->Give(core::Fail("lookup failed"));
      }
    });
  }
  return {answer, lctx, cancel};
}

}  // namespace

// Joins the servers into the comma-separated form c-ares takes: "a" and "b" give "a,b". The
// returned function is no coroutine itself; it passes a copy of the list to caresLookup, whose
// frame owns it even if the function object goes away.
LookupFunc DNSLookup(std::vector<std::string> servers) {
  std::string csv;
  for (const auto& s : servers) csv += (csv.empty() ? "" : ",") + s;
  return [csv](std::string host, core::ContextPtr ctx) { return caresLookup(csv, std::move(host), std::move(ctx)); };
}

// A lookup given in the options takes precedence, and the server list is then not used.
Resolver::Resolver(ResolverOptions opts) : lookup_(std::move(opts.lookup)) {
  if (!lookup_) lookup_ = DNSLookup(std::move(opts.servers));
}

// Literal addresses return at once, without a lookup or a look at ctx. Failures from here on carry
// the name, as in "lookup cam: i/o timeout".
asio::awaitable<core::Result<Addresses>> Resolver::Resolve(std::string host, core::Duration limit,
                                                           core::ContextPtr ctx) const {
  boost::system::error_code ec;
  auto literal = ip::make_address(host, ec);
  if (!ec) co_return Addresses{literal};
  const std::string prefix = "lookup " + host + ": ";
  if (host.empty()) co_return core::Fail(prefix + "no such host");
  if (!ctx) ctx = core::Context::Background();

  auto ex = co_await asio::this_coro::executor;
  Race race = startRace(lookup_, ex, host, limit, ctx);
  Answer a = co_await race.answer->Wait();
  // Ends the limit's context, which tells a lookup still running to stop; whatever it answers now
  // is dropped by the OneShot.
  race.cancel();
  if (!a) co_return core::Fail(core::Error::Wrapping(prefix + a.error().Text(), a.error()));
  co_return a;
}

}  // namespace vistrel::net
