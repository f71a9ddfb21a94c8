// Discovery for real: the relay and a fake camera in two network
// namespaces of the test's own, joined by a veth pair. The relay probes the
// real multicast group on its only interface, registers the camera that
// answers and drives it through the ONVIF routes. Nothing leaves the two
// namespaces, and they are removed whatever happens. Needs root.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>

#include "support/child_process.hpp"

namespace vistrel {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::ChildProcess;

const std::string kPrefix = "vistrel-disc-";
const std::string kToken = "netns-discovery-token-0123456789abcdef";
const std::string kRelayAddr = "10.231.7.1";
const std::string kCameraAddr = "10.231.7.2";

// Runs a command without a shell; returns its exit status and standard
// output.
std::pair<int, std::string> run(const std::vector<std::string>& argv) {
  ChildProcess p(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  auto st = p.Wait(20s);
  if (!st) p.Signal(SIGKILL);
  return {st.value_or(-1), p.Stdout()};
}

std::string ipTool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

std::string curlTool() {
  for (const char* p : {"/usr/bin/curl", "/bin/curl", "/usr/local/bin/curl"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

// The two namespaces; removing a namespace removes its end of the veth
// pair, and with it the pair.
class Namespaces {
 public:
  Namespaces(std::string ip, std::string tag)
      : ip_(std::move(ip)), relay_(kPrefix + tag + "-r"), camera_(kPrefix + tag + "-c") {}
  ~Namespaces() { Remove(); }
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  // Builds both namespaces and the veth pair between them; the pair is
  // created inside them and never exists in the test's own namespace.
  bool Create(const std::string& vethTag) {
    std::string a = "vr" + vethTag, b = "vc" + vethTag;
    std::vector<std::vector<std::string>> steps = {
        {ip_, "netns", "add", relay_},
        {ip_, "netns", "add", camera_},
        {ip_, "link", "add", a, "netns", relay_, "type", "veth", "peer", "name", b, "netns", camera_},
        {ip_, "-n", relay_, "link", "set", "lo", "up"},
        {ip_, "-n", camera_, "link", "set", "lo", "up"},
        {ip_, "-n", relay_, "addr", "add", kRelayAddr + "/24", "dev", a},
        {ip_, "-n", camera_, "addr", "add", kCameraAddr + "/24", "dev", b},
        {ip_, "-n", relay_, "link", "set", a, "up"},
        {ip_, "-n", camera_, "link", "set", b, "up"},
    };
    for (const auto& s : steps) {
      if (run(s).first != 0) {
        ADD_FAILURE() << "failed: " << s[1] << " " << s[2] << " " << s[3];
        return false;
      }
    }
    return true;
  }

  void Remove() {
    for (const auto& n : {relay_, camera_}) run({ip_, "netns", "delete", n});
  }

  // Runs a program inside a namespace.
  std::vector<std::string> In(const std::string& ns, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"netns", "exec", ns});
    return argv;
  }

  const std::string& Relay() const { return relay_; }
  const std::string& Camera() const { return camera_; }

 private:
  std::string ip_, relay_, camera_;
};

// Namespaces left behind by runs that died before their clean-up: their
// names carry the pid of a process that no longer exists.
void removeLeftovers(const std::string& ip) {
  auto [st, out] = run({ip, "netns", "list"});
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::string name = line.substr(0, line.find(' '));
    if (!name.starts_with(kPrefix)) continue;
    std::string rest = name.substr(kPrefix.size());
    pid_t pid = std::atoi(rest.substr(0, rest.find('-')).c_str());
    if (pid > 0 && (pid == ::getpid() || ::kill(pid, 0) != 0)) run({ip, "netns", "delete", name});
  }
}

class DiscoveryNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ip_ = ipTool();
    curl_ = curlTool();
    ASSERT_FALSE(ip_.empty()) << "the ip tool (iproute2) is missing";
    ASSERT_FALSE(curl_.empty()) << "curl is missing";
    removeLeftovers(ip_);
    dir_ = fs::temp_directory_path() / ("vistrel-netns-it-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // An API request from inside the relay's namespace: (status, body).
  std::pair<int, std::string> api(const Namespaces& ns, const std::string& method, const std::string& path,
                                  const std::string& body = "") {
    std::vector<std::string> argv = {ip_,         "netns",
                                     "exec",      ns.Relay(),
                                     curl_,       "-s",
                                     "--noproxy", "*",
                                     "-m",        "20",
                                     "-X",        method,
                                     "-H",        "Authorization: Bearer " + kToken,
                                     "-w",        "\n%{http_code}"};
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    argv.push_back("http://127.0.0.1:18088" + path);
    auto [st, out] = run(argv);
    auto nl = out.rfind('\n');
    if (st != 0 || nl == std::string::npos) return {-1, out};
    return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
  }

  std::string ip_, curl_;
  fs::path dir_;
};

TEST_F(DiscoveryNetns, TheRelayFindsTheCameraAndDrivesIt) {
  Namespaces ns(ip_, std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr) % 100000));
  ASSERT_TRUE(ns.Create(std::to_string(::getpid() % 1000000)));

