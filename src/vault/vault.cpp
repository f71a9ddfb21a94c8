/*
 * Turns a passphrase and an account's server data into a list of cameras. Fetch drives the whole
 * path: Client::KDFFor gets the salt and cost parameters, DeriveKeys turns them into two keys on a
 * pool thread, Login trades one key for a session token, and Blob downloads the sealed bytes. Open
 * then decrypts them with the other key and Parse reads the JSON into Data, from which Targets
 * picks addresses. The order is fixed, as each step needs the result of the one before. Failures
 * travel as core::Result errors, and the first one ends the fetch.
 */
#include "vault/vault.hpp"

#include <argon2.h>
#include <utf8proc.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/netaddr.hpp"
#include "core/text.hpp"
#include "core/uri.hpp"

namespace vistrel::vault {

namespace asio = boost::asio;
namespace bj = boost::json;

// The same passphrase can be typed as different code points: "é" is either U+00E9 or "e" followed
// by U+0301. Composing both to U+00E9 makes them derive the same keys.
std::string NFC(std::string_view text) {
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), utf8proc_ssize_t(text.size()), &out,
                        utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(text);
  std::string s(reinterpret_cast<const char*>(out), size_t(n));
  // utf8proc_map allocates its result with malloc, so it is released with free once the bytes are
  // copied into the string.
  std::free(out);
  return s;
}

// The checks run before Argon2 starts, so parameters out of range cost neither memory nor time. A
// KDFAnswer whose kdf was never filled in carries zeros and stops at the second check.
core::Result<Keys> DeriveKeys(std::string_view passphrase, std::string_view salt, uint32_t memoryKiB,
                              uint32_t iterations, uint8_t parallelism) {
  if (salt.size() != kSaltBytes) {
    return core::Fail("vault: salt must be " + std::to_string(kSaltBytes) + " bytes, got " +
                      std::to_string(salt.size()));
  }
  if (memoryKiB == 0 || iterations == 0 || parallelism == 0) return core::Fail("vault: incomplete KDF parameters");
  if (memoryKiB > kMaxMemoryKiB || iterations > kMaxIterations) {
    return core::Fail("vault: KDF parameters beyond this relay's limits (memory " + std::to_string(memoryKiB) +
                      " KiB, iterations " + std::to_string(iterations) + ")");
  }
  auto master = MasterSecret(passphrase, salt, memoryKiB, iterations, parallelism);
  if (!master) return core::Fail(master.error());
  return KeysFromMaster(*master);
}

// The 32-byte output length comes from the size of the master buffer. With parallelism 4 the floor
// is 8 * 4 = 32 KiB, so a request for 16 is raised to 32 while 65536 stays as it is. A different
// rounding would give a different master secret, and with it keys that open nothing.
core::Result<std::string> MasterSecret(std::string_view passphrase, std::string_view salt, uint32_t memoryKiB,
                                       uint32_t iterations, uint8_t parallelism) {
  // Too little memory for the lanes is raised to the least Argon2 takes, as
  // the account's other clients do, rather than refused.
  uint32_t memory = std::max<uint32_t>(memoryKiB, 8u * parallelism);
  std::string pass = NFC(passphrase);
  std::string master(kKeyBytes, '\0');
  int rc = argon2id_hash_raw(iterations, memory, parallelism, pass.data(), pass.size(), salt.data(), salt.size(),
                             master.data(), master.size());
  if (rc != ARGON2_OK) return core::Fail(std::string("vault: argon2id: ") + argon2_error_message(rc));
  return master;
}

// Both keys come from the same master secret and differ only by label. That separation lets Fetch
// send authKey to the server while vaultKey is used only locally, in Open.
core::Result<Keys> KeysFromMaster(std::string_view master) {
  auto auth = core::HKDFSHA256(master, {}, kAuthLabel, kKeyBytes);
  if (!auth) return core::Fail("vault: derive", auth.error());
  auto vkey = core::HKDFSHA256(master, {}, kVaultLabel, kKeyBytes);
  if (!vkey) return core::Fail("vault: derive", vkey.error());
  return Keys{std::move(*auth), std::move(*vkey)};
}

