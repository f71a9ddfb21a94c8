// The HTML status page a person sees at the API's root.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "relay/camera.hpp"

namespace vistrel::api {

struct StatusView {
  std::string Version;
  int64_t UptimeSeconds = 0;
  bool TLS = false;
  std::vector<relay::Camera> Cameras;
  std::string Now;
  std::string Verdict;     // of the last reachability report, or empty
  std::string Advice;      // its advice for the owner, or empty
  std::string Token = {};  // the token the page was opened with, carried into its links
};

// Every value is HTML-escaped on its way into the page.
std::string RenderStatusPage(const StatusView& v);

// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string HTMLEscape(std::string_view s);

}  // namespace vistrel::api
