/*
 * Answers the authentication challenges of an RTSP server. ChooseChallenge parses each value with
 * ParseAuthHeader and keeps the best one that can be answered; an Authenticator built from it
 * makes the Authorization value, through DigestResponse or, for Basic, from the credentials alone.
 * The nonce count and client nonce live in the Authenticator, so one object should serve the
 * requests made under one server nonce, and calls to Header must not overlap.
 */
#include "media/rtsp/auth.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/encoding.hpp"
#include "core/text.hpp"

namespace vistrel::media::rtsp {

namespace {

// Gives hex text rather than raw bytes because DigestResponse hashes that text again.
std::string hexDigest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return core::HexEncode(std::span<const uint8_t>(out, n));
}

// The -SESS names use the hash of their base form; DigestResponse handles the difference. Null
// means unsupported, and ChooseChallenge passes over such a challenge.
const EVP_MD* mdFor(std::string_view algorithm) {
  std::string a = core::ToUpper(algorithm);
  if (a == "MD5" || a == "MD5-SESS") return EVP_md5();
  if (a == "SHA-256" || a == "SHA-256-SESS") return EVP_sha256();
  return nullptr;
}

// An unescaped quote in s would end the string early. ParseAuthHeader undoes the same escapes.
std::string quoted(std::string_view s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o.push_back('\\');
    o.push_back(c);
  }
  return o + "\"";
}

core::Error setupError(std::string why) {
  return core::Error::Wrapping(ErrAuthSetup.Text() + ": " + why, ErrAuthSetup);
}

}  // namespace

// The first match wins. The pointer leads into params and is null when the name is absent.
const std::string* AuthHeader::Get(std::string_view k) const {
  for (const auto& [n, v] : params) {
    if (core::EqualFold(n, k)) return &v;
  }
  return nullptr;
}

