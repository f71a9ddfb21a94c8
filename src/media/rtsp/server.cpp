/*
 * Serves RTSP viewers with media interleaved on the same TCP connection. A connection comes from
 * acceptLoop or Server::Accept and gets a ServerConn, whose run starts the writer and watchdog and
 * then reads requests until the connection ends. SETUP picks a stream and channels, PLAY attaches
 * the connection to the stream, and the stream then calls Deliver, which queues packets for the
 * writer. However a connection ends, shutdown is the one place that closes it, and it releases the
 * session through closeSession.
 */
#include "media/rtsp/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "core/netaddr.hpp"
#include "core/tasks.hpp"
#include "core/text.hpp"
#include "media/rtsp/server_auth.hpp"

namespace vistrel::media::rtsp {

namespace {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;
// Makes awaited operations return their error_code as a value instead of throwing, which the loops
// below rely on when a timer is cancelled or a socket closes.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kInitialReadBuffer = 16 * 1024;
// A request head and body, or one interleaved frame from the viewer, fit.
constexpr size_t kMaxReadBuffer = kMaxHeadBytes + kMaxBodyBytes + 1024;
constexpr auto kReportEvery = std::chrono::seconds(5);

// Splits a request URI into path and query, taking off the media part that
// SETUP adds ("/trackID=<n>"), which gives the media index.
struct Target {
  std::string path = "/", query;
  std::optional<size_t> media;
};

Target parseTarget(std::string_view uri) {
  Target t;
  if (size_t at = uri.rfind("/trackID="); at != std::string_view::npos) {
    std::string_view n = uri.substr(at + 9);
    size_t idx = 0;
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), idx);
    if (ec == std::errc() && p == n.data() + n.size() && !n.empty()) {
      t.media = idx;
      uri = uri.substr(0, at);
    }
  }
  if (size_t scheme = uri.find("://"); scheme != std::string_view::npos) {
    size_t slash = uri.find('/', scheme + 3);
    uri = slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
  }
  if (size_t q = uri.find('?'); q != std::string_view::npos) {
    t.query = std::string(uri.substr(q + 1));
    uri = uri.substr(0, q);
  }
  while (uri.size() > 1 && uri.back() == '/') uri.remove_suffix(1);
  if (!uri.empty() && uri.front() == '/') t.path = std::string(uri);
  return t;
}

// The interleaved channels a SETUP asks for; nullopt when it offers no RTP over TCP.
std::optional<std::pair<int, int>> tcpTransport(std::string_view header, bool& given) {
  given = false;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view offer = core::Trim(header.substr(0, comma), " \t");
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (!core::ContainsFold(offer, "RTP/AVP/TCP")) continue;
    size_t at = offer.find("interleaved=");
    // TCP is offered without channel numbers: given stays false, and setup replaces the -1 pair
    // with numbers of its own.
    if (at == std::string_view::npos) return std::pair{-1, -1};
    std::string_view v = offer.substr(at + 12);
    v = v.substr(0, v.find(';'));
    int a = 0, b = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), a);
    if (ec != std::errc() || a < 0 || a > 255) continue;
    // A single number stands for a pair, so "interleaved=6" gives 6 and 7. An offer with an
    // unreadable or out-of-range number is passed over, and the next one in the list gets its
    // turn.
    b = a + 1;
    if (p < v.data() + v.size() && *p == '-') {
      auto [p2, ec2] = std::from_chars(p + 1, v.data() + v.size(), b);
      if (ec2 != std::errc() || b < 0 || b > 255) continue;
    }
    given = true;
    return std::pair{a, b};
  }
  return std::nullopt;
}

}  // namespace

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 453: return "Not Enough Bandwidth";
    case 454: return "Session Not Found";
    case 455: return "Method Not Valid in This State";
    case 459: return "Aggregate Operation Not Allowed";
    case 461: return "Unsupported Transport";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    // Codes not listed get a phrase by range, so 406 reads "Bad Request" and 505 "Internal Server
    // Error".
    default: return status < 300 ? "OK" : status < 500 ? "Bad Request" : "Internal Server Error";
  }
}

