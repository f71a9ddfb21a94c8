/*
 * Checks how the relay's configuration code turns a JSON settings file, environment variables and
 * a list of interface addresses into the address to declare, the API port, and the paths for
 * state, detection and recordings. Tests of pure string or list input run on their own. Those
 * needing files or environment variables use the fixture's dir_, Write, Set and Unset. Inside
 * several of these, steps build on each other: a variable or Config field set early stays in force
 * until changed, so reordering them changes which fallback is reached.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/fixture.hpp"

namespace vistrel::config {
namespace {

namespace fs = std::filesystem;

using Paths = testing::ConfigTest;

const std::vector<InterfaceAddr> kOneLAN = {
    {"lo", "127.0.0.1"},         {"lo", "::1"},
    {"eth0", "192.168.1.5"},     {"eth0", "fe80::1c2d:3e4f"},
    {"eth0", "169.254.10.2"},    {"docker0", "172.17.0.1"},
    {"br-1a2b", "172.18.0.1"},   {"veth9", "172.17.0.9"},
    {"virbr0", "192.168.122.1"}, {"tailscale0", "100.100.1.2"},
    {"tun0", "10.8.0.2"},        {"utun3", "10.9.0.2"},
    {"wg0", "10.7.0.2"},         {"zt1234", "10.147.17.2"},
    {"wlan0", "2001:db8::5"},
};

TEST(SoleLANAddress, OnlyOneRealIPv4Address) {
  struct Case {
    std::string name;
    std::vector<InterfaceAddr> ifaces;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"one among virtual ones", kOneLAN, "192.168.1.5"},
           {"none", {{"lo", "127.0.0.1"}, {"eth0", "fe80::1"}}, ""},
           {"two", {{"eth0", "192.168.1.5"}, {"wlan0", "192.168.1.6"}}, ""},
           {"the same one twice", {{"eth0", "192.168.1.5"}, {"eth0:1", "192.168.1.5"}}, ""},
           {"mapped form counts as IPv4", {{"eth0", "::ffff:192.168.1.9"}}, "192.168.1.9"},
           {"with a prefix length", {{"eth0", "10.0.0.4/24"}}, "10.0.0.4"},
           {"excluded by text on any interface",
            {{"eth0", "10.8.0.2"}, {"tun0", "10.8.0.2"}, {"eth1", "10.0.0.3"}},
            "10.0.0.3"},
           {"prefixes match case-sensitively", {{"Docker0", "172.17.0.1"}, {"eth0", "192.168.1.5"}}, ""},
       }) {
    EXPECT_EQ(soleLANAddress(c.ifaces), c.want) << c.name;
  }
}

TEST_F(Paths, AddressToDeclare) {
  const std::vector<InterfaceAddr> twoLAN = {{"eth0", "192.168.1.5"}, {"wlan0", "192.168.1.6"}};
  struct Case {
    std::string name;
    // nullopt means no file is written at all, which differs from a file with bad content.
    std::optional<std::string> file;
    std::vector<InterfaceAddr> ifaces;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"loopback API, two LAN addresses", R"({"apiAddr": "127.0.0.1:9000"})", twoLAN, ""},
           {"loopback API, one LAN address, self-signed", R"({"apiAddr": "127.0.0.1:9000", "tlsSelfSigned": true})",
            kOneLAN, "https://192.168.1.5:9000"},
           {"public host wins", R"({"publicHost": " cams.example ", "apiAddr": "10.0.0.7:9000"})", kOneLAN,
            "http://cams.example:9000"},
           {"IPv6 public host", R"({"publicHost": "fd00::5", "tlsCert": "c.pem"})", {}, "https://[fd00::5]:8088"},
           {"API host", R"({"apiAddr": "10.0.0.7:8443", "tlsCert": "c.pem"})", kOneLAN, "https://10.0.0.7:8443"},
           {"wildcard v4", R"({"apiAddr": "0.0.0.0:9000"})", kOneLAN, "http://192.168.1.5:9000"},
           {"wildcard v6", R"({"APIADDR": "[::]:9000"})", kOneLAN, "http://192.168.1.5:9000"},
           {"localhost", R"({"apiAddr": "localhost:9000"})", twoLAN, ""},
           {"loopback v6", R"({"apiAddr": "[::1]:9000"})", twoLAN, ""},
           {"port 0", R"({"apiAddr": ":0"})", kOneLAN, "http://192.168.1.5:8088"},
           {"no port", R"({"apiAddr": "10.0.0.7"})", kOneLAN, "http://192.168.1.5:8088"},
           {"missing file", std::nullopt, kOneLAN, "http://192.168.1.5:8088"},
           {"bad JSON", R"({"apiAddr": "10.0.0.7:1", )", kOneLAN, "http://192.168.1.5:8088"},
           {"wrong type voids the file", R"({"publicHost": "h", "tlsSelfSigned": "yes"})", kOneLAN,
            "http://192.168.1.5:8088"},
       }) {
    // Earlier cases leave relay.json behind, so the missing-file case needs a name that is never
    // written.
    std::string path = (dir_ / "none.json").string();
    if (c.file) path = Write("relay.json", *c.file);
    EXPECT_EQ(apiAddrToDeclare(path, c.ifaces), c.want) << c.name;
  }
}

TEST_F(Paths, StateAndDetectionDirectories) {
  Config c;
  // Of a colon-separated list, the first entry is used.
  Set("STATE_DIRECTORY", "/var/lib/vistrel:/var/lib/other");
  c.ConfigPath = (dir_ / "conf" / "relay.json").string();
  EXPECT_EQ(stateDir(c), "/var/lib/vistrel");
  EXPECT_EQ(detectDir(c), "/var/lib/vistrel/detect");

  // An empty variable counts as unset, so the config file's directory is next in line.
  Set("STATE_DIRECTORY", "");
  EXPECT_EQ(stateDir(c), (dir_ / "conf").string());
  c.DetectDir = "/opt/detect";
  EXPECT_EQ(detectDir(c), "/opt/detect");

  c.ConfigPath = "relay.json";
  EXPECT_EQ(stateDir(c), ".");

  c.ConfigPath.clear();
  Set("XDG_CONFIG_HOME", (dir_ / "xdg").string());
  EXPECT_EQ(stateDir(c), (dir_ / "xdg" / "vistrel").string());
  struct stat st {};
  // The test never creates this directory; stateDir has to, with access for the owner alone.
  ASSERT_EQ(::stat((dir_ / "xdg" / "vistrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Unset("XDG_CONFIG_HOME");
  Set("HOME", (dir_ / "home").string());
  EXPECT_EQ(stateDir(c), (dir_ / "home" / ".config" / "vistrel").string());

  // HOME is still set here, yet a relative XDG_CONFIG_HOME leads to "." instead of falling back to
  // HOME.
  Set("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(stateDir(c), ".");
}

TEST_F(Paths, DefaultConfigPath) {
  Set("XDG_CONFIG_HOME", "/xdg");
  Set("ProgramData", "/programdata");
  // ProgramData is honoured only for root, so the expectation follows the effective user running
  // the test.
  EXPECT_EQ(defaultConfigPath(), ::geteuid() == 0 ? "/programdata/Vistrel/relay.json" : "/xdg/Vistrel/relay.json");
  Set("ProgramData", "");
  EXPECT_EQ(defaultConfigPath(), "/xdg/Vistrel/relay.json");
  Unset("XDG_CONFIG_HOME");
  Unset("HOME");
  EXPECT_EQ(defaultConfigPath(), "relay.json");
}

TEST_F(Paths, EnsureConfigFile) {
  // Pins the umask so the 0755 check on the created parent holds in any environment; 077, for
  // instance, would leave 0700.
  mode_t old = ::umask(022);
  std::string path = (dir_ / "a" / "b" / "relay.json").string();
  ASSERT_TRUE(ensureConfigFile(path));
  ::umask(old);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A file that already exists must keep its content, not be reset to "{}".
  std::string existing = Write("existing.json", R"({"token": "t"})");
  ASSERT_TRUE(ensureConfigFile(existing));
  std::ifstream in2(existing);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in2), {}), R"({"token": "t"})");

  auto r = ensureConfigFile(dir_.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "open " + dir_.string() + ": is a directory");

  // A regular file stands where a parent directory is needed. The error still names the full
  // config path, not the blocking component.
  Write("file", "x");
  r = ensureConfigFile((dir_ / "file" / "relay.json").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "open " + (dir_ / "file" / "relay.json").string() + ": not a directory");
}

TEST_F(Paths, DirectoriesReadFromAFile) {
  // Keys match regardless of case and the unknown "//c" is ignored. Spaces around recordingsDir
  // are kept, while detectDir is trimmed.
  std::string named = Write("conf/relay.json", R"({"//c": 1, "recordingsdir": " /data/rec ", "detectDir": " /d "})");
  EXPECT_EQ(RecordingsDirOf(named), " /data/rec ");
  EXPECT_EQ(DetectDirOf(named), "/d");

  // A value of only spaces counts as unset: recordings then go beside the config file, whereas
  // detectDir has no default and stays empty.
  std::string blank = Write("blank/relay.json", R"({"recordingsDir": " ", "detectDir": null})");
  EXPECT_EQ(RecordingsDirOf(blank), (dir_ / "blank" / "recordings").string());
  EXPECT_EQ(DetectDirOf(blank), "");

  std::string wrong = Write("wrong/relay.json", R"({"recordingsDir": 5, "detectDir": ["x"]})");
  EXPECT_EQ(RecordingsDirOf(wrong), (dir_ / "wrong" / "recordings").string());
  EXPECT_EQ(DetectDirOf(wrong), "");

  EXPECT_EQ(RecordingsDirOf((dir_ / "missing" / "relay.json").string()), (dir_ / "missing" / "recordings").string());
  EXPECT_EQ(RecordingsDirOf(""), "recordings");
  EXPECT_EQ(DefaultRecordingsDir("relay.json"), "recordings");
  // The ".." and the doubled slash are collapsed before "recordings" is appended.
  EXPECT_EQ(DefaultRecordingsDir("/etc/vistrel/../vistrel//relay.json"), "/etc/vistrel/recordings");
}

TEST_F(Paths, FromFile) {
  // The last duplicate wins, so apiAddr ends as ":2". The numeric token does no harm, unlike a
  // wrongly typed tlsSelfSigned, which voids the whole file in AddressToDeclare.
  std::string path = Write("relay.json", R"({"CLOUDURL": "https://c", "apiAddr": ":1", "apiAddr": ":2",
    "publicHost": "p", "tlsCert": "c.pem", "tlsSelfSigned": true, "token": 5})");
  FileSettings f = fromFile(path);
  EXPECT_EQ(f.CloudURL, "https://c");
  EXPECT_EQ(f.APIAddr, ":2");
  EXPECT_EQ(f.PublicHost, "p");
  EXPECT_EQ(f.TLSCert, "c.pem");
  EXPECT_TRUE(f.TLSSelfSigned);

  EXPECT_EQ(fromFile("").CloudURL, "");
  EXPECT_EQ(fromFile(Write("bad.json", "{")).CloudURL, "");
  EXPECT_EQ(fromFile(Write("arr.json", "[]")).CloudURL, "");
}

// Splitting comes before number parsing, so "h:x" and "h:" get past the address checks and fail in
// the conversion.
TEST(Ports, PortOfAndAPIPort) {
  struct Case {
    std::string addr;
    std::string want;  // the port, or the error
  };
  for (const auto& c : std::vector<Case>{
           {":8088", "8088"},
           {"0.0.0.0:9000", "9000"},
           {"[::1]:9443", "9443"},
           {"host", "address host: missing port in address"},
           {"", "address : missing port in address"},
           {"a:b:80", "address a:b:80: too many colons in address"},
           {"[::1]", "address [::1]: missing port in address"},
           {"[::1:80", "address [::1:80: missing ']' in address"},
           {"[::1]x:80", "address [::1]x:80: missing port in address"},
           {"h:x", "strconv.Atoi: parsing \"x\": invalid syntax"},
           {"h:", "strconv.Atoi: parsing \"\": invalid syntax"},
       }) {
    auto p = portOf(c.addr);
    EXPECT_EQ(p ? std::to_string(*p) : p.error().Text(), c.want) << c.addr;
    // Whatever portOf rejects, apiPort silently replaces with 8088.
    EXPECT_EQ(apiPort(c.addr), p ? *p : 8088) << c.addr;
  }
}

}  // namespace
}  // namespace vistrel::config
