/*
 * Decides, from a viewer's first bytes, whether a dialled-back stream may go on and in what form.
 * Plain text is passed on if the hooks permit it; TLS is ended here, and one token line is then
 * read and checked against the target. The caller gets back a stream with the bytes read too far
 * put in front again, or nothing, in which case the stream is already closed. A single deadline
 * object bounds each wait by closing the stream under it.
 */
#include "tunnel/negotiate.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/json_out.hpp"
#include "net/tls_stream.hpp"
#include "tunnel/frame.hpp"

namespace vistrel::tunnel {

namespace bj = boost::json;
using ErrorCode = boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kAccepted = "{\"ok\":true}\n";
constexpr std::string_view kRefused = "{\"ok\":false,\"error\":\"token\"}\n";

auto handshakeOp(net::Stream* s) {
  return asio::async_initiate<decltype(kAwait), void(ErrorCode)>(
      [s](auto h) { s->AsyncHandshake(net::DoneHandler(std::move(h))); }, kAwait);
}

auto shutdownSendOp(net::Stream* s) {
  return asio::async_initiate<decltype(kAwait), void(ErrorCode)>(
      [s](auto h) { s->AsyncShutdownSend(net::DoneHandler(std::move(h))); }, kAwait);
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

void closeStream(net::AnyStream& s) {
  if (s) s.Get().Close();
}

}  // namespace

std::string EncodeTokenLine(const TokenLine& t) {
  std::string out = "{\"v\":" + std::to_string(t.v) + ",\"token\":";
  core::json::AppendString(out, t.token);
  out += "}\n";
  return out;
}

// Gives no reason for a failure, as the viewer gets the same refusal for a bad line as for an
// unknown token. Unknown keys are ignored and a null counts as absent.
std::optional<TokenLine> ParseTokenLine(std::string_view line) {
  ErrorCode ec;
  bj::value v = bj::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  TokenLine t;
  for (const auto& [key, val] : v.as_object()) {
    if (val.is_null()) continue;
    if (key == "v") {
      if (val.is_int64()) {
        t.v = val.as_int64();
      } else if (val.is_uint64() && val.as_uint64() <= uint64_t(INT64_MAX)) {
        t.v = int64_t(val.as_uint64());
      } else {
        return std::nullopt;
      }
    } else if (key == "token") {
      if (!val.is_string()) return std::nullopt;
      t.token = std::string(val.as_string());
    }
  }
  return t;
}

// A null scope sets no limit. The API target passes here whatever the scope, which Negotiate
// returns for use in serving it. An ONVIF device may stand for several cameras, and all of them
// must be in scope: with one inside and one outside the answer is no, as it is when none are
// known.
bool scopeAllows(const scope::Scope* s, const std::string& target, const RTSPOfONVIFFunc& rtspOfONVIF) {
  if (s == nullptr || target == "relay:api") return true;
  if (startsWith(target, "onvif+")) {
    if (!rtspOfONVIF) return false;
    auto cams = rtspOfONVIF(target.substr(6));
    if (cams.empty()) return false;
    for (const auto& c : cams) {
      if (!s->Host(c)) return false;
    }
    return true;
  }
  for (std::string_view prefix : {"rec+", "meta+", "web+"}) {
    if (startsWith(target, prefix)) return s->Host(target.substr(prefix.size()));
  }
  return s->Host(target);
}

// Shared with the timer's handler, which may still be queued when the StreamDeadline is gone.
// There is no lock, so Set, Clear and the handler must run on one strand.
struct StreamDeadline::State {
  explicit State(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  std::function<void()> close;
  uint64_t gen = 0;
  bool fired = false;
};

StreamDeadline::StreamDeadline(asio::any_io_executor ex, std::function<void()> close)
    : st_(std::make_shared<State>(std::move(ex))) {
  st_->close = std::move(close);
}

StreamDeadline::~StreamDeadline() {
  Clear();
}

void StreamDeadline::Set(core::Duration after) {
  uint64_t gen = ++st_->gen;
  st_->timer.expires_after(after);
  st_->timer.async_wait([st = st_, gen](ErrorCode ec) {
    // Cancelling cannot recall a handler that is already queued, so the number decides. Set makes
    // it 1, the timer expires, Clear makes it 2 before the handler runs: 1 is not 2, and the
    // stream stays open.
    if (ec || st->gen != gen) return;
    st->fired = true;
    if (st->close) st->close();
  });
}

void StreamDeadline::Clear() {
  ++st_->gen;
  st_->timer.cancel();
}

bool StreamDeadline::Fired() const {
  return st_->fired;
}

std::string IOErrorText(const ErrorCode& ec, bool deadlineFired) {
  if (deadlineFired) return "i/o timeout";
  if (ec == asio::error::eof) return "EOF";
  return core::LowerErrorText(ec.message());
}

// May read more than asked for, up to kReadAhead in all, so the caller must pass the whole buffer
// on. Bytes that came before an error are kept, and a buffer that already holds enough returns
// without a read.
asio::awaitable<ErrorCode> ReadAhead(net::AnyStream* s, std::string* buf, size_t want) {
  while (buf->size() < want && buf->size() < kReadAhead) {
    size_t old = buf->size();
    buf->resize(kReadAhead);
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf->data() + old, kReadAhead - old), kAwait);
    buf->resize(old + n);
    if (ec) co_return ec;
  }
  co_return ErrorCode{};
}

