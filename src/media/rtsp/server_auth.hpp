// The server's side of RTSP Digest authentication (RFC 2617/7616): the
// challenge it sends with a 401 and the check of a request's Authorization.
#pragma once

#include <string>
#include <string_view>

namespace vistrel::media::rtsp {

// A fresh nonce: 32 random hexadecimal digits.
std::string NewNonce();

// The WWW-Authenticate value of a 401: MD5 Digest without qop, which every
// RTSP client answers.
std::string DigestChallenge(std::string_view realm, std::string_view nonce);

// Whether an Authorization value answers the challenge (realm, nonce) for
// this user and password: Digest with MD5 or SHA-256 (and their -sess
// forms), with or without qop=auth. Anything else, Basic included, is not.
bool CheckDigest(std::string_view authorization, std::string_view method, std::string_view realm,
                 std::string_view nonce, std::string_view user, std::string_view password);

}  // namespace vistrel::media::rtsp
