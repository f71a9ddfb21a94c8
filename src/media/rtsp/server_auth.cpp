/*
 * Makes the Digest challenge a server sends and decides whether a client's Authorization value
 * answers it. The nonce from NewNonce goes into DigestChallenge and must be passed again, with the
 * same realm, to CheckDigest, since nothing is kept here between calls. CheckDigest splits the
 * header into parameters, computes the response it expects from the password and compares the two.
 */
#include "media/rtsp/server_auth.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "media/rtsp/auth.hpp"

namespace vistrel::media::rtsp {

namespace {

// `Digest k=v, k="v", ...`; nullopt when it is not a well-formed Digest value.
std::optional<std::vector<std::pair<std::string, std::string>>> digestParams(std::string_view s) {
  auto h = ParseAuthHeader(s);
  if (!h || !core::EqualFold(h->scheme, "Digest")) return std::nullopt;
  return std::move(h->params);
}

}  // namespace

std::string NewNonce() {
  unsigned char r[16];
  if (RAND_bytes(r, sizeof r) != 1) {
    // Reached only when OpenSSL reports failure; each byte keeps the low 8 bits of one draw.
    std::random_device rd;
    for (auto& b : r) b = static_cast<unsigned char>(rd());
  }
  return core::HexEncode(r);
}

std::string DigestChallenge(std::string_view realm, std::string_view nonce) {
  return "Digest realm=\"" + std::string(realm) + "\", nonce=\"" + std::string(nonce) + "\"";
}

bool CheckDigest(std::string_view authorization, std::string_view method, std::string_view realm,
                 std::string_view nonce, std::string_view user, std::string_view password) {
  auto params = digestParams(authorization);
  if (!params) return false;
  auto get = [&](std::string_view k) -> std::string {
    for (const auto& [n, v] : *params) {
      if (core::EqualFold(n, k)) return v;
    }
    return {};
  };
  std::string response = get("response"), uri = get("uri"), algorithm = get("algorithm");
  if (algorithm.empty()) algorithm = "MD5";
  if (get("username") != user || get("realm") != realm || get("nonce") != nonce || response.empty()) return false;
  // Without qop, nc and cnonce stay empty; with it both are required, because they enter the hash.
  std::string qop = get("qop"), nc, cnonce;
  if (!qop.empty()) {
    if (!core::EqualFold(qop, "auth")) return false;
    nc = get("nc");
    cnonce = get("cnonce");
    if (nc.empty() || cnonce.empty()) return false;
    qop = "auth";
  }
  std::string want = DigestResponse(algorithm, user, realm, password, method, uri, nonce, nc, cnonce, qop);
  // Equal lengths are needed before CRYPTO_memcmp, which reads want.size() bytes from both and
  // takes the same time wherever they differ.
  if (want.empty() || want.size() != response.size()) return false;
  response = core::ToLower(response);
  return CRYPTO_memcmp(want.data(), response.data(), want.size()) == 0;
}

}  // namespace vistrel::media::rtsp