// Expects the layout Seal writes: one format byte, the nonce, then the ciphertext with its tag. An
// empty blob succeeds before any key is used, which is how an account with nothing stored ends up
// as an empty vault in Parse.
core::Result<std::string> Open(std::string_view vaultKey, std::string_view blob) {
  if (blob.empty()) return std::string();
  // Below 1 + 12 + 16 = 29 bytes there is no room for even an empty plaintext. The check also
  // keeps the substr calls further down within the blob.
  if (blob.size() < kMinBlob) return core::Fail("vault: blob is too short to be one");
  auto format = uint8_t(blob[0]);
  if (format != kFormat) {
    return core::Fail("vault: unknown format " + std::to_string(format) + "; this build is too old to open it");
  }
  auto plain = core::AESGCMOpen(vaultKey, blob.substr(1, core::kGCMNonceBytes), blob.substr(1 + core::kGCMNonceBytes));
  // GCM authentication fails in the same way for a wrong key and for changed bytes, so the cause
  // is not told apart and one sentinel covers both.
  if (!plain) return core::Fail(ErrWrongPassphrase);
  return std::move(*plain);
}

// A nonce given by the caller is used as it is, which makes the output repeatable for the same key
// and text. It must not be used twice with one key, because AES-GCM loses its protection when a
// nonce repeats.
core::Result<std::string> Seal(std::string_view vaultKey, std::string_view plaintext,
                               std::optional<std::string> nonce) {
  if (!nonce) {
    auto r = core::RandomBytes(core::kGCMNonceBytes);
    if (!r) return core::Fail("vault: nonce", r.error());
    nonce = std::move(*r);
  }
  auto sealed = core::AESGCMSeal(vaultKey, *nonce, plaintext);
  if (!sealed) return core::Fail("vault: cipher", sealed.error());
  std::string out(1, char(kFormat));
  out += *nonce;
  out += *sealed;
  return out;
}

std::string Target::Addr() const {
  return core::JoinHostPort(Host, Port);
}

// Leans towards private: only a missing privacy value or an object whose zones is an empty list
// gives false. A null, a value of another type, or an object without a zones list all count as
// private.
bool Camera::Private() const {
  if (!privacy) return false;
  if (!privacy->is_object()) return true;
  const auto* zones = privacy->as_object().if_contains("zones");
  return !(zones && zones->is_array() && zones->as_array().empty());
}

namespace {

// host and port of an RTSP address, when it names a host.
std::optional<std::pair<std::string, int>> addressOf(const std::optional<std::string>& uri) {
  // No result means that the caller should try its next source, so a missing, empty, unparsable or
  // hostless address is not an error here.
  if (!uri || uri->empty()) return std::nullopt;
  auto u = core::ParseURIReference(*uri);
  if (!u || !u->has_authority()) return std::nullopt;
  std::string host = u->host_address();
  if (host.empty()) return std::nullopt;
  // 554 is the standard RTSP port. It stays in place when the address names no port or names one
  // that ParsePort refuses.
  int port = 554;
  if (u->has_port()) {
    if (auto p = core::ParsePort(u->port())) port = *p;
  }
  return std::make_pair(host, port);
}

// Collects JSON values into typed fields without stopping at a mismatch. Only the first failure is
// kept, with the path of the value, and the caller has to look at err at the end: until then the
// fields may be partly filled. Apart from optText, which clears its field, a null leaves the field
// as it was.
struct Reader {
  std::optional<std::string> err;
  void fail(const std::string& where, std::string_view want) {
    if (!err) err = where + ": want " + std::string(want);
  }
  void text(const bj::value& v, std::string& out, const std::string& where) {
    if (v.is_null()) return;
    if (!v.is_string()) return fail(where, "a text");
    out = std::string(v.as_string());
  }
  void optText(const bj::value& v, std::optional<std::string>& out, const std::string& where) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    std::string s;
    text(v, s, where);
    // After a type mismatch this stores an empty string, which does no harm because err is already
    // set and Parse then returns no data.
    out = std::move(s);
  }
  void integer(const bj::value& v, int64_t& out, const std::string& where) {
    if (v.is_null()) return;
    if (v.is_int64()) {
      out = v.as_int64();
    } else if (v.is_uint64()) {
      // Boost.JSON's parser uses the unsigned kind only for integers too large for int64, so the
      // value is capped at the top of the range rather than refused.
      out = INT64_MAX;
    } else {
      fail(where, "an integer");
    }
  }
  void integer(const bj::value& v, int& out, const std::string& where) {
    // Starting from the current value lets a null pass through unchanged. Values outside int are
    // clamped, so 3000000000 is stored as 2147483647.
    int64_t n = out;
    integer(v, n, where);
    out = int(std::clamp<int64_t>(n, INT_MIN, INT_MAX));
  }
  void boolean(const bj::value& v, bool& out, const std::string& where) {
    if (v.is_null()) return;
    if (!v.is_bool()) return fail(where, "true or false");
    out = v.as_bool();
  }
};

