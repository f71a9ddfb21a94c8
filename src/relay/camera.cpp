#include "relay/camera.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <memory>
#include <stdexcept>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/json_out.hpp"

namespace vistrel::relay {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<int> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 1 || v > 65535) return std::nullopt;
  return v;
}

}  // namespace

std::string JoinHostPort(std::string_view host, int port) {
  std::string out;
  out.reserve(host.size() + 8);
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

std::optional<std::pair<std::string, int>> SplitHostPort(std::string_view target) {
  auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parsePort(target.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = target.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{std::string(host), *port};
}

std::string idFor(std::string_view host, int port) {
  std::string text = JoinHostPort(host, port);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), md, &n, EVP_sha1(), nullptr) != 1 || n < 6) {
    throw std::runtime_error("sha1 unavailable");
  }
  static const char hex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 6; ++i) {
    id += hex[md[i] >> 4];
    id += hex[md[i] & 15];
  }
  return id;
}

Camera Camera::WithPublicHost(std::string_view host) const {
  Camera c = *this;
  if (!host.empty()) c.PublicHost = std::string(host);
  c.RTSPURL = std::string(c.TLS ? "rtsps" : "rtsp") + "://" + c.PublicHost + ":" + std::to_string(c.PublicPort);
  return c;
}

std::string Camera::ONVIFTarget() const {
  auto parsed = boost::urls::parse_uri(trimSpace(XAddr));
  if (!parsed) return {};
  const boost::urls::url_view& u = *parsed;
  int defaultPort;
  switch (u.scheme_id()) {
    case boost::urls::scheme::http: defaultPort = 80; break;
    case boost::urls::scheme::https: defaultPort = 443; break;
    default: return {};
  }
  if (!equalFoldASCII(u.host_address(), Host)) return {};
  int port = defaultPort;
  if (u.has_port() && !u.port().empty()) {
    auto p = parsePort(u.port());
    if (!p) return {};
    port = *p;
  }
  return JoinHostPort(Host, port);
}

boost::json::object Camera::ToJSON() const {
  boost::json::object o;
  o["id"] = ID;
  o["name"] = Name;
  o["host"] = Host;
  o["port"] = Port;
  o["source"] = Source;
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

void Camera::AppendJSON(std::string& out, int depth, std::string_view publicHost, bool privacy) const {
  std::string_view host = publicHost.empty() ? std::string_view(PublicHost) : publicHost;
  const size_t inner = size_t(depth + 1) * 2;
  auto key = [&](std::string_view k, bool first = false) {
    if (!first) out.push_back(',');
    out.push_back('\n');
    out.append(inner, ' ');
    out.push_back('"');
    out += k;  // keys are plain ASCII
    out += "\": ";
  };
  auto text = [&](std::string_view k, std::string_view v) {
    key(k);
    core::json::AppendString(out, v);
  };
  auto number = [&](std::string_view k, int v) {
    key(k);
    char buf[16];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, p);
  };
  out.push_back('{');
  key("id", true);
  core::json::AppendString(out, ID);
  text("name", Name);
  text("host", Host);
  number("port", Port);
  text("source", Source);
  if (!XAddr.empty()) text("xaddr", XAddr);
  if (!EndpointRef.empty()) text("endpointRef", EndpointRef);
  text("publicHost", host);
  number("publicPort", PublicPort);
  key("rtspUrl");
  std::string url = TLS ? "rtsps://" : "rtsp://";
  url += host;
  url.push_back(':');
  url += std::to_string(PublicPort);
  core::json::AppendString(out, url);
  key("tls");
  out += TLS ? "true" : "false";
  if (privacy) {
    key("privacy");
    out += "true";
  }
  text("createdAt", core::FormatRFC3339Nano(CreatedAt));
  text("lastSeen", core::FormatRFC3339Nano(LastSeen));
  out.push_back('\n');
  out.append(size_t(depth) * 2, ' ');
  out.push_back('}');
}

}  // namespace vistrel::relay
