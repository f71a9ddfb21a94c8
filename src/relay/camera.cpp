/*
 * Derives a camera's id and public RTSP address, works out the host and port of its ONVIF service,
 * and renders the camera as JSON in two ways. ToJSON builds a value tree, while the AppendJSON
 * family writes the same members in the same order as indented text, straight into a string. The
 * text comes in three pieces that have to be called as head, published, tail, because the head
 * opens the brace and the tail closes it. A member added to one form has to be added to the other
 * as well.
 */
#include "relay/camera.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <memory>
#include <stdexcept>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/encoding.hpp"
#include "core/json_out.hpp"
#include "core/netaddr.hpp"
#include "core/text.hpp"
#include "core/uri.hpp"

namespace vistrel::relay {

std::string idFor(std::string_view host, int port) {
  std::string text = core::JoinHostPort(host, port);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // EVP_Digest returns 1 on success; the test on n covers the six bytes read below, which become
  // the twelve hex digits.
  if (EVP_Digest(text.data(), text.size(), md, &n, EVP_sha1(), nullptr) != 1 || n < 6) {
    throw std::runtime_error("sha1 unavailable");
  }
  return core::HexEncode(std::span<const uint8_t>(md, 6));
}

Camera Camera::WithPublicHost(std::string_view host) const {
  Camera c = *this;
  // An empty host keeps the stored one but the URL is still rebuilt, which is how registerCamera
  // fills it in for a new camera.
  if (!host.empty()) c.PublicHost = std::string(host);
  c.RTSPURL = std::string(c.TLS ? "rtsps" : "rtsp") + "://" + c.PublicHost + ":" + std::to_string(c.PublicPort);
  return c;
}

std::string Camera::ONVIFTarget() const {
  auto parsed = core::ParseURI(core::Trim(XAddr));
  if (!parsed) return {};
  const boost::urls::url_view& u = *parsed;
  int defaultPort;
  switch (u.scheme_id()) {
    case boost::urls::scheme::http: defaultPort = 80; break;
    case boost::urls::scheme::https: defaultPort = 443; break;
    default: return {};
  }
  if (!core::EqualFold(u.host_address(), Host)) return {};
  int port = defaultPort;
  // A URL may carry a colon with no digits after it; that counts as no port and keeps the scheme's
  // default.
  if (u.has_port() && !u.port().empty()) {
    auto p = core::ParsePort(u.port());
    if (!p) return {};
    port = *p;
  }
  return core::JoinHostPort(Host, port);
}

boost::json::object Camera::ToJSON() const {
  boost::json::object o;
  o["id"] = ID;
  o["name"] = Name;
  o["host"] = Host;
  o["port"] = Port;
  o["source"] = Source;
  // Optional members are left out when unset, not written as empty strings or false.
  if (!XAddr.empty()) o["xaddr"] = XAddr;
  if (!EndpointRef.empty()) o["endpointRef"] = EndpointRef;
  o["publicHost"] = PublicHost;
  o["publicPort"] = PublicPort;
  o["rtspUrl"] = RTSPURL;
  o["tls"] = TLS;
  if (Privacy) o["privacy"] = true;
  o["createdAt"] = core::FormatRFC3339Nano(CreatedAt);
  o["lastSeen"] = core::FormatRFC3339Nano(LastSeen);
  return o;
}

namespace {

// Starts the next member of an object written `depth` levels deep.
void jsonKey(std::string& out, int depth, std::string_view k, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('\n');
  // Members sit one level deeper than the object's braces: at depth 1 they are indented by four
  // spaces.
  out.append(size_t(depth + 1) * 2, ' ');
  out.push_back('"');
  out += k;  // keys are plain ASCII
  out += "\": ";
}

void jsonText(std::string& out, int depth, std::string_view k, std::string_view v) {
  jsonKey(out, depth, k);
  core::json::AppendString(out, v);
}

void jsonInt(std::string& out, int depth, std::string_view k, int v) {
  jsonKey(out, depth, k);
  // The longest int takes 11 characters, so the buffer always suffices and ec needs no check.
  char buf[16];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

}  // namespace

void Camera::AppendJSON(std::string& out, int depth, std::string_view publicHost, bool privacy) const {
  std::string literal;
  core::json::AppendString(literal, publicHost.empty() ? std::string_view(PublicHost) : publicHost);
  AppendJSONHead(out, depth);
  // AppendString's quotes are cut off here because the published part puts the host inside two
  // different strings.
  AppendJSONPublished(out, depth, std::string_view(literal).substr(1, literal.size() - 2), privacy);
  AppendJSONTail(out, depth);
}

void Camera::AppendJSONHead(std::string& out, int depth) const {
  out.push_back('{');
  jsonKey(out, depth, "id", true);
  core::json::AppendString(out, ID);
  jsonText(out, depth, "name", Name);
  jsonText(out, depth, "host", Host);
  jsonInt(out, depth, "port", Port);
  jsonText(out, depth, "source", Source);
  if (!XAddr.empty()) jsonText(out, depth, "xaddr", XAddr);
  if (!EndpointRef.empty()) jsonText(out, depth, "endpointRef", EndpointRef);
}

void Camera::AppendJSONPublished(std::string& out, int depth, std::string_view hostLiteral, bool privacy) const {
  // Escaping works character by character, so the URL's literal is the
  // host's literal between ASCII pieces.
  char port[16];
  auto [end, ec] = std::to_chars(port, port + sizeof port, PublicPort);
  std::string_view portText(port, size_t(end - port));
  jsonKey(out, depth, "publicHost");
  out.push_back('"');
  out += hostLiteral;
  out.push_back('"');
  jsonKey(out, depth, "publicPort");
  out += portText;
  jsonKey(out, depth, "rtspUrl");
  // Has to spell the URL exactly as WithPublicHost does, since ToJSON publishes that one.
  out += TLS ? "\"rtsps://" : "\"rtsp://";
  out += hostLiteral;
  out.push_back(':');
  out += portText;
  out.push_back('"');
  jsonKey(out, depth, "tls");
  out += TLS ? "true" : "false";
  if (privacy) {
    jsonKey(out, depth, "privacy");
    out += "true";
  }
}

void Camera::AppendJSONTail(std::string& out, int depth) const {
  jsonText(out, depth, "createdAt", core::FormatRFC3339Nano(CreatedAt));
  jsonText(out, depth, "lastSeen", core::FormatRFC3339Nano(LastSeen));
  // The closing brace goes back to the object's own depth, with no comma or newline after it, so
  // the caller can continue.
  out.push_back('\n');
  out.append(size_t(depth) * 2, ' ');
  out.push_back('}');
}

}  // namespace vistrel::relay