// Keys match exactly or by case folding. Two spellings of one key in the same object therefore
// both match, and the one read later decides.
bool named(std::string_view key, std::string_view name) {
  return key == name || core::EqualFoldKey(key, name);
}

// Unknown keys are skipped, so fields added by other clients do not break reading. A null entry
// leaves the camera at its defaults, and Targets later drops it for having no host.
void cameraOf(const bj::value& v, Camera& c, Reader& r, const std::string& where) {
  if (v.is_null()) return;
  if (!v.is_object()) return r.fail(where, "an object");
  for (const auto& m : v.as_object()) {
    auto k = m.key();
    const auto& x = m.value();
    if (named(k, "id")) {
      r.text(x, c.id, where + ".id");
    } else if (named(k, "name")) {
      r.text(x, c.name, where + ".name");
    } else if (named(k, "host")) {
      r.text(x, c.host, where + ".host");
    } else if (named(k, "onvifPort")) {
      r.integer(x, c.onvifPort, where + ".onvifPort");
    } else if (named(k, "rtspUri")) {
      r.optText(x, c.rtspUri, where + ".rtspUri");
    } else if (named(k, "manualRtspUri")) {
      r.optText(x, c.manualRtspUri, where + ".manualRtspUri");
    } else if (named(k, "updatedAt")) {
      r.integer(x, c.updatedAt, where + ".updatedAt");
    } else if (named(k, "deleted")) {
      r.boolean(x, c.deleted, where + ".deleted");
    } else if (named(k, "privacy")) {
      // The value is kept as raw JSON with no type check, null included, and Private decides what
      // it means.
      c.privacy = x;
    }
  }
}

}  // namespace

// The address comes from the manual RTSP address first, then the stored one, then the camera's
// host on port 554. A camera without a host is left out even if it has an RTSP address.
std::vector<Target> Data::Targets() const {
  std::vector<Target> out;
  for (const auto& c : cameras) {
    if (c.deleted || c.host.empty()) continue;
    auto addr = addressOf(c.manualRtspUri);
    if (!addr) addr = addressOf(c.rtspUri);
    if (!addr) addr = std::make_pair(c.host, 554);
    // An unnamed camera takes the host of the chosen address as its name, which may differ from
    // c.host.
    out.push_back({c.name.empty() ? addr->first : c.name, addr->first, addr->second, c.Private()});
  }
  return out;
}

// Reads the whole document before judging it, so a field of the wrong type is reported ahead of an
// unknown schema. Empty content returns early with the default schema 1.
core::Result<Data> Parse(std::string_view plaintext) {
  if (plaintext.empty()) return Data{};
  boost::system::error_code ec;
  bj::value v = bj::parse(plaintext, ec);
  if (ec) return core::Fail("vault: contents are not the JSON expected: " + ec.message());
  Data d;
  // Data starts at schema 1, so it is set to 0 here to have a document without a schema, or a bare
  // null, refused below.
  d.schema = 0;
  Reader r;
  if (v.is_object()) {
    for (const auto& m : v.as_object()) {
      auto k = m.key();
      const auto& x = m.value();
      if (named(k, "schema")) {
        r.integer(x, d.schema, "schema");
      } else if (named(k, "cameras")) {
        if (x.is_null()) continue;
        if (!x.is_array()) {
          r.fail("cameras", "a list");
          continue;
        }
        // A second spelling of the key, such as "Cameras", replaces the earlier list instead of
        // adding to it.
        d.cameras.clear();
        size_t i = 0;
        for (const auto& e : x.as_array()) {
          Camera c;
          // The index gives errors a path to the value, for instance "cameras[2].host: want a
          // text".
          cameraOf(e, c, r, "cameras[" + std::to_string(i++) + "]");
          d.cameras.push_back(std::move(c));
        }
      } else if (named(k, "relayBaseUrl")) {
        r.optText(x, d.relayBaseUrl, "relayBaseUrl");
      } else if (named(k, "relayToken")) {
        r.optText(x, d.relayToken, "relayToken");
      }
    }
  } else if (!v.is_null()) {
    r.fail("the document", "an object");
  }
  if (r.err) return core::Fail("vault: contents are not the JSON expected: " + *r.err);
  if (d.schema != 1) {
    return core::Fail("vault: unknown schema " + std::to_string(d.schema) + "; this build is too old to open it");
  }
  return d;
}

