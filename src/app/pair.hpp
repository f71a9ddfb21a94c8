// `relay pair` and `relay login`: joining this machine to an account from
// the console, by a phone's approval or by signing in here.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "pairing/pairing.hpp"

namespace vistrel::app {

// args are those after the subcommand's name. "-h" prints the usage and
// succeeds; an interrupt while waiting ends them successfully with nothing
// changed.
core::Result<void> runPair(const std::vector<std::string>& args);
core::Result<void> runLogin(const std::vector<std::string>& args);

// Waits for the credential of a started pairing. A cloud that never says
// the pairing is gone still does not keep the relay waiting past its
// lifetime: then the pairing counts as gone.
boost::asio::awaitable<core::Result<pairing::Credential>> waitAdopted(core::ContextPtr ctx, pairing::Client client,
                                                                      pairing::Started started);

}  // namespace vistrel::app