// Realm and nonce are those request() copied from the connection, the same ones answer() puts in
// its 401 challenge. A request without an Authorization header is simply not authenticated.
bool ServerRequest::Authenticated(std::string_view user, std::string_view password) const {
  const std::string* h = message.Get("Authorization");
  return h && CheckDigest(*h, message.method, realm, nonce, user, password);
}

// One connection: a reader that answers requests in order, a writer that
// sends answers first and then the media queued for the playing session,
// and a watchdog for the time limits. Everything but the queue runs on the
// connection's strand; the queue is shared with the streams' writers under mu_.
class ServerConn final : public detail::Viewer, public std::enable_shared_from_this<ServerConn> {
 public:
  ServerConn(std::shared_ptr<const ServerOptions> opts, core::TaskGroup* tasks, ConnPtr conn, AcceptInfo info)
      : opts_(std::move(opts)),
        log_(core::OrDefault(opts_->log)),
        tasks_(tasks),
        strand_(asio::make_strand(conn->get_executor())),
        conn_(std::move(conn)),
        info_(std::move(info)),
        nonce_(NewNonce()),
        wake_(strand_, Clock::time_point::max()),
        watch_(strand_) {
    std::tie(ctx_, cancel_) = core::NewCancelable();
  }

  asio::strand<asio::any_io_executor>& Strand() { return strand_; }

