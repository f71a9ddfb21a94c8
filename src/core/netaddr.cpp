/*
 * Splits, joins and parses host and port texts and classifies IP addresses. The classifiers first
 * turn an IPv4-mapped IPv6 address into plain IPv4, so both spellings of an address get the same
 * answer. Splitting checks the shape of the text alone; whether a port is a usable number is
 * decided by a separate step.
 */
#include "core/netaddr.hpp"

#include <charconv>

namespace vistrel::core {

namespace ip = boost::asio::ip;

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(Error("address " + std::string(hp) + ": " + std::string(why)));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hp.rfind(':');
  // This also turns away empty text, so reading hp[0] below is valid.
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail(kMissingPort);
    // The last colon must directly follow the bracket. "[::1]:80:90" has a colon there but a later
    // one too; "[::1]80" has none there, so its port is missing.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail(kTooManyColons);
      return fail(kMissingPort);
    }
    host = hp.substr(1, end - 1);
    // Moves the stray-bracket searches past the legitimate pair: for "[::1]:80" they start at 1
    // and 5.
    j = 1, k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  // The port may be empty, as in "host:"; SplitHostPortNumber rejects that through ParsePort.
  return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

std::optional<std::pair<std::string, int>> SplitHostPortNumber(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return std::nullopt;
  auto port = ParsePort(hp->second);
  if (!port) return std::nullopt;
  return std::pair{std::move(hp->first), *port};
}

std::optional<int> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so "80x" is caught by the end check; it accepts a
  // minus sign, which the range check catches.
  if (ec != std::errc() || p != s.data() + s.size() || v < 1 || v > 65535) return std::nullopt;
  return v;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  // A colon marks an IPv6 literal, which needs brackets to set it apart from the port. Pass the
  // host without brackets, or it gets a second pair.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

std::string JoinHostPort(std::string_view host, int port) {
  return JoinHostPort(host, std::to_string(port));
}

ip::address Unmap(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<ip::address> ParseIP(std::string_view text) {
  if (text.find('%') != std::string_view::npos) return std::nullopt;  // a zone is no part of a literal
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return Unmap(a);
}

bool IsLoopback(const ip::address& a) {
  ip::address u = Unmap(a);
  if (u.is_v4()) return u.to_v4().to_bytes()[0] == 127;
  return u.to_v6().is_loopback();
}

bool IsLinkLocal(const ip::address& a) {
  ip::address u = Unmap(a);
  if (u.is_v4()) {
    auto b = u.to_v4().to_bytes();
    return b[0] == 169 && b[1] == 254;
  }
  auto b = u.to_v6().to_bytes();
  // The mask keeps the top two bits, so the range runs from fe80 to febf.
  return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

bool IsPrivate(const ip::address& a) {
  ip::address u = Unmap(a);
  if (u.is_v4()) {
    auto b = u.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // Dropping the lowest bit matches both fc and fd as the first byte.
  return (u.to_v6().to_bytes()[0] & 0xFE) == 0xFC;
}

}  // namespace vistrel::core