  const char* bin = std::getenv("VISTREL_BIN");
  std::string dir = bin ? bin : "build/bin";
  const std::string ref = "urn:uuid:0E6C5B0A-1F2D-4C3B-9A8E-7D6C5B4A3F2E";
  // Children are declared after the namespaces so that they end first.
  ChildProcess camera(ip_, ns.In(ns.Camera(), {dir + "/vistrel-fake-camera", "--addr", kCameraAddr, "--http-port",
                                               "8080", "--name", "Garden_Cam", "--ref", ref}));
  ASSERT_TRUE(camera.WaitForLine("^ready ", 10s)) << "the fake camera did not start";

  std::string cfg = (dir_ / "relay.json").string();
  std::ofstream(cfg) << R"({"apiAddr": "127.0.0.1:18088", "relayBind": "127.0.0.1", "relayPortStart": 0,
  "discovery": true, "discoveryInterval": "2s", "portMapping": false, "reachabilityCheck": false,
  "updateCheck": false, "detect": false, "logLevel": "debug", "token": ")"
                     << kToken << "\"}\n";
  ChildProcess relay(ip_, ns.In(ns.Relay(), {testing::RelayBinary(), "-config", cfg}));
  ASSERT_TRUE(relay.WaitForLine("control API listening", 15s));
  ASSERT_TRUE(relay.WaitForLine("discovery probe complete.*devices=1", 15s)) << "no camera answered";

  // Registered with its service address and endpoint reference.
  bj::object cam;
  for (int i = 0; i < 50 && cam.empty(); ++i) {
    auto [st, body] = api(ns, "GET", "/api/v1/cameras");
    ASSERT_EQ(st, 200) << body;
    auto list = bj::parse(body).at("cameras").as_array();
    if (!list.empty()) cam = list[0].as_object();
    if (cam.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(cam.empty());
  EXPECT_EQ(cam.at("name").as_string(), "Garden Cam");
  EXPECT_EQ(cam.at("host").as_string(), kCameraAddr);
  EXPECT_EQ(cam.at("port").as_int64(), 554);
  EXPECT_EQ(cam.at("source").as_string(), "discovered");
  EXPECT_EQ(cam.at("xaddr").as_string(), "http://" + kCameraAddr + ":8080/onvif/device_service");
  EXPECT_EQ(cam.at("endpointRef").as_string(), "0e6c5b0a-1f2d-4c3b-9a8e-7d6c5b4a3f2e");
  std::string id(cam.at("id").as_string());

  const std::string creds = R"("username": "admin", "password": "s3cret")";
  auto [pst, profiles] = api(ns, "POST", "/api/v1/cameras/" + id + "/profiles", "{" + creds + "}");
  ASSERT_EQ(pst, 200) << profiles;
  auto plist = bj::parse(profiles).at("profiles").as_array();
  ASSERT_EQ(plist.size(), 2u);
  EXPECT_EQ(plist[0].at("streamUri").as_string(), "rtsp://" + kCameraAddr + ":8080/stream/main");

  auto [mst, moved] =
      api(ns, "POST", "/api/v1/cameras/" + id + "/ptz/move", "{" + creds + R"(, "profileToken": "main", "pan": -0.5})");
  EXPECT_EQ(mst, 204) << moved;
  auto [dst, night] =
      api(ns, "POST", "/api/v1/cameras/" + id + "/daynight", "{" + creds + R"(, "profile": "main", "mode": "night"})");
  ASSERT_EQ(dst, 200) << night;
  EXPECT_EQ(bj::parse(night).at("mode").as_string(), "night");
  auto [rst, refused] = api(ns, "POST", "/api/v1/cameras/" + id + "/profiles", R"({"username": "admin"})");
  EXPECT_EQ(rst, 401) << refused;

  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(15s), 0);
  EXPECT_TRUE(relay.WaitForLine("companion relay stopped", 1s));
  for (const auto& l : relay.Lines()) {
    EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
    EXPECT_EQ(l.find("refusing"), std::string::npos) << l;
  }

  camera.Signal(SIGTERM);
  EXPECT_EQ(camera.Wait(10s), 0) << "the camera saw protocol violations";
  for (const auto& l : camera.Lines()) EXPECT_EQ(l.find("violation"), std::string::npos) << l;
}

}  // namespace
}  // namespace vistrel
