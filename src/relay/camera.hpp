// A registered camera as the relay publishes it, and the id that names it.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/timefmt.hpp"

namespace vistrel::relay {

inline constexpr std::string_view kSourceManual = "manual";
inline constexpr std::string_view kSourceDiscovered = "discovered";

struct Camera {
  std::string ID;
  std::string Name;
  std::string Host;
  int Port = 0;
  std::string Source;
  std::string XAddr;
  std::string EndpointRef;
  std::string PublicHost;
  int PublicPort = 0;
  std::string RTSPURL;
  bool TLS = false;
  bool Privacy = false;
  core::SystemTime CreatedAt{};
  core::SystemTime LastSeen{};

  // A copy with PublicHost replaced when host is non-empty and RTSPURL
  // rebuilt from the public host, the public port and TLS.
  Camera WithPublicHost(std::string_view host) const;
  // "host:port" of the camera's ONVIF service taken from XAddr, or empty
  // when XAddr does not point at this camera's own host.
  std::string ONVIFTarget() const;
  // The published form, keys in their fixed order.
  boost::json::object ToJSON() const;
  // ToJSON's object as core::json::Indent writes it `depth` levels deep
  // (two spaces a level), appended to out without building it first; with
  // PublicHost and RTSPURL as WithPublicHost(publicHost) gives them and
  // Privacy replaced by `privacy`.
  void AppendJSON(std::string& out, int depth, std::string_view publicHost, bool privacy) const;
  // AppendJSON in three parts, so that a writer can keep the first and the
  // last, which do not depend on the request: the object up to the
  // published host; publicHost, publicPort, rtspUrl, tls and privacy, with
  // `hostLiteral` the host as the inside of a JSON string (what
  // core::json::AppendString writes between the quotes); and the rest.
  void AppendJSONHead(std::string& out, int depth) const;
  void AppendJSONPublished(std::string& out, int depth, std::string_view hostLiteral, bool privacy) const;
  void AppendJSONTail(std::string& out, int depth) const;
};

// The camera id: the first 12 lowercase hex digits of SHA-1 over
// core::JoinHostPort(host, port).
std::string idFor(std::string_view host, int port);

}  // namespace vistrel::relay