// Walks s once with the index i: the scheme up to the first space, then name=value pairs separated
// by commas or spaces. A scheme alone is valid and has no parameters. Quoted values may hold
// commas, so realm="a, b", qop=auth gives two parameters.
std::optional<AuthHeader> ParseAuthHeader(std::string_view s) {
  AuthHeader p;
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  skipSpace();
  size_t st = i;
  while (i < s.size() && s[i] != ' ') ++i;
  p.scheme = std::string(s.substr(st, i - st));
  if (p.scheme.empty()) return std::nullopt;
  while (i < s.size()) {
    skipSpace();
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i >= s.size()) break;
    size_t ks = i;
    while (i < s.size() && s[i] != '=' && s[i] != ',' && s[i] != ' ') ++i;
    std::string key(s.substr(ks, i - ks));
    skipSpace();
    // A name must be followed by an equals sign, with spaces allowed between. A bare word
    // therefore makes the whole value malformed.
    if (i >= s.size() || s[i] != '=') return std::nullopt;
    ++i;
    skipSpace();
    std::string val;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        // A backslash takes the next character as it is, so an escaped quote does not close the
        // value.
        if (c == '\\' && i < s.size()) {
          val.push_back(s[i++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          val.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
    } else {
      size_t vs = i;
      while (i < s.size() && s[i] != ',' && s[i] != ' ') ++i;
      val = std::string(s.substr(vs, i - vs));
    }
    if (p.params.size() >= 32 || key.empty()) return std::nullopt;
    p.params.emplace_back(std::move(key), std::move(val));
  }
  return p;
}

// Ranks Basic 0, Digest with MD5 1 and Digest with SHA-256 2. An unusable value is skipped, not
// fatal; why keeps the latest reason and is reported only when nothing was usable.
core::Result<Challenge> ChooseChallenge(std::span<const std::string_view> values) {
  std::optional<Challenge> best;
  int bestRank = -1;
  std::string why = "no challenge";
  for (std::string_view v : values) {
    auto p = ParseAuthHeader(v);
    if (!p) {
      why = "malformed challenge";
      continue;
    }
    Challenge c;
    int rank;
    if (core::EqualFold(p->scheme, "Basic")) {
      c.scheme = Challenge::Scheme::Basic;
      rank = 0;
    } else if (core::EqualFold(p->scheme, "Digest")) {
      c.scheme = Challenge::Scheme::Digest;
      const std::string* nonce = p->Get("nonce");
      if (!nonce || nonce->empty()) {
        why = "digest challenge without nonce";
        continue;
      }
      c.nonce = *nonce;
      // Without this parameter the Challenge keeps its default, MD5.
      if (const std::string* a = p->Get("algorithm")) c.algorithm = core::ToUpper(*a);
      if (!mdFor(c.algorithm)) {
        why = "unsupported digest algorithm " + core::Quote(c.algorithm);
        continue;
      }
      // A challenge without qop is accepted and gets the shorter response form. If qop is present
      // its list must contain auth: "auth-int, auth" passes, "auth-int" alone does not.
      if (const std::string* q = p->Get("qop")) {
        std::string_view rest(*q);
        while (!rest.empty()) {
          size_t comma = rest.find(',');
          std::string_view item = rest.substr(0, comma);
          while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
          while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
          if (core::EqualFold(item, "auth")) c.qopAuth = true;
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        if (!c.qopAuth) {
          why = "unsupported digest qop " + core::Quote(*q);
          continue;
        }
      }
      if (const std::string* o = p->Get("opaque")) c.opaque = *o;
      if (const std::string* st = p->Get("stale")) c.stale = core::EqualFold(*st, "true");
      rank = c.algorithm.starts_with("SHA-256") ? 2 : 1;
    } else {
      why = "unsupported scheme " + core::Quote(p->scheme);
      continue;
    }
    if (const std::string* r = p->Get("realm")) c.realm = *r;
    // Strictly greater, so among equal ranks the one listed first wins.
    if (rank > bestRank) {
      best = std::move(c);
      bestRank = rank;
    }
  }
  if (!best) return std::unexpected(setupError(why));
  return *best;
}

Authenticator::Authenticator(Challenge c, std::string user, std::string password)
    : c_(std::move(c)), user_(std::move(user)), password_(std::move(password)) {
  unsigned char r[12];
  if (RAND_bytes(r, sizeof r) != 1) std::fill(std::begin(r), std::end(r), 0x5a);
  // Twelve bytes give 24 hex digits, kept for the life of the object.
  cnonce_ = core::HexEncode(r);
}

// Method and uri are hashed into a Digest response, so they must match the request line exactly,
// and the value cannot be reused for another request.
std::string Authenticator::Header(std::string_view method, std::string_view uri) {
  if (c_.scheme == Challenge::Scheme::Basic) return "Basic " + core::Base64Encode(user_ + ":" + password_);
  std::string out = "Digest username=" + quoted(user_) + ", realm=" + quoted(c_.realm) + ", nonce=" + quoted(c_.nonce) +
                    ", uri=" + quoted(uri);
  if (c_.qopAuth) {
    char nc[9];
    // Incrementing first makes the first count 00000001. The same eight digits must go into the
    // hash and the nc parameter; the ninth byte of the buffer is the terminator.
    std::snprintf(nc, sizeof nc, "%08x", ++nc_);
    out += ", response=" +
           quoted(DigestResponse(c_.algorithm, user_, c_.realm, password_, method, uri, c_.nonce, nc, cnonce_, "auth"));
    out += ", qop=auth, nc=" + std::string(nc) + ", cnonce=" + quoted(cnonce_);
  } else {
    out += ", response=" +
           quoted(DigestResponse(c_.algorithm, user_, c_.realm, password_, method, uri, c_.nonce, "", "", ""));
  }
  out += ", algorithm=" + c_.algorithm;
  if (!c_.opaque.empty()) out += ", opaque=" + quoted(c_.opaque);
  return out;
}

// Joins its inputs with colons and hashes in stages: HA1 from user, realm and password, HA2 from
// method and uri, then both with the nonce. An unknown algorithm gives an empty string.
std::string DigestResponse(std::string_view algorithm, std::string_view user, std::string_view realm,
                           std::string_view password, std::string_view method, std::string_view uri,
                           std::string_view nonce, std::string_view nc, std::string_view cnonce, std::string_view qop) {
  const EVP_MD* md = mdFor(algorithm);
  if (!md) return "";
  auto cat = [](std::initializer_list<std::string_view> parts) {
    std::string s;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) s.push_back(':');
      s.append(parts.begin()[i]);
    }
    return s;
  };
  std::string ha1 = hexDigest(md, cat({user, realm, password}));
  // The session variants bind HA1 to the two nonces by hashing it once more.
  if (core::ToUpper(algorithm).ends_with("-SESS")) ha1 = hexDigest(md, cat({ha1, nonce, cnonce}));
  std::string ha2 = hexDigest(md, cat({method, uri}));
  // Without qop, nc and cnonce stay out of the final hash.
  if (qop.empty()) return hexDigest(md, cat({ha1, nonce, ha2}));
  return hexDigest(md, cat({ha1, nonce, nc, cnonce, qop, ha2}));
}

}  // namespace vistrel::media::rtsp
