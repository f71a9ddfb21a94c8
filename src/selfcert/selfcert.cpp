/*
 * Keeps an EC key and a self-signed certificate on disk and re-issues the certificate when it no
 * longer fits. Ensure is the entry: it works out the wanted names and addresses, loads or makes
 * the key, and lets covers judge the certificate on disk; a negative answer leads to issue and
 * writeFile. The fingerprint comes from the key alone, so it stays the same across re-issues.
 * defaultPaths picks where the two files live; Ensure does not call it but takes the paths as
 * given.
 */
#include "selfcert/selfcert.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>

#include "core/atomic_file.hpp"
#include "core/encoding.hpp"
#include "core/netaddr.hpp"
#include "core/pem.hpp"

namespace vistrel::selfcert {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kValidity = std::chrono::hours(24 * 3650);
// Leaves room for clients whose clock runs up to an hour behind.
constexpr auto kBackdate = 1h;
constexpr auto kRenewBefore = std::chrono::hours(24 * 30);

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
// BIO_free returns int, so it does not fit Deleter's void (*)(T*) parameter without this wrapper.
void freeBio(BIO* b) {
  BIO_free(b);
}
using Bio = std::unique_ptr<BIO, Deleter<BIO, freeBio>>;

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, size_t(n));
}

// Reports the oldest queued error and drops the rest, so that they do not turn up in a later,
// unrelated message.
std::string opensslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Canonical text of an IP literal (IPv4-mapped ones as IPv4), or nullopt
// when s is not one.
std::optional<std::string> ipText(std::string_view s) {
  auto ip = core::ParseIP(s);
  if (!ip) return std::nullopt;
  return ip->to_string();
}

std::optional<std::vector<std::string>> machineAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN];
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
      out.emplace_back(buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
      out.emplace_back(buf);
    }
  }
  freeifaddrs(list);
  return out;
}

core::Result<void> writeFile(const std::string& path, const std::string& data, mode_t mode) {
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    if (auto r = core::MakeDirs(dir.string()); !r) return r;
  }
  auto r = core::WriteFileAtomic(path, data, mode);
  if (!r) return r;
  // Set again: an existing file may have had looser permissions.
  if (::chmod(path.c_str(), mode) != 0) return core::Fail(core::PathError("chmod", path, errno));
  return {};
}

struct LoadedKey {
  PKey key;
  bool fresh = false;
};

core::Result<LoadedKey> loadOrMakeKey(const std::string& keyPath) {
  struct stat st {};
  if (::stat(keyPath.c_str(), &st) != 0) {
    // Only a missing file leads to a new key. Any other failure is returned, since a key that
    // merely cannot be reached would otherwise be replaced and the pinned fingerprint would
    // change.
    if (errno != ENOENT) return core::Fail(core::PathError("stat", keyPath, errno));
    PKey key(EVP_EC_gen("P-256"));
    if (!key) return core::Fail(opensslError("generate key"));
    Bio out(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      return core::Fail(opensslError("encode key"));
    }
    auto w = writeFile(keyPath, bioText(out.get()), 0600);
    if (!w) return core::Fail(w.error());
    return LoadedKey{std::move(key), true};
  }
  auto text = core::ReadFile(keyPath);
  if (!text) return core::Fail(text.error());
  auto block = core::FirstPEMBlock(*text);
  EVP_PKEY* raw = nullptr;
  if (block) {
    // d2i functions advance the pointer they are given, so it must be a separate variable.
    const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
    raw = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, long(block->der.size()));
  }
  // A file without a PEM block and one that cannot be decoded both end here. The file is left as
  // it is, because a new key would mean a new fingerprint.
  if (raw == nullptr) {
    ERR_clear_error();
    return core::Fail(keyPath + " exists but is not an EC private key this can read");
  }
  return LoadedKey{PKey(raw), false};
}

core::Result<std::string> spkiDER(EVP_PKEY* key) {
  // A null der makes i2d_PUBKEY allocate the buffer, which OPENSSL_free must release.
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return core::Fail(opensslError("marshal public key"));
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  return out;
}

bool covers(const std::string& certPath, EVP_PKEY* key, const Subjects& want, core::SystemTime now) {
  auto text = core::ReadFile(certPath);
  if (!text) return false;
  auto block = core::FirstPEMBlock(*text);
  if (!block) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  Cert cert(d2i_X509(nullptr, &p, long(block->der.size())));
  if (!cert) {
    ERR_clear_error();
    return false;
  }
  // A certificate of another key would make TLS fail at start; re-issue it.
  if (X509_check_private_key(cert.get(), key) != 1) {
    ERR_clear_error();
    return false;
  }
  // With 29 days left the end lies before this point and the certificate is re-issued; with 31
  // days it stays.
  time_t horizon = std::chrono::system_clock::to_time_t(now + kRenewBefore);
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &horizon) < 0) return false;
  std::set<std::string> names, ips;
  // Null when the certificate has no such extension; the sets then stay empty and the first wanted
  // name fails.
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    if (g->type == GEN_DNS) {
      names.emplace(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                    size_t(ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      // The extension holds raw address bytes, 4 for IPv4 and 16 for IPv6. The 16-byte ones go
      // through ipText to get the same spelling as the wanted addresses, which are compared as
      // text.
      int len = ASN1_STRING_length(g->d.iPAddress);
      const unsigned char* b = ASN1_STRING_get0_data(g->d.iPAddress);
      char buf[INET6_ADDRSTRLEN];
      if (len == 4 && inet_ntop(AF_INET, b, buf, sizeof buf)) ips.emplace(buf);
      if (len == 16) {
        if (auto t = ipText(inet_ntop(AF_INET6, b, buf, sizeof buf))) ips.emplace(*t);
      }
    }
  }
  GENERAL_NAMES_free(sans);
  for (const auto& n : want.names) {
    if (!names.contains(n)) return false;
  }
  for (const auto& ip : want.ips) {
    if (!ips.contains(ip)) return false;
  }
  return true;
}

