/*
 * Relays whole HTTP messages between a viewer and a camera, so that each is parsed and checked
 * before it is passed on. FilteredONVIF does the setup and the cleanup, while exchange runs the
 * loop: read a request, check it, send it to the camera, check the answer, send it back. The loop
 * and a watchdog share one Exchange; the watchdog's callback closes both streams, so that a
 * pending read or write fails and the loop returns. A refusal also ends the loop.
 */
#include "tunnel/onvif_filter.hpp"

#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/text.hpp"
#include "tunnel/watchdog.hpp"

namespace vistrel::tunnel {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using net::ErrorCode;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Of a request's or an answer's start line and header fields.
constexpr uint32_t kHeaderLimit = 16 << 10;

enum Slot : size_t { kViewer = 0, kCamera = 1 };

// The path of an origin-form ("/a?b") or absolute-form ("http://h/a?b")
// request target; nothing for the other forms.
std::optional<std::string_view> targetPath(std::string_view target) {
  if (!target.starts_with('/')) {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string_view name = target.substr(0, scheme);
    if (!core::EqualFold(name, "http") && !core::EqualFold(name, "https")) return std::nullopt;
    size_t slash = target.find('/', scheme + 3);
    if (slash == std::string_view::npos) return std::nullopt;
    target.remove_prefix(slash);
  }
  return target.substr(0, target.find('?'));
}

bool xmlType(std::string_view contentType) {
  // "text/xml; charset=utf-8" is compared as "text/xml".
  std::string_view media = contentType.substr(0, contentType.find(';'));
  media = core::Trim(media, " \t");
  return core::EqualFold(media, "text/xml") || core::EqualFold(media, "application/soap+xml") ||
         core::EqualFold(media, "application/xml");
}

// Needs only the header, so it runs before the body is read. The backslash test covers the query
// too, which onvifPathOK does not see.
bool requestAllowed(const http::request<http::string_body>& req) {
  if (req.method_string() != "POST") return false;
  std::string_view target = req.target();
  if (target.find('\\') != std::string_view::npos) return false;
  auto path = targetPath(target);
  if (!path || !onvifPathOK(*path)) return false;
  return req.find(http::field::upgrade) == req.end();
}

struct Exchange {
  Exchange(net::AnyStream v, net::AnyStream c) : viewer(std::move(v)), camera(std::move(c)) {}
  void closeBoth() {
    camera.Get().Close();
    viewer.Get().Close();
  }
  net::AnyStream viewer, camera;
};

// The answer after which the exchange ends.
asio::awaitable<void> refuse(std::shared_ptr<Exchange> x, int code, std::string_view reason) {
  // The buffer only points at this string, which lives in the coroutine's frame until the write
  // ends.
  std::string answer = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(x->viewer, asio::buffer(answer), kAwait);
}

asio::awaitable<void> exchange(std::shared_ptr<Exchange> x, std::shared_ptr<detail::Watchdog> wd, core::LoggerPtr log,
                               ONVIFLimits lim) {
  // Kept across rounds, since a read may take in the start of the next message.
  beast::flat_buffer fromViewer;
  beast::flat_buffer fromCamera;
  for (;;) {
    // One deadline serves both the wait for the request and the writing of its answer: with an op
    // of 30 s, a request complete at 10 s and a camera that takes 15 s leave 5 s for the write.
    auto viewerDeadline = Clock::now() + lim.op;
    wd->Arm(kViewer, viewerDeadline);
    // The limit is known before the header is read so that a declared length
    // is refused before anything is set aside for it; the request's own
    // checks still come first.
    http::request_parser<http::string_body> rp;
    rp.header_limit(kHeaderLimit);
    rp.body_limit(lim.maxBody);
    auto [herr, hn] = co_await http::async_read_header(x->viewer, fromViewer, rp, kAwait);
    // A declared length over the limit fails the header read with the fields already parsed, so a
    // forbidden path still gets 403, not 413.
    bool tooLarge = herr == http::error::body_limit;
    if (herr && !tooLarge) co_return;
    if (!requestAllowed(rp.get())) {
      log->Debug("tunnel: ONVIF request refused", {{"method", std::string(rp.get().method_string())}});
      co_await refuse(x, 403, "Forbidden");
      co_return;
    }
    if (!tooLarge && !rp.is_done()) {
      auto [berr, bn] = co_await http::async_read(x->viewer, fromViewer, rp, kAwait);
      tooLarge = berr == http::error::body_limit;
      if (berr && !tooLarge) co_return;
    }
    if (tooLarge) {
      co_await refuse(x, 413, "Request Entity Too Large");
      co_return;
    }
    wd->Disarm(kViewer);
    http::request<http::string_body> req = rp.release();
    bool keep = req.keep_alive();
    // The body is now whole and unchunked, so it goes out with a plain length. Expect must go too:
    // a camera answering it with 100 would have that taken for its answer and refused below.
    req.erase(http::field::transfer_encoding);
    req.erase(http::field::expect);
    req.content_length(req.body().size());

    wd->Arm(kCamera, Clock::now() + lim.op);
    auto [werr, wn] = co_await http::async_write(x->camera, req, kAwait);
    if (werr) co_return;
    http::response_parser<http::string_body> sp;
    sp.header_limit(kHeaderLimit);
    sp.body_limit(lim.maxBody);
    auto [rerr, rn] = co_await http::async_read(x->camera, fromCamera, sp, kAwait);
    wd->Disarm(kCamera);
    wd->Arm(kViewer, viewerDeadline);
    if (rerr) {
      co_await refuse(x, 502, "Bad Gateway");
      co_return;
    }
    http::response<http::string_body> res = sp.release();
    unsigned status = res.result_int();
    // A 1xx is not the final answer; passing it on would leave the real one to be read as the
    // answer to the next request. An empty body needs no XML type.
    if ((status >= 100 && status <= 199) || (!res.body().empty() && !xmlType(res[http::field::content_type]))) {
      log->Debug("tunnel: ONVIF answer refused", {{"status", status}});
      co_await refuse(x, 502, "Bad Gateway");
      co_return;
    }
    keep = keep && res.keep_alive();
    res.erase(http::field::transfer_encoding);
    res.content_length(res.body().size());
    auto [aerr, an] = co_await http::async_write(x->viewer, res, kAwait);
    wd->Disarm(kViewer);
    if (aerr || !keep) co_return;
  }
}

}  // namespace

