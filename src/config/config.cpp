/*
 * Builds the relay's settings in layers: built-in defaults, the JSON file, environment variables,
 * then flags, where a later layer overrides an earlier one. Load parses the flags first, since
 * -config can name the file, but applies them last. finalize runs once on the merged result,
 * because its checks compare fields that may come from different layers; it also reads the secret
 * files and fills in what is still missing. The first error ends loading, and no partial Config is
 * returned.
 */
#include "config/config.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/file.hpp"
#include "config/textutil.hpp"
#include "core/atomic_file.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"

namespace vistrel::config {

namespace {

enum class EnvKind { Text, Int, Bool, Duration };

// The kind must match the member's real type. field returns a void* and applyEnv casts it by kind
// alone, so a Bool row on an int member would compile and then write through the wrong type.
struct EnvVar {
  const char* name;
  EnvKind kind;
  void* (*field)(Config&);
};

// M is a member pointer fixed at compile time, so a row needs no Config of its own. The address
// returned points into c and is valid as long as c is.
template <auto M>
void* fieldOf(Config& c) {
  return &(c.*M);
}

// The variables in the order they are applied; the first bad one ends loading.
const EnvVar kEnv[] = {
    {"BRENVOX_RELAY_API_ADDR", EnvKind::Text, fieldOf<&Config::APIAddr>},
    {"BRENVOX_RELAY_BIND", EnvKind::Text, fieldOf<&Config::RelayBind>},
    {"BRENVOX_RELAY_PORT_START", EnvKind::Int, fieldOf<&Config::RelayPortStart>},
    {"BRENVOX_RELAY_PUBLIC_HOST", EnvKind::Text, fieldOf<&Config::PublicHost>},
    {"BRENVOX_RELAY_TOKEN", EnvKind::Text, fieldOf<&Config::Token>},
    {"BRENVOX_RELAY_TLS_CERT", EnvKind::Text, fieldOf<&Config::TLSCert>},
    {"BRENVOX_RELAY_TLS_KEY", EnvKind::Text, fieldOf<&Config::TLSKey>},
    {"BRENVOX_RELAY_TLS_SELF_SIGNED", EnvKind::Bool, fieldOf<&Config::TLSSelfSigned>},
    {"BRENVOX_RELAY_DISCOVERY_INTERVAL", EnvKind::Duration, fieldOf<&Config::DiscoveryInterval>},
    {"BRENVOX_RELAY_DISCOVERY", EnvKind::Bool, fieldOf<&Config::Discovery>},
    {"BRENVOX_RELAY_LOG_LEVEL", EnvKind::Text, fieldOf<&Config::LogLevel>},
    {"BRENVOX_RELAY_UPDATE_CHECK", EnvKind::Bool, fieldOf<&Config::UpdateCheck>},
    {"BRENVOX_RELAY_UPDATE_URL", EnvKind::Text, fieldOf<&Config::UpdateURL>},
    {"BRENVOX_RELAY_AUTO_UPDATE", EnvKind::Bool, fieldOf<&Config::AutoUpdate>},
    {"BRENVOX_RELAY_REMOTE_UPDATE", EnvKind::Bool, fieldOf<&Config::RemoteUpdate>},
    {"BRENVOX_RELAY_CLOUD_URL", EnvKind::Text, fieldOf<&Config::CloudURL>},
    {"BRENVOX_RELAY_VAULT_EMAIL", EnvKind::Text, fieldOf<&Config::VaultEmail>},
    {"BRENVOX_RELAY_VAULT_PASSPHRASE", EnvKind::Text, fieldOf<&Config::VaultPassphrase>},
    {"BRENVOX_RELAY_VAULT_PASSPHRASE_FILE", EnvKind::Text, fieldOf<&Config::VaultPassphraseFile>},
    {"BRENVOX_RELAY_ROSTER_KEY", EnvKind::Text, fieldOf<&Config::RosterKey>},
    {"BRENVOX_RELAY_ROSTER_KEY_FILE", EnvKind::Text, fieldOf<&Config::RosterKeyFile>},
};

// A variable set to "" counts: it overrides the file with an empty value.
core::Result<void> applyEnv(Config& c) {
  for (const auto& e : kEnv) {
    const char* raw = std::getenv(e.name);
    // Null means unset, which keeps the value from the file or the default.
    if (raw == nullptr) continue;
    std::string_view v(raw);
    void* field = e.field(c);
    switch (e.kind) {
      case EnvKind::Text: *static_cast<std::string*>(field) = std::string(v); break;
      case EnvKind::Int: {
        auto n = text::Atoi(v);
        // The error carries the variable's name. Rows applied before this one have already changed
        // c, which does not matter because Load drops it on failure.
        if (!n) return core::Fail(e.name, n.error());
        *static_cast<int*>(field) = *n;
        break;
      }
      case EnvKind::Bool: {
        auto b = text::ParseBool(v);
        if (!b) return core::Fail(e.name, b.error());
        *static_cast<bool*>(field) = *b;
        break;
      }
      case EnvKind::Duration: {
        auto d = core::ParseDuration(v);
        if (!d) return core::Fail(e.name, d.error());
        *static_cast<core::Duration*>(field) = *d;
        break;
      }
    }
  }
  return {};
}

// A named file wins over an inline key, and an empty file is an error, not a way back to that key.
// With no file an empty result is valid: finalize takes it as no roster being used.
core::Result<std::string> readRosterKey(const Config& c) {
  if (c.RosterKeyFile.empty()) return std::string(core::TrimSpace(c.RosterKey));
  auto data = core::ReadFile(c.RosterKeyFile);
  if (!data) return core::Fail("read rosterKeyFile", data.error());
  std::string key(core::TrimSpace(*data));
  if (key.empty()) return core::Fail("rosterKeyFile " + c.RosterKeyFile + " is empty");
  return key;
}

// finalize calls this only when a vault is in use, so having neither source is an error here,
// unlike in readRosterKey. Trimming serves just the blank test: an inline passphrase of spaces is
// refused, while " abc " is returned with its spaces.
core::Result<std::string> readPassphrase(const Config& c) {
  if (c.VaultPassphraseFile.empty()) {
    if (core::TrimSpace(c.VaultPassphrase).empty()) {
      return core::Fail(
          "a vault is configured but no passphrase: set vaultPassphraseFile, vaultPassphrase, or "
          "BRENVOX_RELAY_VAULT_PASSPHRASE");
    }
    return c.VaultPassphrase;
  }
  auto data = core::ReadFile(c.VaultPassphraseFile);
  if (!data) return core::Fail("read vaultPassphraseFile", data.error());
  // Only the line end goes: spaces may belong to the passphrase.
  std::string pass = std::move(*data);
  while (!pass.empty() && (pass.back() == '\r' || pass.back() == '\n')) pass.pop_back();
  if (pass.empty()) return core::Fail("vaultPassphraseFile " + c.VaultPassphraseFile + " is empty");
  return pass;
}

// The 24 bytes become 48 hex digits, above the 32 below which runRelay warns of a short token.
core::Result<std::string> randomToken() {
  unsigned char buf[24];
  size_t got = 0;
  while (got < sizeof buf) {
    // getrandom may deliver less than asked, so got counts what is in place: after 10 bytes the
    // next call asks for 14 more at buf + 10. An interruption by a signal is simply retried.
    ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(std::string("generate token: getrandom: ") + std::strerror(errno));
    }
    got += size_t(n);
  }
  return core::HexEncode(buf);
}

// Later steps rely on earlier ones, and on Load having set ConfigPath, from which the default
// recordings directory is derived.
core::Result<void> finalize(Config& c) {
  // Zero and negative intervals both count as not set and take the default; they are not errors.
  if (c.DiscoveryInterval <= core::Duration::zero()) c.DiscoveryInterval = std::chrono::seconds(60);
  if (c.VaultInterval <= core::Duration::zero()) c.VaultInterval = std::chrono::minutes(5);
  // The lower bound is included and the upper is not: 0 and 89.5 pass, 90 is refused.
  if (c.MinFreePercent < 0 || c.MinFreePercent >= 90) {
    return core::Fail("minFreePercent must be between 0 and 90, not " + text::FormatFloat(c.MinFreePercent));
  }
  if (c.MaxRecordingGB < 0) return core::Fail("maxRecordingGB cannot be negative");
  if (core::TrimSpace(c.RecordingsDir).empty()) c.RecordingsDir = DefaultRecordingsDir(c.ConfigPath);
  if (c.DetectDevice.empty()) {
    c.DetectDevice = "auto";
  } else if (c.DetectDevice != "auto" && c.DetectDevice != "cpu" && c.DetectDevice != "gpu") {
    return core::Fail("detectDevice must be \"auto\", \"cpu\" or \"gpu\", not " + core::Quote(c.DetectDevice));
  }
  if (c.DetectThreads < 0) return core::Fail("detectThreads cannot be negative");
  if (c.DetectMaxFps < 0 || c.DetectMaxFps > 10) {
    return core::Fail("detectMaxFps must be 0 (auto) or between 1 and 10, not " + std::to_string(c.DetectMaxFps));
  }

  // The key is settled before the checks below, which look at RosterKey alone: one read from
  // rosterKeyFile must count there just like an inline one.
  auto key = readRosterKey(c);
  if (!key) return std::unexpected(key.error());
  c.RosterKey = std::move(*key);
  if (c.CloudURL.empty() && (!c.VaultEmail.empty() || !c.RosterKey.empty())) {
    return core::Fail("vaultEmail or rosterKey needs cloudUrl as well");
  }
  // Together with the check above, this ties cloudUrl to its users in both directions: it needs a
  // vault e-mail or a roster key, and either of those needs it.
  if (!c.CloudURL.empty() && c.VaultEmail.empty() && c.RosterKey.empty()) {
    return core::Fail("cloudUrl is set but nothing reads from it: add rosterKey (run `relay pair`) or vaultEmail");
  }
  if (!c.RosterKey.empty() && (c.TunnelToken.empty() || c.TunnelID.empty())) {
    return core::Fail("rosterKey needs tunnelId and tunnelToken: the roster is fetched with the relay credential");
  }
  // The passphrase file is read only for a configured vault, so a leftover path to a missing file
  // does not stop a relay that uses no vault.
  if (!c.CloudURL.empty() && !c.VaultEmail.empty()) {
    auto pass = readPassphrase(c);
    if (!pass) return std::unexpected(pass.error());
    c.VaultPassphrase = std::move(*pass);
  }
  // Both empty is valid: TLS then stays off, or with TLSSelfSigned runRelay fills in the two paths
  // itself.
  if (c.TLSCert.empty() != c.TLSKey.empty()) return core::Fail("tls-cert and tls-key must be set together");

  // A token of nothing but spaces counts as none. GeneratedToken records the replacement, so that
  // runRelay can warn about it.
  if (core::TrimSpace(c.Token).empty()) {
    auto tok = randomToken();
    if (!tok) return std::unexpected(tok.error());
    c.Token = std::move(*tok);
    c.GeneratedToken = true;
  }
  return {};
}

}  // namespace

