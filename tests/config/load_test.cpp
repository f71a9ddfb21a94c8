/*
 * Checks how the relay's configuration is put together from defaults, a JSON file, the environment
 * and the command line, and how the result is validated. Most tests are tables of LoadCase rows:
 * runTable hands each row to run(), which writes the files, sets the variables and calls
 * config::Load, and then compares the error text or calls the row's check. Rows of one test share
 * a temporary directory. Variables are cleared after a row but files stay until the test ends, so
 * a row that needs a file to be missing must come before one that writes the same name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "config/config.hpp"
#include "config/fixture.hpp"

namespace vistrel::config {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Rows are filled by position, so the order of these fields matters. The last two have defaults,
// which lets error rows stop after err.
struct LoadCase {
  std::string name;
  // Without a value no -config is passed at all, which differs from an empty or null file.
  std::optional<std::string> file;  // relay.json, given with -config before args
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> args;
  std::string err;                                              // expected error; empty for success
  std::vector<std::pair<std::string, std::string>> files = {};  // other files under {dir}
  std::function<void(const Config&)> check = nullptr;
};

// The fixture shares its name with the function under test. Inside the tests a plain Load means
// this class, so calls are written config::Load.
class Load : public testing::ConfigTest {
 protected:
  // Replaces {dir} in the relay.json text, in arguments and in variable values, but not in the
  // contents of the extra files. Set() remembers the earlier value of each variable, so TearDown
  // can restore the environment even when a row fails halfway.
  core::Result<Config> run(const LoadCase& c) {
    for (const auto& [n, content] : c.files) Write(n, content);
    std::vector<std::string> args;
    if (c.file) {
      args = {"-config", Write("relay.json", Expand(*c.file))};
    }
    for (const auto& a : c.args) args.push_back(Expand(a));
    for (const auto& [k, v] : c.env) Set(k, Expand(v));
    // Flag errors print the usage; keep it out of the test log.
    ::testing::internal::CaptureStderr();
    // The result is held until the capture has ended, so stderr is back to normal before a check
    // can fail and print.
    auto r = config::Load(args);
    ::testing::internal::GetCapturedStderr();
    return r;
  }

  // A failed ASSERT returns from this function, so the remaining rows of the table do not run. A
  // failed EXPECT lets them continue.
  void runTable(const std::vector<LoadCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = run(c);
      if (!c.err.empty()) {
        ASSERT_FALSE(r) << "loaded although " << c.err << " was expected";
        // The whole message is compared, after {dir} in the expected text has been replaced in the
        // same way as in the input.
        EXPECT_EQ(r.error().Text(), Expand(c.err));
      } else {
        ASSERT_TRUE(r) << r.error().Text();
        if (c.check) c.check(*r);
      }
      // Without this a variable from one row would override the file of the next.
      for (const auto& [k, v] : c.env) Unset(k);
    }
  }
};

// The part of the message after the quoted argument. It is a char array, so the rows wrap their
// first piece in std::string to make + join text.
const char kNotACommand[] =
    " is not a command: the commands are login, pair, qr, service and version, and -h lists the flags";

// Loading goes through the command line, then the file, then the environment, and stops at the
// first error. Some rows hold two mistakes to fix that order: with discoveryInterval "soon" and
// vaultInterval "x", the first is reported, and a bad port variable is reported before a bad
// discovery variable.
TEST_F(Load, EveryLoadingErrorInItsOrder) {
  // Type errors give the JSON path with a zero-based index, such as cameras[1].port. Errors in a
  // record's values also name the camera, by its name or, when it has none, by its host. Lines and
  // columns count from 1: in the syntax error row, two spaces, "token", a colon and a space fill
  // columns 1 to 11, so the stray brace is at 12. An empty boolean variable is an error, although
  // an empty text variable is a valid override.
  runTable({
      // The command line.
      {"left-over argument", {}, {}, {"-token", "x", "extra"}, std::string("\"extra\"") + kNotACommand},
      {"argument after --", {}, {}, {"--", "-token"}, std::string("\"-token\"") + kNotACommand},
      {"unknown flag", {}, {}, {"-nope"}, "flag provided but not defined: -nope"},
      {"bad int flag", {}, {}, {"-port-start", "x"}, "invalid value \"x\" for flag -port-start: parse error"},
      {"bad bool flag", {}, {}, {"-discovery=maybe"}, "invalid boolean value \"maybe\" for -discovery: parse error"},
      {"bad duration flag",
       {},
       {},
       {"-discovery-interval", "5"},
       "invalid value \"5\" for flag -discovery-interval: parse error"},
      // The file.
      {"missing file",
       {},
       {},
       {"-config", "{dir}/missing.json"},
       "read config file: open {dir}/missing.json: no such file or directory"},
      {"directory as file", {}, {}, {"-config", "{dir}"}, "read config file: read {dir}: is a directory"},
      {"syntax error",
       "{\n  \"token\": }",
       {},
       {},
       "parse config file {dir}/relay.json: syntax error at line 2, column 12"},
      {"truncated", "{\"token\": \"a\"", {}, {}, "parse config file {dir}/relay.json: unexpected end of JSON input"},
      {"not an object", "[]", {}, {}, "parse config file {dir}/relay.json: expected a JSON object"},
      {"string for integer",
       R"({"relayPortStart": "8600"})",
       {},
       {},
       "parse config file {dir}/relay.json: relayPortStart: expected an integer"},
      {"fraction for integer",
       R"({"detectThreads": 1.5})",
       {},
       {},
       "parse config file {dir}/relay.json: detectThreads: expected an integer"},
      {"integer out of range",
       R"({"relayPortStart": 5000000000})",
       {},
       {},
       "parse config file {dir}/relay.json: relayPortStart: 5000000000 is out of range"},
      {"number for text", R"({"token": 5})", {}, {}, "parse config file {dir}/relay.json: token: expected a string"},
      {"text for bool",
       R"({"discovery": "false"})",
       {},
       {},
       "parse config file {dir}/relay.json: discovery: expected true or false"},
      {"bad camera port",
       R"({"cameras": [{"name": "a"}, {"name": "b", "port": "x"}]})",
       {},
       {},
       "parse config file {dir}/relay.json: cameras[1].port: expected an integer"},
      {"camera not an object",
       R"({"cameras": ["a"]})",
       {},
       {},
       "parse config file {dir}/relay.json: cameras[0]: expected an object"},
      {"record not an object",
       R"({"cameras": [{"name": "a", "record": true}]})",
       {},
       {},
       "parse config file {dir}/relay.json: cameras[0].record: expected an object"},
      {"record retention out of range",
       R"({"cameras": [{"host": "10.0.0.5"}, {"name": "Door", "record": {"retentionDays": 400}}]})",
       {},
       {},
       "parse config file {dir}/relay.json: camera \"Door\" (cameras[1]): record.retentionDays must be 1 to 365 (or "
       "0 for 14)"},
      {"record stream",
       R"({"cameras": [{"host": "10.0.0.5", "record": {"stream": "hd"}}]})",
       {},
       {},
       "parse config file {dir}/relay.json: camera \"10.0.0.5\" (cameras[0]): record.stream must be \"main\" or "
       "\"sub\""},
      {"record retain",
       R"({"cameras": [{"name": "a", "record": {"retain": "some"}}]})",
       {},
       {},
       "parse config file {dir}/relay.json: camera \"a\" (cameras[0]): record.retain must be \"all\" or \"events\""},
      {"record address",
       R"({"cameras": [{"name": "a", "record": {"rtspUrl": "http://10.0.0.5/x"}}]})",
       {},
       {},
       "parse config file {dir}/relay.json: camera \"a\" (cameras[0]): record.rtspUrl must be an rtsp:// or "
       "rtsps:// address"},
      {"record audio type",
       R"({"cameras": [{"name": "a", "record": {"audio": "yes"}}]})",
       {},
       {},
       "parse config file {dir}/relay.json: cameras[0].record.audio: expected true or false"},
      {"duration as number",
       R"({"vaultInterval": 300})",
       {},
       {},
       "parse config file {dir}/relay.json: vaultInterval: expected a string"},
      {"bad discoveryInterval",
       R"({"discoveryInterval": "soon", "vaultInterval": "x"})",
       {},
       {},
       "parse discoveryInterval \"soon\": time: invalid duration \"soon\""},
      {"bad vaultInterval",
       R"({"vaultInterval": "5"})",
       {},
       {},
       "parse vaultInterval \"5\": time: missing unit in duration \"5\""},
      // The environment, in its order.
      {"bad port variable",
       {},
       {{"BRENVOX_RELAY_PORT_START", "abc"}, {"BRENVOX_RELAY_DISCOVERY", "no"}},
       {},
       "BRENVOX_RELAY_PORT_START: strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"port variable out of range",
       {},
       {{"BRENVOX_RELAY_PORT_START", "99999999999"}},
       {},
       "BRENVOX_RELAY_PORT_START: strconv.Atoi: parsing \"99999999999\": value out of range"},
      {"bad bool variable",
       {},
       {{"BRENVOX_RELAY_TLS_SELF_SIGNED", "yes"}},
       {},
       "BRENVOX_RELAY_TLS_SELF_SIGNED: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"bad duration variable",
       {},
       {{"BRENVOX_RELAY_DISCOVERY_INTERVAL", "1x"}},
       {},
       "BRENVOX_RELAY_DISCOVERY_INTERVAL: time: unknown unit \"x\" in duration \"1x\""},
      {"empty bool variable",
       {},
       {{"BRENVOX_RELAY_DISCOVERY", ""}},
       {},
       "BRENVOX_RELAY_DISCOVERY: strconv.ParseBool: parsing \"\": invalid syntax"},
      {"update check variable",
       {},
       {{"BRENVOX_RELAY_UPDATE_CHECK", "on"}},
       {},
       "BRENVOX_RELAY_UPDATE_CHECK: strconv.ParseBool: parsing \"on\": invalid syntax"},
      {"auto update variable",
       {},
       {{"BRENVOX_RELAY_AUTO_UPDATE", "2"}},
       {},
       "BRENVOX_RELAY_AUTO_UPDATE: strconv.ParseBool: parsing \"2\": invalid syntax"},
      {"remote update variable",
       {},
       {{"BRENVOX_RELAY_REMOTE_UPDATE", "nope"}},
       {},
       "BRENVOX_RELAY_REMOTE_UPDATE: strconv.ParseBool: parsing \"nope\": invalid syntax"},
  });
}

// Validation also stops at the first error. Many rows carry a second mistake that belongs to a
// later check, such as a negative maxRecordingGB together with an unknown detectDevice, so moving
// a check changes which message appears and fails the row.
TEST_F(Load, EveryValidationErrorInItsOrder) {
  // A complete roster setup, so that a row built on it passes the roster checks and reaches the
  // later TLS check.
  const std::string roster = R"("cloudUrl": "https://c", "rosterKey": "k", "tunnelId": "r1", "tunnelToken": "t")";
  // A vault setup that lacks only its passphrase, which the rows add in different forms.
  const std::string vault = R"("cloudUrl": "https://c", "vaultEmail": "a@b.c")";
  // The lower limit of minFreePercent is included and the upper one is not: 90 is refused here,
  // while 0 and 89.9 load in a later test. Refused numbers are printed in short form, so 1234567
  // appears as 1.234567e+06. Blank counts as missing for rosterKey and vaultPassphrase, but a key
  // file that is named and blank is an error of its own, even with an inline rosterKey beside it.
  // The row for the missing passphrase file must stay ahead of the one that writes {dir}/pass.
  runTable({
      {"minFreePercent 90", R"({"minFreePercent": 90})", {}, {}, "minFreePercent must be between 0 and 90, not 90"},
      {"minFreePercent negative",
       R"({"minFreePercent": -0.5, "maxRecordingGB": -1})",
       {},
       {},
       "minFreePercent must be between 0 and 90, not -0.5"},
      {"minFreePercent large",
       R"({"minFreePercent": 1234567})",
       {},
       {},
       "minFreePercent must be between 0 and 90, not 1.234567e+06"},
      {"minFreePercent tiny negative",
       R"({"minFreePercent": -0.00001})",
       {},
       {},
       "minFreePercent must be between 0 and 90, not -1e-05"},
      {"maxRecordingGB",
       R"({"maxRecordingGB": -1, "detectDevice": "tpu"})",
       {},
       {},
       "maxRecordingGB cannot be negative"},
      {"detectDevice case matters",
       R"({"detectDevice": "GPU", "detectThreads": -1})",
       {},
       {},
       "detectDevice must be \"auto\", \"cpu\" or \"gpu\", not \"GPU\""},
      {"detectThreads", R"({"detectThreads": -1, "detectMaxFps": 11})", {}, {}, "detectThreads cannot be negative"},
      {"detectMaxFps 11",
       R"({"detectMaxFps": 11, "rosterKeyFile": "{dir}/missing"})",
       {},
       {},
       "detectMaxFps must be 0 (auto) or between 1 and 10, not 11"},
      {"detectMaxFps -1",
       R"({"detectMaxFps": -1})",
       {},
       {},
       "detectMaxFps must be 0 (auto) or between 1 and 10, not -1"},
      {"rosterKeyFile missing",
       R"({"rosterKeyFile": "{dir}/missing", "vaultEmail": "a@b.c"})",
       {},
       {},
       "read rosterKeyFile: open {dir}/missing: no such file or directory"},
      {"rosterKeyFile blank",
       R"({"rosterKeyFile": "{dir}/key", "rosterKey": "ignored"})",
       {},
       {},
       "rosterKeyFile {dir}/key is empty",
       {{"key", " \n\t\n"}}},
      {"rosterKey without cloudUrl",
       R"({"rosterKey": " k ", "tlsCert": "c"})",
       {},
       {},
       "vaultEmail or rosterKey needs cloudUrl as well"},
      {"vaultEmail without cloudUrl",
       R"({"vaultEmail": "a@b.c"})",
       {},
       {},
       "vaultEmail or rosterKey needs cloudUrl as well"},
      {"cloudUrl alone",
       R"({"cloudUrl": "https://c", "rosterKey": "   "})",
       {},
       {},
       "cloudUrl is set but nothing reads from it: add rosterKey (run `relay pair`) or vaultEmail"},
      {"rosterKey without tunnelId",
       R"({"cloudUrl": "https://c", "rosterKey": "k", "tunnelToken": "t"})",
       {},
       {},
       "rosterKey needs tunnelId and tunnelToken: the roster is fetched with the relay credential"},
      {"rosterKey without tunnelToken",
       R"({"cloudUrl": "https://c", "rosterKey": "k", "tunnelId": "r1",
                                            "tlsCert": "c"})",
       {},
       {},
       "rosterKey needs tunnelId and tunnelToken: the roster is fetched with the relay credential"},
      {"passphrase file missing",
       "{" + vault + R"(, "vaultPassphraseFile": "{dir}/pass"})",
       {},
       {},
       "read vaultPassphraseFile: open {dir}/pass: no such file or directory"},
      {"passphrase file only line ends",
       "{" + vault + R"(, "vaultPassphraseFile": "{dir}/pass"})",
       {},
       {},
       "vaultPassphraseFile {dir}/pass is empty",
       {{"pass", "\r\n\n"}}},
      {"no passphrase",
       "{" + vault + R"(, "vaultPassphrase": " \t", "tlsKey": "k"})",
       {},
       {},
       "a vault is configured but no passphrase: set vaultPassphraseFile, vaultPassphrase, or "
       "BRENVOX_RELAY_VAULT_PASSPHRASE"},
      {"tlsCert without tlsKey",
       "{" + roster + R"(, "tlsCert": "c"})",
       {},
       {},
       "tls-cert and tls-key must be set together"},
      {"tls-key flag alone", {}, {}, {"-tls-key", "k.pem"}, "tls-cert and tls-key must be set together"},
  });
}

TEST_F(Load, DefaultsWithoutAnyFile) {
  // The fixture has cleared the relay's own variables, so nothing but the built-in defaults can
  // show here.
  auto r = config::Load({});
  ASSERT_TRUE(r) << r.error().Text();
  const Config& c = *r;
  EXPECT_EQ(c.ConfigPath, "");
  EXPECT_EQ(c.APIAddr, ":8088");
  EXPECT_EQ(c.RelayPortStart, 8600);
  EXPECT_EQ(c.DiscoveryInterval, 60s);
  EXPECT_EQ(c.VaultInterval, 5min);
  EXPECT_TRUE(c.Discovery && c.ReachabilityCheck && c.PortMapping && c.TunnelPlaintext && c.UpdateCheck &&
              c.AutoUpdate && c.RemoteUpdate && c.Detect);
  EXPECT_FALSE(c.TLSSelfSigned || c.TunnelInsecure);
  EXPECT_EQ(c.LogLevel, "info");
  // Without a configuration file the directory stays relative. With one, the default is placed
  // beside that file, as the next test shows.
  EXPECT_EQ(c.RecordingsDir, "recordings");
  EXPECT_EQ(c.MinFreePercent, 15);
  EXPECT_EQ(c.DetectDevice, "auto");
  EXPECT_TRUE(c.UnknownKeys.empty());
  EXPECT_TRUE(c.GeneratedToken);
  // 48 hexadecimal digits stand for 24 bytes.
  EXPECT_TRUE(std::regex_match(c.Token, std::regex("[0-9a-f]{48}"))) << c.Token;
  // A second load must produce a different token, so a generated one does not carry over from load
  // to load.
  EXPECT_NE(config::Load({})->Token, c.Token);
  // Cloud() falls back to the default address when cloudUrl is not set, but that alone enables
  // neither the roster nor the vault.
  EXPECT_EQ(c.Cloud(), kDefaultCloudURL);
  EXPECT_FALSE(c.TLSEnabled() || c.TunnelEnabled() || c.RosterEnabled() || c.VaultEnabled());
}

TEST_F(Load, FlagsOverEnvironmentOverFileOverDefaults) {
  // The values that the checks rely on differ from the defaults, so a layer that is skipped shows
  // up. The zero interval and the blank recordingsDir are the exceptions: both are there to show
  // that the default takes their place.
  const std::string file = R"({
    "apiAddr": ":9000", "relayBind": "10.0.0.2", "relayPortStart": 9100, "publicHost": "file.host",
    "token": "file-token", "logLevel": "debug", "discovery": true, "discoveryInterval": "0s",
    "tlsSelfSigned": true, "updateCheck": false, "recordingsDir": "  "
  })";
  // Each row adds one layer above the same file, and settings that the new layer does not mention
  // must keep the value from below. An empty text variable or flag still counts as given and
  // overrides, as -bind "" does.
  runTable({
      {"file over defaults",
       file,
       {},
       {},
       "",
       {},
       [&](const Config& c) {
         EXPECT_EQ(c.APIAddr, ":9000");
         EXPECT_EQ(c.RelayBind, "10.0.0.2");
         EXPECT_EQ(c.RelayPortStart, 9100);
         EXPECT_EQ(c.Token, "file-token");
         EXPECT_FALSE(c.GeneratedToken);
         EXPECT_EQ(c.LogLevel, "debug");
         EXPECT_EQ(c.DiscoveryInterval, 60s);  // 0s in the file
         EXPECT_TRUE(c.TLSSelfSigned);
         EXPECT_FALSE(c.UpdateCheck);
         EXPECT_EQ(c.ConfigPath, (dir_ / "relay.json").string());
         // A recordingsDir of blanks counts as not set, and the default name is then resolved
         // against the directory of the configuration file.
         EXPECT_EQ(c.RecordingsDir, (dir_ / "recordings").string());
       }},
      {"environment over file",
       file,
       {{"BRENVOX_RELAY_API_ADDR", ":9001"},
        {"BRENVOX_RELAY_PORT_START", "-5"},
        {"BRENVOX_RELAY_TOKEN", ""},
        {"BRENVOX_RELAY_TLS_SELF_SIGNED", "F"},
        {"BRENVOX_RELAY_UPDATE_CHECK", "True"},
        {"BRENVOX_RELAY_PUBLIC_HOST", ""}},
       {},
       "",
       {},
       [&](const Config& c) {
         EXPECT_EQ(c.APIAddr, ":9001");
         // The negative number arrives unchanged. Had the variable been ignored, the file's 9100
         // would be here.
         EXPECT_EQ(c.RelayPortStart, -5);
         // The variable is set but empty, and that replaces "file.host" rather than leaving it.
         EXPECT_EQ(c.PublicHost, "");
         EXPECT_TRUE(c.GeneratedToken);  // an empty variable still overrides the file's token
         EXPECT_EQ(c.Token.size(), 48u);
         // F and True are accepted spellings, whereas yes, on and nope are refused in the table of
         // loading errors.
         EXPECT_FALSE(c.TLSSelfSigned);
         EXPECT_TRUE(c.UpdateCheck);
         EXPECT_EQ(c.LogLevel, "debug");
       }},
      {"flags over environment",
       file,
       {{"BRENVOX_RELAY_API_ADDR", ":9001"}, {"BRENVOX_RELAY_LOG_LEVEL", "warn"}, {"BRENVOX_RELAY_TOKEN", "env"}},
       {"--api-addr=:9002", "-port-start", "0x2400", "-token", "  abc  ", "-discovery=false", "-log-level", "error",
        "-tls-self-signed=false", "-bind", "", "-public-host", "flag.host"},
       "",
       {},
       [&](const Config& c) {
         EXPECT_EQ(c.APIAddr, ":9002");
         // The flag understands a base prefix: 0x2400 is 9216.
         EXPECT_EQ(c.RelayPortStart, 0x2400);
         EXPECT_EQ(c.Token, "  abc  ");  // not blank: used with its spaces
         EXPECT_FALSE(c.GeneratedToken);
         EXPECT_FALSE(c.Discovery);
         EXPECT_EQ(c.LogLevel, "error");
         // No variable touches this setting in this row, so the flag is overriding the file
         // directly.
         EXPECT_FALSE(c.TLSSelfSigned);
         EXPECT_EQ(c.RelayBind, "");
         EXPECT_EQ(c.PublicHost, "flag.host");
       }},
      {"flags not given leave the file alone",
       R"({"discovery": false, "relayPortStart": 7000})",
       {},
       {},
       "",
       {},
       [&](const Config& c) {
         EXPECT_FALSE(c.Discovery);  // the flag's own default is true
         EXPECT_EQ(c.RelayPortStart, 7000);
       }},
      {"blank token is generated",
       {},
       {},
       {"-token", " \t "},
       "",
       {},
       [&](const Config& c) {
         // A token of spaces and tabs alone counts as none, unlike "  abc  " above, which has
         // other characters and is kept whole.
         EXPECT_TRUE(c.GeneratedToken);
         EXPECT_EQ(c.Token.size(), 48u);
       }},
  });
}

TEST_F(Load, DurationsFromEachLayer) {
  // An interval of zero or less is replaced by the default after the layers are merged. That is
  // why -discovery-interval=0 gives 60 s and not the file's 1h: the flag wins first, and then its
  // zero is replaced. Fractions work too, so 2.5s is 2500 ms.
  runTable({
      {"file",
       R"({"discoveryInterval": "1h30m", "vaultInterval": "90s"})",
       {},
       {},
       "",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.DiscoveryInterval, 90min);
         EXPECT_EQ(c.VaultInterval, 90s);
       }},
      {"negative in file",
       R"({"discoveryInterval": "-5s", "vaultInterval": "0"})",
       {},
       {},
       "",
       {},
       [](const Config& c) {
         // "0" is accepted without a unit, whereas "5" without one is a parse error. Both this -5s
         // and the zero below end up as their defaults.
         EXPECT_EQ(c.DiscoveryInterval, 60s);
         EXPECT_EQ(c.VaultInterval, 5min);
       }},
      {"environment",
       R"({"discoveryInterval": "1h"})",
       {{"BRENVOX_RELAY_DISCOVERY_INTERVAL", "2.5s"}},
       {},
       "",
       {},
       [](const Config& c) { EXPECT_EQ(c.DiscoveryInterval, 2500ms); }},
      {"flag",
       R"({"discoveryInterval": "1h"})",
       {{"BRENVOX_RELAY_DISCOVERY_INTERVAL", "2.5s"}},
       {"-discovery-interval", "3m"},
       "",
       {},
       [](const Config& c) { EXPECT_EQ(c.DiscoveryInterval, 3min); }},
      {"flag of zero",
       R"({"discoveryInterval": "1h"})",
       {},
       {"-discovery-interval=0"},
       "",
       {},
       [](const Config& c) { EXPECT_EQ(c.DiscoveryInterval, 60s); }},
  });
}

TEST_F(Load, SettingsOnlyTheFileHolds) {
  // The first row sets many options away from their defaults at once, so a key wired to the wrong
  // field is likely to show. The later rows look at limits, at where secrets come from and at how
  // they are trimmed.
  runTable({
      {"cameras and lists",
       R"({"cameras": [{"name": "door", "HOST": "10.0.0.5", "port": 8554, "record": {}}, null,
                       {"host": "h", "port": 5.54e2, "record": {"retentionDays": 30, "audio": true, "stream": "sub",
                        "retain": "events", "rtspUrl": " rtsp://h/s ", "onvifPort": 8080, "username": "u",
                        "password": "p"}}],
           "stunServers": ["stun.example:3478", null], "minFreePercent": 89.9, "maxRecordingGB": 0.5,
           "detectMaxFps": 10, "detectThreads": 4, "detectDevice": "cpu", "tunnelInsecure": true,
           "tunnelPlaintext": false, "portMapping": false, "reachabilityCheck": false, "detect": false,
           "detectPackURL": "https://packs", "detectPackFile": "p.tgz", "detectPackDir": "dev",
           "detectDir": "/d", "recordingsDir": " /rec ", "updateUrl": "https://u", "autoUpdate": false,
           "remoteUpdate": false, "tunnelAddr": "rv:443", "tunnelId": "r1", "tunnelToken": "tt"})",
       {},
       {},
       "",
       {},
       [](const Config& c) {
         // A null in the list still takes a place, as a camera with empty fields, so later cameras
         // keep their index.
         ASSERT_EQ(c.Cameras.size(), 3u);
         EXPECT_EQ(c.Cameras[0].Name, "door");
         EXPECT_EQ(c.Cameras[0].Host, "10.0.0.5");
         EXPECT_EQ(c.Cameras[0].Port, 8554);
         EXPECT_EQ(c.Cameras[1].Host, "");
         // 5.54e2 is a whole number, 554, and is accepted despite its form; 1.5 is refused for an
         // integer setting.
         EXPECT_EQ(c.Cameras[2].Port, 554);
         EXPECT_FALSE(c.Cameras[1].Record);
         // A fatal check, because both records are dereferenced below. It leaves this lambda only,
         // and the table goes on with its next row.
         ASSERT_TRUE(c.Cameras[0].Record && c.Cameras[2].Record);
         const auto& d = *c.Cameras[0].Record;  // every member left out
         // An empty record object is not the same as none: it creates a record with 14 days, the
         // main stream, everything retained and no audio.
         EXPECT_EQ(std::tie(d.RetentionDays, d.Audio, d.Stream, d.Retain, d.RTSPURL, d.OnvifPort),
                   std::make_tuple(14, false, std::string("main"), std::string("all"), std::string(), 0));
         const auto& r = *c.Cameras[2].Record;
         // The address in the file has a space on both sides, and the loaded rtspUrl has neither.
         EXPECT_EQ(
             std::tie(r.RetentionDays, r.Audio, r.Stream, r.Retain, r.RTSPURL, r.OnvifPort, r.Username, r.Password),
             std::make_tuple(30, true, std::string("sub"), std::string("events"), std::string("rtsp://h/s"), 8080,
                             std::string("u"), std::string("p")));
         // A null in a list of text becomes an empty string and is not dropped.
         EXPECT_THAT(c.StunServers, ElementsAre("stun.example:3478", ""));
         EXPECT_DOUBLE_EQ(c.MinFreePercent, 89.9);
         EXPECT_DOUBLE_EQ(c.MaxRecordingGB, 0.5);
         EXPECT_EQ(c.DetectMaxFps, 10);
         EXPECT_EQ(c.DetectThreads, 4);
         EXPECT_EQ(c.DetectDevice, "cpu");
         EXPECT_TRUE(c.TunnelInsecure);
         EXPECT_FALSE(c.TunnelPlaintext || c.PortMapping || c.ReachabilityCheck || c.Detect || c.AutoUpdate ||
                      c.RemoteUpdate);
         EXPECT_EQ(c.DetectPackURL, "https://packs");
         EXPECT_EQ(c.DetectPackFile, "p.tgz");
         EXPECT_EQ(c.DetectPackDir, "dev");
         EXPECT_EQ(c.DetectDir, "/d");
         // A path that is not blank is used with its spaces, and being absolute apart from them it
         // is not moved under the configuration's directory.
         EXPECT_EQ(c.RecordingsDir, " /rec ");
         EXPECT_EQ(c.UpdateURL, "https://u");
         EXPECT_TRUE(c.TunnelEnabled());
       }},
      {"zero limits accepted",
       R"({"minFreePercent": 0, "detectMaxFps": 0, "detectDevice": ""})",
       {},
       {},
       "",
       {},
       [](const Config& c) {
         // A zero written in the file must be told apart from a missing key, which would give 15.
         EXPECT_EQ(c.MinFreePercent, 0);
         // An empty device name stands for the default and passes the check on allowed names.
         EXPECT_EQ(c.DetectDevice, "auto");
       }},
      {"roster key from its file",
       R"({"cloudUrl": "https://c", "rosterKeyFile": "{dir}/key", "rosterKey": "unused", "tunnelId": "r1",
           "tunnelToken": "t"})",
       {},
       {},
       "",
       {{"key", "\n  secret-key \r\n"}},
       [](const Config& c) {
         // The file wins over the inline key, and white space is removed from both ends.
         EXPECT_EQ(c.RosterKey, "secret-key");
         EXPECT_TRUE(c.RosterEnabled());
         EXPECT_FALSE(c.VaultEnabled());
         EXPECT_EQ(c.Cloud(), "https://c");
       }},
      {"roster key trimmed",
       R"({"cloudUrl": "https://c", "rosterKey": " k ", "tunnelId": "r1", "tunnelToken": "t"})",
       {},
       {},
       "",
       {},
       [](const Config& c) { EXPECT_EQ(c.RosterKey, "k"); }},
      {"vault passphrase file keeps its spaces",
       R"({"cloudUrl": "https://c", "vaultEmail": "a@b.c", "vaultPassphraseFile": "{dir}/pass",
           "vaultPassphrase": "unused"})",
       {},
       {},
       "",
       {{"pass", " pass phrase \r\n"}},
       [](const Config& c) {
         // Only the line end is removed from a passphrase file, because spaces can belong to the
         // passphrase. The key file above is trimmed fully instead.
         EXPECT_EQ(c.VaultPassphrase, " pass phrase ");
         EXPECT_TRUE(c.VaultEnabled());
       }},
      {"vault passphrase from the environment",
       R"({"cloudUrl": "https://c", "vaultEmail": "a@b.c"})",
       {{"BRENVOX_RELAY_VAULT_PASSPHRASE", " p "}},
       {},
       "",
       {},
       [](const Config& c) { EXPECT_EQ(c.VaultPassphrase, " p "); }},
      {"null file is empty", "null", {}, {}, "", {}, [](const Config& c) { EXPECT_EQ(c.APIAddr, ":8088"); }},
  });
}

TEST_F(Load, KeysMatchWithoutCaseAndTheLastOneWins) {
  // Keys are compared after case folding, and a later match replaces an earlier one completely: a
  // null after "abc" leaves no token, so one is generated. The bytes C5 BF are U+017F, the long s,
  // which folds to a plain s and makes that key rosterKey. The letter t after \xBF is not a
  // hexadecimal digit, so it ends the escape.
  runTable({
      {"lower-case key",
       R"({"apiaddr": ":9000"})",
       {},
       {},
       "",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.APIAddr, ":9000");
         // A key in another case is a known key, so it must not be reported either.
         EXPECT_TRUE(c.UnknownKeys.empty());
       }},
      {"later key wins",
       R"({"apiAddr": ":1", "APIADDR": ":2"})",
       {},
       {},
       "",
       {},
       [](const Config& c) { EXPECT_EQ(c.APIAddr, ":2"); }},
      {"later null makes it absent",
       R"({"token": "abc", "TOKEN": null})",
       {},
       {},
       "",
       {},
       [](const Config& c) { EXPECT_TRUE(c.GeneratedToken); }},
      {"long s folds to s",
       "{\"ro\xC5\xBFterKey\": \"x\", \"cloudUrl\": \"https://c\", \"tunnelId\": \"i\", "
       "\"tunnelToken\": \"t\"}",
       {},
       {},
       "",
       {},
       [](const Config& c) { EXPECT_EQ(c.RosterKey, "x"); }},
  });
}

TEST_F(Load, UnknownKeysAreListedAndWarned) {
  // A key that begins with // is skipped together with what lies under it, so the nmae inside the
  // last entry is not reported. An unknown key is listed once by its own path and its contents are
  // not searched, which is why futureSetting.deep does not appear.
  std::string path = Write("relay.json", R"({
    "//note": "comments are keys that begin with //",
    "apiaddr": ":9000",
    "futureSetting": {"//inner": 1, "deep": [{"x": 1}]},
    "Cameras": [
      {"//note": "front door", "name": "door", "host": "10.0.0.5"},
      {"nmae": "typo", "host": "10.0.0.6", "extra": {"//c": 1}, "record": {"audio": true, "colour": "red"}}
    ],
    "stunServers": [],
    "//": [{"nmae": 1}]
  })");
  auto r = config::Load({"-config", path});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->APIAddr, ":9000");
  // Paths use the file's own spelling, here Cameras, and leave out the camera's index. They are
  // sorted by byte, so the capital C comes before the f.
  EXPECT_THAT(r->UnknownKeys, ElementsAre("Cameras.extra", "Cameras.nmae", "Cameras.record.colour", "futureSetting"));
  ASSERT_EQ(r->Cameras.size(), 2u);
  // The misspelt key is not matched to the closest known one, so the name stays empty.
  EXPECT_EQ(r->Cameras[1].Name, "");
  ASSERT_TRUE(r->Cameras[1].Record);
  // An unknown key does not stop its known neighbours from being read.
  EXPECT_TRUE(r->Cameras[1].Record->Audio);

  std::vector<std::string> lines;
  // The sink collects the lines in memory. Warnings rank above Info, so they pass the logger's
  // level.
  core::Logger log(core::Level::Info, [&](std::string_view line) { lines.emplace_back(line); });
  warnUnknownKeys(log, *r);
  // There is one warning for each unknown key, in list order, so index 1 is Cameras.nmae.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[1], HasSubstr("level=WARN msg=\"relay.json has a key this version does not know, and ignores "
                                  "it (a newer version's setting, or a typo)\" key=Cameras.nmae file=" +
                                  path + "\n"));

  std::string clean = Write("clean.json", R"({"//a": 1, "cameras": [{"//b": 2, "name": "x"}]})");
  auto c = config::Load({"-config", clean});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->UnknownKeys.empty());
}

TEST_F(Load, ConfigPathFromTheEnvironment) {
  std::string envFile = Write("env.json", R"({"apiAddr": ":7001"})");
  std::string flagFile = Write("flag.json", R"({"apiAddr": ":7002"})");
  Set("BRENVOX_RELAY_CONFIG", envFile);
  // With no arguments the path comes from the variable, and ConfigPath reports the file that was
  // used.
  auto r = config::Load({});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->APIAddr, ":7001");
  EXPECT_EQ(r->ConfigPath, envFile);

  // The flag replaces the path from the variable, which is still set at this point. The value
  // :7002 shows that the flag's file decided.
  r = config::Load({"-config", flagFile});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ConfigPath, flagFile);
  EXPECT_EQ(r->APIAddr, ":7002");

  // A variable that is set but empty means no configuration file, not an error about a file
  // without a name.
  Set("BRENVOX_RELAY_CONFIG", "");
  r = config::Load({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ConfigPath, "");
}

TEST_F(Load, HelpPrintsTheFlagsAndIsNotAFailure) {
  // Help comes back as a failed result so that loading stops, but it carries ErrHelp, and a caller
  // can end normally instead of reporting a mistake.
  for (const char* arg : {"-h", "--help"}) {
    ::testing::internal::CaptureStderr();
    auto r = config::Load({arg});
    // The captured text is taken before the first check, so a failing one cannot leave stderr
    // redirected.
    std::string out = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrHelp));
    EXPECT_EQ(r.error().Text(), "flag: help requested");
    EXPECT_THAT(out, HasSubstr("Usage of relay:\n"));
    EXPECT_THAT(out,
                HasSubstr("  -api-addr string\n    \tcontrol API / status page listen address (default \":8088\")\n"));
    EXPECT_THAT(out, HasSubstr("  -discovery\n    \tenable WS-Discovery on the LAN (default true)\n"));
    // The default is printed as 60s, not as 1m0s. Checks on parts of the text let other flags be
    // added without changing this test.
    EXPECT_THAT(out, HasSubstr("  -discovery-interval duration\n    \tWS-Discovery re-probe interval (default 60s)\n"));
    EXPECT_THAT(out, HasSubstr("  -port-start int\n"));
    // No default is shown for a switch that is off, while -discovery above, which is on, shows its
    // own.
    EXPECT_THAT(out, HasSubstr("  -tls-self-signed\n    \tmake and keep a certificate of this relay's own\n"));
  }
  ::testing::internal::CaptureStderr();
  auto r = config::Load({"-bogus"});
  std::string out = ::testing::internal::GetCapturedStderr();
  // For a mistake the message comes first and the usage follows, so the reason stands at the top
  // of the output.
  EXPECT_TRUE(out.starts_with("flag provided but not defined: -bogus\nUsage of relay:\n")) << out;
}

}  // namespace
}  // namespace vistrel::config
