/*
 * Runs an RTSP session in which requests, answers and interleaved RTP share one connection, plain
 * or TLS. The state lives in Impl and is worked on its strand, apart from the mutex-guarded gate
 * that lets Close wait for a packet handler. Start dials and spawns the watchdog, writer and
 * reader; Play adds keepAlive. A request queues its text for the writer and sleeps until the
 * reader stores the answer. Calls go Start, Describe, Setup for each media, then Play; Wait
 * returns once the session has ended and its tasks are done.
 */
#include "media/rtsp/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/text.hpp"
#include "core/version.hpp"
#include "media/rtsp/message.hpp"
#include "media/rtsp/timeline.hpp"
#include "media/rtsp/url.hpp"

namespace vistrel::media::rtsp {

namespace ssl = asio::ssl;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Built outside the coroutines: GCC 12 mishandles initializer lists that live across co_await.
Headers oneHeader(std::string name, std::string value) {
  Headers h;
  h.emplace_back(std::move(name), std::move(value));
  return h;
}

// Makes an operation return its error code instead of throwing, since a cancelled timer is an
// ordinary wake-up here.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The time a closing session gets to send what is queued before the watchdog ends it.
constexpr auto kCloseGrace = std::chrono::seconds(1);
// Stray bytes between messages and frames are skipped; this many in a row
// means the stream is not RTSP at all.
constexpr size_t kMaxGarbageBytes = 64 * 1024;

core::Error timeoutError(std::string text) {
  return core::Error::Wrapping(std::move(text), ErrTimeout);
}

// "interleaved=2-3" within a Transport header.
std::optional<std::pair<int, int>> interleavedChannels(std::string_view transport) {
  size_t at = transport.find("interleaved=");
  if (at == std::string_view::npos) return std::nullopt;
  // Skips the 12 characters of "interleaved=" and cuts at the next semicolon, so
  // "interleaved=2-3;mode=play" leaves "2-3".
  std::string_view v = transport.substr(at + 12);
  v = v.substr(0, v.find(';'));
  int a = 0, b = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), a);
  if (ec != std::errc()) return std::nullopt;
  if (p < v.data() + v.size() && *p == '-') {
    auto [p2, ec2] = std::from_chars(p + 1, v.data() + v.size(), b);
    if (ec2 != std::errc()) return std::nullopt;
  } else {
    // A single number names the RTP channel and RTCP takes the next one: "interleaved=4" gives 4
    // and 5.
    b = a + 1;
  }
  // Both numbers index the 256 entries of chan_, and they must differ because one entry cannot
  // stand for RTP and RTCP at once.
  if (a < 0 || a > 255 || b < 0 || b > 255 || a == b) return std::nullopt;
  return std::pair{a, b};
}

}  // namespace