bool onvifPathOK(std::string_view path) {
  constexpr std::string_view kPrefix = "/onvif/";
  if (path.size() < kPrefix.size() || !core::EqualFold(path.substr(0, kPrefix.size()), kPrefix)) return false;
  // Refusing "%" keeps out encoded forms such as "%2e%2e", which the segment check below would
  // take for a name.
  for (char c : path) {
    if (c < '!' || c > '~' || c == '\\' || c == '%') return false;
  }
  // Clean: every segment after the leading slash is a name.
  std::string_view rest = path.substr(1);
  // "/onvif/media" yields "onvif" and "media" and passes; "/onvif/" ends in an empty segment and
  // fails, as does "/onvif//media".
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

asio::awaitable<void> FilteredONVIF(net::AnyStream viewer, net::AnyStream camera, core::LoggerPtr log,
                                    ONVIFLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  auto x = std::make_shared<Exchange>(std::move(viewer), std::move(camera));
  // Weak, so that the watchdog's callback does not keep the streams alive.
  std::weak_ptr<Exchange> weak = x;
  auto wd = std::make_shared<detail::Watchdog>(ex, Clock::now() + limits.total, [weak] {
    if (auto e = weak.lock()) e->closeBoth();
  });
  log = core::OrDefault(std::move(log));
  asio::co_spawn(ex, detail::Watchdog::Run(wd), [log](std::exception_ptr e) {
    if (e) log->Error("tunnel: ONVIF watchdog failed", {{"err", core::ExceptionText(e)}});
  });
  // Held back so that the watchdog is stopped and both streams are closed before the caller sees
  // the exception.
  std::exception_ptr failed;
  try {
    auto op = exchange(x, wd, log, limits);
    co_await std::move(op);
  } catch (...) {
    failed = std::current_exception();
  }
  wd->Stop();
  x->closeBoth();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace vistrel::tunnel
