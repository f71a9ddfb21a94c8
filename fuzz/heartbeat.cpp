// Heartbeats from other relays on the LAN: anyone there can send a
// datagram. A heartbeat is taken only when its mac verifies under the
// site's key and its time is within the window; it marks only the sender's
// own cameras of that site; what an owner writes, a standby reads back.
//
// The first byte chooses: a raw datagram, or a message built from the
// input and signed with the site's key.
#include <algorithm>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/timefmt.hpp"
#include "core/utf8.hpp"
#include "fuzz_input.hpp"
#include "peers/heartbeat.hpp"

using namespace vistrel;
using namespace vistrel::peers;

namespace {

// The seeds are signed with these: "home" 32 bytes 0..31, "office" 32 'o'.
const std::string kHomeKey = [] {
  std::string k;
  for (int i = 0; i < 32; ++i) k.push_back(char(i));
  return k;
}();
const std::string kOfficeKey(32, 'o');
constexpr int64_t kNow = 1'800'000'000'000;
constexpr int64_t kWindowMs = 30'000;
const char* const kIDs[] = {"cam-1", "cam-2", "cam-3", "cam-4"};

std::string keyText(const std::string& raw) {
  std::string s = core::Base64Encode(raw);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// A standby ("relay-b") whose four cameras are all taken over: cam-1 and
// cam-4 of home and cam-2 of office owned by relay-a, cam-3 of home by
// relay-c.
struct Standby {
  Standby(const std::string& homeKey, const std::string& officeKey) {
    Config cfg;
    cfg.Self = "relay-b";
    cfg.Now = [this] { return core::FromUnixMillis(now); };
    cfg.Log = std::make_shared<core::Logger>(core::Level::Error, [](std::string_view) {});
    m = std::make_unique<Manager>(std::move(cfg));
    m->SetRoster({{"cam-1", "home", "relay-a", "relay-b"},
                  {"cam-2", "office", "relay-a", "relay-b"},
                  {"cam-3", "home", "relay-c", "relay-b"},
                  {"cam-4", "home", "relay-a", "relay-b"}},
                 {{"home", keyText(homeKey)}, {"office", keyText(officeKey)}}, {});
    now = kNow;
    for (const char* id : kIDs) FUZZ_CHECK(m->Active(id));
  }
  int64_t now = kNow - 2 * kWindowMs;
  std::unique_ptr<Manager> m;
};

const std::string* keyOf(const std::string& site) {
  return site == "home" ? &kHomeKey : site == "office" ? &kOfficeKey : nullptr;
}

std::optional<std::string> macBytes(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  return core::Base64Decode(text, core::Base64Padding::Optional);
}

bool validUTF8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = core::DecodeRune(s, i);
    if (cp < 0) return false;
    i += n;
  }
  return true;
}

void checkTaken(const Standby& s, const Message& m) {
  for (const char* id : kIDs) {
    if (s.m->Active(id)) continue;
    // Only a listed camera of the message's site owned by its sender.
    FUZZ_CHECK(std::find(m.Cameras.begin(), m.Cameras.end(), id) != m.Cameras.end());
    std::string site = std::string(id) == "cam-2" ? "office" : "home";
    std::string owner = std::string(id) == "cam-3" ? "relay-c" : "relay-a";
    FUZZ_CHECK(m.Site == site && m.Relay == owner);
  }
}

void raw(std::span<const uint8_t> datagram) {
  auto parsed = Parse(datagram);
  if (parsed) {
    // What we read, we write and read back the same.
    std::string again = Marshal(*parsed);
    auto back = Parse({reinterpret_cast<const uint8_t*>(again.data()), again.size()});
    FUZZ_CHECK(back && *back == *parsed);
  }

  Standby known(kHomeKey, kOfficeKey);
  known.m->Handle(datagram);
  if (known.m->Stats().accepted == 0) {
    for (const char* id : kIDs) FUZZ_CHECK(known.m->Active(id));
  } else {
    FUZZ_CHECK(datagram.size() <= kMaxMessage && parsed);
    const Message& m = *parsed;
    FUZZ_CHECK(m.V == 1 && !m.Relay.empty() && m.Relay != "relay-b");
    FUZZ_CHECK(m.T >= kNow - kWindowMs && m.T <= kNow + kWindowMs);
    const std::string* key = keyOf(m.Site);
    FUZZ_CHECK(key != nullptr);
    auto got = macBytes(m.MAC);
    auto want = macBytes(Sign(*key, m.Relay, m.Site, m.T, m.Cameras));
    FUZZ_CHECK(got && want && *got == *want);
    checkTaken(known, m);
  }

  // Under a key nobody outside knows, nothing is ever taken.
  static const std::string secret = [] {
    auto r = core::RandomBytes(32);
    FUZZ_CHECK(r.has_value());
    return *r;
  }();
  Standby blind(secret, secret);
  blind.m->Handle(datagram);
  FUZZ_CHECK(blind.m->Stats().accepted == 0);
  for (const char* id : kIDs) FUZZ_CHECK(blind.m->Active(id));
}

void built(fuzz::Input& in) {
  Message m;
  m.V = 1;
  uint8_t pick = in.Byte();
  const char* const relays[] = {"relay-a", "relay-b", "relay-c", ""};
  const char* const sites[] = {"home", "office", "garage"};
  m.Relay = (pick & 4) ? std::string(in.Text(in.Byte() % 32)) : relays[pick & 3];
  m.Site = sites[(pick >> 3) % 3];
  int64_t off = int64_t(int32_t(in.U32())) % (3 * kWindowMs);
  m.T = kNow + off;
  size_t n = in.Byte() % 8;
  for (size_t i = 0; i < n && !in.Empty(); ++i) {
    uint8_t b = in.Byte();
    m.Cameras.emplace_back(b < 128 ? std::string(kIDs[b % 4]) : std::string(in.Text(in.Byte())));
  }
  // A long list may take the message past the limit.
  if (in.Bool()) m.Cameras.insert(m.Cameras.end(), in.Byte() * 4, "padding-camera-id");
  std::sort(m.Cameras.begin(), m.Cameras.end());
  const std::string* key = keyOf(m.Site);
  m.MAC = Sign(key ? *key : std::string(32, 'g'), m.Relay, m.Site, m.T, m.Cameras);
  std::string datagram = Marshal(m);

  Standby s(kHomeKey, kOfficeKey);
  s.m->Handle({reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size()});
  // Text that is not UTF-8 is written with replacement characters, so
  // what arrives is not what was signed.
  bool utf8 = validUTF8(m.Relay) && std::all_of(m.Cameras.begin(), m.Cameras.end(), validUTF8);
  bool want = datagram.size() <= kMaxMessage && key && utf8 && !m.Relay.empty() && m.Relay != "relay-b" &&
              off >= -kWindowMs && off <= kWindowMs;
  FUZZ_CHECK((s.m->Stats().accepted == 1) == want);
  checkTaken(s, m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::Input in(data + 1, size - 1);
  if (data[0] & 1) {
    built(in);
  } else {
    raw(in.Rest());
  }
  return 0;
}