// Owned through shared_ptr: each running task holds a reference, so the session can finish closing
// after its Client is gone.
struct Client::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, ClientOptions o)
      : strand_(asio::make_strand(ex)),
        opts_(std::move(o)),
        log_(core::OrDefault(opts_.log)),
        respSignal_(strand_, Clock::time_point::max()),
        writeSignal_(strand_, Clock::time_point::max()),
        stopSignal_(strand_, Clock::time_point::max()),
        watchdog_(strand_),
        keepTimer_(strand_) {
    // A limit of zero would make the watchdog's comparisons true at once and end the session on
    // its first tick.
    if (opts_.readTimeout <= core::Duration::zero()) opts_.readTimeout = kDefaultReadTimeout;
    if (opts_.userAgent.empty()) opts_.userAgent = core::UserAgent();
    // -1 marks a channel as free; zero would mean the RTP channel of track 0.
    chan_.fill(-1);
  }

  ~Impl() {
    if (ctx_ && ctxCb_) ctx_->RemoveCallback(ctxCb_);
  }

  // ---- lifecycle ----

  // Ends the session once: closes the connection and wakes every waiter.
  void end(std::optional<core::Error> err) {
    // Only the first call counts, so a later error, such as the read that fails because the
    // connection was closed, does not replace the real cause.
    if (ended_) return;
    ended_ = true;
    endErr_ = std::move(err);
    // Each of these wakes a different waiter: the dial, socket operations, a request, the writer,
    // the watchdog and keepAlive. stopSignal_ is left out because Wait has to hold until the tasks
    // have returned.
    if (dialCancel_) dialCancel_();
    if (conn_) conn_->Close();
    respSignal_.cancel();
    writeSignal_.cancel();
    watchdog_.cancel();
    keepTimer_.cancel();
    handler_ = nullptr;  // what it holds goes with the session
    // Needed when no task is running, for example after a failed dial; otherwise the last task to
    // finish completes the stop.
    maybeStopped();
  }

  // Stops handler calls; waits for one in progress elsewhere to return.
  void closeGate() {
    // onFrame tests gateClosed_ under this mutex, so once the flag is set no new handler call can
    // begin.
    std::unique_lock lk(gateMu_);
    gateClosed_ = true;
    // From the handler itself the call in progress is the caller's own.
    if (!strand_.running_in_this_thread()) gateCv_.wait(lk, [this] { return handlerCalls_ == 0; });
  }

  // Called wherever one of its conditions can become true: at the end of the session and when a
  // task completes. stopped_ makes the change happen once.
  void maybeStopped() {
    if (ended_ && running_ == 0 && !stopped_) {
      stopped_ = true;
      stopSignal_.cancel();
    }
  }

  // Must run on the strand, as running_ has no lock. The count goes up before the task starts and
  // down when it completes, so Wait cannot return while a task still uses the connection. An
  // exception that leaves a task ends the session with its text.
  void spawn(asio::awaitable<void> task) {
    ++running_;
    asio::co_spawn(strand_, std::move(task), [self = shared_from_this()](std::exception_ptr e) {
      if (e) {
        std::string what = "unknown";
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          what = ex.what();
        } catch (...) {
        }
        self->log_->Error("rtsp client task failed", {{"err", what}});
        self->end(core::Error("rtsp: internal error: " + what));
      }
      --self->running_;
      self->maybeStopped();
    });
  }

  // Registers ctx so that its end ends the session; returns the callback id.
  core::Context::CallbackId watch(const core::ContextPtr& ctx) {
    if (!ctx) return 0;
    // A weak reference, so that a long-lived context does not keep the session alive. The context
    // is held weakly too, because it stores this callback and would otherwise own itself.
    std::weak_ptr<Impl> weak = weak_from_this();
    return ctx->OnDone([weak, ctx = std::weak_ptr<core::Context>(ctx)] {
      auto self = weak.lock();
      if (!self) return;
      // The context may end on another thread; posting brings end() onto the strand.
      asio::post(self->strand_, [self, ctx] {
        auto c = ctx.lock();
        self->end(c && c->Err() ? *c->Err() : core::Error(core::ErrCanceled));
      });
    });
  }

  // For a session closed without an error, requests get ErrClosed while doWait reports success.
  core::Error endError() const { return endErr_ ? *endErr_ : core::Error(ErrClosed); }

  // Ends at once when no writer is running, as there is then nobody to send a farewell. Otherwise
  // the writer first empties its queue, with TEARDOWN last if the server has given a session.
  void closeNow() {
    if (ended_) return;
    if (!writerRunning_) {
      end(std::nullopt);
      return;
    }
    if (closing_) return;
    // From here request() refuses new work, keepAlive stops, and the writer ends the session when
    // its queue is empty. The deadline covers a peer that no longer takes data.
    closing_ = true;
    closeDeadline_ = Clock::now() + kCloseGrace;
    if (!session_.empty()) enqueue(formatRequest("TEARDOWN", playURL_, {}));
    // Also needed when no TEARDOWN was queued: an idle writer would otherwise sleep on and not see
    // closing_.
    writeSignal_.cancel();
  }

  // ---- writing ----

  void enqueue(std::string msg) {
    // push_back on a deque leaves references to its elements valid, which matters while the writer
    // is sending the front one.
    wq_.push_back(std::move(msg));
    writeSignal_.cancel();
  }

  std::string formatRequest(std::string_view method, const std::string& uri,
                            std::vector<std::pair<std::string, std::string>> extra) {
    std::vector<std::pair<std::string, std::string>> h;
    // Each formatting takes a new CSeq, so a request repeated after a 401 is formatted again, not
    // sent again as it was.
    h.emplace_back("CSeq", std::to_string(++cseq_));
    h.emplace_back("User-Agent", opts_.userAgent);
    if (!session_.empty()) h.emplace_back("Session", session_);
    if (auth_) h.emplace_back("Authorization", auth_->Header(method, uri));
    for (auto& e : extra) h.push_back(std::move(e));
    return FormatRequest(method, uri, h);
  }

  // tls_ works on top of conn_. Once it is set, application data must go through it, or plain
  // bytes would break into the TLS stream.
  asio::awaitable<std::tuple<error_code, size_t>> writeAll(asio::const_buffer b) {
    if (tls_) co_return co_await asio::async_write(*tls_, b, kTuple);
    co_return co_await asio::async_write(*conn_, b, kTuple);
  }

  asio::awaitable<std::tuple<error_code, size_t>> readSome(asio::mutable_buffer b) {
    if (tls_) co_return co_await tls_->async_read_some(b, kTuple);
    co_return co_await conn_->async_read_some(b, kTuple);
  }

  // The only task that writes messages, so two of them cannot mix on the wire. It takes the
  // shared_ptr by value, like the other coroutines here, which keeps Impl alive while it is
  // suspended.
  static asio::awaitable<void> writer(std::shared_ptr<Impl> self) {
    Impl& s = *self;
    while (!s.ended_) {
      if (s.wq_.empty()) {
        // An empty queue while closing means that everything, including a TEARDOWN, has been
        // written.
        if (s.closing_) {
          s.end(std::nullopt);
          break;
        }
        co_await s.writeSignal_.async_wait(kTuple);
        continue;
      }
      s.writing_ = true;
      // The watchdog measures a stuck write from this moment.
      s.writeSince_ = Clock::now();
      auto [ec, n] = co_await s.writeAll(asio::buffer(s.wq_.front()));
      s.writing_ = false;
      if (ec) {
        s.end(core::Error("rtsp: write: " + ec.message()));
        break;
      }
      // Popped only after the write, because the buffer given to the socket refers to this string.
      s.wq_.pop_front();
    }
    // closeNow now ends the session directly, and request() refuses to queue anything.
    s.writerRunning_ = false;
  }

  // ---- reading ----

  static asio::awaitable<void> reader(std::shared_ptr<Impl> self) {
    Impl& s = *self;
    s.rbuf_.resize(kReadBufferBytes);
    // Each round handles the complete items, moves the unfinished rest to the front and reads more
    // behind it.
    while (!s.ended_) {
      if (auto r = s.consume(); !r) {
        s.end(r.error());
        break;
      }
      if (s.ended_) break;
      // Packet payloads are views into rbuf_, so its bytes may move only here, after consume() and
      // the handler calls within it have returned.
      if (s.rpos_ > 0) {
        std::memmove(s.rbuf_.data(), s.rbuf_.data() + s.rpos_, s.rend_ - s.rpos_);
        s.rend_ -= s.rpos_;
        s.rpos_ = 0;
      }
      if (s.rend_ == s.rbuf_.size()) {
        if (s.rbuf_.size() >= kMaxReadBufferBytes) {
          s.end(core::Error("rtsp: message too large"));
          break;
        }
        // Reached only when one unfinished item fills the whole buffer. It doubles up to the cap,
        // and an item that fills the cap as well ends the session.
        s.rbuf_.resize(std::min(s.rbuf_.size() * 2, kMaxReadBufferBytes));
      }
      auto [ec, n] = co_await s.readSome(asio::buffer(s.rbuf_.data() + s.rend_, s.rbuf_.size() - s.rend_));
      if (s.ended_) break;
      // Feeds the watchdog's silence check and is the arrival time given to the timeline for the
      // items of this read.
      s.lastRead_ = Clock::now();
      if (ec) {
        // A TLS peer that closes the connection without a closing alert is treated like a plain
        // end of stream.
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
          // The server ended the session; an error only if it left a request unanswered.
          s.end(s.pending_
                    ? std::optional(core::Error("rtsp: " + s.pendingMethod_ + ": the server closed the connection"))
                    : std::nullopt);
        } else {
          s.end(core::Error("rtsp: read: " + ec.message()));
        }
        break;
      }
      s.rend_ += n;
    }
  }

  // Handles items until the buffer runs out or holds only part of one, which stays for the next
  // read. ended_ is tested on each pass because a failing handler ends the session midway.
  core::Result<> consume() {
    while (rpos_ < rend_ && !ended_) {
      auto it = ReadStreamItem(ByteView(rbuf_.data() + rpos_, rend_ - rpos_), msg_, StrayText::Skip);
      if (!it) return std::unexpected(it.error());
      if (it->kind == StreamItem::Kind::NeedMore) return {};
      rpos_ += it->size;
      if (it->kind == StreamItem::Kind::Skip) {
        garbage_ += it->size;
        if (garbage_ > kMaxGarbageBytes) return core::Fail("rtsp: garbage in the stream");
        continue;
      }
      // A good item clears the count, so occasional stray bytes in a long session do not add up to
      // the limit.
      garbage_ = 0;
      if (it->kind == StreamItem::Kind::Frame) {
        onFrame(it->channel, it->payload);
      } else {
        onMessage();
      }
    }
    return {};
  }

  void onFrame(uint8_t ch, ByteView data) {
    // An entry is the track number times two, plus one for RTCP: 5 is the RTCP channel of track 2.
    // Frames on a channel that was not set up are dropped.
    int t = chan_[ch];
    if (t < 0) return;
    Track& tr = tracks_[size_t(t >> 1)];
    if (t & 1) {
      // Taken before the PLAY check below, so reports that arrive early still reach the timeline.
      if (auto sr = rtp::FindSenderReport(data))
        timeline_.SenderReport(tr.timeline, sr->ntpTime, sr->rtpTime, lastRead_);
      return;
    }
    // Tests playRequested_ rather than playing_, since the first packets can arrive ahead of the
    // answer to PLAY.
    if (!playRequested_ || !handler_) return;
    auto pkt = rtp::Parse(data);
    if (!pkt || pkt->payloadType != tr.payloadType) return;
    auto pts = timeline_.PTS(tr.timeline, pkt->timestamp, lastRead_);
    if (!pts) return;
    {
      // Testing the gate and counting the call under one lock leaves closeGate two cases: it sees
      // the call and waits, or it closed first and the packet is dropped. The lock is released
      // before the handler runs, so the handler may itself call Close.
      std::lock_guard lk(gateMu_);
      if (gateClosed_) return;
      ++handlerCalls_;
    }
    // A destructor does the counting down so that it also happens when the handler throws;
    // otherwise closeGate would wait forever.
    struct Leave {
      Impl& s;
      ~Leave() {
        std::lock_guard lk(s.gateMu_);
        if (--s.handlerCalls_ == 0) s.gateCv_.notify_all();
      }
    };
    try {
      Leave leave{*this};
      handler_(TimedPacket{tr.media, *pkt, *pts, tr.clock});
    } catch (const std::exception& e) {
      end(core::Error(std::string("rtsp: packet handler failed: ") + e.what()));
    }
  }

  void onMessage() {
    if (!msg_.response) {
      // A request from the server: answer what keeps sessions alive, refuse the rest.
      const std::string* cseq = msg_.Get("CSeq");
      bool ok = msg_.method == "OPTIONS" || msg_.method == "GET_PARAMETER";
      std::string reply = std::string("RTSP/1.0 ") + (ok ? "200 OK" : "501 Not Implemented") + "\r\n";
      if (cseq) reply += "CSeq: " + std::string(core::Trim(*cseq, " \t")) + "\r\n";
      reply += "\r\n";
      if (writerRunning_ && !closing_) enqueue(std::move(reply));
      return;
    }
    if (!pending_) return;  // answers to keep-alives
    // An answer to a keep-alive can arrive while a request is waiting, and CSeq tells them apart.
    // Without the header the answer is taken as the awaited one. An unreadable number leaves n at
    // -1, which matches nothing because numbering starts at 1.
    if (const std::string* cseq = msg_.Get("CSeq")) {
      int n = -1;
      std::string_view v = core::Trim(*cseq, " \t");
      std::from_chars(v.data(), v.data() + v.size(), n);
      if (n != pendingCseq_) return;
    }
    // Cleared at once, so that a second answer cannot overwrite resp_ before request() has
    // resumed.
    pending_ = false;
    resp_ = std::move(msg_);
    respSignal_.cancel();
  }

  // ---- watchdog and keep-alive ----

  static asio::awaitable<void> watchdog(std::shared_ptr<Impl> self) {
    Impl& s = *self;
    auto limit = s.opts_.readTimeout;
    // Checks four times per limit, but no more often than every 10 ms and at least once a second:
    // a limit of 10 s is checked each second, one of 400 ms every 100 ms. A timeout can thus come
    // about one tick late.
    auto tick = std::clamp<core::Duration>(limit / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
    std::string lim = core::FormatDuration(limit);
    while (!s.ended_) {
      s.watchdog_.expires_after(tick);
      co_await s.watchdog_.async_wait(kTuple);
      if (s.ended_) break;
      auto now = Clock::now();
      // Comes first so that a close which runs out of time ends without an error, even if a
      // request or write is overdue as well.
      if (s.closing_ && now >= s.closeDeadline_) {
        s.end(std::nullopt);
      } else if (s.handshaking_ && now - s.handshakeSince_ >= limit) {
        s.end(timeoutError("rtsp: TLS handshake: no answer within " + lim));
      } else if (s.pending_ && now - s.pendingSince_ >= limit) {
        s.end(timeoutError("rtsp: " + s.pendingMethod_ + ": no answer within " + lim));
      } else if (s.writing_ && now - s.writeSince_ >= limit) {
        s.end(timeoutError("rtsp: write: not done within " + lim));
      } else if (s.playing_ && now - s.lastRead_ >= limit) {
        s.end(timeoutError("rtsp: no data within " + lim));
      }
    }
  }

  static asio::awaitable<void> keepAlive(std::shared_ptr<Impl> self) {
    Impl& s = *self;
    core::Duration period = s.opts_.keepAlive;
    // Half the server's timeout, so a request arrives well before the session expires: 60 s gives
    // 30 s. A timeout of 1 s would halve to 0, hence the minimum of one second.
    if (period <= core::Duration::zero()) period = std::chrono::seconds(std::max(1, s.sessionTimeout_ / 2));
    while (!s.ended_ && !s.closing_) {
      s.keepTimer_.expires_after(period);
      co_await s.keepTimer_.async_wait(kTuple);
      if (s.ended_ || s.closing_) break;
      // Nobody waits for the answer: pending_ is not touched, and onMessage drops what does not
      // match a waiting request.
      s.enqueue(s.formatRequest(s.getParameter_ ? "GET_PARAMETER" : "OPTIONS", s.playURL_, {}));
    }
  }

  // ---- requests ----

  core::Error statusError(std::string_view method, const Message& m) {
    // The status travels with the error, so that doStart can tell a 401 or 403 from other
    // refusals.
    std::string text = "rtsp: " + std::string(method) + ": " + std::to_string(m.status);
    if (!m.reason.empty()) text += " " + m.reason;
    return core::Error::Wrapping(text, ErrStatus).WithStatus(m.status);
  }

  // Sends a request and waits for its answer, answering one 401 challenge.
  static asio::awaitable<core::Result<Message>> request(std::shared_ptr<Impl> self, std::string method, std::string uri,
                                                        std::vector<std::pair<std::string, std::string>> extra,
                                                        core::ContextPtr ctx) {
    // There is one slot for the awaited answer (pending_, pendingCseq_ and resp_), so requests
    // must follow one another and not overlap.
    Impl& s = *self;
    if (s.ended_) co_return std::unexpected(s.endError());
    if (!s.writerRunning_ || s.closing_) co_return core::Fail(ErrClosed);
    auto cb = s.watch(ctx);
    // Removes the callback on every way out, so that a context ending after the request no longer
    // ends the session.
    struct Unwatch {
      core::ContextPtr ctx;
      core::Context::CallbackId id;
      ~Unwatch() {
        if (ctx && id) ctx->RemoveCallback(id);
      }
    } unwatch{ctx, cb};
    if (s.ended_) co_return std::unexpected(s.endError());
    for (int attempt = 0;; ++attempt) {
      s.enqueue(s.formatRequest(method, uri, extra));
      // No co_await lies between queueing and these lines, so the reader cannot see the answer
      // before pending_ is set, and cseq_ is still the number just used.
      s.pending_ = true;
      s.pendingCseq_ = s.cseq_;
      s.pendingSince_ = Clock::now();
      s.pendingMethod_ = method;
      s.resp_.reset();
      while (!s.resp_ && !s.ended_) co_await s.respSignal_.async_wait(kTuple);
      s.pending_ = false;
      if (!s.resp_) co_return std::unexpected(s.endError());
      Message m = std::move(*s.resp_);
      s.resp_.reset();
      // Only the first 401 is answered; a second one means the credentials were refused and
      // becomes a status error. auth_ stays for later requests. Each request starts again at
      // attempt 0, so a nonce that expires during the session is replaced the same way.
      if (m.status == 401 && attempt == 0 && s.haveCreds_) {
        auto values = m.GetAll("WWW-Authenticate");
        auto ch = ChooseChallenge(values);
        if (!ch) co_return std::unexpected(ch.error().WithStatus(401));
        s.auth_.emplace(std::move(*ch), s.user_, s.password_);
        continue;
      }
      if (m.status < 200 || m.status >= 300) co_return std::unexpected(s.statusError(method, m));
      co_return m;
    }
  }

  // ---- operations ----

  static asio::awaitable<core::Result<>> doStart(std::shared_ptr<Impl> self, core::ContextPtr ctx, std::string rawURL) {
    Impl& s = *self;
    if (s.started_) co_return core::Fail("rtsp: the client was already started");
    // Set before anything can fail, so a client whose start failed cannot be started again.
    s.started_ = true;
    if (s.ended_) co_return std::unexpected(s.endError());
    auto u = ParseURL(rawURL);
    if (!u) {
      s.end(u.error());
      co_return std::unexpected(u.error());
    }
    s.url_ = std::move(*u);
    s.playURL_ = s.url_.String();
    // The options replace the URL's credentials as a pair: with only a user given there, the
    // password is empty and not the one from the URL.
    if (s.opts_.user || s.opts_.password) {
      s.user_ = s.opts_.user.value_or("");
      s.password_ = s.opts_.password.value_or("");
    } else {
      s.user_ = s.url_.user.value_or("");
      s.password_ = s.url_.password.value_or("");
    }
    s.haveCreds_ = !s.user_.empty() || !s.password_.empty();
    if (ctx) {
      // This registration outlasts Start: the context ends the session whenever it ends, until
      // Impl is destroyed.
      s.ctx_ = ctx;
      s.ctxCb_ = s.watch(ctx);
    }
    if (s.ended_) co_return std::unexpected(s.endError());

    // Dial under a context of our own, so that Close and the time limit reach it.
    auto [dctx, dcancel] = core::Context::WithTimeout(ctx ? ctx : core::Context::Background(), s.opts_.readTimeout);
    s.dialCancel_ = dcancel;
    DialFunc dial = s.opts_.dial ? s.opts_.dial : DialFunc(DialTCP);
    auto conn = co_await dial(dctx, s.url_.host, s.url_.port);
    // Worked out before dcancel(), which ends the context too. If the caller's own context is
    // done, the failure is not reported as our time limit.
    bool timedOut = dctx->Err() && dctx->Err()->Is(core::ErrDeadlineExceeded) && !(ctx && ctx->Done());
    dcancel();
    s.dialCancel_ = nullptr;
    if (!conn) {
      core::Error e = timedOut ? timeoutError("rtsp: dial " + s.url_.HostPort() + ": no connection within " +
                                              core::FormatDuration(s.opts_.readTimeout))
                               : conn.error();
      // If the session ended while dialling, its reason is reported, since the dial error is only
      // a result of it.
      if (s.ended_) co_return std::unexpected(s.endError());
      s.end(e);
      co_return std::unexpected(e);
    }
    // end() may have run during the dial, when conn_ was still empty, so the new connection has to
    // be closed here.
    if (s.ended_) {
      (*conn)->Close();
      co_return std::unexpected(s.endError());
    }
    s.conn_ = std::move(*conn);
    // Started before the handshake so that its time limit covers the handshake as well.
    s.spawn(watchdog(self));

    if (s.url_.scheme == "rtsps") {
      s.tlsCtx_ = std::make_unique<ssl::context>(ssl::context::tls_client);
      s.tlsCtx_->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1);
      if (s.opts_.insecureSkipVerify) {
        s.tlsCtx_->set_verify_mode(ssl::verify_none);
      } else {
        s.tlsCtx_->set_default_verify_paths();
        s.tlsCtx_->set_verify_mode(ssl::verify_peer);
      }
      s.tls_ = std::make_unique<ssl::stream<Conn&>>(*s.conn_, *s.tlsCtx_);
      error_code aec;
      asio::ip::make_address(s.url_.host, aec);
      // Server name indication carries host names only, so it is left out when the host is an IP
      // address.
      if (aec) SSL_set_tlsext_host_name(s.tls_->native_handle(), s.url_.host.c_str());
      if (!s.opts_.insecureSkipVerify) s.tls_->set_verify_callback(ssl::host_name_verification(s.url_.host));
      s.handshaking_ = true;
      s.handshakeSince_ = Clock::now();
      auto [ec] = co_await s.tls_->async_handshake(ssl::stream_base::client, kTuple);
      s.handshaking_ = false;
      if (s.ended_) co_return std::unexpected(s.endError());
      if (ec) {
        core::Error e("rtsp: TLS handshake: " + ec.message());
        s.end(e);
        co_return std::unexpected(e);
      }
    }
    // Set before the tasks are spawned, because the request below fails at once when no writer is
    // running.
    s.writerRunning_ = true;
    s.spawn(writer(self));
    s.spawn(reader(self));

    // Passes no context, as the caller's is already watched for the whole session.
    auto r = co_await request(self, "OPTIONS", s.url_.String(), {}, nullptr);
    if (!r) {
      // Some cameras do not implement OPTIONS; only refusals and broken sessions count.
      auto st = r.error().Status();
      if (s.ended_ || (st && (*st == 401 || *st == 403))) co_return std::unexpected(r.error());
      co_return core::Result<>{};
    }
    // Without a Public header getParameter_ stays false, and keep-alives are sent as OPTIONS.
    if (const std::string* pub = r->Get("Public")) s.getParameter_ = core::ContainsFold(*pub, "GET_PARAMETER");
    co_return core::Result<>{};
  }

  static asio::awaitable<core::Result<Description>> doDescribe(std::shared_ptr<Impl> self, core::ContextPtr ctx) {
    Impl& s = *self;
    if (!s.started_) co_return core::Fail("rtsp: DESCRIBE before Start");
    auto r = co_await request(self, "DESCRIBE", s.url_.String(), oneHeader("Accept", "application/sdp"), ctx);
    if (!r) co_return std::unexpected(r.error());
    // An answer without a Content-Type is accepted and left to the SDP parser to judge.
    if (const std::string* ct = r->Get("Content-Type"); ct && !core::ContainsFold(*ct, "application/sdp")) {
      co_return core::Fail("rtsp: DESCRIBE: the answer is not a session description (" +
                           core::Quote(ct->substr(0, 64)) + ")");
    }
    auto sess = sdp::Parse(r->body);
    if (!sess) co_return std::unexpected(sess.error().Wrap("rtsp: DESCRIBE"));
    Description d;
    // Media control URLs are resolved against this base: Content-Base first, then
    // Content-Location, then the requested URL.
    if (const std::string* cb = r->Get("Content-Base"); cb && !cb->empty()) {
      d.baseURL = std::string(core::Trim(*cb, " \t"));
    } else if (const std::string* cl = r->Get("Content-Location"); cl && !cl->empty()) {
      d.baseURL = std::string(core::Trim(*cl, " \t"));
    } else {
      d.baseURL = s.url_.String();
    }
    // A session control of "*" stands for the base URL itself, so there is nothing to resolve.
    if (!sess->control.empty() && sess->control != "*") d.baseURL = ResolveControl(d.baseURL, sess->control);
    d.session = std::move(*sess);
    co_return d;
  }

  static asio::awaitable<core::Result<>> doSetup(std::shared_ptr<Impl> self, Description d, size_t index,
                                                 core::ContextPtr ctx) {
    Impl& s = *self;
    if (!s.started_) co_return core::Fail("rtsp: SETUP before Start");
    if (index >= d.session.media.size()) co_return core::Fail("rtsp: SETUP: no such media");
    if (s.tracks_.size() >= kMaxSetupMedia) co_return core::Fail("rtsp: SETUP: too many media");
    for (const auto& t : s.tracks_) {
      if (t.media == index) co_return core::Fail("rtsp: SETUP: media already set up");
    }
    const sdp::Media& m = d.session.media[index];
    // The format the reader will take decides the clock; packets of the others are dropped.
    const sdp::Format* format = sdp::ChooseFormat(m);
    if (!format) co_return core::Fail("rtsp: SETUP: the media has no format with a clock rate");
    uint8_t payloadType = format->payloadType;
    uint32_t clock = format->clockRate;
    std::string uri = ResolveControl(d.baseURL, m.control);
    // Each track asks for an even channel for RTP and the next for RTCP, so the third asks for
    // 4-5. The loop steps past pairs that the server assigned to earlier tracks.
    int ch = int(2 * s.tracks_.size());
    while (ch < 254 && (s.chan_[size_t(ch)] >= 0 || s.chan_[size_t(ch + 1)] >= 0)) ch += 2;
    std::string transport = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(ch) + "-" + std::to_string(ch + 1);
    auto r = co_await request(self, "SETUP", uri, oneHeader("Transport", transport), ctx);
    if (!r) co_return std::unexpected(r.error());
    if (const std::string* sh = r->Get("Session")) {
      std::string_view v = core::Trim(*sh, " \t");
      size_t semi = v.find(';');
      std::string id(core::Trim(v.substr(0, semi), " \t"));
      if (id.empty() || id.size() > 256) co_return core::Fail("rtsp: SETUP: bad Session header");
      // One PLAY starts all the media, so they have to belong to the same session.
      if (!s.session_.empty() && s.session_ != id) co_return core::Fail("rtsp: SETUP: the server changed the session");
      s.session_ = id;
      // For "abc;timeout=90" the id is "abc" and keepAlive will by default send every 45 s. An
      // unreadable timeout leaves the earlier value.
      if (semi != std::string_view::npos) {
        std::string_view params = v.substr(semi + 1);
        if (size_t at = params.find("timeout="); at != std::string_view::npos) {
          std::string_view t = params.substr(at + 8);
          int secs = 0;
          auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
          if (ec == std::errc() && secs > 0) s.sessionTimeout_ = std::min(secs, 3600);
        }
      }
    } else if (s.session_.empty()) {
      co_return core::Fail("rtsp: SETUP: the answer has no Session header");
    }
    // The server may assign other channels than those asked for; if its answer names none, the
    // requested pair holds.
    int a = ch, b = ch + 1;
    if (const std::string* th = r->Get("Transport")) {
      if (core::ContainsFold(*th, "client_port") && !core::ContainsFold(*th, "interleaved")) {
        co_return core::Fail("rtsp: SETUP: the server refused RTP over TCP");
      }
      if (auto chans = interleavedChannels(*th)) std::tie(a, b) = *chans;
    }
    if (s.chan_[size_t(a)] >= 0 || s.chan_[size_t(b)] >= 0) {
      co_return core::Fail("rtsp: SETUP: the server chose channels already in use");
    }
    size_t t = s.tracks_.size();
    // Track and channels are entered only after every check has passed, so a refused SETUP takes
    // up neither.
    s.tracks_.push_back(Track{index, payloadType, clock, s.timeline_.AddMedia(clock)});
    s.chan_[size_t(a)] = int16_t(t * 2);
    s.chan_[size_t(b)] = int16_t(t * 2 + 1);
    // PLAY, keep-alives and TEARDOWN address the whole session, not a single media, and therefore
    // use the base URL.
    s.playURL_ = d.baseURL;
    co_return core::Result<>{};
  }

  static asio::awaitable<core::Result<>> doPlay(std::shared_ptr<Impl> self, core::ContextPtr ctx) {
    Impl& s = *self;
    if (s.tracks_.empty()) co_return core::Fail("rtsp: PLAY before SETUP");
    if (s.playRequested_) co_return core::Fail("rtsp: PLAY twice");
    // Set before sending, so that early packets are delivered. It stays set if PLAY fails, and a
    // second try is refused.
    s.playRequested_ = true;
    auto r = co_await request(self, "PLAY", s.playURL_, oneHeader("Range", "npt=0.000-"), ctx);
    if (!r) co_return std::unexpected(r.error());
    s.playing_ = true;
    // Starts the silence limit afresh at the moment data is due.
    s.lastRead_ = Clock::now();
    s.spawn(keepAlive(self));
    co_return core::Result<>{};
  }

  static asio::awaitable<core::Result<>> doWait(std::shared_ptr<Impl> self) {
    // The flag is tested before sleeping, so a call made after the session has stopped returns at
    // once.
    Impl& s = *self;
    while (!s.stopped_) co_await s.stopSignal_.async_wait(kTuple);
    if (s.endErr_) co_return std::unexpected(*s.endErr_);
    co_return core::Result<>{};
  }

  // What onFrame needs per set-up media: its index in the description, the one payload type let
  // through, the RTP clock and its number in the timeline.
  struct Track {
    size_t media;
    uint8_t payloadType;
    uint32_t clock;
    size_t timeline;
  };

  asio::strand<asio::any_io_executor> strand_;
  ClientOptions opts_;
  core::LoggerPtr log_;
  URL url_;
  std::string user_, password_;
  bool haveCreds_ = false;
  std::string playURL_;

  core::ContextPtr ctx_;
  core::Context::CallbackId ctxCb_ = 0;
  core::CancelFunc dialCancel_;
  // Members are destroyed in reverse order, so tls_, which refers to conn_, goes before it.
  ConnPtr conn_;
  std::unique_ptr<ssl::context> tlsCtx_;
  std::unique_ptr<ssl::stream<Conn&>> tls_;
  bool handshaking_ = false;
  Clock::time_point handshakeSince_;

  std::vector<uint8_t> rbuf_;
  // Bytes from rpos_ up to rend_ are received but not yet handled.
  size_t rpos_ = 0, rend_ = 0;
  size_t garbage_ = 0;  // skipped bytes since the last message or frame
  Message msg_;
  Clock::time_point lastRead_;

  int cseq_ = 0;
  bool pending_ = false;
  int pendingCseq_ = 0;
  std::string pendingMethod_;
  Clock::time_point pendingSince_;
  std::optional<Message> resp_;
  std::optional<Authenticator> auth_;
  std::string session_;
  int sessionTimeout_ = 60;
  bool getParameter_ = false;

  std::deque<std::string> wq_;
  bool writerRunning_ = false, writing_ = false;
  Clock::time_point writeSince_;

  std::vector<Track> tracks_;
  std::array<int16_t, 256> chan_;
  Timeline timeline_;
  PacketHandler handler_;
  bool playRequested_ = false, playing_ = false;
  // Close waits on this for a handler call in progress; not held during one.
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool gateClosed_ = false;
  int handlerCalls_ = 0;

  bool started_ = false, ended_ = false, closing_ = false, stopped_ = false;
  Clock::time_point closeDeadline_;
  std::optional<core::Error> endErr_;
  int running_ = 0;

  // The three signals are set to a time that does not come and serve as wake-up calls through
  // cancel(). That reaches only waits already begun, so each waiter tests its condition on the
  // strand before it sleeps and again after.
  asio::steady_timer respSignal_, writeSignal_, stopSignal_, watchdog_, keepTimer_;
};