namespace {

// Go's url.QueryEscape.
std::string queryEscape(std::string_view s) {
  std::string out;
  // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for non-ASCII text; a
  // negative char would index outside the digit table.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(core::kHexDigitsUpper[c >> 4]);
      out.push_back(core::kHexDigitsUpper[c & 15]);
    }
  }
  return out;
}

std::string op(std::string_view method, std::string_view path) {
  return "vault: " + std::string(method) + " " + std::string(path);
}

// The call's answer as a JSON object, or its error.
asio::awaitable<core::Result<bj::object>> call(const cloud::Client& cloud, core::ContextPtr ctx, cloud::Call c,
                                               std::string path) {
  // Copied now because c is moved into the request on the next line, while the error texts further
  // down still need the method.
  std::string method = c.method;
  auto a = co_await cloud.Do(std::move(ctx), std::move(c), cloud::kMaxVaultAnswer);
  if (!a) co_return core::Fail(op(method, path), a.error());
  if (!a->OK()) {
    co_return core::Fail(
        core::Error(op(method, path) + ": " + a->StatusLine() + ": " + cloud::RefusalMessage(*a, cloud::Fallback::Body))
            .WithStatus(a->status));
  }
  auto v = a->JSON();
  if (!v) co_return core::Fail(op(method, path), v.error());
  // A null answer is treated as an object with no fields, leaving each caller to decide which
  // fields it cannot do without.
  if (v->is_null()) co_return bj::object{};
  if (!v->is_object()) co_return core::Fail(op(method, path) + ": the answer is not an object");
  co_return std::move(v->as_object());
}

// A missing or null field reads as 0, which DeriveKeys later refuses as incomplete. Negative
// numbers, fractions and values above max are errors, so callers can narrow the result without
// losing bits.
core::Result<uint64_t> unsignedOf(const bj::object& o, std::string_view key, uint64_t max, const std::string& where) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return 0;
  if (v->is_int64() && v->as_int64() >= 0 && uint64_t(v->as_int64()) <= max) return uint64_t(v->as_int64());
  if (v->is_uint64() && v->as_uint64() <= max) return v->as_uint64();
  return core::Fail(where + ": " + std::string(key) + " is not an unsigned integer that fits");
}

