// The maker's cloud service as every relay call reaches it: the base URL,
// the User-Agent and bearer headers, the 30 s limit, the answer caps and
// the message a refusal carries.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"

namespace vistrel::cloud {

inline constexpr core::Duration kTimeout = std::chrono::seconds(30);
inline constexpr size_t kMaxAnswer = size_t(1) << 20;
inline constexpr size_t kMaxVaultAnswer = size_t(8) << 20;
inline constexpr size_t kMaxProbeAnswer = size_t(4) << 10;
// A refusal's body stands in for its message cut to this many bytes.
inline constexpr size_t kMessageCut = 200;

struct Options {
  std::string baseURL;        // trailing "/" removed
  core::Duration timeout{0};  // kTimeout when zero
  size_t maxAnswer = 0;       // kMaxAnswer when zero
  // Roots trusted for https; empty: SSL_CERT_FILE, else the system's.
  std::string caFile;
};

struct Call {
  std::string method = "GET";
  std::string path;                        // appended to the base URL, query included
  std::string token;                       // sent as "Authorization: Bearer <token>" when not empty
  std::optional<boost::json::value> body;  // sent as JSON when present
};

struct Answer {
  int status = 0;
  std::string body;
  // The body went past the cap and was cut there.
  bool truncated = false;
  size_t cap = 0;

  // "404 Not Found"
  std::string StatusLine() const;
  bool OK() const { return status >= 200 && status <= 299; }
  // The body as JSON; an answer cut at its cap is not one.
  core::Result<boost::json::value> JSON() const;
};

// Where a refusal's message comes from when its body has no "error" text.
enum class Fallback {
  StatusLine,  // account and pairing calls
  Body,        // roster and vault calls: the trimmed body, cut to 200 bytes
};
// The {"error": text} of a refusal when it is a non-empty text, else the
// fallback.
std::string RefusalMessage(const Answer& a, Fallback f);

// The base URL without its trailing slashes.
std::string TrimBase(std::string_view url);

class Client {
 public:
  explicit Client(Options opts);

  const std::string& BaseURL() const { return base_; }
  // Errors are the transport's ("Get \"https://...\": ..."); every status
  // is an answer, the caller judges it.
  boost::asio::awaitable<core::Result<Answer>> Do(core::ContextPtr ctx, Call c, size_t maxAnswer = 0) const;

 private:
  std::string base_;
  size_t maxAnswer_;
  net::HTTPClient http_;
};

}  // namespace vistrel::cloud
