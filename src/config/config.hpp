// The relay's resolved configuration: built-in defaults, then the JSON file,
// then BRENVOX_RELAY_ variables, then command-line flags, validated and
// completed once at start and read-only afterwards.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/flags.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/log.hpp"

namespace vistrel::config {

// The cloud used when the configuration names none.
inline constexpr std::string_view kDefaultCloudURL = "https://cloud.vistrel.invalid";

// Recording of a configured camera without an account (the "record" object).
struct LocalRecording {
  int RetentionDays = 14;
  bool Audio = false;
  std::string Stream = "main";  // "main" or "sub"
  std::string Retain = "all";   // "all" or "events"
  std::string RTSPURL;          // empty: asked from the camera over ONVIF
  int OnvifPort = 0;            // 0: the camera's known ONVIF address, else 80
  std::string Username;
  std::string Password;
};

struct StaticCamera {
  std::string Name, Host;
  int Port = 0;  // 0 means 554, applied at start-up
  std::optional<LocalRecording> Record;
};

struct Config {
  std::string APIAddr = ":8088";
  std::string RelayBind;
  int RelayPortStart = 8600;
  std::string PublicHost;
  std::string Token;
  std::string TLSCert;
  std::string TLSKey;
  bool TLSSelfSigned = false;
  std::string ConfigPath;                // the file that was read; empty when none
  std::vector<std::string> UnknownKeys;  // dotted, sorted
  core::Duration DiscoveryInterval = std::chrono::seconds(60);
  bool Discovery = true;
  std::string LogLevel = "info";
  std::vector<StaticCamera> Cameras;
  bool ReachabilityCheck = true;
  std::vector<std::string> StunServers;
  bool PortMapping = true;
  std::string TunnelAddr;
  std::string TunnelID;
  std::string TunnelToken;
  bool TunnelInsecure = false;
  bool TunnelPlaintext = true;
  std::string CloudURL;
  std::string VaultEmail;
  std::string VaultPassphrase;
  std::string VaultPassphraseFile;
  core::Duration VaultInterval = std::chrono::minutes(5);
  std::string RosterKey;  // after loading, the resolved key
  std::string RosterKeyFile;
  bool UpdateCheck = true;
  std::string UpdateURL;
  bool AutoUpdate = true;
  bool RemoteUpdate = true;
  std::string RecordingsDir;
  double MinFreePercent = 15;
  double MaxRecordingGB = 0;
  bool Detect = true;
  std::string DetectDevice = "auto";
  int DetectThreads = 0;
  int DetectMaxFps = 0;
  std::string DetectDir;
  std::string DetectPackURL;
  std::string DetectPackFile;
  std::string DetectPackDir;
  bool GeneratedToken = false;  // the token was generated at load

  std::string Cloud() const { return CloudURL.empty() ? std::string(kDefaultCloudURL) : CloudURL; }
  bool TLSEnabled() const { return !TLSCert.empty() && !TLSKey.empty(); }
  bool TunnelEnabled() const { return !TunnelAddr.empty() && !TunnelID.empty() && !TunnelToken.empty(); }
  bool RosterEnabled() const { return !CloudURL.empty() && !RosterKey.empty() && !TunnelToken.empty(); }
  bool VaultEnabled() const { return !CloudURL.empty() && !VaultEmail.empty(); }
};

// Resolves the configuration from the arguments after the program name.
// "-h" or "-help" prints the flags to standard error and yields ErrHelp.
core::Result<Config> Load(const std::vector<std::string>& args);

// The recordings directory beside a configuration file ("recordings" in
// the working directory without one).
std::string DefaultRecordingsDir(std::string_view configPath);
// The recordings directory a configuration file names, or the default.
std::string RecordingsDirOf(const std::string& configPath);
// The detection directory a configuration file names, or "".
std::string DetectDirOf(const std::string& configPath);

// Where the subcommands look when no file is named.
std::string defaultConfigPath();
// Proves the file writable, or creates it as "{}" with its directory.
core::Result<void> ensureConfigFile(const std::string& path);

// The few settings the pairing commands read; all empty when the file is
// missing or not valid JSON.
struct FileSettings {
  std::string CloudURL;
  std::string APIAddr;
  std::string PublicHost;
  std::string TLSCert;
  bool TLSSelfSigned = false;
};
FileSettings fromFile(const std::string& path);

void warnUnknownKeys(const core::Logger& log, const Config& c);

// Where state files live: $STATE_DIRECTORY, the configuration's directory,
// the user's configuration directory's "vistrel", or ".".
std::string stateDir(const Config& c);
std::string detectDir(const Config& c);

// One address of the machine: the interface's name and the address text.
struct InterfaceAddr {
  std::string Name;
  std::string Address;  // "192.168.1.5", "fe80::1"; a "/prefix" is ignored
};
// Every address of every interface of the machine.
std::vector<InterfaceAddr> listInterfaceAddrs();

// The API URL pairing and the setup code announce, "" when nothing fits.
std::string apiAddrToDeclare(const std::string& configPath);
std::string apiAddrToDeclare(const std::string& configPath, const std::vector<InterfaceAddr>& ifaces);

// The machine's only LAN IPv4 address, or "" when there is none or several.
std::string soleLANAddress();
std::string soleLANAddress(const std::vector<InterfaceAddr>& ifaces);

// The port of "host:port".
core::Result<int> portOf(std::string_view addr);
// The port of "host:port", 8088 when it has none.
int apiPort(std::string_view addr);

}  // namespace vistrel::config
