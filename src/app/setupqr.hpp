// `relay qr`: the setup code that hands the app this relay's address and
// API token.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace vistrel::app {

// args are those after "qr". Prints the code on standard output; "-h"
// prints the flags and succeeds.
core::Result<void> runSetupQR(const std::vector<std::string>& args);

}  // namespace vistrel::app
