/*
 * Decides where the configuration, state and recordings live, and which address the API should
 * announce. File locations come from environment variables first and fall back to the
 * configuration's own directory, the user's configuration directory or a relative path. The
 * announced URL is built from the settings file, with the machine's network interfaces consulted
 * for a host when the settings give no usable one. The overloads taking an interface list hold the
 * logic, while those without it query the system first.
 */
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
#include "core/netaddr.hpp"
#include "core/text.hpp"

namespace vistrel::config {

namespace {

// Interfaces of containers, VMs and VPNs: their addresses are not the LAN.
constexpr std::array<std::string_view, 9> kVirtualPrefixes = {"docker", "br-",  "veth", "virbr", "tailscale",
                                                              "tun",    "utun", "wg",   "zt"};

// An interface's address without its "/prefix".
std::optional<boost::asio::ip::address> interfaceIP(std::string_view s) {
  return core::ParseIP(s.substr(0, s.find('/')));
}

// Names are not resolved: apart from localhost, anything that does not parse as an IP address
// counts as not loopback.
bool isLoopback(std::string_view host) {
  if (core::EqualFoldKey(host, "localhost")) return true;
  auto ip = core::ParseIP(host);
  return ip && core::IsLoopback(*ip);
}

core::Result<void> writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return core::Fail(core::PathError("open", path, errno));
  // write may accept only part of the data, so the loop drops what was taken and continues with
  // the rest.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return core::Fail(core::PathError("write", path, err));
    }
    data.remove_prefix(size_t(n));
  }
  // Checked because some file systems report a failed write only on close.
  if (::close(fd) != 0) return core::Fail(core::PathError("close", path, errno));
  return {};
}

}  // namespace

// "/etc/v/relay.json" gives "/etc/v/recordings"; without a configuration path the result is
// relative to the working directory.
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
  // Opening without O_CREAT or O_TRUNC tests that the file exists and is writable while leaving
  // its content alone.
  int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  // Only a missing file is created. Any other failure, such as denied permission, is returned.
  if (errno != ENOENT) return core::Fail(core::PathError("open", p, errno));
  if (auto r = path::MkdirAll(path::Dir(p), 0755); !r) return r;
  // An empty JSON object is a valid document that sets nothing; the mode limits access to the
  // owner.
  return writeNewFile(p, "{}\n", 0600);
}

std::string stateDir(const Config& c) {
  if (const char* sd = std::getenv("STATE_DIRECTORY"); sd != nullptr && *sd != '\0') {
    std::string_view v(sd);
    // systemd joins several state directories with colons and the first one is used:
    // "/var/lib/a:/var/lib/b" gives "/var/lib/a".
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

// Yields one entry per address, so an interface with several appears several times. A failed query
// gives an empty list, the same as having no addresses.
std::vector<InterfaceAddr> listInterfaceAddrs() {
  std::vector<InterfaceAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null pointer here.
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
  // Collected in a pass of its own so that an address also found on a virtual interface is dropped
  // wherever it appears, whatever the list order.
  std::set<std::string> excluded;
  for (const auto& a : ifaces) {
    bool virt = std::any_of(kVirtualPrefixes.begin(), kVirtualPrefixes.end(),
                            [&](std::string_view p) { return a.Name.starts_with(p); });
    if (!virt) continue;
    if (auto ip = interfaceIP(a.Address)) excluded.insert(ip->to_string());
  }
  std::vector<std::string> kept;
  for (const auto& a : ifaces) {
    auto ip = interfaceIP(a.Address);
    if (!ip || !ip->is_v4() || core::IsLoopback(*ip) || core::IsLinkLocal(*ip)) continue;
    if (excluded.contains(ip->to_string())) continue;
    kept.push_back(ip->to_string());
  }
  // Two candidates give no answer rather than an arbitrary pick. Duplicates are not merged, so one
  // address listed on two physical interfaces also yields "".
  return kept.size() == 1 ? kept[0] : "";
}

std::string apiAddrToDeclare(const std::string& configPath) {
  return apiAddrToDeclare(configPath, listInterfaceAddrs());
}

std::string apiAddrToDeclare(const std::string& configPath, const std::vector<InterfaceAddr>& ifaces) {
  FileSettings f = fromFile(configPath);
  auto split = core::SplitHostPort(f.APIAddr);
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
  return scheme + "://" + core::JoinHostPort(host, port);
}

core::Result<int> portOf(std::string_view addr) {
  auto split = core::SplitHostPort(addr);
  if (!split) return std::unexpected(split.error());
  return text::Atoi(split->second);
}

// The fallback covers only text that does not parse: port 0 is returned as 0, whereas
// apiAddrToDeclare replaces it with 8088.
int apiPort(std::string_view addr) {
  auto p = portOf(addr);
  return p ? *p : 8088;
}

}  // namespace vistrel::config
