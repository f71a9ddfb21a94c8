// Reading the account's roster: opening and parsing a sealed roster of 500
// cameras, and applying it to a registry of 500 relay ports when nothing
// changed, each against a reference measured in the same run (OpenSSL's own
// AES-256-GCM over the same ciphertext with Boost.JSON's parse of the same
// text; the cameras' ids alone). The target is 5 ms
// for each.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include <boost/json/parse.hpp>

#include "app/rostersync.hpp"
#include "core/crypto.hpp"
#include "core/tasks.hpp"
#include "relay/manager.hpp"
#include "roster/roster.hpp"

using namespace vistrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCameras = 500;
constexpr int kRuns = 200;

double medianMs(const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::nth_element(ms.begin(), ms.begin() + kRuns / 2, ms.end());
  return ms[kRuns / 2];
}

roster::Data bigRoster() {
  roster::Data d;
  d.apiToken = "account-token";
  for (int site = 0; site < 10; ++site) d.siteTokens["site" + std::to_string(site)] = "token-" + std::to_string(site);
  for (int i = 0; i < kCameras; ++i) {
    roster::Camera c;
    c.name = "Camera " + std::to_string(i);
    c.host = "127.0.0.1";
    c.port = 20000 + i;
    c.id = "cam-" + std::to_string(i);
    c.site = "site" + std::to_string(i % 10);
    roster::RecordSettings r;
    r.role = i % 2 ? "owner" : "standby";
    r.owner = "relay-a";
    r.standby = "relay-b";
    r.mode = "events";
    r.detect = roster::DetectSettings{.motion = true,
                                      .person = true,
                                      .sensitivity = 3,
                                      .zones = roster::Zones{{{0.1, 0.1}, {0.9, 0.1}, {0.9, 0.9}, {0.1, 0.9}}}};
    r.notify = roster::NotifySettings{.person = true};
    r.stream = "sub";
    r.retentionDays = 30;
    r.rtspUri = "rtsp://127.0.0.1:" + std::to_string(20000 + i) + "/stream1";
    r.onvifPort = 80;
    r.profileToken = "Profile_1";
    r.username = "admin";
    r.password = "secret-" + std::to_string(i);
    c.record = r;
    if (i % 25 == 0) c.privacy = roster::PrivacySettings{{{{0, 0}, {0.5, 0}, {0.5, 0.5}}}};
    (i % 25 == 0 ? d.privacyCameras : d.cameras).push_back(std::move(c));
  }
  return d;
}

// OpenSSL's AES-256-GCM opening, called directly.
bool opensslOpen(const std::string& key, std::string_view nonce, std::string_view sealed, std::string_view aad,
                 std::string& out) {
  auto* c = EVP_CIPHER_CTX_new();
  size_t n = sealed.size() - 16;
  out.resize(n);
  int len = 0;
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string tag(sealed.substr(n));
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, u(key), u(nonce)) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &len, u(aad), int(aad.size())) == 1 &&
            EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len, u(sealed), int(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

}  // namespace

int main() {
  auto key = roster::NewKey().value();
  roster::Data d = bigRoster();
  std::string plain = roster::Marshal(d);
  std::string blob = roster::SealTo(roster::kMagic, roster::kLabel, key.publicKey, plain).value();

  double ours = medianMs([&] {
    auto opened = roster::Open(key.privateKey, blob);
    auto parsed = roster::Parse(*opened);
    if (!parsed || parsed->AllCameras().size() != size_t(kCameras)) std::abort();
  });
  // The reference: the same ciphertext opened by OpenSSL under a key made
  // once, and the same text parsed by Boost.JSON without reading it.
  std::string aesKey = core::RandomBytes(32).value();
  std::string nonce = core::RandomBytes(12).value();
  std::string sealed = core::AESGCMSeal(aesKey, nonce, plain, roster::kMagic).value();
  std::string out;
  double ref = medianMs([&] {
    if (!opensslOpen(aesKey, nonce, sealed, roster::kMagic, out)) std::abort();
    auto v = boost::json::parse(out);
    if (!v.is_object()) std::abort();
  });
  std::printf(
      "open+parse, %d cameras, %zu bytes: %.3f ms median (target < 5 ms); reference OpenSSL AES-256-GCM + "
      "Boost.JSON parse: %.3f ms; ratio %.2f\n",
      kCameras, blob.size(), ours, ref, ours / ref);

  core::IoThreads io(1);
  relay::Options ro;
  ro.bindHost = "127.0.0.1";
  ro.portStart = 0;
  ro.executor = io.Executor();
  ro.log = std::make_shared<core::Logger>(core::Level::Error);
  auto manager = std::make_shared<relay::Manager>(std::move(ro));
  api::RegistryOf<relay::Manager> reg(manager);
  core::Logger quiet(core::Level::Error);
  app::RosterCameras tracker;
  app::applyRoster(quiet, reg, &tracker, d.Targets());  // the first read registers them all
  if (manager->List().size() != size_t(kCameras)) {
    std::fprintf(stderr, "registered %zu of %d cameras\n", manager->List().size(), kCameras);
    return 1;
  }
  double apply = medianMs([&] { app::applyRoster(quiet, reg, &tracker, d.Targets()); });
  // The least any apply does: the ids of the cameras it is given.
  auto targets = d.Targets();
  size_t sink = 0;
  double ids = medianMs([&] {
    for (const auto& t : targets) sink += relay::idFor(t.Host, t.Port).size();
  });
  std::printf(
      "apply unchanged, %d cameras: %.3f ms median (target < 5 ms); reference the %d camera ids alone: "
      "%.3f ms; ratio %.2f\n",
      kCameras, apply, kCameras, ids, apply / ids);
  if (sink == 0) return 1;
  manager->Shutdown();
  return 0;
}