Client::Client(asio::any_io_executor ex, ClientOptions opts) : impl_(std::make_shared<Impl>(ex, std::move(opts))) {}

// Does not wait for the tasks; they hold Impl themselves and finish on the strand.
Client::~Client() {
  Close();
}

// Not coroutines themselves: the task takes its arguments (and the Impl)
// when called, so the operation refers to nothing of the caller's or of
// this Client.
asio::awaitable<core::Result<>> Client::Start(core::ContextPtr ctx, std::string url) {
  return asio::co_spawn(impl_->strand_, Impl::doStart(impl_, std::move(ctx), std::move(url)), asio::use_awaitable);
}

asio::awaitable<core::Result<Description>> Client::Describe(core::ContextPtr ctx) {
  return asio::co_spawn(impl_->strand_, Impl::doDescribe(impl_, std::move(ctx)), asio::use_awaitable);
}

asio::awaitable<core::Result<>> Client::Setup(Description d, size_t media, core::ContextPtr ctx) {
  return asio::co_spawn(impl_->strand_, Impl::doSetup(impl_, std::move(d), media, std::move(ctx)), asio::use_awaitable);
}

// handler_ is used on the strand only, hence the post. Packets that arrive while no handler is set
// are dropped, so set it before Play.
void Client::OnPacket(PacketHandler handler) {
  asio::post(impl_->strand_, [impl = impl_, h = std::move(handler)]() mutable { impl->handler_ = std::move(h); });
}

asio::awaitable<core::Result<>> Client::Play(core::ContextPtr ctx) {
  return asio::co_spawn(impl_->strand_, Impl::doPlay(impl_, std::move(ctx)), asio::use_awaitable);
}

asio::awaitable<core::Result<>> Client::Wait() {
  return asio::co_spawn(impl_->strand_, Impl::doWait(impl_), asio::use_awaitable);
}

// The gate is closed on the caller's thread, so no handler call runs elsewhere once this returns.
// The shutdown itself is only posted and goes on in the background; Wait tells when it is
// complete.
void Client::Close() {
  impl_->closeGate();
  asio::post(impl_->strand_, [impl = impl_] { impl->closeNow(); });
}

}  // namespace vistrel::media::rtsp
