// Health, identity proofs, TLS identity, reachability, the probe and the
// status page.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <set>

#include "api/identity.hpp"
#include "api/server.hpp"
#include "api/status_page.hpp"
#include "core/atomic_file.hpp"
#include "core/encoding.hpp"
#include "core/json_out.hpp"
#include "core/pem.hpp"
#include "core/timefmt.hpp"

namespace vistrel::api {

namespace bj = boost::json;
using net::Request;
using net::ResponseWriter;

namespace {

// Limits on the decoded bytes, not on the text: unpadded base64url takes 22 characters for 16
// bytes and 86 for 64.
constexpr size_t kNonceMin = 16, kNonceMax = 64;

// Returns the 32 raw bytes, not hex; handleTLS encodes them where text is needed.
std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// The DER SubjectPublicKeyInfo of the first certificate of a PEM text, or
// the error text the TLS route answers with.
std::pair<std::string, std::string> spkiOfPEM(const std::string& pem) {
  auto block = core::FirstPEMBlock(pem);
  if (!block) return {"", "my certificate is not PEM"};
  // d2i_X509 moves the pointer it is given, so it gets this separate one; block must outlive the
  // call because it owns the bytes.
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  X509* cert = d2i_X509(nullptr, &p, long(block->der.size()));
  if (!cert) {
    // A failed parse leaves entries in the thread's OpenSSL error queue, where a later, unrelated
    // call could take them for its own.
    ERR_clear_error();
    return {"", "my certificate does not parse"};
  }
  // Starting from null makes i2d_PUBKEY allocate the buffer, which is why it is freed with
  // OPENSSL_free below.
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  // The key is only borrowed from the certificate, so the certificate may be freed only after the
  // key has been encoded.
  X509_free(cert);
  if (n <= 0) {
    ERR_clear_error();
    return {"", "my public key does not marshal"};
  }
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  return {out, ""};
}

}  // namespace

// Written directly: monitors call this often. Keys in alphabetical order.
asio::awaitable<void> Server::handleHealthz(Request&, ResponseWriter& w) {
  // The steady clock keeps the uptime right when the system time is set.
  auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
  std::string body;
  body.reserve(128 + version_.size());
  body += "{\n  \"cameras\": ";
  body += std::to_string(reg_->Snapshot()->size());
  body += ",\n  \"status\": \"ok\",\n  \"tls\": ";
  body += tls_ ? "true" : "false";
  body += ",\n  \"uptimeSeconds\": ";
  body += std::to_string(up);
  body += ",\n  \"version\": ";
  // The version is the one free text in this answer, so it alone needs quoting and escaping.
  core::json::AppendString(body, version_);
  body += "\n}\n";
  co_await w.Reply(200, "application/json; charset=utf-8", body);
}

asio::awaitable<void> Server::handleHere(Request& r, ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-store");
  std::string seenAs = ClientIP(r.remoteAddress);
  if (!IsLocalAddress(seenAs)) {
    co_await writeError(w, 403, "not a local address");
    co_return;
  }
  auto values = r.QueryAll("n");
  std::optional<std::string> raw;
  // A repeated n is refused, as it would be unclear which value the proof covers.
  if (values.size() == 1) {
    auto decoded = core::Base64URLDecodeStrict(values[0]);
    // The text is kept, not the decoded bytes: the proof is computed over n exactly as it was
    // sent.
    if (decoded && decoded->size() >= kNonceMin && decoded->size() <= kNonceMax) raw = values[0];
  }
  if (!raw) {
    co_await writeError(w, 400, "n must be one unpadded base64url value of 16 to 64 bytes");
    co_return;
  }
  std::string relayID, account;
  {
    // Both values are copied under one lock, which is released before anything is awaited.
    std::shared_lock lk(reachMu_);
    relayID = relayID_;
    account = accountToken_;
  }
  bj::object o;
  o["relayId"] = relayID;
  o["version"] = version_;
  o["seenAs"] = seenAs;
  // Covers the same relayId and seenAs that the answer carries, so a holder of the token can
  // recompute it from the answer and its own nonce.
  o["proof"] = HereProof(token_, *raw, relayID, seenAs);
  if (!account.empty()) o["accountProof"] = HereProof(account, *raw, relayID, seenAs);
  co_await writeJSON(w, 200, o);
}

asio::awaitable<void> Server::handleTLS(Request&, ResponseWriter& w) {
  std::string path, account;
  {
    std::shared_lock lk(reachMu_);
    path = certPath_;
    account = accountToken_;
  }
  if (path.empty()) {
    bj::object off;
    off["enabled"] = false;
    co_await writeJSON(w, 200, off);
    co_return;
  }
  // Read anew for each request, so a replaced certificate shows up without a restart.
  auto pem = core::ReadFile(path);
  if (!pem) {
    log_->Error("cannot read my own certificate", {{"path", path}, {"err", pem.error()}});
    co_await writeError(w, 500, "cannot read my own certificate");
    co_return;
  }
  auto [spki, failure] = spkiOfPEM(*pem);
  if (!failure.empty()) {
    co_await writeError(w, 500, failure);
    co_return;
  }
  // The hash covers the public key, not the whole certificate, so a certificate renewed with the
  // same key keeps its fingerprint.
  std::string digest = sha256(spki);
  bj::object o;
  o["enabled"] = true;
  o["fingerprint"] = core::Base64Encode(digest);
  // The HMAC runs over the raw digest, not over its Base64 form in "fingerprint".
  o["proof"] = DigestProof(token_, digest);
  if (!account.empty()) o["accountProof"] = DigestProof(account, digest);
  o["certificate"] = *pem;
  co_await writeJSON(w, 200, o);
}

asio::awaitable<void> Server::handleReachability(Request&, ResponseWriter& w) {
  bj::object o;
  PortStatusFunc ports;
  {
    std::shared_lock lk(reachMu_);
    o = reachability_;
    ports = ports_;
  }
  // The set sorts the ports and drops repeats, and 0 is skipped: 8555, 0, 8554, 8555 gives [8554,
  // 8555].
  std::set<int> served;
  for (const auto& c : reg_->List()) {
    if (c.PublicPort != 0) served.insert(c.PublicPort);
  }
  bj::array list;
  for (int p : served) list.push_back(p);
  o["served"] = std::move(list);
  // Called after the lock is released, so a slow callback does not hold up others that need
  // reachMu_.
  if (ports) o["router"] = ports();
  co_await writeJSON(w, 200, o);
}

asio::awaitable<void> Server::handleProbe(Request&, ResponseWriter& w) {
  std::string challenge;
  {
    std::lock_guard lk(probeMu_);
    // The challenge counts only until probeUntil_. Before it is set and after it expires, the
    // route answers 404.
    if (!probeChallenge_.empty() && std::chrono::steady_clock::now() < probeUntil_) challenge = probeChallenge_;
  }
  if (challenge.empty()) {
    co_await net::WriteError(w, 404, "404 page not found");
    co_return;
  }
  w.Header().Set("Cache-Control", "no-store");
  co_await w.Reply(200, "text/plain; charset=utf-8", challenge);
}

asio::awaitable<void> Server::handleRoot(Request& r, ResponseWriter& w) {
  StatusView v;
  v.Version = version_;
  v.UptimeSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
  v.TLS = tls_;
  std::string host = publicHostFor(r);
  for (const auto& c : reg_->List()) v.Cameras.push_back(c.WithPublicHost(host));
  v.Now = core::FormatRFC3339(std::chrono::system_clock::now());
  v.Token = QueryToken(r);
  {
    std::shared_lock lk(reachMu_);
    // A missing or non-string entry leaves the view's field untouched.
    if (auto* s = reachability_.if_contains("verdict"); s && s->is_string()) v.Verdict = s->get_string();
    if (auto* s = reachability_.if_contains("advice"); s && s->is_string()) v.Advice = s->get_string();
  }
  // C++ does not allow co_await inside a catch handler, so the text is carried out and answered
  // below.
  std::string page, failure;
  try {
    page = RenderStatusPage(v);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log_->Error("render status page", {{"err", failure}});
    co_await writeError(w, 500, "internal error");
    co_return;
  }
  co_await w.Reply(200, "text/html; charset=utf-8", page);
}

}  // namespace vistrel::api
