// The program's main line: subcommand dispatch and the relay's run.
#pragma once

#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vistrel::app {

// args are those after the program name.
core::Result<void> run(const std::vector<std::string>& args);

// Runs the relay until ctx ends; also what the service runner calls.
core::Result<void> runRelay(core::ContextPtr ctx, const std::vector<std::string>& args);

}  // namespace vistrel::app
