// Fetching the sealed roster with the relay credential, opening and
// reading it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "roster/roster.hpp"

namespace vistrel::roster {

inline constexpr std::string_view kRosterPath = "/api/v1/relay/roster";

inline const core::Sentinel ErrCredentialRefused{"roster: this relay's credential was refused"};
inline const core::Sentinel ErrNothingPublished{"roster: nobody has published one for this relay"};

struct Fetched {
  Data data;
  int64_t updatedAt = 0;  // milliseconds since the Unix epoch; 0: not said
  // The opened document exactly as published, to tell a changed roster.
  std::string plaintext;
};

class Client {
 public:
  explicit Client(std::shared_ptr<const cloud::Client> cloud) : cloud_(std::move(cloud)) {}
  explicit Client(cloud::Options opts) : cloud_(std::make_shared<cloud::Client>(std::move(opts))) {}

  // Fetches, opens with the private key text and parses.
  boost::asio::awaitable<core::Result<Fetched>> Get(core::ContextPtr ctx, std::string credential,
                                                    std::string privateKey) const;

 private:
  std::shared_ptr<const cloud::Client> cloud_;
};

}  // namespace vistrel::roster