bool addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so ext is freed here whether or not it worked.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

core::Result<std::string> issue(EVP_PKEY* key, const Subjects& s, core::SystemTime now) {
  Cert cert(X509_new());
  // The field counts from zero: 2 means version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  // Re-issued certificates carry the same issuer name, so a fresh 128-bit random serial tells them
  // apart.
  if (RAND_bytes(serial, sizeof serial) != 1) return core::Fail(opensslError("serial number"));
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  time_t from = std::chrono::system_clock::to_time_t(now - kBackdate);
  time_t until = std::chrono::system_clock::to_time_t(now + kValidity);
  X509_time_adj(X509_getm_notBefore(cert.get()), 0, &from);
  X509_time_adj(X509_getm_notAfter(cert.get()), 0, &until);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Brenvox"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Vistrel relay"), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);

  std::string san;
  for (const auto& n : s.names) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
  for (const auto& ip : s.ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  // keyCertSign is only allowed together with CA:TRUE, so the two must change together.
  if (!addExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !addExt(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      (!san.empty() && !addExt(cert.get(), NID_subject_alt_name, san.c_str()))) {
    return core::Fail(opensslError("certificate extensions"));
  }
  // The signature covers the fields set above, so it must come after them.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return core::Fail(opensslError("sign certificate"));
  Bio out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert.get());
  return bioText(out.get());
}

}  // namespace

// Creates a real file instead of reading permission bits, so a read-only mount is noticed as well.
// True only when the probe could be both created and removed.
bool writable(const std::string& dir) {
  unsigned char rnd[8];
  RAND_bytes(rnd, sizeof rnd);
  std::string name = (fs::path(dir) / (".write-test-" + core::Base64Encode(rnd))).string();
  // 8 random bytes give 12 Base64 characters. A '/' among them would act as a path separator, and
  // limiting the range to the last 12 leaves the slashes of dir alone.
  std::replace(name.end() - 12, name.end(), '/', '_');
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return ::unlink(name.c_str()) == 0;
}

// An existing complete pair wins, first beside the configuration, then in fallbackDir; one file of
// the two does not count. The write test runs only when neither place has a pair and the fallback
// is a directory, so a normal start with existing files creates no probe.
Paths defaultPaths(const std::string& configPath, const std::string& fallbackDir,
                   const std::function<bool(const std::string&)>& isWritable) {
  std::string dir = configPath.empty() ? "." : fs::path(configPath).parent_path().string();
  if (dir.empty()) dir = ".";
  auto pair = [](const std::string& d) {
    return Paths{(fs::path(d) / "tls-cert.pem").string(), (fs::path(d) / "tls-key.pem").string()};
  };
  auto both = [](const Paths& p) { return fs::exists(p.cert) && fs::exists(p.key); };
  Paths first = pair(dir);
  if (both(first)) return first;
  if (!fallbackDir.empty()) {
    Paths fb = pair(fallbackDir);
    if (both(fb)) return fb;
    auto test = isWritable ? isWritable : writable;
    if (fs::is_directory(fallbackDir) && !test(dir)) return fb;
  }
  return first;
}

Subjects subjects(const std::vector<std::string>& extraHosts, const AddrLister& interfaceAddrs) {
  std::set<std::string> names{"localhost"};
  std::set<std::string> ips{"127.0.0.1", "::1"};
  for (const auto& h : extraHosts) {
    if (h.empty()) continue;
    if (auto ip = ipText(h)) {
      ips.insert(*ip);
    } else {
      names.insert(h);
    }
  }
  auto addrs = interfaceAddrs ? interfaceAddrs() : machineAddrs();
  if (addrs) {
    for (const auto& a : *addrs) {
      auto ip = core::ParseIP(a);
      // This filter is for interface addresses only: a link-local address named in extraHosts has
      // been added above and stays.
      if (ip && !core::IsLoopback(*ip) && !core::IsLinkLocal(*ip)) ips.insert(ip->to_string());
    }
  }
  return Subjects{{names.begin(), names.end()}, {ips.begin(), ips.end()}};
}

core::Result<Ensured> Ensure(const std::string& certPath, const std::string& keyPath,
                             const std::vector<std::string>& extraHosts, const Options& opts) {
  Subjects want = subjects(extraHosts, opts.interfaceAddrs);
  auto now = opts.now ? opts.now() : std::chrono::system_clock::now();
  auto key = loadOrMakeKey(keyPath);
  if (!key) return core::Fail(key.error());
  auto der = spkiDER(key->key.get());
  if (!der) return core::Fail(der.error());
  Ensured out{certPath, keyPath, FingerprintOfSPKI(*der), false};
  // With a fresh key, a certificate on disk belongs to another key, so covers is not asked. The
  // key is already saved at this point: if writing the certificate fails, the next call finds the
  // key and issues again under the same fingerprint.
  if (key->fresh || !covers(certPath, key->key.get(), want, now)) {
    auto pem = issue(key->key.get(), want, now);
    if (!pem) return core::Fail(pem.error());
    auto w = writeFile(certPath, *pem, 0644);
    if (!w) return core::Fail(w.error());
    out.made = true;
  }
  return out;
}

std::string SHA256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string FingerprintOfSPKI(const std::string& spkiDER) {
  return core::Base64Encode(SHA256(spkiDER));
}

}  // namespace vistrel::selfcert
