// Host name lookups with a time limit that really ends them: the caller
// gets its answer by the limit (or when its context ends) whatever the DNS
// server does, the lookup itself is stopped then, and nothing ever waits
// for a lookup that was given up.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"

namespace vistrel::net {

using Addresses = std::vector<boost::asio::ip::address>;

// Looks a host name up. It should stop once ctx ends (its deadline is the
// caller's limit), but nobody waits for it to: a lookup that never ends
// only costs its own frame.
using LookupFunc =
    std::function<boost::asio::awaitable<core::Result<Addresses>>(std::string host, core::ContextPtr ctx)>;

struct ResolverOptions {
  // DNS servers as "ip" or "ip:port" ("[ip6]:port"); empty: the system's.
  std::vector<std::string> servers{};
  // Replaces the DNS lookup; numeric hosts never reach it.
  LookupFunc lookup{};
};

class Resolver {
 public:
  explicit Resolver(ResolverOptions opts = {});

  // The host's addresses: a numeric host as it is, a name through the
  // lookup. Errors read "lookup <host>: <cause>", the cause "i/o timeout"
  // at the limit and "operation was canceled" when ctx ended first.
  boost::asio::awaitable<core::Result<Addresses>> Resolve(std::string host, core::Duration limit,
                                                          core::ContextPtr ctx) const;

 private:
  LookupFunc lookup_;
};

// The lookup of the hosts file and DNS (c-ares, driven by the caller's
// event loop); servers as in ResolverOptions.
LookupFunc DNSLookup(std::vector<std::string> servers = {});

}  // namespace vistrel::net
