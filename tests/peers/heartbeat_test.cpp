/*
 * Checks how relays announce the cameras they record and how a standby takes over when an owner
 * falls silent. Each takeover test builds a Relay around a real Manager with a fake clock, loads a
 * roster, moves the clock and feeds in signed datagrams through Handle, then asks Active. On the
 * sending side, Tick or Announce passes datagrams to a FakeTransport, which keeps them for
 * inspection. Moving the clock alone already changes what Active answers, but OnChange is counted
 * only after a Tick or a Handle, so the order of these calls matters.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "peers/heartbeat.hpp"
#include "support/log_capture.hpp"

namespace vistrel::peers {
namespace {

using namespace std::chrono_literals;

// 32 bytes 0..31, and a second site's key.
const std::string kHomeKey = [] {
  std::string k;
  // Built byte by byte because the key starts with a zero byte, at which a plain C string would
  // end.
  for (int i = 0; i < 32; ++i) k.push_back(char(i));
  return k;
}();
const std::string kHomeKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // unpadded
const std::string kOfficeKey = std::string(32, 'o');
const std::string kOfficeKeyText = "b29vb29vb29vb29vb29vb29vb29vb29vb29vb29vb28";
// Unix time in milliseconds at which each fake clock starts; tests add offsets to it.
constexpr int64_t kStart = 1'800'000'000'000;

// Only a view: the string has to outlive its use. A temporary works as long as Handle is called in
// the same statement.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Builds a correctly signed datagram for any key, relay, site and time, including combinations a
// receiver must refuse. Signing comes before Marshal because the list is moved into the message
// there.
std::string heartbeat(const std::string& key, const std::string& relay, const std::string& site, int64_t t,
                      std::vector<std::string> cams) {
  std::sort(cams.begin(), cams.end());
  std::string mac = Sign(key, relay, site, t, cams);
  return Marshal({1, relay, site, std::move(cams), t, std::move(mac)});
}

struct FakeTransport : Transport {
  struct Sent {
    std::string datagram;
    std::vector<std::string> hosts;
  };
  core::Result<void> Send(std::span<const uint8_t> d, const std::vector<std::string>& hosts) override {
    // Recorded before the failure check, so a failed send also shows up in sent.
    sent.push_back({std::string(d.begin(), d.end()), hosts});
    if (fail) return core::Fail("multicast: no interface accepted the packet");
    return {};
  }
  std::vector<Sent> sent;
  bool fail = false;
};

// A relay with a fake clock; by default "relay-b", the standby of cam-1
// (home) and cam-2 (office), both owned by relay-a, and of cam-3 (home),
// owned by relay-c.
struct Relay {
  // The callbacks capture this, so a Relay must stay where it was built; its atomic members
  // already rule out copying and moving.
  explicit Relay(std::string self = "relay-b") {
    Config cfg;
    cfg.Self = std::move(self);
    cfg.Now = [this] { return core::FromUnixMillis(ms.load()); };
    cfg.OnChange = [this] {
      // Called without the manager's lock: asking it back must not block.
      (void)m->Active("cam-1");
      ++changes;
    };
    cfg.Recording = [this] { return recording; };
    cfg.Log = logs.Logger();
    // m is still null while the Manager is being constructed, so OnChange, which uses m, must not
    // fire from that constructor.
    m = std::make_unique<Manager>(std::move(cfg));
  }
  void Roster(std::vector<Camera> cams = {{"cam-1", "home", "relay-a", "relay-b"},
                                          {"cam-2", "office", "relay-a", "relay-b"},
                                          {"cam-3", "home", "relay-c", "relay-b"}},
              std::map<std::string, std::string> keys = {{"home", kHomeKeyText}, {"office", kOfficeKeyText}},
              std::map<std::string, std::string> peers = {}) {
    m->SetRoster(std::move(cams), keys, peers);
  }
  // Moves the clock without a Tick. Anything below a millisecond is cut off by the cast.
  void Advance(core::Duration d) { ms += std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
  int64_t Now() const { return ms.load(); }

  // Declared before m, like the other members the callbacks use, so the Manager is destroyed first
  // and never outlives what it reads.
  std::atomic<int64_t> ms{kStart};
  std::atomic<int> changes{0};
  std::vector<std::string> recording;
  testing::LogCapture logs;
  std::unique_ptr<Manager> m;
};

TEST(PeersSign, MatchesAKnownAnswerWhateverTheOrderOfTheIds) {
  // HMAC-SHA256 over "1|relay-a|home|cam-1,cam-2|1700000000000", computed
  // apart with Python's hmac module.
  const std::string want = "N3Lui6bgCMFq0Or-YqjwfO-jvxsGsYFyBV9fKbHikYI";
  EXPECT_EQ(Sign(kHomeKey, "relay-a", "home", 1700000000000, {"cam-1", "cam-2"}), want);
  EXPECT_EQ(Sign(kHomeKey, "relay-a", "home", 1700000000000, {"cam-2", "cam-1"}), want);
  EXPECT_NE(Sign(kHomeKey, "relay-a", "home", 1700000000001, {"cam-1", "cam-2"}), want);
}

TEST(PeersTakeOver, StandbyWaitsThirtySecondsAndGivesTheCameraBackWhenTheOwnerIsHeard) {
  Relay b;
  b.Roster();
  // A camera new to the roster is not taken over during its first 30 s.
  b.Advance(29'999ms);
  b.m->Tick();
  EXPECT_FALSE(b.m->Active("cam-1"));
  EXPECT_EQ(b.changes, 0);
  // Exactly 30,000 ms after the roster arrived. Active already says yes before any Tick; the Tick
  // that follows only reports it.
  b.Advance(1ms);
  EXPECT_TRUE(b.m->Active("cam-1"));
  EXPECT_TRUE(b.m->Active("cam-3"));
  b.m->Tick();
  // Several cameras changed hands, but one Tick reports them with a single OnChange.
  EXPECT_EQ(b.changes, 1);
  b.m->Tick();  // nothing new
  EXPECT_EQ(b.changes, 1);

  // The owner is heard: cam-1 goes back at once, cam-3 (another owner) not.
  b.m->Handle(bytes(heartbeat(kHomeKey, "relay-a", "home", b.Now(), {"cam-1"})));
  EXPECT_FALSE(b.m->Active("cam-1"));
  EXPECT_TRUE(b.m->Active("cam-3"));
  // Handle reports the return itself, without waiting for a Tick.
  EXPECT_EQ(b.changes, 2);

  // Silent again: 30 s after its last heartbeat the standby takes over.
  b.Advance(29s);
  b.m->Tick();
  EXPECT_FALSE(b.m->Active("cam-1"));
  b.Advance(1s);
  b.m->Tick();
  EXPECT_TRUE(b.m->Active("cam-1"));
  EXPECT_EQ(b.changes, 3);
  EXPECT_FALSE(b.m->Active("unknown"));
}

TEST(PeersTakeOver, OnlyTheStandbyThatIsNotAlsoTheOwnerTakesOver) {
  Relay b;
  // Each entry reads id, site, owner, standby. An hour of silence is far beyond the 30 s limit, so
  // only the roles can keep a camera inactive here.
  b.Roster({{"mine", "home", "relay-b", "relay-a"},
            {"both", "home", "relay-b", "relay-b"},
            {"other", "home", "relay-a", "relay-c"},
            {"standby", "home", "relay-a", "relay-b"}});
  b.Advance(1h);
  EXPECT_FALSE(b.m->Active("mine"));
  EXPECT_FALSE(b.m->Active("both"));
  EXPECT_FALSE(b.m->Active("other"));
  EXPECT_TRUE(b.m->Active("standby"));
}

TEST(PeersTakeOver, ARosterKeepsTheTimesOfCamerasItStillListsAndForgetsTheOthers) {
  Relay b;
  b.Roster();
  b.Advance(20s);
  b.m->Handle(bytes(heartbeat(kHomeKey, "relay-a", "home", b.Now(), {"cam-1"})));
  // cam-1 stays with its heard time, cam-3 keeps its since; cam-2 leaves.
  b.Roster({{"cam-1", "home", "relay-a", "relay-b"}, {"cam-3", "home", "relay-c", "relay-b"}});
  // The clock is now at 30 s. cam-3 has been listed since 0 and never heard, so its wait is over;
  // cam-1 was heard at 20 s and has been silent for only 10 s.
  b.Advance(10s);
  EXPECT_TRUE(b.m->Active("cam-3"));
  EXPECT_FALSE(b.m->Active("cam-1"));
  EXPECT_FALSE(b.m->Active("cam-2"));
  // cam-1 dropped and listed again starts over: not active for 30 s even
  // though its owner's heartbeat is long gone.
  b.Advance(25s);
  EXPECT_TRUE(b.m->Active("cam-1"));
  b.Roster({{"cam-3", "home", "relay-c", "relay-b"}});
  b.Roster();
  EXPECT_FALSE(b.m->Active("cam-1"));
  b.Advance(30s);
  EXPECT_TRUE(b.m->Active("cam-1"));
}

// Changes the first match only and returns the text unchanged when there is none. A case that
// expects refusal would then fail, since the unaltered heartbeat is accepted.
std::string replaceOnce(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(PeersHandle, HostileHeartbeatsChangeNothing) {
  // Must equal the clock of each case's Relay, which also starts at kStart and advances 40 s; the
  // ages in the table are counted from it.
  const int64_t now = kStart + 40'000;  // cam-1 and cam-3 active by then
  const std::string good = heartbeat(kHomeKey, "relay-a", "home", now, {"cam-1"});
  std::string padded = good;
  // Spaces go in before the closing brace. JSON ignores them there, so the fields and the MAC
  // still match while the datagram grows to exactly kMaxMessage bytes.
  padded.insert(padded.size() - 1, kMaxMessage - padded.size(), ' ');
  ASSERT_EQ(padded.size(), kMaxMessage);
  std::string macText = Sign(kHomeKey, "relay-a", "home", now, {"cam-1"});
  std::string flipped = macText;
  // Picks a letter that differs from the present one, whatever it is, so the MAC is sure to
  // change.
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string datagram;
    bool accepted;
  };
  // The time window includes both ends: 30,000 ms old or ahead passes, 31,000 ms does not.
  // INT64_MIN is there because now minus that value does not fit in int64_t, so the age check has
  // to cope with it. Cases that alter the text of good keep its old MAC, whereas those built by
  // heartbeat carry a MAC made for their own contents and are refused for another reason, such as
  // the key, the age or the sender.
  const Case cases[] = {
      {"the genuine heartbeat", good, true},
      {"padded to the largest size", padded, true},
      {"exactly 30 s old", heartbeat(kHomeKey, "relay-a", "home", now - 30'000, {"cam-1"}), true},
      {"30 s ahead", heartbeat(kHomeKey, "relay-a", "home", now + 30'000, {"cam-1"}), true},
      {"keys in another case", replaceOnce(replaceOnce(good, "\"relay\"", "\"RELAY\""), "\"mac\"", "\"Mac\""), true},
      {"one byte too large", replaceOnce(padded, "}", " }"), false},
      {"empty", "", false},
      {"not JSON", "v=1 relay=relay-a", false},
      {"trailing bytes", good + "x", false},
      {"signed with another site's key", heartbeat(kOfficeKey, "relay-a", "home", now, {"cam-1"}), false},
      {"mac altered", replaceOnce(good, macText, flipped), false},
      {"mac padded", replaceOnce(good, macText, macText + "="), false},
      {"mac missing", replaceOnce(good, ",\"mac\":\"" + macText + "\"", ""), false},
      {"camera added after signing", replaceOnce(good, "[\"cam-1\"]", "[\"cam-1\",\"cam-3\"]"), false},
      {"time changed after signing", replaceOnce(good, std::to_string(now), std::to_string(now + 1)), false},
      {"31 s old", heartbeat(kHomeKey, "relay-a", "home", now - 31'000, {"cam-1"}), false},
      {"31 s ahead", heartbeat(kHomeKey, "relay-a", "home", now + 31'000, {"cam-1"}), false},
      {"far past", heartbeat(kHomeKey, "relay-a", "home", INT64_MIN, {"cam-1"}), false},
      {"version 2", replaceOnce(good, "\"v\":1", "\"v\":2"), false},
      {"version as text", replaceOnce(good, "\"v\":1", "\"v\":\"1\""), false},
      {"version as a fraction", replaceOnce(good, "\"v\":1", "\"v\":1.0"), false},
      {"version missing", replaceOnce(good, "\"v\":1,", ""), false},
      {"time as a fraction", replaceOnce(good, std::to_string(now), std::to_string(now) + ".0"), false},
      {"cameras not a list", replaceOnce(good, "[\"cam-1\"]", "\"cam-1\""), false},
      {"from ourselves", heartbeat(kHomeKey, "relay-b", "home", now, {"cam-1"}), false},
      {"no relay", heartbeat(kHomeKey, "", "home", now, {"cam-1"}), false},
      {"unknown site", heartbeat(kHomeKey, "relay-a", "garage", now, {"cam-1"}), false},
      {"a list, not an object", "[" + good + "]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Relay for each case keeps an earlier accepted heartbeat from affecting Active or the
    // accepted count.
    Relay b;
    b.Roster();
    b.Advance(40s);
    b.m->Tick();
    ASSERT_TRUE(b.m->Active("cam-1"));
    b.m->Handle(bytes(c.datagram));
    // cam-1 starts out taken over, so an accepted heartbeat shows as the camera going back to its
    // owner and a refused one as no change.
    EXPECT_EQ(!b.m->Active("cam-1"), c.accepted);
    EXPECT_EQ(b.m->Stats().accepted, c.accepted ? 1u : 0u);
    EXPECT_TRUE(b.m->Active("cam-3"));
    EXPECT_TRUE(b.m->Active("cam-2"));
    EXPECT_EQ(b.logs.Lines().size(), 0u) << "bad heartbeats are dropped without a log line";
  }
}

TEST(PeersHandle, ASignedListMarksOnlyTheSendersCamerasOfThatSite) {
  Relay b;
  b.Roster();
  b.Advance(40s);
  // relay-a signs for home but lists office's cam-2 and relay-c's cam-3.
  b.m->Handle(bytes(heartbeat(kHomeKey, "relay-a", "home", b.Now(), {"cam-1", "cam-2", "cam-3", "nobody"})));
  // A listed id counts only if the roster gives it both the sender as owner and the signed site.
  // cam-2 fails on the site, cam-3 on the owner, and "nobody" is not in the roster.
  EXPECT_FALSE(b.m->Active("cam-1"));
  EXPECT_TRUE(b.m->Active("cam-2"));
  EXPECT_TRUE(b.m->Active("cam-3"));
  // Signed with office's key and site, cam-2 is relay-a's.
  b.m->Handle(bytes(heartbeat(kOfficeKey, "relay-a", "office", b.Now(), {"cam-2"})));
  EXPECT_FALSE(b.m->Active("cam-2"));
}

TEST(PeersHandle, AReplayWithinTheWindowHoldsTheCameraOnlyUntilTheMessageIsThirtySecondsOld) {
  Relay b;
  b.Roster();
  b.Advance(40s);
  const std::string captured = heartbeat(kHomeKey, "relay-a", "home", b.Now(), {"cam-1"});
  b.m->Handle(bytes(captured));
  // The owner falls silent; someone replays its last heartbeat.
  b.Advance(30s);
  b.m->Handle(bytes(captured));  // exactly 30 s old: still taken
  b.Advance(29s);
  // Silence is counted from when a heartbeat arrives, not from the time written in it. The message
  // dates from 40 s and was taken again at 70 s, so at 99 s only 29 s of silence have passed.
  EXPECT_FALSE(b.m->Active("cam-1"));
  b.Advance(1ms);
  b.m->Handle(bytes(captured));  // too old: nothing
  // The clock is at 100.001 s, more than 30 s after the arrival at 70 s. The refused copy at
  // 99.001 s did not extend the hold.
  b.Advance(1s);
  EXPECT_TRUE(b.m->Active("cam-1"));
  EXPECT_EQ(b.m->Stats().accepted, 2u);
}

TEST(PeersRoster, SiteKeysArePaddedOrNotAndUnreadableOnesAreSkippedWithAWarning) {
  Relay b;
  b.Roster({{"cam-1", "home", "relay-a", "relay-b"}, {"cam-2", "office", "relay-a", "relay-b"}},
           {{"home", kHomeKeyText + "="}, {"office", "not base64!"}, {"garage", ""}, {"attic", "==="}});
  b.Advance(40s);
  b.m->Handle(bytes(heartbeat(kHomeKey, "relay-a", "home", b.Now(), {"cam-1"})));
  EXPECT_FALSE(b.m->Active("cam-1"));
  b.m->Handle(bytes(heartbeat(kOfficeKey, "relay-a", "office", b.Now(), {"cam-2"})));
  // The heartbeat is signed with the real office key, but the roster's text for that key was
  // skipped, so there is nothing to check it against and cam-2 stays taken over.
  EXPECT_TRUE(b.m->Active("cam-2"));
  EXPECT_EQ(b.logs.Count("level=WARN msg=\"ignoring a site's peer key that is not base64url\""), 3u);
  EXPECT_TRUE(b.logs.Has("site=office"));
  EXPECT_TRUE(b.logs.Has("site=garage"));
  EXPECT_TRUE(b.logs.Has("site=attic"));
}

struct Parsed {
  int64_t v, t;
  std::string relay, site, mac;
  std::vector<std::string> cameras;
};

// Reads a datagram with Boost.JSON directly, so the wire format is checked apart from the module's
// own parsing. A missing field or one of another type throws and fails the test.
Parsed parseSent(const std::string& datagram) {
  auto o = boost::json::parse(datagram).as_object();
  Parsed p{o.at("v").as_int64(),
           o.at("t").as_int64(),
           std::string(o.at("relay").as_string()),
           std::string(o.at("site").as_string()),
           std::string(o.at("mac").as_string()),
           {}};
  for (const auto& c : o.at("cameras").as_array()) p.cameras.emplace_back(c.as_string());
  return p;
}

TEST(PeersAnnounce, OneSignedHeartbeatPerSiteOfTheCamerasWeOwnAndRecordToTheirStandbys) {
  Relay a("relay-a");
  a.Roster(
      {{"cam-9", "home", "relay-a", "relay-b"},
       {"cam-1", "home", "relay-a", "relay-c"},
       {"cam-5", "home", "relay-a", "relay-b"},
       {"idle", "home", "relay-a", "relay-d"},        // not being recorded
       {"theirs", "home", "relay-b", "relay-a"},      // not ours
       {"keyless", "garage", "relay-a", "relay-b"},   // site without a key
       {"lonely", "office", "relay-a", ""},           // no standby
       {"self", "office", "relay-a", "relay-a"},      // standby is ourselves
       {"unknown", "office", "relay-a", "relay-x"}},  // standby without an address
      {{"home", kHomeKeyText}, {"office", kOfficeKeyText}},
      {{"relay-a", "10.0.0.1"}, {"relay-b", " 10.0.0.2:47086 "}, {"relay-c", "[fe80::3]:9"}, {"relay-d", "d.lan"}});
  // Listed out of order and without "idle", so the sorted camera list below is the sender's own
  // work.
  a.recording = {"cam-5", "theirs", "cam-9", "keyless", "lonely", "self", "unknown", "cam-1"};
  auto t = std::make_shared<FakeTransport>();
  a.m->Announce();  // no transport yet: nothing
  a.m->SetTransport(t);
  a.m->Tick();
  // One datagram for each site with a key and cameras to report. garage has no key, so "keyless"
  // is announced nowhere.
  ASSERT_EQ(t->sent.size(), 2u);
  auto home = parseSent(t->sent[0].datagram);
  EXPECT_EQ(home.v, 1);
  EXPECT_EQ(home.relay, "relay-a");
  EXPECT_EQ(home.site, "home");
  EXPECT_EQ(home.t, a.Now());
  EXPECT_EQ(home.cameras, (std::vector<std::string>{"cam-1", "cam-5", "cam-9"}));
  EXPECT_EQ(home.mac, Sign(kHomeKey, "relay-a", "home", a.Now(), home.cameras));
  // relay-b stands by for both cam-5 and cam-9 but appears once, with spaces and port removed.
  // relay-d is absent because its only camera is not being recorded.
  EXPECT_EQ(t->sent[0].hosts, (std::vector<std::string>{"10.0.0.2", "fe80::3"}));
  auto office = parseSent(t->sent[1].datagram);
  // A camera without a usable standby address is still announced; only the host list stays empty,
  // and Send is called all the same.
  EXPECT_EQ(office.cameras, (std::vector<std::string>{"lonely", "self", "unknown"}));
  EXPECT_EQ(office.mac, Sign(kOfficeKey, "relay-a", "office", a.Now(), office.cameras));
  EXPECT_TRUE(t->sent[1].hosts.empty());

  // What we send, a standby accepts.
  Relay b;
  // Set before the roster so that b waits its 30 s and still ends at kStart, the time stamped in
  // a's datagram. Starting at kStart would make that message 40 s old and refused.
  b.ms = kStart - 40'000;
  b.Roster({{"cam-5", "home", "relay-a", "relay-b"}});
  b.Advance(40s);
  ASSERT_TRUE(b.m->Active("cam-5"));
  b.m->Handle(bytes(t->sent[0].datagram));
  EXPECT_FALSE(b.m->Active("cam-5"));

  // A failed send is logged at debug level; nothing recorded, nothing sent.
  t->fail = true;
  a.m->Announce();
  EXPECT_EQ(a.logs.Count("level=DEBUG msg=\"heartbeat not fully delivered\" site=home err="), 1u);
  a.recording.clear();
  // The failed sends were recorded too, so the list has to be emptied before checking that nothing
  // more goes out.
  t->sent.clear();
  a.m->Announce();
  EXPECT_TRUE(t->sent.empty());
}

TEST(PeersRoster, RelayAddressesBecomeHosts) {
  struct Case {
    std::string addr, host;  // empty host: skipped
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"192.168.1.20:47086", "192.168.1.20"},
      {"  relay.lan:1234\n", "relay.lan"},
      {"relay.lan", "relay.lan"},
      {"[fd00::1]:47086", "fd00::1"},
      {"[fd00::1]", "fd00::1"},
      {"udp://relay.lan:47086/x", "relay.lan"},
      {"http://[fd00::2]:80", "fd00::2"},
      {"", ""},
      {"   ", ""},
      {"[]", ""},
      {":47086", ""},
  };
  // Each address goes through a real announcement, since the resulting host is visible only in
  // what reaches the transport. Scheme, port, path and surrounding space are dropped, and brackets
  // set an IPv6 address apart from its port: "[fd00::1]:47086" gives "fd00::1".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    Relay a("relay-a");
    a.Roster({{"cam-1", "home", "relay-a", "relay-b"}}, {{"home", kHomeKeyText}}, {{"relay-b", c.addr}});
    a.recording = {"cam-1"};
    auto t = std::make_shared<FakeTransport>();
    a.m->SetTransport(t);
    a.m->Announce();
    // An address that yields no host does not stop the heartbeat; it is sent with an empty list.
    ASSERT_EQ(t->sent.size(), 1u);
    EXPECT_EQ(t->sent[0].hosts, c.host.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.host});
  }
}

}  // namespace
}  // namespace vistrel::peers
