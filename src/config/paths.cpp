#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include "config/config.hpp"
#include "config/textutil.hpp"
#include "core/atomic_file.hpp"
#include "core/text.hpp"

namespace vistrel::config {

namespace {

// Interfaces of containers, VMs and VPNs: their addresses are not the LAN.
constexpr std::array<std::string_view, 9> kVirtualPrefixes = {"docker", "br-",  "veth", "virbr", "tailscale",
                                                              "tun",    "utun", "wg",   "zt"};

struct IP {
  bool v4 = false;
  std::array<unsigned char, 16> b{};  // the IPv4 address in b[0..3] when v4
  std::string text;
};

// Parses an address literal; IPv4-mapped IPv6 addresses become IPv4.
std::optional<IP> parseIP(std::string_view s) {
  std::string str(s.substr(0, s.find('/')));
  IP ip;
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, str.c_str(), &a4) == 1) {
    ip.v4 = true;
    std::memcpy(ip.b.data(), &a4, 4);
  } else if (::inet_pton(AF_INET6, str.c_str(), &a6) == 1) {
    std::memcpy(ip.b.data(), &a6, 16);
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.b.data(), kMapped, 12) == 0) {
      ip.v4 = true;
      std::memmove(ip.b.data(), ip.b.data() + 12, 4);
      std::fill(ip.b.begin() + 4, ip.b.end(), 0);
    }
  } else {
    return std::nullopt;
  }
  char buf[INET6_ADDRSTRLEN];
  if (ip.v4) {
    ::inet_ntop(AF_INET, ip.b.data(), buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, ip.b.data(), buf, sizeof buf);
  }
  ip.text = buf;
  return ip;
}

bool isLoopbackIP(const IP& ip) {
  if (ip.v4) return ip.b[0] == 127;
  static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.b.data(), kLoop6, 16) == 0;
}

bool isLoopback(std::string_view host) {
  if (core::EqualFoldKey(host, "localhost")) return true;
  if (host.find('/') != std::string_view::npos) return false;
  auto ip = parseIP(host);
  return ip && isLoopbackIP(*ip);
}

core::Result<void> writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return core::Fail(core::PathError("open", path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return core::Fail(core::PathError("write", path, err));
    }
    data.remove_prefix(size_t(n));
  }
  if (::close(fd) != 0) return core::Fail(core::PathError("close", path, errno));
  return {};
}

}  // namespace

std::string DefaultRecordingsDir(std::string_view configPath) {
  if (configPath.empty()) return "recordings";
  return path::Join({path::Dir(configPath), "recordings"});
}

std::string defaultConfigPath() {
  const char* programData = std::getenv("ProgramData");
  if (::geteuid() == 0 && programData != nullptr && *programData != '\0') {
    return path::Join({programData, "Vistrel", "relay.json"});
  }
  if (auto dir = path::UserConfigDir()) return path::Join({*dir, "Vistrel", "relay.json"});
  return "relay.json";
}

core::Result<void> ensureConfigFile(const std::string& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != ENOENT) return core::Fail(core::PathError("open", p, errno));
  if (auto r = path::MkdirAll(path::Dir(p), 0755); !r) return r;
  return writeNewFile(p, "{}\n", 0600);
}

std::string stateDir(const Config& c) {
  if (const char* sd = std::getenv("STATE_DIRECTORY"); sd != nullptr && *sd != '\0') {
    std::string_view v(sd);
    return std::string(v.substr(0, v.find(':')));
  }
  if (!c.ConfigPath.empty()) return path::Dir(c.ConfigPath);
  if (auto dir = path::UserConfigDir()) {
    std::string d = path::Join({*dir, "vistrel"});
    (void)path::MkdirAll(d, 0700);  // a later write names the problem better
    return d;
  }
  return ".";
}

std::string detectDir(const Config& c) {
  if (!c.DetectDir.empty()) return c.DetectDir;
  return path::Join({stateDir(c), "detect"});
}

std::vector<InterfaceAddr> listInterfaceAddrs() {
  std::vector<InterfaceAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN];
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.push_back({i->ifa_name, buf});
  }
  ::freeifaddrs(list);
  return out;
}

std::string soleLANAddress() {
  return soleLANAddress(listInterfaceAddrs());
}

std::string soleLANAddress(const std::vector<InterfaceAddr>& ifaces) {
  std::set<std::string> excluded;
  for (const auto& a : ifaces) {
    bool virt = std::any_of(kVirtualPrefixes.begin(), kVirtualPrefixes.end(),
                            [&](std::string_view p) { return a.Name.starts_with(p); });
    if (!virt) continue;
    if (auto ip = parseIP(a.Address)) excluded.insert(ip->text);
  }
  std::vector<std::string> kept;
  for (const auto& a : ifaces) {
    auto ip = parseIP(a.Address);
    if (!ip || !ip->v4 || isLoopbackIP(*ip)) continue;
    if (ip->b[0] == 169 && ip->b[1] == 254) continue;  // link-local
    if (excluded.contains(ip->text)) continue;
    kept.push_back(ip->text);
  }
  return kept.size() == 1 ? kept[0] : "";
}

std::string apiAddrToDeclare(const std::string& configPath) {
  return apiAddrToDeclare(configPath, listInterfaceAddrs());
}

std::string apiAddrToDeclare(const std::string& configPath, const std::vector<InterfaceAddr>& ifaces) {
  FileSettings f = fromFile(configPath);
  auto split = text::SplitHostPort(f.APIAddr);
  int port = 8088;
  if (split) {
    if (auto n = text::Atoi(split->second); n && *n > 0) port = *n;
  }
  const std::string scheme = (f.TLSSelfSigned || !f.TLSCert.empty()) ? "https" : "http";
  std::string host(core::TrimSpace(f.PublicHost));
  if (host.empty() && split) {
    const std::string& h = split->first;
    if (!h.empty() && h != "0.0.0.0" && h != "::" && !isLoopback(h)) host = h;
  }
  if (host.empty()) host = soleLANAddress(ifaces);
  if (host.empty()) return "";
  return scheme + "://" + text::JoinHostPort(host, std::to_string(port));
}

core::Result<int> portOf(std::string_view addr) {
  auto split = text::SplitHostPort(addr);
  if (!split) return std::unexpected(split.error());
  return text::Atoi(split->second);
}

int apiPort(std::string_view addr) {
  auto p = portOf(addr);
  return p ? *p : 8088;
}

}  // namespace vistrel::config
