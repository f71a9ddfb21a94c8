// Joining an account: the relay asks the cloud for a pairing, an app that is
// signed in (or `relay login` itself) approves it, and the relay collects its
// relay credential once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"

namespace vistrel::pairing {

inline constexpr std::string_view kPairingsPath = "/api/v1/pairings";
inline constexpr std::string_view kCollectPath = "/api/v1/pairings/collect";

// Expired, refused, or already collected.
inline const core::Sentinel ErrGone{"that pairing is gone — ask for a new code"};
inline const core::Sentinel ErrNoTunnel{"this cloud has no tunnel configured, so there is nothing to pair with"};

// What the cloud answers a pairing request with.
struct Started {
  std::string userCode;
  std::string deviceSecret;
  std::string verificationUri;
  std::string verificationUriComplete;
  int64_t expiresIn = 0;  // seconds
  int64_t interval = 0;   // seconds between collection attempts
};

// The relay credential, handed out once.
struct Credential {
  std::string relayId;     // tunnelId
  std::string token;       // tunnelToken
  std::string name;        // what the account calls this machine
  std::string tunnelAddr;  // may be empty
};

// The interval Wait uses when the cloud names none.
inline constexpr core::Duration kDefaultInterval = std::chrono::seconds(5);

// "ABCD-EFGH" for a code of exactly eight characters, others unchanged.
std::string FormatUserCode(std::string_view code);

namespace detail {

// What the cloud's answer to a pairing request or a collection means, apart
// from the exchange: a refusal's text, or what the answer holds.
core::Result<Started> startedFrom(const cloud::Answer& a);
core::Result<std::optional<Credential>> collectedFrom(const cloud::Answer& a);

}  // namespace detail

class Client {
 public:
  explicit Client(std::shared_ptr<const cloud::Client> cloud) : cloud_(std::move(cloud)) {}
  explicit Client(cloud::Options opts) : cloud_(std::make_shared<cloud::Client>(std::move(opts))) {}

  // Asks for a pairing; rosterKey (the public half) and apiAddr are sent
  // when not empty.
  boost::asio::awaitable<core::Result<Started>> Start(core::ContextPtr ctx, std::string name, std::string rosterKey,
                                                      std::string apiAddr) const;
  // The credential once approved, none while pending.
  boost::asio::awaitable<core::Result<std::optional<Credential>>> Collect(core::ContextPtr ctx,
                                                                          std::string deviceSecret) const;
  // Collects at once, then every interval (kDefaultInterval when zero or
  // less), until approved, failed, or ctx ends (its error).
  boost::asio::awaitable<core::Result<Credential>> Wait(core::ContextPtr ctx, std::string deviceSecret,
                                                        core::Duration interval) const;
  // Approves a pairing with an account session.
  boost::asio::awaitable<core::Result<void>> Approve(core::ContextPtr ctx, std::string sessionToken,
                                                     std::string userCode) const;

 private:
  std::shared_ptr<const cloud::Client> cloud_;
};

}  // namespace vistrel::pairing