// Gives an empty text both for a missing key and for a value of another type. Callers that must
// tell these apart check the type themselves.
std::string textOf(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Work that blocks (the key derivation) on a thread of its own, so that the
// caller's thread keeps serving; the result comes back on the caller's
// executor.
template <class T>
asio::awaitable<T> offThread(std::function<T()> fn) {
  // The pool is created on first use and has a single thread, so derivations queue up and their
  // Argon2 memory is not claimed several times at once.
  static asio::thread_pool pool(1);
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [fn = std::move(fn)](auto handler) mutable {
        // Tracked work keeps the caller's io_context from running out of work and returning while
        // the only pending step is on the pool thread.
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(pool, [handler = std::move(handler), work, fn = std::move(fn)]() mutable {
          T r = fn();
          // The handler resumes the coroutine, so it is posted to the caller's executor instead of
          // being called on the pool thread.
          asio::post(work,
                     [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
        });
      },
      asio::use_awaitable);
}

}  // namespace

// The options are adjusted inside a lambda because cloud_ has to be built in the initialiser list.
// A limit set by the caller is kept; only 0 is replaced.
Client::Client(cloud::Options opts)
    : cloud_([&] {
        if (opts.maxAnswer == 0) opts.maxAnswer = cloud::kMaxVaultAnswer;
        return cloud::Client(std::move(opts));
      }()) {}

asio::awaitable<core::Result<KDFAnswer>> Client::KDFFor(core::ContextPtr ctx, std::string email) const {
  const std::string path = "/api/v1/account/kdf";
  cloud::Call c;
  // The query goes only into the request. Errors are built from path, so the email address does
  // not appear in that part of their text.
  c.path = path + "?email=" + queryEscape(email);
  auto o = co_await call(cloud_, std::move(ctx), std::move(c), path);
  if (!o) co_return core::Fail(o.error());
  KDFAnswer out;
  const auto* salt = o->if_contains("salt");
  // textOf would turn a salt of the wrong type into an empty text, so the mismatch is caught here,
  // where it can be named.
  if (salt && !salt->is_string() && !salt->is_null()) co_return core::Fail(op("GET", path) + ": salt is not a text");
  auto raw = core::Base64Decode(textOf(*o, "salt"));
  if (!raw) co_return core::Fail("vault: salt from the server is not base64: illegal base64 data");
  out.salt = std::move(*raw);
  if (const auto* k = o->if_contains("kdf"); k && !k->is_null()) {
    if (!k->is_object()) co_return core::Fail(op("GET", path) + ": kdf is not an object");
    const auto& ko = k->as_object();
    auto mem = unsignedOf(ko, "memoryKiB", UINT32_MAX, op("GET", path));
    auto it = unsignedOf(ko, "iterations", UINT32_MAX, op("GET", path));
    auto par = unsignedOf(ko, "parallelism", UINT8_MAX, op("GET", path));
    if (!mem) co_return core::Fail(mem.error());
    if (!it) co_return core::Fail(it.error());
    if (!par) co_return core::Fail(par.error());
    // The casts keep the full value because unsignedOf has checked each bound: a parallelism of
    // 256 is refused above rather than wrapping to 0.
    out.kdf = {uint32_t(*mem), uint32_t(*it), uint8_t(*par)};
  }
  co_return out;
}

asio::awaitable<core::Result<std::string>> Client::Login(core::ContextPtr ctx, std::string email,
                                                         std::string authKey) const {
  const std::string path = "/api/v1/session";
  cloud::Call c;
  c.method = "POST";
  c.path = path;
  // The key is raw bytes, which JSON text cannot carry, so it travels as base64: 32 bytes become
  // 44 characters.
  c.body = bj::object{{"email", email}, {"authKey", core::Base64Encode(authKey)}};
  auto o = co_await call(cloud_, std::move(ctx), std::move(c), path);
  if (!o) co_return core::Fail(o.error());
  std::string token = textOf(*o, "token");
  // A successful status without a usable token is still a failure, as Blob would otherwise go out
  // with an empty one.
  if (token.empty()) co_return core::Fail("vault: the server returned no session token");
  co_return token;
}

asio::awaitable<core::Result<std::string>> Client::Blob(core::ContextPtr ctx, std::string session) const {
  const std::string path = "/api/v1/vault";
  cloud::Call c;
  c.path = path;
  c.token = std::move(session);
  auto o = co_await call(cloud_, std::move(ctx), std::move(c), path);
  if (!o) co_return core::Fail(o.error());
  const auto* b = o->if_contains("blob");
  // A missing or null blob is let through as empty text. If that decodes to no bytes, Open and
  // Parse turn it into an empty vault.
  if (b && !b->is_string() && !b->is_null()) co_return core::Fail(op("GET", path) + ": blob is not a text");
  auto raw = core::Base64Decode(textOf(*o, "blob"));
  if (!raw) co_return core::Fail("vault: blob from the server is not base64: illegal base64 data");
  co_return std::move(*raw);
}

asio::awaitable<core::Result<Data>> Fetch(core::ContextPtr ctx, cloud::Options opts, std::string email,
                                          std::string passphrase) {
  Client client(std::move(opts));
  auto kdf = co_await client.KDFFor(ctx, email);
  if (!kdf) co_return core::Fail(kdf.error());
  KDFAnswer params = *kdf;
  // The lambda holds its own copies of the parameters and passphrase, so the pool thread does not
  // read this coroutine's variables. The std::function type is spelled out because offThread
  // cannot deduce T from a bare lambda.
  std::function<core::Result<Keys>()> derive = [params, passphrase]() {
    return DeriveKeys(passphrase, params.salt, params.kdf.memoryKiB, params.kdf.iterations, params.kdf.parallelism);
  };
  auto keys = co_await offThread(std::move(derive));
  if (!keys) co_return core::Fail(keys.error());
  // Signing in comes after the derivation because authKey is one of its results; the passphrase
  // itself is not sent.
  auto session = co_await client.Login(ctx, email, keys->authKey);
  if (!session) co_return core::Fail(session.error());
  auto blob = co_await client.Blob(ctx, *session);
  if (!blob) co_return core::Fail(blob.error());
  auto plain = Open(keys->vaultKey, *blob);
  if (!plain) co_return core::Fail(plain.error());
  co_return Parse(*plain);
}

}  // namespace vistrel::vault
