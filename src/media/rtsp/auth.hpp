// RTSP authentication: Basic and Digest (RFC 7616: MD5, MD5-sess, SHA-256,
// SHA-256-sess; qop=auth or none).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace vistrel::media::rtsp {

// The server asks for a scheme or parameters we cannot answer.
inline const core::Sentinel ErrAuthSetup{"rtsp: cannot set up authentication"};

// One WWW-Authenticate or Authorization value: `Scheme k=v, k="v", ...`.
struct AuthHeader {
  std::string scheme;
  std::vector<std::pair<std::string, std::string>> params;
  // The value of a parameter, its name compared without regard to case.
  const std::string* Get(std::string_view name) const;
};
// Nothing when the value is malformed or has more than 32 parameters.
std::optional<AuthHeader> ParseAuthHeader(std::string_view value);

struct Challenge {
  enum class Scheme { Basic, Digest };
  Scheme scheme = Scheme::Basic;
  std::string realm, nonce, opaque;
  std::string algorithm = "MD5";  // as the server names it, upper case
  bool qopAuth = false;           // the server offers qop=auth
  bool stale = false;
};

// Picks the strongest challenge we can answer from the WWW-Authenticate
// values of a 401: Digest SHA-256, then Digest MD5, then Basic. Fails with
// ErrAuthSetup when none is usable.
core::Result<Challenge> ChooseChallenge(std::span<const std::string_view> values);

class Authenticator {
 public:
  Authenticator(Challenge c, std::string user, std::string password);
  // The Authorization value for one request; Digest counts its nonce uses.
  std::string Header(std::string_view method, std::string_view uri);
  const Challenge& GetChallenge() const { return c_; }

 private:
  Challenge c_;
  std::string user_, password_, cnonce_;
  uint32_t nc_ = 0;
};

// The Digest response value (lower-case hex); qop empty for the RFC 2069
// form. For tests against published examples.
std::string DigestResponse(std::string_view algorithm, std::string_view user, std::string_view realm,
                           std::string_view password, std::string_view method, std::string_view uri,
                           std::string_view nonce, std::string_view nc, std::string_view cnonce, std::string_view qop);

}  // namespace vistrel::media::rtsp
