// Serving HTTP/1.1 on one stream.
//
// Lifetime: a ConnState is shared by the serving coroutine, its watchdog
// and a pending background read; it goes when the last of them ends. All
// three run on the connection's strand, so its fields need no lock; other
// threads reach it only by posting to the strand (CloseIfIdle, Cut).
//
// Time limits: one watchdog timer closes the stream when the earliest
// deadline of the operations in progress passes (a read, a write, the
// connection's lifetime). Closing is what stops the operation.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <ctime>
#include <exception>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/text.hpp"
#include "net/conn_internal.hpp"
#include "net/http_internal.hpp"

namespace vistrel::net {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace detail {

namespace {

// Stands for "no limit": std::min then picks any real deadline over it.
constexpr Clock::time_point kNever = Clock::time_point::max();
// Response bytes held back before the header goes out: an answer this small
// is sent whole with a Content-Length.
constexpr size_t kHoldBack = 64 << 10;
constexpr size_t kReadChunk = 16 << 10;
// After a closing answer the client gets this long to read it before the
// stream is closed (closing with unread input would reset the connection).
constexpr auto kLinger = 500ms;
// A connection that has not sent its first request is not idle before this.
constexpr auto kNewConnGrace = 5s;
// Time to write the server's own short error answers when no write limit
// is set.
constexpr auto kErrorWrite = 10s;

// Completion token that makes an awaited operation return its error as the first tuple element
// instead of throwing, so each caller decides what a failure means.
auto tup() {
  return asio::as_tuple(asio::use_awaitable);
}
using Tup = decltype(tup());

// Interim answers, 204 and 304 have no body in HTTP; a body after them would be read as the start
// of the next answer.
bool bodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// Accepts the token characters HTTP allows in a field name. A space, colon or line break makes the
// name invalid, and buildHeader then leaves the field out.
bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The whole text must be digits: a sign, a space or a value beyond 64 bits gives nullopt, not a
// partial number.
std::optional<uint64_t> parseLength(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The Date header, made once a second per thread.
const std::string& dateNow() {
  // Being thread_local, the cached text needs no lock. The returned reference shows new text once
  // a call on the same thread falls in another second.
  thread_local std::time_t last = 0;
  thread_local std::string text;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  if (t != last) {
    last = t;
    text = FormatHTTPDate(now);
  }
  return text;
}

// Compares whole list items in any case: "keep-alive, Close" contains "close", while "closed" does
// not.
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (core::EqualFold(core::Trim(list.substr(0, comma), " \t"), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

class ConnWriter;
class ConnBody;

class ConnState : public std::enable_shared_from_this<ConnState> {
 public:
  ConnState(AnyStream stream, ConnOptions opts, std::shared_ptr<std::atomic<bool>> draining, bool singleThread)
      : stream_(std::move(stream)),
        ex_(singleThread ? stream_.get_executor() : asio::make_strand(stream_.get_executor())),
        opts_(std::move(opts)),
        log_(core::OrDefault(opts_.log)),
        watchdog_(ex_),
        wake_(ex_),
        draining_(std::move(draining)) {
    const auto& l = opts_.limits;
    // A header or idle limit that is not set falls back to the read limit; when that is zero as
    // well there is no limit.
    headerTimeout_ = l.readHeaderTimeout > core::Duration::zero() ? l.readHeaderTimeout : l.readTimeout;
    idleTimeout_ = l.idleTimeout > core::Duration::zero() ? l.idleTimeout : l.readTimeout;
  }

  asio::awaitable<void> Run();
  void closeNow();
  void closeIfIdle() {
    // idle_ holds only while Run waits for a request. A connection still waiting for its first one
    // is left alone 2 s after its start and closed at 6 s.
    if (idle_ && (!first_ || Clock::now() - started_ >= kNewConnGrace)) closeNow();
  }

  // ---- deadlines ----
  Clock::time_point effective() const {
    // The end of a finished read or write stays in its field, so only operations marked as in
    // progress may count.
    auto d = lifeEnd_;
    if (reading_) d = std::min(d, readEnd_);
    if (writing_) d = std::min(d, writeEnd_);
    return d;
  }
  // Wakes watch only for a deadline earlier than the one it sleeps towards. With 5 s armed, a new
  // 3 s must cancel the timer; a new 8 s need not, since watch wakes at 5 s, works out the
  // deadline again and goes back to sleep.
  void rearm() {
    if (effective() < armed_) watchdog_.cancel();
  }
  void beginRead(Clock::time_point end) {
    reading_ = true;
    readEnd_ = end;
    rearm();
  }
  void endRead() { reading_ = false; }
  void beginWrite(Clock::time_point end) {
    writing_ = true;
    writeEnd_ = end;
    rearm();
  }
  void endWrite() { writing_ = false; }
  static Clock::time_point after(core::Duration d) { return d > core::Duration::zero() ? Clock::now() + d : kNever; }

  // Without a flag, as when ServeConn passes nullptr, the connection never counts as draining.
  bool draining() const { return draining_ && draining_->load(); }

  // Writes the bytes within the deadline; an error ends the connection.
  asio::awaitable<ErrorCode> writeAll(ConstBuffers bufs, Clock::time_point end) {
    // The memory behind bufs must stay alive until this coroutine ends; callers keep it in their
    // own frame or object while they await.
    if (closed_) co_return asio::error::make_error_code(asio::error::operation_aborted);
    beginWrite(end);
    auto [ec, n] = co_await asio::async_write(stream_, bufs, tup());
    endWrite();
    // A failed write may have sent part of the bytes, so nothing sensible can follow on this
    // stream.
    if (ec) closeNow();
    co_return ec;
  }

  // ---- the read that waits for the next request or for the client to go ----
  void startBackgroundRead();
  asio::awaitable<bool> waitForRequest(Clock::time_point end);

  asio::awaitable<bool> serveOne(Clock::time_point reqStart);
  asio::awaitable<void> answerAndClose(int status, std::string_view detail);
  asio::awaitable<void> closeGracefully();

  // Members are initialised in the order declared here: ex_ is made from stream_, log_ from opts_,
  // and both timers from ex_. Moving them around would read members not yet built.
  AnyStream stream_;
  asio::any_io_executor ex_;
  ConnOptions opts_;
  core::LoggerPtr log_;
  beast::flat_buffer buf_;
  asio::steady_timer watchdog_;
  // Used as a signal rather than a clock: it is set to kNever and cancelled when a waiter should
  // look at the flags again.
  asio::steady_timer wake_;
  std::shared_ptr<std::atomic<bool>> draining_;

  core::Duration headerTimeout_{0};
  core::Duration idleTimeout_{0};
  Clock::time_point started_ = Clock::now();
  Clock::time_point lifeEnd_ = kNever;
  Clock::time_point readEnd_ = kNever;
  Clock::time_point writeEnd_ = kNever;
  // The time watch is sleeping towards, kNever while it is not sleeping; rearm compares against
  // it.
  Clock::time_point armed_ = kNever;
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool idle_ = false;
  bool first_ = true;

  // While this is set, the background read owns the stream's input and the space it got from buf_,
  // so no other read may start.
  bool bgPending_ = false;
  // Set when a background read has ended and its outcome has not been taken up yet; it keeps
  // startBackgroundRead from starting another.
  bool bgDone_ = false;

  // Set only while serveOne has a request in hand. closeNow and the background read call it to
  // tell the handler that the client is gone.
  core::CancelFunc reqCancel_;
  core::ContextPtr reqCtx_;
  // Between the server's context and each request's: requests register
  // with this one, which no other connection shares, rather than with the
  // server's.
  core::ContextPtr connCtx_;
  core::CancelFunc connCancel_;
};

// ---- the response writer ----

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(ConnState& c, bool head, bool http11, bool keepAlive, Clock::time_point writeEnd)
      : c_(c), head_(head), http11_(http11), keepAlive_(keepAlive), writeEnd_(writeEnd) {}

  Headers& Header() override { return hdr_; }
  void WriteHeader(int status) override {
    // The first status stands and later calls are ignored.
    if (status_ != 0) return;
    // Interim codes are refused as well, since "100 Continue" goes out through SendContinue.
    // Inside a handler the exception ends up in serveOne, which answers 500 if the header has not
    // gone out.
    if (status < 200 || status > 999) {
      throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
    }
    status_ = status;
  }
  int Status() const override { return status_ != 0 ? status_ : 200; }
  bool Written() const override { return status_ != 0 || bytes_ > 0; }
  bool HeaderSent() const override { return headerSent_; }
  uint64_t BytesWritten() const override { return bytes_; }
  // Both deadlines are read when an operation starts: a new value applies to the next write,
  // ReadAll or Drain, not to one already in progress.
  void SetWriteDeadline(Clock::time_point t) override { writeEnd_ = t; }
  void SetReadDeadline(Clock::time_point t) override { readEnd_ = t; }

  asio::awaitable<core::Result<void>> Write(std::string_view data) override {
    if (failed_) co_return core::Fail(*failed_);
    if (status_ == 0) status_ = 200;
    if (!bodyAllowed(status_)) co_return core::Fail(ErrBodyNotAllowed);
    if (data.empty()) co_return core::Result<void>{};
    // Until the header is out the handler may still change Content-Length, so it is read afresh;
    // after that the value buildHeader settled on counts. With a length of 5 and 3 bytes taken,
    // another 3 are refused whole.
    std::optional<uint64_t> declared = headerSent_ ? declared_ : parseLength(hdr_.Get("Content-Length"));
    if (declared && bytes_ + data.size() > *declared) co_return core::Fail(ErrContentLength);
    bytes_ += data.size();
    // For HEAD the bytes are counted but dropped, so that Finish can still state the length.
    if (head_) co_return core::Result<void>{};
    // Bytes are held back after the header has gone out, too, so a streaming handler needs Flush
    // to get small pieces to the client. With 60 KiB held, another 10 KiB exceed the limit and all
    // 70 go out in one write.
    if (pending_.size() + data.size() <= kHoldBack) {
      pending_.append(data);
      co_return core::Result<void>{};
    }
    co_return co_await send(data, false);
  }

  asio::awaitable<core::Result<void>> Flush() override {
    if (failed_) co_return core::Fail(*failed_);
    if (status_ == 0) status_ = 200;
    if (headerSent_ && pending_.empty()) co_return core::Result<void>{};
    // Sending the header before the end fixes the framing: without a Content-Length the body
    // becomes chunked on HTTP/1.1 and runs until the connection closes on HTTP/1.0.
    co_return co_await send({}, false);
  }

  // The handler has returned: send what is left and end the body.
  asio::awaitable<void> Finish() {
    if (failed_) {
      closeAfter_ = true;
      co_return;
    }
    if (status_ == 0) status_ = 200;
    // A chunked body needs this call even with nothing held back, because the closing zero-size
    // chunk is still to be sent.
    if (!headerSent_ || !pending_.empty() || mode_ == Mode::Chunked) (void)co_await send({}, true);
    // The client still waits for the missing bytes and would take the next answer for them, so the
    // connection has to end.
    if (mode_ == Mode::Length && declared_ && bytes_ < *declared_ && !head_) closeAfter_ = true;
    if (mode_ == Mode::CloseDelimited) closeAfter_ = true;
  }

  // Forget an answer that has not gone out yet.
  void Reset() {
    // Works only before the header is sent. Clearing status_ matters: WriteHeader would otherwise
    // ignore the new status.
    hdr_.Clear();
    pending_.clear();
    status_ = 0;
    bytes_ = 0;
  }
  // The answer cannot be completed: the connection closes without ending it.
  void Abort() {
    // With failed_ set, Finish sends nothing more, so a chunked body lacks its last chunk and the
    // client can tell it is incomplete.
    if (!failed_) failed_ = core::Error("http: response aborted");
    closeAfter_ = true;
  }

  // An interim "100 Continue" before the body is read.
  asio::awaitable<core::Result<void>> SendContinue() {
    // Once the final header is out an interim answer would land in the middle of the response.
    if (headerSent_ || failed_) co_return core::Result<void>{};
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    ConstBuffers b = ConstBuffers::From(asio::buffer(kContinue));
    auto ec = co_await c_.writeAll(b, writeEnd_);
    if (ec) {
      failed_ = core::Error("write 100 continue: " + ec.message());
      co_return core::Fail(*failed_);
    }
    co_return core::Result<void>{};
  }

  bool CloseAfter() const { return closeAfter_; }
  void SetCloseAfter() { closeAfter_ = true; }
  Clock::time_point ReadEnd() const { return readEnd_; }
  void SetReadEnd(Clock::time_point t) { readEnd_ = t; }
  Clock::time_point WriteEnd() const { return writeEnd_; }

 private:
  // How the client finds the end of the body: None sends no body bytes, Length counts them,
  // Chunked ends with an empty chunk and CloseDelimited with the connection.
  enum class Mode { Unset, None, Length, Chunked, CloseDelimited };

  // Chooses the framing and renders the header. It runs once per answer, from send, and sets
  // mode_, declared_ and closeAfter_ for all that follows.
  std::string buildHeader(bool final, size_t bodyLen) {
    int st = Status();
    // The framing is decided here, so a Transfer-Encoding set by the handler could contradict it.
    hdr_.Del("Transfer-Encoding");
    if (!bodyAllowed(st)) {
      hdr_.Del("Content-Length");
      mode_ = Mode::None;
    } else {
      declared_ = std::nullopt;
      if (hdr_.Has("Content-Length")) {
        declared_ = parseLength(hdr_.Get("Content-Length"));
        if (!declared_) hdr_.Del("Content-Length");
      }
      if (declared_) {
        mode_ = Mode::Length;
      } else if (final) {
        // A HEAD handler that wrote nothing gives no hint of the size a GET would have, so no
        // length is stated instead of 0.
        if (!(head_ && bytes_ == 0)) {
          // With final set the whole body is in hand and its size is exact, so a short answer gets
          // a Content-Length and needs no chunks.
          declared_ = head_ ? bytes_ : bodyLen;
          hdr_.Set("Content-Length", std::to_string(*declared_));
        }
        mode_ = Mode::Length;
      } else if (head_) {
        mode_ = Mode::None;
      } else if (http11_) {
        hdr_.Set("Transfer-Encoding", "chunked");
        mode_ = Mode::Chunked;
      } else {
        mode_ = Mode::CloseDelimited;
        closeAfter_ = true;
      }
    }
    if (hasToken(hdr_.Get("Connection"), "close")) closeAfter_ = true;
    if (!keepAlive_ || c_.draining()) closeAfter_ = true;
    if (closeAfter_) {
      hdr_.Set("Connection", "close");
    } else if (!http11_) {
      // HTTP/1.0 closes by default, so keeping the connection has to be announced; in HTTP/1.1 it
      // is the default.
      hdr_.Set("Connection", "keep-alive");
    }
    if (!hdr_.Has("Date")) hdr_.Set("Date", dateNow());

    std::string out;
    out.reserve(256);
    out += http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(st);
    out += ' ';
    std::string_view reason = StatusText(st);
    // A status without a known reason gets its number as text, in the form "799 status code 799".
    out += reason.empty() ? std::string_view("status code ") : reason;
    if (reason.empty()) out += std::to_string(st);
    out += "\r\n";
    for (const auto& [name, value] : hdr_.Fields()) {
      if (!validHeaderName(name)) continue;
      out += name;
      out += ": ";
      // A line break inside a value would end the field and begin another, so it becomes a space.
      for (char ch : value) out += (ch == '\r' || ch == '\n') ? ' ' : ch;
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  // Sends the header when it has not gone out, the held-back bytes and
  // `extra`; `final` also ends a chunked body.
  asio::awaitable<core::Result<void>> send(std::string_view extra, bool final) {
    std::string head;
    size_t bodyLen = pending_.size() + extra.size();
    if (!headerSent_) {
      head = buildHeader(final, bodyLen);
      headerSent_ = true;
    }
    bool withBody = !head_ && mode_ != Mode::None;
    char chunkHead[24];
    size_t chunkHeadLen = 0;
    static constexpr std::string_view kCRLF = "\r\n";
    static constexpr std::string_view kEnd = "0\r\n\r\n";
    static constexpr std::string_view kCRLFEnd = "\r\n0\r\n\r\n";
    // At most five pieces go out in one gathered write: header, chunk size, held-back bytes, extra
    // and the chunk's end.
    std::array<asio::const_buffer, 5> parts;
    size_t n = 0;
    if (!head.empty()) parts[n++] = asio::buffer(head);
    if (withBody && mode_ == Mode::Chunked && bodyLen > 0) {
      // The chunk size is in hexadecimal: 70000 bytes give "11170". A 64-bit size takes at most 16
      // digits, which leaves room in the array for the line break.
      auto [p, ec] = std::to_chars(chunkHead, chunkHead + 16, bodyLen, 16);
      *p++ = '\r';
      *p++ = '\n';
      chunkHeadLen = size_t(p - chunkHead);
      parts[n++] = asio::buffer(chunkHead, chunkHeadLen);
    }
    if (withBody) {
      if (!pending_.empty()) parts[n++] = asio::buffer(pending_);
      if (!extra.empty()) parts[n++] = asio::buffer(extra);
      if (mode_ == Mode::Chunked) {
        // The last data chunk and the end of the body share a write. When there is no data and the
        // body goes on, nothing is added, because an empty chunk would end it.
        if (bodyLen > 0 && final) {
          parts[n++] = asio::buffer(kCRLFEnd);
        } else if (bodyLen > 0) {
          parts[n++] = asio::buffer(kCRLF);
        } else if (final) {
          parts[n++] = asio::buffer(kEnd);
        }
      }
    }
    ConstBuffers bufs = ConstBuffers::From(std::span<const asio::const_buffer>(parts.data(), n));
    if (bufs.Count() == 0) co_return core::Result<void>{};
    auto ec = co_await c_.writeAll(bufs, writeEnd_);
    // Only now, since parts pointed into pending_ during the write.
    pending_.clear();
    if (ec) {
      failed_ = core::Error("write response: " + ec.message());
      closeAfter_ = true;
      co_return core::Fail(*failed_);
    }
    co_return core::Result<void>{};
  }

  ConnState& c_;
  const bool head_;
  const bool http11_;
  const bool keepAlive_;
  Clock::time_point writeEnd_;
  Clock::time_point readEnd_ = kNever;
  Headers hdr_;
  int status_ = 0;
  // Body bytes accepted from the handler, including those held back and those dropped for HEAD;
  // not what has reached the client.
  uint64_t bytes_ = 0;
  bool headerSent_ = false;
  bool closeAfter_ = false;
  Mode mode_ = Mode::Unset;
  std::optional<uint64_t> declared_;
  std::string pending_;
  std::optional<core::Error> failed_;
};

// ---- the request body ----

class ConnBody final : public BodySource {
 public:
  // Pending means the body is still on the stream, Done that the stream stands at the next
  // request, Failed that its position is no longer known.
  enum class State { Pending, Done, Failed };

  ConnBody(ConnState& c, ConnWriter& w, std::unique_ptr<http::request_parser<http::empty_body>> p, bool expectContinue)
      : c_(c), w_(w), parser_(std::move(p)), expectContinue_(expectContinue) {
    // A request without a body is complete as soon as its header is parsed.
    if (parser_->is_done()) state_ = State::Done;
  }

  State GetState() const { return state_; }

  asio::awaitable<core::Result<std::string>> ReadAll(size_t limit) override {
    // A repeated call returns the stored body again without looking at the new limit.
    if (state_ == State::Done) co_return body_;
    if (state_ == State::Failed) co_return core::Fail(*err_);
    if (c_.closed_) co_return fail(core::Error("read body: connection closed"));
    auto declared = parser_->content_length();
    // Checked before "100 Continue" goes out, so a client that waits for it is refused before it
    // sends the body.
    if (declared && *declared > limit) co_return fail(ErrBodyTooLarge);
    if (expectContinue_) {
      auto r = co_await w_.SendContinue();
      if (!r) co_return fail(r.error());
    }
    // The new parser takes over the state of the header parser and continues the same message; the
    // old one is spent and must not be used again.
    http::request_parser<http::string_body> p(std::move(*parser_));
    parser_.reset();
    // Catches chunked bodies, which declare no length beforehand.
    p.body_limit(uint64_t(limit));
    c_.beginRead(w_.ReadEnd());
    auto [ec, n] = co_await http::async_read(c_.stream_, c_.buf_, p, tup());
    c_.endRead();
    if (ec == http::error::body_limit) co_return fail(ErrBodyTooLarge);
    if (ec) co_return fail(core::Error("read body: " + (c_.closed_ ? std::string("i/o timeout") : ec.message())));
    body_ = std::move(p.get().body());
    state_ = State::Done;
    // The body is off the stream, so reading on can now show that the client left while the
    // handler works.
    c_.startBackgroundRead();
    co_return body_;
  }

  // After the handler: read and drop an unread body when it is small, so
  // the connection can serve another request. False: close it instead.
  asio::awaitable<bool> Drain() {
    if (state_ == State::Done) co_return true;
    // A client that was never told to continue may or may not send its body, so the next bytes
    // could not be told apart from a new request.
    if (state_ == State::Failed || expectContinue_ || c_.closed_) co_return false;
    size_t limit = c_.opts_.limits.drainLimit;
    auto declared = parser_->content_length();
    if (declared && *declared > limit) co_return false;
    http::request_parser<http::string_body> p(std::move(*parser_));
    parser_.reset();
    p.body_limit(uint64_t(limit));
    auto end = w_.ReadEnd();
    // The drain needs some end even when no read limit is set: the header timeout, or 10 s without
    // one.
    if (end == kNever) end = Clock::now() + (c_.headerTimeout_ > core::Duration::zero() ? c_.headerTimeout_ : 10s);
    c_.beginRead(end);
    auto [ec, n] = co_await http::async_read(c_.stream_, c_.buf_, p, tup());
    c_.endRead();
    state_ = ec ? State::Failed : State::Done;
    co_return !ec;
  }

 private:
  // Keeps the error for repeated calls and has the connection closed after the answer, as the rest
  // of the body would otherwise be parsed as a request.
  std::unexpected<core::Error> fail(core::Error e) {
    state_ = State::Failed;
    err_ = e;
    w_.SetCloseAfter();
    return std::unexpected(std::move(e));
  }

  // Both refer to objects of the running serveOne, while the body itself is shared with the
  // Request. It must not be read after the handler has returned.
  ConnState& c_;
  ConnWriter& w_;
  std::unique_ptr<http::request_parser<http::empty_body>> parser_;
  bool expectContinue_;
  State state_ = State::Pending;
  std::string body_;
  std::optional<core::Error> err_;
};

// ---- the connection ----

void ConnState::closeNow() {
  // Runs on the strand and acts once. Closing makes pending stream operations end; cancelling the
  // timers lets watch and the waiters notice closed_, and reqCancel_ informs the handler.
  if (closed_) return;
  closed_ = true;
  stream_.Get().Close();
  watchdog_.cancel();
  wake_.cancel();
  if (reqCancel_) reqCancel_();
}

void ConnState::startBackgroundRead() {
  // With bytes in buf_ the next request has already begun to arrive, and there is nothing to wait
  // for.
  if (bgPending_ || bgDone_ || closed_ || buf_.size() > 0) return;
  bgPending_ = true;
  auto space = buf_.prepare(kReadChunk);
  // The handler is bound to the strand because it changes shared fields, and self keeps the buffer
  // alive until the read ends.
  stream_.async_read_some(space, asio::bind_executor(ex_, [self = shared_from_this()](ErrorCode ec, size_t n) {
                            self->bgPending_ = false;
                            self->bgDone_ = true;
                            self->buf_.commit(n);
                            // Nothing more will come: the client went away.
                            if (n == 0 && ec && self->reqCancel_) self->reqCancel_();
                            // Wakes waitForRequest or closeGracefully. When neither is waiting
                            // yet, they see bgPending_ cleared and do not wait at all.
                            self->wake_.cancel();
                          }));
}

asio::awaitable<bool> ConnState::waitForRequest(Clock::time_point end) {
  beginRead(end);
  // Does nothing when a read started during the previous request is still pending; that read is
  // then simply waited for, now under this deadline.
  startBackgroundRead();
  // Checking the flag and starting the wait happen without leaving the strand, so the wake-up
  // cannot slip in between. The loop covers wake-ups for other reasons.
  while (bgPending_) {
    wake_.expires_at(kNever);
    co_await wake_.async_wait(tup());
  }
  endRead();
  bgDone_ = false;
  co_return buf_.size() > 0 && !closed_;
}

// Used for requests refused before the handler runs, so it builds the answer without a ConnWriter.
// Callers return false afterwards, which makes Run close the connection.
asio::awaitable<void> ConnState::answerAndClose(int status, std::string_view detail) {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  if (!detail.empty()) body += ": " + std::string(detail);
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  auto end = opts_.limits.writeTimeout > core::Duration::zero() ? after(opts_.limits.writeTimeout)
                                                                : Clock::now() + kErrorWrite;
  co_await writeAll(ConstBuffers::From(asio::buffer(msg)), end);
}

asio::awaitable<void> ConnState::closeGracefully() {
  // One deadline covers both steps, so shutting down and lingering take 500 ms together.
  auto end = Clock::now() + kLinger;
  beginWrite(end);
  auto token = tup();
  co_await asio::async_initiate<Tup, void(ErrorCode)>(
      [this](auto handler) { stream_.Get().AsyncShutdownSend(std::move(handler)); }, token);
  endWrite();
  // Let the client read the answer: take what it still sends until it
  // closes or the linger time is over.
  beginRead(end);
  // A background read may still be in progress, and two reads on the stream must not overlap.
  while (bgPending_ && !closed_) {
    wake_.expires_at(kNever);
    co_await wake_.async_wait(tup());
  }
  char scratch[4096];
  while (!closed_) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), tup());
    if (ec) break;
  }
  endRead();
}

// Reads and answers one request; true means the connection can take another. buf_ may already hold
// the beginning of the request, or all of it.
asio::awaitable<bool> ConnState::serveOne(Clock::time_point reqStart) {
  bgDone_ = false;
  const auto& limits = opts_.limits;
  auto parser = std::make_unique<http::request_parser<http::empty_body>>();
  // The parser takes a 32-bit limit, so larger settings are capped.
  parser->header_limit(uint32_t(std::min<size_t>(limits.maxHeaderBytes + 4096, UINT32_MAX)));
  // Lifts the parser's own body limit, which would refuse large declared lengths here; ReadAll and
  // Drain set theirs later.
  parser->body_limit(boost::none);

  auto headerEnd = headerTimeout_ > core::Duration::zero() ? reqStart + headerTimeout_ : kNever;
  auto readEnd = limits.readTimeout > core::Duration::zero() ? reqStart + limits.readTimeout : kNever;
  beginRead(std::min(headerEnd, readEnd));
  auto [ec, n] = co_await http::async_read_header(stream_, buf_, *parser, tup());
  endRead();
  if (ec) {
    // The client has gone or the watchdog closed the stream, so there is nobody to answer.
    if (closed_ || ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      co_return false;
    }
    if (ec == http::error::header_limit) {
      co_await answerAndClose(431, "");
    } else {
      co_await answerAndClose(400, "");
    }
    co_return false;
  }
  // Refers into the parser, which ReadAll and Drain destroy; use it only before the handler runs.
  auto& msg = parser->get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.versionMajor = int(msg.version() / 10);
  req.versionMinor = int(msg.version() % 10);
  for (const auto& f : msg) req.headers.Add(f.name_string(), f.value());
  if (auto r = detail::ParseTarget(req.target, req); !r) {
    co_await answerAndClose(400, r.error().Text());
    co_return false;
  }
  bool http11 = msg.version() >= 11;
  size_t hostCount = 0;
  std::string_view hostValue;
  for (const auto& [name, value] : req.headers.Fields()) {
    if (core::EqualFold(name, "Host") && hostCount++ == 0) hostValue = value;
  }
  if (hostCount > 1) {
    co_await answerAndClose(400, "too many Host headers");
    co_return false;
  }
  if (http11 && hostCount == 0) {
    co_await answerAndClose(400, "missing required Host header");
    co_return false;
  }
  // Filled from the header only when ParseTarget left the host empty, so a host from the target
  // takes precedence.
  if (req.host.empty() && hostCount > 0) req.host = std::string(hostValue);
  req.remoteAddress = stream_.Get().RemoteAddress();
  req.tls = stream_.Get().IsTLS();
  if (req.tls) req.tlsServerName = stream_.Get().ServerName();
  // For a chunked body the length stays unset, which differs from 0, meaning no body.
  if (!parser->chunked()) req.contentLength = parser->content_length().value_or(0);

  bool expectContinue = false;
  if (auto expect = req.headers.Find("Expect")) {
    if (core::EqualFold(*expect, "100-continue") && http11) {
      // An unset length compares unequal to 0, so a chunked body still waits for "100 Continue"; a
      // declared length of 0 does not.
      expectContinue = req.contentLength != std::optional<uint64_t>(0);
    } else {
      co_await answerAndClose(417, "");
      co_return false;
    }
  }

  auto [ctx, cancel] =
      lifeEnd_ != kNever ? core::Context::WithDeadline(connCtx_, lifeEnd_) : core::Context::WithCancel(connCtx_);
  req.ctx = ctx;
  reqCancel_ = cancel;
  reqCtx_ = ctx;
  req.context = opts_.base;

  bool keepAlive = msg.keep_alive() && !draining();
  // The write limit runs from here, so the time the handler takes before it writes counts against
  // it.
  auto writeEnd = limits.writeTimeout > core::Duration::zero() ? after(limits.writeTimeout) : kNever;
  ConnWriter w(*this, req.method == "HEAD", http11, keepAlive, writeEnd);
  w.SetReadEnd(readEnd);
  auto body = std::make_shared<ConnBody>(*this, w, std::move(parser), expectContinue);
  req.SetBodySource(body);
  // Without a body the stream is free to be watched for the client leaving; otherwise ReadAll
  // starts that once the body is in.
  if (body->GetState() == ConnBody::State::Done) startBackgroundRead();

  std::exception_ptr panic;
  try {
    if (!opts_.handler) throw std::logic_error("no handler");
    co_await opts_.handler(req, w);
  } catch (...) {
    // Only stored here, because co_await is not allowed inside a catch block.
    panic = std::current_exception();
  }
  if (panic) {
    log_->Error("panic serving request", {{"path", req.path}, {"panic", core::ExceptionText(panic)}});
    // An answer that is still held back can be replaced by the 500; once the header is out, all
    // that remains is to break off.
    if (!w.HeaderSent() && !closed_) {
      w.Reset();
      w.Header().Set("Content-Type", "application/json; charset=utf-8");
      w.WriteHeader(500);
      (void)co_await w.Write("{\n  \"error\": \"internal error\"\n}\n");
    } else {
      w.Abort();
    }
  }
  // The answer goes out before an unread body is drained, so the client need not finish sending to
  // receive it.
  co_await w.Finish();
  bool keep = !w.CloseAfter() && !closed_;
  if (keep) keep = co_await body->Drain();
  // Cleared before cancel so that closing the connection later does not reach a finished request.
  reqCancel_ = nullptr;
  reqCtx_ = nullptr;
  cancel();
  co_return keep && !closed_;
}

// Closes the stream when the earliest deadline in force has passed.
asio::awaitable<void> watch(std::shared_ptr<ConnState> c) {
  while (!c->closed_) {
    auto d = c->effective();
    if (Clock::now() >= d) {
      // The request's context has the same deadline; say so rather than
      // "canceled" when the watchdog gets there first.
      if (d == c->lifeEnd_ && c->reqCtx_) c->reqCtx_->cancel(core::ErrDeadlineExceeded);
      c->closeNow();
      break;
    }
    c->armed_ = d;
    c->watchdog_.expires_at(d);
    // The result does not matter: after expiry or cancellation the loop works out the deadline
    // afresh.
    co_await c->watchdog_.async_wait(tup());
    c->armed_ = kNever;
  }
}

asio::awaitable<void> ConnState::Run() {
  auto self = shared_from_this();
  if (opts_.limits.lifetime > core::Duration::zero()) lifeEnd_ = started_ + opts_.limits.lifetime;
  std::tie(connCtx_, connCancel_) = core::Context::WithCancel(opts_.ctx);
  asio::co_spawn(ex_, watch(self), [log = log_](std::exception_ptr e) {
    if (e) log->Error("http connection watchdog failed", {{"err", core::ExceptionText(e)}});
  });
  core::Context::CallbackId ctxCallback = 0;
  if (opts_.ctx) {
    // Weak, so that the server's context does not keep a finished connection alive. The callback
    // may run on another thread, hence the post.
    std::weak_ptr<ConnState> weak = self;
    ctxCallback = opts_.ctx->OnDone([weak] {
      if (auto c = weak.lock()) asio::post(c->ex_, [c] { c->closeNow(); });
    });
  }

  // The handshake and the wait for the first request share one limit from the start: with 10 s, a
  // handshake of 3 s leaves 7.
  beginRead(headerTimeout_ > core::Duration::zero() ? started_ + headerTimeout_ : kNever);
  auto token = tup();
  auto [hec] = co_await asio::async_initiate<Tup, void(ErrorCode)>(
      [this](auto handler) { stream_.Get().AsyncHandshake(std::move(handler)); }, token);
  endRead();
  if (hec) {
    if (stream_.Get().IsTLS()) {
      log_->Log(
          opts_.errorLevel, "http: TLS handshake error",
          {{"remote", stream_.Get().RemoteAddress()}, {"err", closed_ ? std::string("i/o timeout") : hec.message()}});
    }
    closeNow();
  }

  while (!closed_) {
    Clock::time_point reqStart = Clock::now();
    // Bytes left in buf_ belong to a request the client sent ahead, which is served at once
    // without an idle phase. No background read can be pending then, since one starts only on an
    // empty buffer.
    if (buf_.size() == 0) {
      idle_ = true;
      // While draining, a new connection still gets its first request served; later ones end here.
      if (!first_ && draining()) break;
      auto end =
          first_ ? (headerTimeout_ > core::Duration::zero() ? started_ + headerTimeout_ : kNever) : after(idleTimeout_);
      bool got = co_await waitForRequest(end);
      idle_ = false;
      if (!got) break;
      reqStart = first_ ? started_ : Clock::now();
    }
    first_ = false;
    if (!co_await serveOne(reqStart)) break;
  }
  if (!closed_) co_await closeGracefully();
  // Needed after a graceful end too: watch loops until closed_ is set and would keep this state
  // alive.
  closeNow();
  if (ctxCallback != 0) opts_.ctx->RemoveCallback(ctxCallback);
  connCancel_();
}

// ---- Conn ----

Conn::Conn(AnyStream stream, ConnOptions opts, std::shared_ptr<std::atomic<bool>> draining, bool singleThread)
    : s_(std::make_shared<ConnState>(std::move(stream), std::move(opts), std::move(draining), singleThread)) {}

Conn::~Conn() = default;

asio::any_io_executor Conn::Executor() const {
  return s_->ex_;
}

asio::awaitable<void> Conn::Run() {
  // The local copy keeps the state alive even when the Conn is destroyed while this runs.
  auto s = s_;
  try {
    co_await s->Run();
  } catch (...) {
    s->log_->Error("http connection failed", {{"err", core::ExceptionText(std::current_exception())}});
    // Also ends the watchdog, which would otherwise go on holding the state.
    s->closeNow();
  }
}

// May be called from any thread, since the check and the closing happen on the strand; a request
// that begins before the posted call runs is left to finish.
void Conn::CloseIfIdle() {
  auto s = s_;
  asio::post(s->ex_, [s] { s->closeIfIdle(); });
}

// Closes even in the middle of a request, whose context is cancelled.
void Conn::Cut() {
  auto s = s_;
  asio::post(s->ex_, [s] { s->closeNow(); });
}

}  // namespace detail

asio::awaitable<void> ServeConn(AnyStream stream, ConnOptions opts) {
  auto conn = std::make_shared<detail::Conn>(std::move(stream), std::move(opts), nullptr);
  // Runs on the connection's own executor, as its fields have no lock, while conn stays alive in
  // this frame until the connection ends.
  co_await asio::co_spawn(conn->Executor(), conn->Run(), asio::use_awaitable);
}

}  // namespace vistrel::net
