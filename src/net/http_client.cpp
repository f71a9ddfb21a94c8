#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

#include "core/log.hpp"
#include "core/version.hpp"
#include "net/file_serve.hpp"

namespace vistrel::net {

namespace {

constexpr size_t kDefaultMaxResponse = 64u << 20;
// How long one wait for socket activity lasts before the loop looks at the
// context again (it is also woken at once when the context ends).
constexpr int kPollMillis = 1000;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Post", "Get": how errors name the operation.
std::string opName(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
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
  size_t room = x->cap - std::min(x->cap, x->resp.body.size());
  if (len > room) {
    x->resp.body.append(data, room);
    x->resp.truncated = true;
    return 0;  // stops the transfer: the rest is not wanted
  }
  x->resp.body.append(data, len);
  return len;
}

std::string_view trimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 1xx or a followed redirect): start over.
    x->resp.headers.Clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    x->resp.headers.Add(trimView(line.substr(0, colon)), trimView(line.substr(colon + 1)));
  }
  return size * n;
}

// Lets the context's end wake the transfer loop; the multi handle is
// forgotten under the lock before it is cleaned up.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HTTPClient::HTTPClient(HTTPClientOptions opts) : opts_(std::move(opts)) {
  if (opts_.maxResponseBytes == 0) opts_.maxResponseBytes = kDefaultMaxResponse;
  if (opts_.userAgent.empty()) opts_.userAgent = core::UserAgent();
}

core::Result<HTTPResponse> HTTPClient::DoBlocking(const core::ContextPtr& ctxIn, const HTTPRequest& req) const {
  globalInit();
  core::ContextPtr ctx = ctxIn ? ctxIn : core::Context::Background();
  const std::string prefix = opName(req.method) + " " + core::Quote(core::RedactURL(req.url)) + ": ";
  auto fail = [&](std::string_view cause) { return core::Fail(prefix + std::string(cause)); };
  if (auto e = ctx->Err()) return core::Fail(e->Wrap(prefix.substr(0, prefix.size() - 2)));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("cannot start a transfer");
  CURL* c = easy.get();

  Exchange x;
  x.cap = req.maxResponseBytes ? req.maxResponseBytes : opts_.maxResponseBytes;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_USERAGENT, opts_.userAgent.c_str());
  if (opts_.maxRedirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, long(opts_.maxRedirects));
  }
  if (!req.digestUser.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, long(CURLAUTH_DIGEST));
    curl_easy_setopt(c, CURLOPT_USERNAME, req.digestUser.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.digestPassword.c_str());
  }
  if (opts_.insecureSkipVerify) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (opts_.noProxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
  switch (opts_.family) {
    case IPFamily::V4: curl_easy_setopt(c, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4); break;
    case IPFamily::V6: curl_easy_setopt(c, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V6); break;
    case IPFamily::Any: break;
  }

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  }

  std::unique_ptr<curl_slist, ListDeleter> hdrs;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(hdrs.get(), line.c_str());
    if (next) {
      hdrs.release();
      hdrs.reset(next);
    }
  };
  for (const auto& [k, v] : req.headers.Fields()) {
    // A value with a line break would start a header of the caller's
    // choosing; such a field is dropped.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    addHeader(k + ": " + v);
  }
  addHeader("Expect:");  // no 100-continue round trip
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs.get());

  // The sooner of the client's limit and the context's deadline bounds the
  // whole exchange.
  auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> until;
  if (opts_.timeout > core::Duration::zero()) until = now + opts_.timeout;
  if (auto d = ctx->Deadline(); d && (!until || *d < *until)) until = *d;
  if (until) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(ms, 1)));
  }

  CURLM* multi = curl_multi_init();
  if (!multi) return fail("cannot start a transfer");
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  curl_multi_add_handle(multi, c);
  auto cb = ctx->OnDone([waker] {
    std::lock_guard lk(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });

  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!ctx->Done()) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      finished = true;
      break;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        result = m->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) {
      finished = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
  }

  if (cb) ctx->RemoveCallback(cb);
  {
    std::lock_guard lk(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(multi, c);
  curl_multi_cleanup(multi);

  if (!finished || (result != CURLE_OK && ctx->Done())) {
    auto e = ctx->Err().value_or(core::Error(core::ErrCanceled));
    return core::Fail(e.Wrap(prefix.substr(0, prefix.size() - 2)));
  }
  if (result == CURLE_WRITE_ERROR && x.resp.truncated) result = CURLE_OK;
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return core::Fail(core::Error::Wrapping(
        prefix + "context deadline exceeded (" + (errbuf[0] ? std::string(errbuf) : "time limit reached") + ")",
        core::Error(core::ErrDeadlineExceeded)));
  }
  if (result != CURLE_OK) return fail(errbuf[0] ? errbuf : curl_easy_strerror(result));

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  x.resp.status = int(status);
  return std::move(x.resp);
}

boost::asio::awaitable<core::Result<HTTPResponse>> HTTPClient::Do(core::ContextPtr ctx, HTTPRequest req) const {
  std::optional<core::Result<HTTPResponse>> out;
  co_await RunBlocking([&] { out = DoBlocking(ctx, req); });
  co_return std::move(*out);
}

}  // namespace vistrel::net
