/*
 * Parses rtsp and rtsps URLs into parts, writes them back as text, and resolves a media's control
 * value against a base URL. ParseURL keeps user and password apart from the target, and String
 * leaves them out, so its result carries no credentials. Parse failures quote the URL only in the
 * form RedactURL gives it.
 */
#include "media/rtsp/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>

#include "core/log.hpp"
#include "core/netaddr.hpp"
#include "core/text.hpp"
#include "core/uri.hpp"

namespace vistrel::media::rtsp {

std::string URL::HostPort() const {
  return core::JoinHostPort(host, port);
}

std::string URL::String() const {
  // A colon in the host means an IPv6 address, which ParseURL stores without brackets; they are
  // put back to keep it apart from the port.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string out = scheme + "://" + h;
  if (portGiven) out += ":" + std::to_string(port);
  return out + target;
}

core::Result<URL> ParseURL(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return core::Fail("rtsp: bad URL " + core::Quote(core::RedactURL(text)) + ": " + std::string(why));
  };
  auto r = core::ParseURI(text);
  if (!r) return fail("not a URL");
  const boost::urls::url_view& u = *r;
  URL out;
  out.scheme = core::ToLower(u.scheme());
  if (out.scheme != "rtsp" && out.scheme != "rtsps") return fail("the scheme is not rtsp or rtsps");
  if (!u.has_authority() || u.encoded_host().empty()) return fail("no host");
  if (u.host_type() == boost::urls::host_type::ipv6) {
    out.host = u.host_ipv6_address().to_string();
  } else if (u.host_type() == boost::urls::host_type::ipvfuture) {
    return fail("unsupported host");
  } else {
    out.host = std::string(u.host());
  }
  if (u.has_port()) {
    auto ps = u.port();
    unsigned p = 0;
    auto [ptr, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), p);
    // from_chars stops at the first non-digit, so ptr must reach the end for "554x" to be refused;
    // an empty port fails with an error code.
    if (ec != std::errc() || ptr != ps.data() + ps.size() || p == 0 || p > 65535) return fail("bad port");
    out.port = uint16_t(p);
    out.portGiven = true;
  } else {
    out.port = out.scheme == "rtsps" ? 322 : 554;
  }
  if (u.has_userinfo()) {
    out.user = std::string(u.user());
    if (u.has_password()) out.password = std::string(u.password());
  }
  out.target = std::string(u.encoded_path());
  if (out.target.empty()) out.target = "/";
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  return out;
}

std::string ResolveControl(std::string_view base, std::string_view control) {
  if (control.empty() || control == "*") return std::string(base);
  if (core::HasPrefixFold(control, "rtsp://") || core::HasPrefixFold(control, "rtsps://")) return std::string(control);
  std::string out(base);
  if (control.front() == '/') {
    // An absolute path replaces the base's path.
    size_t scheme = out.find("://");
    size_t slash = scheme == std::string::npos ? std::string::npos : out.find('/', scheme + 3);
    if (slash != std::string::npos) out.resize(slash);
    return out + std::string(control);
  }
  if (out.empty() || out.back() != '/') out.push_back('/');
  return out + std::string(control);
}

}  // namespace vistrel::media::rtsp
