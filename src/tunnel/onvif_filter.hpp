// The ONVIF service of a camera that is private (or cannot be told apart
// from one) reached through the tunnel: a filtered exchange of SOAP
// requests, one at a time, instead of a splice.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/duration.hpp"
#include "core/log.hpp"
#include "net/stream.hpp"

namespace vistrel::tunnel {

namespace asio = boost::asio;

// A lower-cased path under "/onvif/", already clean (no "." or ".."
// segments, no doubled or trailing slash), of printable ASCII without "\"
// and "%".
bool onvifPathOK(std::string_view path);

struct ONVIFLimits {
  core::Duration op = std::chrono::seconds(30);      // a request from the viewer, an answer from the camera
  core::Duration total = std::chrono::seconds(120);  // the whole exchange
  size_t maxBody = 1 << 20;                          // of a request and of an answer
};

// Passes POST requests to clean ONVIF paths and XML answers, with buffered
// bodies of exact length; anything else gets a closing 403, 413 or 502.
// Both streams must be on one strand; ends with both closed.
asio::awaitable<void> FilteredONVIF(net::AnyStream viewer, net::AnyStream camera, core::LoggerPtr log,
                                    ONVIFLimits limits = {});

}  // namespace vistrel::tunnel
