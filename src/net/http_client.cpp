/*
 * Performs outgoing HTTP requests with libcurl, for callers that block and for coroutines. Both
 * ways run the same course: prepare turns the request into a Transfer, TransferThread drives it
 * while onBody and onHeader fill its Exchange, and finish turns the libcurl code into a response
 * or an error. A Transfer holds the buffers libcurl points into, so it must stay alive and in
 * place until the transfer has ended. The context can end a request early in both ways, an Asio
 * cancellation only in Do.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "net/transfer_thread.hpp"

namespace vistrel::net {

namespace {

constexpr size_t kDefaultMaxResponse = 64u << 20;
// "Post", "Get": how errors name the operation.
std::string opName(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    // toupper and tolower are undefined for negative values, hence the casts to unsigned char.
    op.push_back(i == 0 ? char(std::toupper(static_cast<unsigned char>(c)))
                        : char(std::tolower(static_cast<unsigned char>(c))));
  }
  return op;
}

struct Exchange {
  HTTPResponse resp;
  size_t cap = 0;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  // Room left under the cap, never below zero. With a cap of 10 and 8 bytes stored, a chunk of 5
  // adds 2 bytes and marks the body truncated; a body of exactly 10 is not marked.
  size_t room = x->cap - std::min(x->cap, x->resp.body.size());
  if (len > room) {
    x->resp.body.append(data, room);
    x->resp.truncated = true;
    return 0;  // stops the transfer: the rest is not wanted
  }
  x->resp.body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 1xx or a followed redirect): start over.
    x->resp.headers.Clear();
    return size * n;
  }
  // The blank line that ends the headers has no colon and is passed over. The full length is still
  // returned, as libcurl treats any other count as an error and stops.
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    x->resp.headers.Add(core::TrimLineValue(line.substr(0, colon)), core::TrimLineValue(line.substr(colon + 1)));
  }
  return size * n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One request's libcurl state and what its callbacks write; shared with the
// transfer thread until the transfer has finished.
struct Transfer {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  // libcurl is given the address of this member, of errbuf and of the body's bytes, so a Transfer
  // is shared by pointer and must not be copied or moved.
  Exchange x;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string body;
  std::string prefix;
  // Not null: prepare puts the background context in when the caller gave none.
  core::ContextPtr ctx;
};

}  // namespace

HTTPClient::HTTPClient(HTTPClientOptions opts) : opts_(std::move(opts)) {
  if (opts_.maxResponseBytes == 0) opts_.maxResponseBytes = kDefaultMaxResponse;
  if (opts_.userAgent.empty()) opts_.userAgent = core::UserAgent();
  if (opts_.caFile.empty()) {
    // The environment is consulted only when the options name no file. If it is unset or empty
    // too, prepare leaves libcurl's own default in force.
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) opts_.caFile = f;
  }
}

namespace {

core::Result<std::shared_ptr<Transfer>> prepare(const HTTPClientOptions& opts, const core::ContextPtr& ctxIn,
                                                const HTTPRequest& req) {
  auto t = std::make_shared<Transfer>();
  t->ctx = ctxIn ? ctxIn : core::Context::Background();
  t->prefix = opName(req.method) + " " + core::Quote(core::RedactURL(req.url)) + ": ";
  auto fail = [&](std::string_view cause) { return core::Fail(t->prefix + std::string(cause)); };
  // A context that has already ended fails here, before any libcurl handle exists. The last two
  // characters, ": ", are cut from the prefix for Wrap.
  if (auto e = t->ctx->Err()) return core::Fail(e->Wrap(t->prefix.substr(0, t->prefix.size() - 2)));

  t->easy.reset(curl_easy_init());
  if (!t->easy) return fail("cannot start a transfer");
  CURL* c = t->easy.get();
  // The request's own cap wins; 0 means the client's, which the constructor has made non-zero.
  t->x.cap = req.maxResponseBytes ? req.maxResponseBytes : opts.maxResponseBytes;

  // libcurl keeps pointers to the strings it is given only where documented
  // (the body, the header list); the rest it copies.
  t->body = req.body;
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // The second list covers redirects, so a server cannot lead a followed request to another scheme
  // such as file.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t->x);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t->x);
  curl_easy_setopt(c, CURLOPT_USERAGENT, opts.userAgent.c_str());
  // Without redirects allowed, a 3xx answer is returned to the caller as it is.
  if (opts.maxRedirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, long(opts.maxRedirects));
  }
  if (!req.digestUser.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, long(CURLAUTH_DIGEST));
    curl_easy_setopt(c, CURLOPT_USERNAME, req.digestUser.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.digestPassword.c_str());
  }
  if (!opts.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts.caFile.c_str());
  if (opts.insecureSkipVerify) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (opts.noProxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
  switch (opts.family) {
    case IPFamily::V4: curl_easy_setopt(c, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4); break;
    case IPFamily::V6: curl_easy_setopt(c, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V6); break;
    case IPFamily::Any: break;
  }

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // POSTFIELDS makes the request a POST, and CUSTOMREQUEST then replaces just the verb, for PUT
    // or DELETE for example. The explicit size lets a body contain NUL bytes. A body given with
    // GET or HEAD is not sent.
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t->body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, t->body.data());
  }

  auto addHeader = [&](const std::string& line) {
    // Append returns the head of the list, usually the pointer already held, so it is released
    // before reset; otherwise reset would free the list just extended. On null the old list stays
    // as it was.
    curl_slist* next = curl_slist_append(t->headers.get(), line.c_str());
    if (next) {
      t->headers.release();
      t->headers.reset(next);
    }
  };
  for (const auto& [k, v] : req.headers.Fields()) {
    // A value with a line break would start a header of the caller's
    // choosing; such a field is dropped.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    addHeader(k + ": " + v);
  }
  addHeader("Expect:");  // no 100-continue round trip
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->headers.get());

  // The sooner of the client's limit and the context's deadline bounds the
  // whole exchange.
  auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> until;
  if (opts.timeout > core::Duration::zero()) until = now + opts.timeout;
  // With a timeout of 30 s and a context deadline 10 s away, the transfer gets 10 s.
  if (auto d = t->ctx->Deadline(); d && (!until || *d < *until)) until = *d;
  if (until) {
    // Rounded up and at least 1, since 0 means "no limit" to libcurl: 0.4 ms left becomes 1, and
    // so does a deadline that has just passed.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(ms, 1)));
  }
  if (opts.connectTimeout > core::Duration::zero()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(opts.connectTimeout).count();
    // At least 1 here as well, because 0 would select libcurl's default connect timeout.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(std::max<int64_t>(ms, 1)));
  }
  return t;
}

core::Result<HTTPResponse> finish(Transfer& t, CURLcode result) {
  // Asked first, so that a transfer stopped by its context reports the context's own error rather
  // than libcurl's. A transfer that completed is still returned even if the context has ended
  // since.
  if (result != CURLE_OK && t.ctx->Done()) {
    auto e = t.ctx->Err().value_or(core::Error(core::ErrCanceled));
    return core::Fail(e.Wrap(t.prefix.substr(0, t.prefix.size() - 2)));
  }
  if (result == CURLE_ABORTED_BY_CALLBACK) {
    return core::Fail(core::Error(core::ErrCanceled).Wrap(t.prefix.substr(0, t.prefix.size() - 2)));
  }
  // onBody stops an oversized transfer by returning 0, which libcurl reports as a write error;
  // with truncated set, that is a success with a shortened body.
  if (result == CURLE_WRITE_ERROR && t.x.resp.truncated) result = CURLE_OK;
  if (result == CURLE_OPERATION_TIMEDOUT) {
    // Wraps ErrDeadlineExceeded so that callers can recognise a timeout by its kind, whether
    // libcurl's limit or the connect limit ran out.
    return core::Fail(core::Error::Wrapping(
        t.prefix + "context deadline exceeded (" + (t.errbuf[0] ? std::string(t.errbuf) : "time limit reached") + ")",
        core::Error(core::ErrDeadlineExceeded)));
  }
  if (result != CURLE_OK) return core::Fail(t.prefix + (t.errbuf[0] ? t.errbuf : curl_easy_strerror(result)));

  long status = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  // Statuses such as 404 or 500 are answers, not errors; the caller has to look at the status.
  t.x.resp.status = int(status);
  // Moves the response out, so finish can be called only once for a Transfer.
  return std::move(t.x.resp);
}

}  // namespace

// Holds the calling thread until the transfer ends, so it does not belong on an I/O thread;
// coroutines use Do.
core::Result<HTTPResponse> HTTPClient::DoBlocking(const core::ContextPtr& ctx, const HTTPRequest& req) const {
  auto t = prepare(opts_, ctx, req);
  if (!t) return core::Fail(t.error());
  auto& transfers = TransferThread::Get();
  std::promise<CURLcode> done;
  auto result = done.get_future();
  auto id = transfers.Start(*t, (*t)->easy.get(), [&done](CURLcode code) { done.set_value(code); });
  auto cb = (*t)->ctx->OnDone([id, &transfers] { transfers.Cancel(id); });
  CURLcode code = result.get();
  // Removed once the code is in, so that a long-lived context does not keep a hook for a finished
  // transfer.
  if (cb) (*t)->ctx->RemoveCallback(cb);
  return finish(**t, code);
}

namespace {

// What ends a transfer early: the context's end or an Asio cancellation.
// The id is set before either can look at it, since Start runs inside the
// initiation.
struct Stopper {
  // Atomic because the initiation stores it while a cancellation hook may read it on another
  // thread.
  std::atomic<TransferThread::Id> id{0};
  core::Context::CallbackId onDone = 0;
};

// A plain function, not a coroutine: GCC 12 mishandles a capturing lambda
// built inside a co_await expression.
asio::awaitable<CURLcode> awaitTransfer(std::shared_ptr<Transfer> transfer, std::shared_ptr<Stopper> stop) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(CURLcode)>(
      [transfer, stop](auto handler) {
        auto& transfers = TransferThread::Get();
        // Tracked work keeps the caller's execution context from running out of work and stopping
        // while only the transfer is pending.
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // Has to be read before the next line moves the handler away.
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The handler can only be moved; behind a shared_ptr, the completion function that holds
        // it can be copied.
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        auto done = [held, work](CURLcode code) mutable {
          // Resumes the coroutine on its own executor instead of on the thread that reports the
          // result.
          asio::post(work, [held, code]() mutable {
            // Drops the cancellation hook before the caller resumes, so a later cancellation does
            // not reach a finished transfer.
            asio::get_associated_cancellation_slot(*held).clear();
            std::move (*held)(code);
          });
        };
        // The answer may resume the caller on another thread, and end this
        // lambda's captures with its frame, before Start returns: so the
        // hooks are in place first, and afterwards only locals are touched.
        auto st = stop;
        auto ctx = transfer->ctx;
        if (slot.is_connected()) {
          slot.assign([st](asio::cancellation_type) { TransferThread::Get().Cancel(st->id); });
        }
        st->onDone = ctx->OnDone([st] { TransferThread::Get().Cancel(st->id); });
        st->id = transfers.Start(transfer, transfer->easy.get(), std::move(done));
        // If the context ends after OnDone but before the id is stored, the hook sees 0 and misses
        // this transfer; the second look cancels it with the real id.
        if (ctx->Done()) transfers.Cancel(st->id);  // ended before the id was known
      },
      asio::use_awaitable);
}

}  // namespace

// Takes its arguments by value because the coroutine starts only when awaited, when a caller's
// temporaries may be gone.
boost::asio::awaitable<core::Result<HTTPResponse>> HTTPClient::Do(core::ContextPtr ctx, HTTPRequest req) const {
  auto t = prepare(opts_, ctx, req);
  if (!t) co_return core::Fail(t.error());
  std::shared_ptr<Transfer> transfer = std::move(*t);
  auto stop = std::make_shared<Stopper>();
  auto wait = awaitTransfer(transfer, stop);
  CURLcode code = co_await std::move(wait);
  // The id was stored before Start was called, so it can be read here however early the answer
  // came.
  if (stop->onDone) transfer->ctx->RemoveCallback(stop->onDone);
  co_return finish(*transfer, code);
}

}  // namespace vistrel::net