core::Result<Config> Load(const std::vector<std::string>& args) {
  FlagSet fs("relay");
  std::string configPath, apiAddr, bind, publicHost, token, tlsCert, tlsKey, logLevel;
  int portStart = 0;
  bool tlsSelfSigned = false, discovery = true;
  core::Duration discoveryInterval{};
  // Flags land in locals, not in Config, because at this point the file and the environment have
  // still to be applied and would overwrite them.
  fs.StringVar(&configPath, "config", "", "path to a JSON config file");
  fs.StringVar(&apiAddr, "api-addr", "", "control API / status page listen address (default \":8088\")");
  fs.StringVar(&bind, "bind", "", "host/IP the relay listeners bind to; empty = every address, IPv4 and IPv6");
  fs.IntVar(&portStart, "port-start", 0, "first port for relay listeners; 0 = OS-assigned (default 8600)");
  fs.StringVar(&publicHost, "public-host", "", "host the mobile app uses to reach this machine (inferred if empty)");
  fs.StringVar(&token, "token", "", "shared bearer token protecting the API and relay");
  fs.StringVar(&tlsCert, "tls-cert", "", "path to a TLS certificate (enables TLS with -tls-key)");
  fs.StringVar(&tlsKey, "tls-key", "", "path to a TLS private key (enables TLS with -tls-cert)");
  fs.BoolVar(&tlsSelfSigned, "tls-self-signed", false, "make and keep a certificate of this relay's own");
  fs.DurationVar(&discoveryInterval, "discovery-interval", core::Duration::zero(),
                 "WS-Discovery re-probe interval (default 60s)");
  fs.BoolVar(&discovery, "discovery", true, "enable WS-Discovery on the LAN");
  fs.StringVar(&logLevel, "log-level", "", "log level: debug, info, warn, error (default \"info\")");

  // The error is passed on unchanged: runRelay compares it with ErrHelp to end successfully after
  // -h.
  if (auto r = fs.Parse(args); !r) return std::unexpected(r.error());
  if (fs.NArg() > 0) {
    return core::Fail(core::Quote(fs.Arg(0)) +
                      " is not a command: the commands are login, pair, qr, service and version, and -h lists the "
                      "flags");
  }

  Config c;
  std::string path = configPath;
  // Tested by emptiness, not IsSet, so -config "" also falls back to the variable. If that is
  // unset or empty too, no file is read.
  if (path.empty()) {
    if (const char* env = std::getenv("BRENVOX_RELAY_CONFIG")) path = env;
  }
  if (!path.empty()) {
    if (auto r = detail::applyFile(c, path); !r) return std::unexpected(r.error());
  }
  // Stored even when empty. Besides finalize, runRelay uses it to place a self-signed certificate.
  c.ConfigPath = path;

  if (auto r = applyEnv(c); !r) return std::unexpected(r.error());

  // Only flags written on the command line override the layers below.
  if (fs.IsSet("api-addr")) c.APIAddr = apiAddr;
  if (fs.IsSet("bind")) c.RelayBind = bind;
  // IsSet is what makes a written 0 count: -port-start 0 asks for ports assigned by the system,
  // while the local's initial 0 must not replace a configured port.
  if (fs.IsSet("port-start")) c.RelayPortStart = portStart;
  if (fs.IsSet("public-host")) c.PublicHost = publicHost;
  if (fs.IsSet("token")) c.Token = token;
  if (fs.IsSet("tls-cert")) c.TLSCert = tlsCert;
  if (fs.IsSet("tls-key")) c.TLSKey = tlsKey;
  if (fs.IsSet("tls-self-signed")) c.TLSSelfSigned = tlsSelfSigned;
  if (fs.IsSet("discovery-interval")) c.DiscoveryInterval = discoveryInterval;
  // The local starts as true, so copying it without IsSet would turn discovery back on for a file
  // that says false.
  if (fs.IsSet("discovery")) c.Discovery = discovery;
  if (fs.IsSet("log-level")) c.LogLevel = logLevel;

  if (auto r = finalize(c); !r) return std::unexpected(r.error());
  return c;
}

// Load only collects these keys, since the logger does not exist yet: runRelay creates it from the
// loaded LogLevel and then calls this.
void warnUnknownKeys(const core::Logger& log, const Config& c) {
  for (const auto& key : c.UnknownKeys) {
    log.Warn("relay.json has a key this version does not know, and ignores it (a newer version's setting, or a typo)",
             {{"key", key}, {"file", c.ConfigPath}});
  }
}

}  // namespace vistrel::config