asio::awaitable<std::optional<Negotiated>> Negotiate(net::AnyStream s, std::string target,
                                                     std::shared_ptr<const Options> opts, core::LoggerPtr log) {
  auto ex = co_await asio::this_coro::executor;
  const Hooks& hooks = opts->hooks;

  std::string ahead;
  {
    StreamDeadline first(ex, net::CloserOf(s));
    first.Set(opts->firstByte);
    ErrorCode ec = co_await ReadAhead(&s, &ahead, 1);
    if (ec || first.Fired()) {
      log->Warn("tunnel: the viewer sent nothing after the attach",
                {{"err", IOErrorText(ec, first.Fired())}, {"target", target}});
      closeStream(s);
      co_return std::nullopt;
    }
  }

  // A TLS handshake record begins with the byte 22; anything else is taken as plain text. There is
  // at least one byte here, since ReadAhead returned without an error.
  if (ahead[0] != 22) {
    if (!hooks.Plaintext) {
      log->Warn("tunnel: refused a plain-text session; this relay requires the inner TLS");
      closeStream(s);
      co_return std::nullopt;
    }
    log->Info("tunnel: session without the inner TLS", {{"plaintext", true}, {"target", target}});
    co_return Negotiated{net::MakePrefixedStream(std::move(s), std::move(ahead)), false, nullptr};
  }

  if (!hooks.Certificate || !hooks.Authorize) {
    log->Warn("tunnel: refused a TLS session; this relay does not offer the inner TLS", {{"target", target}});
    closeStream(s);
    co_return std::nullopt;
  }

  // The bytes read ahead are the start of the viewer's handshake, so the TLS server must be given
  // them first.
  auto tls = net::MakeTLSServerOver(net::MakePrefixedStream(std::move(s), std::move(ahead)), hooks.Certificate);
  StreamDeadline deadline(ex, net::CloserOf(tls));
  deadline.Set(opts->handshake);
  {
    auto op = handshakeOp(&tls.Get());
    auto [ec] = co_await std::move(op);
    if (ec || deadline.Fired()) {
      log->Warn("tunnel: the inner TLS handshake failed",
                {{"err", IOErrorText(ec, deadline.Fired())}, {"target", target}});
      closeStream(tls);
      co_return std::nullopt;
    }
  }

  // Replaces the handshake's limit, so the token line gets its full time however long the
  // handshake took. The answer to an accepted viewer falls under this limit too.
  deadline.Set(opts->tokenLine);
  LineBuffer lines(kMaxTokenLine);
  std::optional<std::string> line;
  while (!line) {
    if (auto l = lines.Next()) {
      line = std::string(*l);
      break;
    }
    if (lines.Full()) break;
    auto space = lines.Space();
    auto [ec, n] = co_await tls.async_read_some(asio::buffer(space.data(), space.size()), kAwait);
    if (ec || deadline.Fired()) break;
    lines.Commit(n);
  }
  if (!line) {
    log->Warn("tunnel: no token line from the viewer, or one that is too long");
    closeStream(tls);
    co_return std::nullopt;
  }

  Authorization auth;
  bool allowed = false;
  auto parsed = ParseTokenLine(*line);
  if (parsed && parsed->v == 1) {
    auth = hooks.Authorize(parsed->token);
    // auth.known stays true when only the scope refuses, which picks the log text at the end. The
    // viewer sees the same refusal either way.
    allowed = auth.known && scopeAllows(auth.scope.get(), target, hooks.RTSPOfONVIF);
  }

  if (allowed) {
    auto [ec, n] = co_await asio::async_write(tls, asio::buffer(kAccepted), kAwait);
    if (ec || deadline.Fired()) {
      log->Warn("tunnel: could not answer the viewer");
      closeStream(tls);
      co_return std::nullopt;
    }
    deadline.Clear();
    // Whatever the viewer sent after its token line belongs to the stream.
    co_return Negotiated{net::MakePrefixedStream(std::move(tls), std::string(lines.Pending())), true,
                         std::move(auth.scope)};
  }

  // The answer must reach the viewer before the close: send it, end our
  // side, and read what the viewer still sends for a short while.
  deadline.Set(opts->refusalLinger);
  auto [wec, wn] = co_await asio::async_write(tls, asio::buffer(kRefused), kAwait);
  if (!wec && !deadline.Fired()) {
    auto op = shutdownSendOp(&tls.Get());
    co_await std::move(op);
    size_t drained = 0;
    char sink[4096];
    // Bounded by bytes and by time, so a viewer that keeps sending cannot hold the stream. When
    // the time is up the deadline closes the stream, which also ends a read that is waiting.
    while (drained < kRefusalDrain && !deadline.Fired()) {
      auto [rec, rn] = co_await tls.async_read_some(asio::buffer(sink), kAwait);
      if (rec) break;
      drained += rn;
    }
  }
  if (auth.known) {
    log->Warn("tunnel: a site token for a camera of another site", {{"target", target}});
  } else {
    log->Warn("tunnel: refused a viewer whose token this relay does not know", {{"target", target}});
  }
  closeStream(tls);
  co_return std::nullopt;
}

}  // namespace vistrel::tunnel