  // Runs on the strand for the life of the connection. The shared_ptr in the coroutine's frame
  // keeps the object alive while it is suspended, as in the other static coroutines here.
  static asio::awaitable<void> run(std::shared_ptr<ServerConn> self) {
    auto& s = *self;
    s.lastActivity_ = Clock::now();
    if (!s.tasks_->Spawn(s.strand_, writer(self), "rtsp server writer") ||
        !s.tasks_->Spawn(s.strand_, watchdog(self), "rtsp server watchdog")) {
      s.shutdown("server closed");
      co_return;
    }
    std::string why = co_await reader(self);
    // A last answer (400 to a request that cannot be read) goes out before the close.
    auto until = Clock::now() + s.opts_->writeTimeout;
    asio::steady_timer t(s.strand_);
    // Polls rather than waits for a signal, and gives up after writeTimeout so that a viewer that
    // has stopped reading cannot hold the connection open.
    while (s.pendingWrite() && Clock::now() < until) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(kTuple);
    }
    s.shutdown(why);
  }

  // The writer sets writing_ before it first suspends after emptying ctrl_, so on the strand an
  // answer is seen either as queued or as being written, with no gap between. Queued media does
  // not count.
  bool pendingWrite() {
    std::lock_guard lk(mu_);
    return !closed_ && (!ctrl_.empty() || writing_);
  }

  // Ends the connection; on the strand.
  void shutdown(std::string_view why) {
    {
      // Setting closed_ under the lock makes later calls return here and makes Deliver and enqueue
      // drop what they are given. The lock is released before the hooks and the detach below.
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      playing_ = false;
      ctrl_.clear();
      media_.clear();
    }
    log_->Debug("rtsp server: connection closed", {{"remote", info_.remote}, {"why", std::string(why)}});
    cancel_();
    conn_->Close();
    // The writer and the watchdog may be asleep on these timers; cancelling wakes them, and they
    // see closed_ and leave.
    wake_.cancel();
    watch_.cancel();
    closeSession();
    // The exchange empties the hook before calling it, so it runs once.
    if (auto done = std::exchange(info_.onClosed, nullptr)) {
      try {
        done();
      } catch (const std::exception& e) {
        log_->Error("rtsp server: close hook failed", {{"err", std::string(e.what())}});
      }
    }
  }

  // ---- detail::Viewer: any thread, under the stream's lock ----

  void Deliver(uint8_t channel, uint8_t rtcpChannel, ByteView packet, bool keyStart, ByteView sr) override {
    std::lock_guard lk(mu_);
    if (closed_ || !playing_) return;
    if (waitKey_) {
      if (!keyStart) return;
      waitKey_ = false;
    }
    // The 8 stands for two 4-byte frame headers, one for the packet and one for the report. With a
    // limit of 1000 and 900 bytes queued, a 150-byte packet without a report makes 1058, and the
    // queue is dropped.
    if (media_.size() + 8 + packet.size() + sr.size() > opts_->viewerQueueBytes) {
      // This viewer is behind: forget what it holds and pick up at the next random-access point.
      media_.clear();
      ++drops_;
      if (!keyStart) {
        waitKey_ = true;
        return;
      }
    }
    auto now = Clock::now();
    // Sends a sender report with the first packet on a channel, then at most once in 5 seconds.
    // PLAY clears reported_, so a resumed session gets a fresh report at once.
    if (!sr.empty() && (!reported_[rtcpChannel] || now - lastReport_[rtcpChannel] >= kReportEvery)) {
      reported_[rtcpChannel] = true;
      lastReport_[rtcpChannel] = now;
      AppendInterleaved(media_, rtcpChannel, sr);
    }
    AppendInterleaved(media_, channel, packet);
    // Clearing the flag here means one wake-up per sleep, however many packets follow. The cancel
    // is posted because this may be another thread and the timer belongs to the strand.
    if (writerIdle_) {
      writerIdle_ = false;
      asio::post(strand_, [self = shared_from_this()] { self->wake_.cancel(); });
    }
  }

  // Posted rather than called directly: shutdown has to run on the strand, and it detaches from
  // the stream whose lock is held during this call.
  void StreamClosed() override {
    asio::post(strand_, [self = shared_from_this()] { self->shutdown("the stream was closed"); });
  }

 private:
  // ---- writing ----

  void enqueue(std::string msg) {
    std::lock_guard lk(mu_);
    if (closed_) return;
    ctrl_.push_back(std::move(msg));
    if (writerIdle_) {
      writerIdle_ = false;
      wake_.cancel();
    }
  }

  // Each round takes everything queued so far and writes it in one go, answers ahead of media.
  // When there is nothing to take, it marks itself idle under the same lock and sleeps on wake_.
  static asio::awaitable<void> writer(std::shared_ptr<ServerConn> self) {
    auto& s = *self;
    std::vector<std::string> ctrl;
    std::vector<asio::const_buffer> bufs;
    for (;;) {
      bool idle = false;
      ctrl.clear();
      {
        std::lock_guard lk(s.mu_);
        if (s.closed_) break;
        while (!s.ctrl_.empty()) {
          ctrl.push_back(std::move(s.ctrl_.front()));
          s.ctrl_.pop_front();
        }
        // The two buffers trade places, so their memory is reused and the streams can fill media_
        // while spare_ is being written without the lock.
        s.spare_.clear();
        std::swap(s.media_, s.spare_);
        if (ctrl.empty() && s.spare_.empty()) {
          s.writerIdle_ = true;
          idle = true;
        }
      }
      if (idle) {
        s.wake_.expires_at(Clock::time_point::max());
        // No wake-up is lost between unlocking and this wait: the cancel from Deliver is posted to
        // the strand and cannot run until this coroutine has suspended here.
        co_await s.wake_.async_wait(kTuple);
        continue;
      }
      bufs.clear();
      for (const auto& c : ctrl) bufs.push_back(asio::buffer(c));
      if (!s.spare_.empty()) bufs.push_back(asio::buffer(s.spare_));
      s.writing_ = true;
      s.writeSince_ = Clock::now();
      // The buffers point into ctrl and spare_, so neither may be touched until the write
      // completes.
      auto [ec, n] = co_await asio::async_write(*s.conn_, bufs, kTuple);
      s.writing_ = false;
      if (ec) {
        s.shutdown("write: " + ec.message());
        break;
      }
    }
  }

  // ---- time limits ----

  static asio::awaitable<void> watchdog(std::shared_ptr<ServerConn> self) {
    auto& s = *self;
    const auto& o = *s.opts_;
    auto shortest = std::min({o.readTimeout, o.writeTimeout, o.idleTimeout});
    // Checks four times within the shortest limit, but no faster than every 10 ms and no slower
    // than every second: 200 ms gives 50 ms, 60 s gives 1 s. A limit may thus be overrun by about
    // one tick.
    auto tick = std::clamp<core::Duration>(shortest / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
    for (;;) {
      s.watch_.expires_after(tick);
      co_await s.watch_.async_wait(kTuple);
      if (s.isClosed()) break;
      auto now = Clock::now();
      if (s.partialSince_ && now - *s.partialSince_ >= o.readTimeout) {
        s.shutdown("read timeout");
      } else if (s.writing_ && now - s.writeSince_ >= o.writeTimeout) {
        // The idle limit does not apply while media is attached or a handler is still working on a
        // request.
        s.shutdown("write timeout");
      } else if (!s.attached_ && !s.busy_ && now - s.lastActivity_ >= o.idleTimeout) {
        s.shutdown("idle");
      }
    }
  }

  bool isClosed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // ---- reading ----

  static asio::awaitable<std::string> reader(std::shared_ptr<ServerConn> self) {
    auto& s = *self;
    s.rbuf_.resize(std::max(kInitialReadBuffer, s.info_.prefix.size()));
    // The prefix holds bytes passed in along with the connection; they are parsed before the first
    // read from the socket.
    std::copy(s.info_.prefix.begin(), s.info_.prefix.end(), s.rbuf_.begin());
    s.rend_ = s.info_.prefix.size();
    s.info_.prefix = Bytes();
    if (s.rend_ > 0) s.partialSince_ = Clock::now();
    for (;;) {
      // Everything complete in the buffer, in order.
      bool consumed = false;
      while (s.rpos_ < s.rend_) {
        if (s.isClosed()) co_return "closed";
        Message m;
        auto it = ReadStreamItem(ByteView(s.rbuf_.data() + s.rpos_, s.rend_ - s.rpos_), m);
        if (!it) {
          // The request could not be parsed, so there is no CSeq to send back.
          s.enqueue(s.plainAnswer(400, nullptr));
          co_return it.error().Text();
        }
        if (it->kind == StreamItem::Kind::NeedMore) break;
        s.rpos_ += it->size;
        consumed = true;
        // The viewer's own RTCP, stray bytes and answers to nothing we asked.
        if (it->kind != StreamItem::Kind::Message || m.response) continue;
        // The request is complete, so the time its handler takes must not count toward the read
        // limit.
        s.partialSince_.reset();
        s.busy_ = true;
        co_await s.handle(std::move(m));
        s.busy_ = false;
        s.lastActivity_ = Clock::now();
      }
      if (s.isClosed()) co_return "closed";
      // The read limit runs from the start of the current incomplete item. It restarts only when
      // something was consumed, so a viewer that sends one byte at a time cannot extend it.
      if (s.rpos_ == s.rend_) {
        s.rpos_ = s.rend_ = 0;
        s.partialSince_.reset();
      } else if (consumed) {
        s.partialSince_ = Clock::now();
      }
      // Moving the rest to the front frees the tail for reading; the ranges may overlap, hence
      // memmove.
      if (s.rpos_ > 0) {
        std::memmove(s.rbuf_.data(), s.rbuf_.data() + s.rpos_, s.rend_ - s.rpos_);
        s.rend_ -= s.rpos_;
        s.rpos_ = 0;
      }
      // Without room, the read would be given an empty buffer. The size doubles from 16384 to
      // 262144 and is then capped at kMaxReadBuffer, 279552 bytes.
      if (s.rend_ == s.rbuf_.size()) {
        if (s.rbuf_.size() >= kMaxReadBuffer) co_return "request too large";
        s.rbuf_.resize(std::min(s.rbuf_.size() * 2, kMaxReadBuffer));
      }
      auto [ec, n] =
          co_await s.conn_->async_read_some(asio::buffer(s.rbuf_.data() + s.rend_, s.rbuf_.size() - s.rend_), kTuple);
      if (ec) co_return ec == asio::error::eof ? "closed by the viewer" : "read: " + ec.message();
      if (!s.partialSince_) s.partialSince_ = Clock::now();
      s.rend_ += n;
    }
  }

  // ---- answers ----

  std::string answer(int status, const std::string* cseq, const std::vector<Header>& headers,
                     std::string_view body = {}, std::string_view contentType = {}) {
    std::string o = "RTSP/1.0 " + std::to_string(status) + " " + std::string(ReasonPhrase(status)) + "\r\n";
    if (cseq) o += "CSeq: " + std::string(core::Trim(*cseq, " \t")) + "\r\n";
    o += "Server: " + opts_->serverName + "\r\n";
    for (const auto& h : headers) o += h.name + ": " + h.value + "\r\n";
    if (status == 401) o += "WWW-Authenticate: " + DigestChallenge(opts_->realm, nonce_) + "\r\n";
    if (!body.empty()) {
      if (!contentType.empty()) o += "Content-Type: " + std::string(contentType) + "\r\n";
      o += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    o += "\r\n";
    o.append(body);
    return o;
  }
  std::string plainAnswer(int status, const std::string* cseq) { return answer(status, cseq, {}); }

  // A limit below one second would round down to 0, so at least 1 is announced.
  Header sessionHeader() const {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(opts_->idleTimeout).count();
    return {"Session", session_ + ";timeout=" + std::to_string(std::max<int64_t>(secs, 1))};
  }

  ServerRequest request(const Message& m, const Target& t) {
    ServerRequest r;
    r.message = m;
    r.path = t.path;
    r.query = t.query;
    r.remote = info_.remote;
    r.session = session_;
    r.tag = info_.tag;
    r.ctx = ctx_;
    r.realm = opts_->realm;
    r.nonce = nonce_;
    return r;
  }

  // Runs a handler; an escaped exception answers 500.
  static asio::awaitable<ServerReply> call(std::shared_ptr<ServerConn> self, RequestHandler h, ServerRequest req) {
    ServerReply reply;
    std::exception_ptr failed;
    try {
      reply = co_await h(std::move(req));
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      self->log_->Error("rtsp server: a request handler failed", {{"err", core::ExceptionText(failed)}});
      reply = ServerReply{500, nullptr, {}};
    }
    co_return reply;
  }

  asio::awaitable<void> handle(Message m) {
    auto self = shared_from_this();
    const std::string* cseq = m.Get("CSeq");
    std::string cseqValue = cseq ? *cseq : std::string();
    const std::string* cs = cseq ? &cseqValue : nullptr;
    const std::string& method = m.method;
    Target target = parseTarget(m.uri);

    // A viewer may leave out the Session header, as a connection has at most one session. If one
    // is sent, its id must match: "abc;timeout=60" is compared as "abc". Naming a session when
    // there is none also gives 454.
    if (const std::string* sh = m.Get("Session"); sh && method != "OPTIONS" && method != "DESCRIBE") {
      std::string id(core::Trim(std::string_view(*sh).substr(0, sh->find(';')), " \t"));
      if (id != session_) {
        enqueue(plainAnswer(454, cs));
        co_return;
      }
    }

    // These double as keep-alives, since the reader renews lastActivity_ after each handled
    // request.
    if (method == "OPTIONS" || method == "GET_PARAMETER" || method == "SET_PARAMETER") {
      std::vector<Header> h;
      if (method == "OPTIONS")
        h.push_back({"Public", "OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER"});
      if (!session_.empty()) h.push_back(sessionHeader());
      enqueue(answer(200, cs, h));
      co_return;
    }

    if (method == "DESCRIBE") {
      if (!opts_->handlers.onDescribe) {
        enqueue(plainAnswer(404, cs));
        co_return;
      }
      ServerReply reply = co_await call(self, opts_->handlers.onDescribe, request(m, target));
      if (reply.status == 200 && !reply.stream) reply.status = 404;
      if (reply.status != 200) {
        enqueue(answer(reply.status, cs, reply.headers));
        co_return;
      }
      std::string base = m.uri;
      if (base.empty() || base.back() != '/') base += "/";
      reply.headers.push_back({"Content-Base", base});
      enqueue(answer(200, cs, reply.headers, reply.stream->SDP(), "application/sdp"));
      co_return;
    }

    if (method == "SETUP") {
      co_await setup(self, m, target, cs);
      co_return;
    }

    if (method == "PLAY") {
      if (session_.empty() || !stream_) {
        enqueue(plainAnswer(455, cs));
        co_return;
      }
      if (opts_->handlers.onPlay) {
        ServerReply reply = co_await call(self, opts_->handlers.onPlay, request(m, target));
        if (reply.status != 200) {
          enqueue(answer(reply.status, cs, reply.headers));
          co_return;
        }
      }
      // The connection may have been shut down while the handler was suspended, and closeSession
      // has then reset stream_, which is used below.
      if (isClosed()) co_return;
      std::vector<Header> h;
      h.push_back(sessionHeader());
      h.push_back({"Range", "npt=0.000-"});
      // The answer goes out before the first packet: it is queued before the viewer is attached.
      enqueue(answer(200, cs, h));
      // A repeated PLAY is answered but leaves the running attachment as it is.
      if (!attached_) {
        {
          std::lock_guard lk(mu_);
          // Set before Attach, or Deliver would drop the first packets. A stream without video has
          // no key frame to wait for and starts at once.
          playing_ = true;
          waitKey_ = stream_->HasVideo();
          reported_.reset();
        }
        attached_ = true;
        played_ = true;
        // The weak pointer leaves the connection's lifetime to its own coroutines.
        stream_->Attach(weak_from_this(), channels_);
      }
      co_return;
    }

    if (method == "PAUSE") {
      if (session_.empty()) {
        enqueue(plainAnswer(455, cs));
        co_return;
      }
      // Session, stream and channels stay, so a later PLAY resumes without a new SETUP. The idle
      // limit applies again from here.
      detach();
      std::vector<Header> h;
      h.push_back(sessionHeader());
      enqueue(answer(200, cs, h));
      co_return;
    }

    if (method == "TEARDOWN") {
      // The connection stays open, and a new SETUP on it can start another session.
      enqueue(plainAnswer(200, cs));
      closeSession();
      co_return;
    }

    enqueue(plainAnswer(501, cs));
  }

  static asio::awaitable<void> setup(std::shared_ptr<ServerConn> self, Message m, Target target,
                                     const std::string* cs) {
    auto& s = *self;
    if (s.attached_) {
      s.enqueue(s.plainAnswer(455, cs));
      co_return;
    }
    bool given = false;
    const std::string* th = m.Get("Transport");
    auto chans = th ? tcpTransport(*th, given) : std::nullopt;
    if (!chans) {
      s.enqueue(s.plainAnswer(461, cs));
      co_return;
    }
    if (!s.opts_->handlers.onSetup) {
      s.enqueue(s.plainAnswer(404, cs));
      co_return;
    }
    ServerRequest req = s.request(m, target);
    if (s.session_.empty()) {
      // The new id stays local until the handler accepts it, so a refused SETUP leaves no session
      // behind.
      req.session = NewNonce().substr(0, 16);
      req.newSession = true;
    }
    std::string id = req.session;
    ServerReply reply = co_await call(self, s.opts_->handlers.onSetup, std::move(req));
    if (reply.status == 200 && !reply.stream) reply.status = 404;
    if (reply.status != 200) {
      s.enqueue(s.answer(reply.status, cs, reply.headers));
      co_return;
    }
    // From here the session exists, so onSessionClose will report it even if a check below refuses
    // this SETUP.
    if (s.session_.empty()) {
      s.session_ = id;
      s.path_ = target.path;
    }
    // A shutdown during the handler found no session to close when this was the first SETUP, so
    // the handler's acceptance is undone here.
    if (s.isClosed()) {
      s.closeSession();
      co_return;
    }
    auto stream = reply.stream;
    if (stream->Closed()) {
      s.enqueue(s.plainAnswer(503, cs));
      co_return;
    }
    // All media of a session must come from one stream object.
    if (s.stream_ && s.stream_ != stream) {
      s.enqueue(s.plainAnswer(459, cs));
      co_return;
    }
    size_t media = target.media.value_or(0);
    if (media >= stream->MediaCount()) {
      s.enqueue(s.plainAnswer(404, cs));
      co_return;
    }
    // Without channels from the viewer, media 0 gets 0-1 and media 1 gets 2-3.
    if (!given) *chans = {int(2 * media), int(2 * media + 1)};
    s.stream_ = stream;
    // A pair of -1 marks a media that has not been set up; pairs from earlier SETUPs are kept.
    s.channels_.resize(stream->MediaCount(), {-1, -1});
    s.channels_[media] = *chans;
    std::vector<Header> h = reply.headers;
    h.push_back({"Transport", "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(chans->first) + "-" +
                                  std::to_string(chans->second)});
    h.push_back(s.sessionHeader());
    s.enqueue(s.answer(200, cs, h));
  }

  void detach() {
    {
      // The lock is released before Detach. Deliver takes mu_ with the stream's lock already held,
      // so entering the stream while holding mu_ could deadlock.
      std::lock_guard lk(mu_);
      playing_ = false;
      media_.clear();
    }
    if (attached_ && stream_) stream_->Detach(this);
    attached_ = false;
  }

  void closeSession() {
    if (session_.empty()) return;
    detach();
    // Copied before the fields are cleared. As session_ is empty by the time the hook runs, a
    // second call returns at once.
    SessionInfo info{session_, path_, info_.remote, info_.tag, played_};
    session_.clear();
    path_.clear();
    stream_.reset();
    channels_.clear();
    played_ = false;
    if (opts_->handlers.onSessionClose) {
      try {
        opts_->handlers.onSessionClose(info);
      } catch (const std::exception& e) {
        log_->Error("rtsp server: session close hook failed", {{"err", std::string(e.what())}});
      }
    }
  }

  std::shared_ptr<const ServerOptions> opts_;
  core::LoggerPtr log_;
  core::TaskGroup* tasks_;
  // Must stay declared before conn_: members are initialized in this order, and the strand takes
  // its executor from the conn argument before that is moved from.
  asio::strand<asio::any_io_executor> strand_;
  ConnPtr conn_;
  AcceptInfo info_;
  std::string nonce_;
  core::ContextPtr ctx_;
  core::CancelFunc cancel_;

  // Strand only.
  Bytes rbuf_;
  // The unread bytes are those from rpos_ up to, but not including, rend_.
  size_t rpos_ = 0, rend_ = 0;
  // When the current incomplete item began; empty when nothing is pending.
  std::optional<Clock::time_point> partialSince_;
  Clock::time_point lastActivity_, writeSince_;
  bool writing_ = false, busy_ = false;
  std::string session_, path_;
  std::shared_ptr<ServerStream> stream_;
  // RTP and RTCP channel of each media, indexed by media number.
  std::vector<std::pair<int, int>> channels_;
  // attached_ follows PLAY and PAUSE, while played_ stays set until the session closes, for
  // SessionInfo.
  bool attached_ = false, played_ = false;
  // wake_ never expires in practice and serves as a signal: cancelling it wakes the writer.
  asio::steady_timer wake_, watch_;

  // Shared with the streams' writers.
  std::mutex mu_;
  std::deque<std::string> ctrl_;
  Bytes media_, spare_;
  // closed_ is set once and never cleared. writerIdle_ is true only while the writer sleeps or is
  // about to.
  bool closed_ = false, playing_ = false, waitKey_ = true, writerIdle_ = false;
  uint64_t drops_ = 0;
  std::array<Clock::time_point, 256> lastReport_{};  // per RTCP channel
  std::bitset<256> reported_;
};

// Holds the state that the server's threads share. mu guards closed and the two lists; connections
// are held weakly, so the list does not keep a finished one alive.
struct Server::Impl {
  Impl(asio::any_io_executor e, ServerOptions o)
      : ex(std::move(e)), opts(std::make_shared<const ServerOptions>(std::move(o))), tasks(opts->log) {}

  asio::any_io_executor ex;
  std::shared_ptr<const ServerOptions> opts;
  core::TaskGroup tasks;
  mutable std::mutex mu;
  bool closed = false;
  std::vector<std::weak_ptr<ServerConn>> conns;
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors;

  static asio::awaitable<void> acceptLoop(Impl* impl, std::shared_ptr<asio::ip::tcp::acceptor> acc) {
    for (;;) {
      auto [ec, sock] = co_await acc->async_accept(impl->ex, kTuple);
      if (ec) {
        // Close() closes the acceptor, which aborts the pending accept and ends the loop.
        if (ec == asio::error::operation_aborted || !acc->is_open()) break;
        // Out of descriptors and the like: wait a little rather than spin.
        asio::steady_timer t(acc->get_executor(), std::chrono::milliseconds(100));
        co_await t.async_wait(kTuple);
        continue;
      }
      error_code oec;
      sock.set_option(asio::ip::tcp::no_delay(true), oec);
      auto ep = sock.remote_endpoint(oec);
      AcceptInfo info;
      // The lookup fails if the peer has already gone; remote then stays empty and the connection
      // is still passed on.
      if (!oec) info.remote = core::JoinHostPort(ep.address().to_string(), ep.port());
      impl->accept(std::make_unique<TcpConn>(std::move(sock)), std::move(info));
    }
  }

  bool accept(ConnPtr conn, AcceptInfo info) {
    std::shared_ptr<ServerConn> c;
    {
      std::lock_guard lk(mu);
      if (!closed) {
        // Finished connections are pruned here, on the next accept, rather than when they end.
        std::erase_if(conns, [](const auto& w) { return w.expired(); });
        c = std::make_shared<ServerConn>(opts, &tasks, std::move(conn), std::move(info));
        conns.push_back(c);
      }
    }
    if (!c) {
      // Fetched first because the lambda below moves conn away. conn and info are still intact
      // here, as they are moved only when the server is open.
      auto ex = conn->get_executor();
      asio::post(ex, [conn = std::shared_ptr<Conn>(std::move(conn))] { conn->Close(); });
      if (info.onClosed) info.onClosed();
      return false;
    }
    if (!tasks.Spawn(c->Strand(), ServerConn::run(c), "rtsp server connection")) {
      // The group can close between the check above and this call. shutdown then closes the
      // connection and runs its onClosed hook.
      asio::post(c->Strand(), [c] { c->shutdown("server closed"); });
      return false;
    }
    return true;
  }
};

Server::Server(asio::any_io_executor ex, ServerOptions opts) : impl_(std::make_shared<Impl>(ex, std::move(opts))) {}

Server::~Server() {
  Close();
  Wait();
}

// The host must be a literal address, as names are not resolved. Port 0 lets the system choose,
// and the port actually bound is returned.
core::Result<uint16_t> Server::Listen(const std::string& host, uint16_t port) {
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return core::Fail("rtsp server: listen: bad address " + core::Quote(host));
  auto acc = std::make_shared<asio::ip::tcp::acceptor>(asio::make_strand(impl_->ex));
  asio::ip::tcp::endpoint ep(addr, port);
  std::string where = core::JoinHostPort(host, port);
  if (acc->open(ep.protocol(), ec); ec) return core::Fail("rtsp server: listen " + where + ": " + ec.message());
  // A failure here is not fatal: bind overwrites ec.
  acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (acc->bind(ep, ec); ec) return core::Fail("rtsp server: listen " + where + ": " + ec.message());
  if (acc->listen(asio::socket_base::max_listen_connections, ec); ec) {
    return core::Fail("rtsp server: listen " + where + ": " + ec.message());
  }
  uint16_t bound = acc->local_endpoint(ec).port();
  {
    std::lock_guard lk(impl_->mu);
    // Checked under the same lock that Close takes, so an acceptor is either listed in time for
    // Close to find it or refused here.
    if (impl_->closed) return core::Fail("rtsp server: closed");
    impl_->acceptors.push_back(acc);
  }
  if (!impl_->tasks.Spawn(acc->get_executor(), Impl::acceptLoop(impl_.get(), acc), "rtsp server accept")) {
    return core::Fail("rtsp server: closed");
  }
  return bound;
}

bool Server::Accept(ConnPtr conn, AcceptInfo info) {
  return impl_->accept(std::move(conn), std::move(info));
}

// Does not wait: the closing itself is posted, so it happens only while the executor runs. Further
// calls return at once.
void Server::Close() {
  std::vector<std::weak_ptr<ServerConn>> conns;
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    // Taking the lists out lets the rest run without the lock, which accept also needs.
    conns.swap(impl_->conns);
    acceptors.swap(impl_->acceptors);
  }
  impl_->tasks.Close();
  for (auto& a : acceptors) {
    // The accept loop uses the acceptor on this strand, so closing it from here directly could
    // race with it.
    asio::post(a->get_executor(), [a] {
      error_code ec;
      a->close(ec);
    });
  }
  for (auto& w : conns) {
    if (auto c = w.lock()) asio::post(c->Strand(), [c] { c->shutdown("server closed"); });
  }
}

void Server::Wait() {
  impl_->tasks.Wait();
}

// Counts connection objects still alive, which may include some already shut down but not yet
// released. After Close the list is empty and the count is 0.
size_t Server::Connections() const {
  std::lock_guard lk(impl_->mu);
  return size_t(std::count_if(impl_->conns.begin(), impl_->conns.end(), [](const auto& w) { return !w.expired(); }));
}

}  // namespace vistrel::media::rtsp
