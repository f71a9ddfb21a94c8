// Registration, ports and the registry's answers, without relayed traffic.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "relay/fixture.hpp"
#include "relay/internal.hpp"

namespace vistrel::relay {
namespace {

using namespace testing;

// Holds a TCP port on 127.0.0.1 the way another program would; -1 when the
// port is taken already (by someone else, which serves the test as well).
int holdPort(int port) {
  // No address reuse is set, so the bind fails while a listener still has the port. Tests below
  // use this to check that the relay gave a port up. Port 0 takes a free one.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Tells which port the system chose when holdPort was given 0.
int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The second call finds the camera by its id and refreshes LastSeen; port, id and creation time
// stay. The log line and the port announcement belong to the first call.
TEST(Registry, SameCameraTwiceIsOneRegistration) {
  Harness h;
  std::vector<std::pair<int, bool>> ports;
  auto& m = h.Start({.publicHost = "relay.lan", .onPort = [&](int p, bool added) { ports.emplace_back(p, added); }});

  auto a = m.RegisterManual("Porch", "192.168.1.10", 554);
  ASSERT_TRUE(a) << a.error().Text();
  // Keeps the two times apart, since LastSeen is required to be strictly later.
  std::this_thread::sleep_for(2ms);
  auto b = m.RegisterManual("Porch", "192.168.1.10", 554);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->ID, "c622bd380ef8");
  EXPECT_EQ(b->ID, a->ID);
  EXPECT_EQ(b->PublicPort, a->PublicPort);
  EXPECT_EQ(b->CreatedAt, a->CreatedAt);
  EXPECT_GT(b->LastSeen, a->LastSeen);
  EXPECT_EQ(a->RTSPURL, "rtsp://relay.lan:" + std::to_string(a->PublicPort));
  EXPECT_FALSE(a->TLS);
  ASSERT_EQ(ports, (std::vector<std::pair<int, bool>>{{a->PublicPort, true}}));

  auto lines = h.logs.Lines("camera registered");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" level=INFO msg=\"camera registered\" id=c622bd380ef8 name=Porch target=192.168.1.10:554 "
                          "publicPort=" +
                          std::to_string(a->PublicPort) + " source=manual tls=false"),
            std::string::npos)
      << lines[0];
}

TEST(Registry, ConcurrentRegistrationsOfOneCameraKeepTheFirst) {
  Harness h;
  // Atomic because the callback may run on whichever thread registers the camera.
  std::atomic<int> announced{0};
  auto& m = h.Start({.onPort = [&](int, bool) { ++announced; }});
  std::vector<std::thread> ts;
  // Filled with failures so that a result which was not written fails the test. Each thread writes
  // its own element, so the vector needs no lock.
  std::vector<core::Result<Camera>> got(8, core::Fail("unset"));
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { got[i] = m.UpsertDiscovered("", "10.9.8.7", 554, ""); });
  for (auto& t : ts) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    // Callers that lose the race must get the winner's camera, not one with a port of their own.
    EXPECT_EQ(g->PublicPort, got[0]->PublicPort);
  }
  EXPECT_EQ(m.List().size(), 1u);
  EXPECT_EQ(h.logs.Count("camera registered"), 1);
  EXPECT_EQ(announced.load(), 1);
}

// Walks one camera through discovery, manual registration and discovery again. Discovery fills
// gaps, with the host for an empty name and 554 for port 0; a manual entry then takes over name
// and source but keeps the reported address.
TEST(Registry, ManualNameWinsOverDiscovery) {
  Harness h;
  auto& m = h.Start();
  auto d = m.UpsertDiscovered("", "192.168.1.20", 0, "http://192.168.1.20/onvif/device_service");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Name, "192.168.1.20");
  EXPECT_EQ(d->Port, 554);
  EXPECT_EQ(d->Source, "discovered");

  auto man = m.RegisterManual("Garage", "192.168.1.20", 554);
  ASSERT_TRUE(man);
  EXPECT_EQ(man->ID, d->ID);
  EXPECT_EQ(man->Source, "manual");
  EXPECT_EQ(man->Name, "Garage");
  EXPECT_EQ(man->XAddr, d->XAddr);

  // A later discovery may still update the ONVIF address, while name, source and public port stay.
  auto again = m.UpsertDiscovered("IPC-42", "192.168.1.20", 554, "http://192.168.1.20:8080/onvif");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Source, "manual");
  EXPECT_EQ(again->Name, "Garage");
  EXPECT_EQ(again->XAddr, "http://192.168.1.20:8080/onvif");
  EXPECT_EQ(again->PublicPort, d->PublicPort);
  EXPECT_EQ(h.logs.Count("camera registered"), 1);
}

// Manual ports must lie in 1 to 65535. Port 0 is an error here, although discovery reads it as
// 554.
TEST(Registry, RejectsBadArguments) {
  Harness h;
  auto& m = h.Start();
  struct Case {
    std::function<core::Result<Camera>()> call;
    std::string err;
  } cases[] = {
      {[&] { return m.RegisterManual("x", "", 554); }, "host is required"},
      {[&] { return m.RegisterManual("x", "cam", 0); }, "invalid port 0"},
      {[&] { return m.RegisterManual("x", "cam", 65536); }, "invalid port 65536"},
      {[&] { return m.UpsertDiscovered("x", "", 554, ""); }, "host is required"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // A refused call must leave nothing behind in the registry.
  EXPECT_TRUE(m.List().empty());
}

// Both ends are inclusive: 8600 + 999 = 9599. 64536 is the last start with a full window, as 64536
// + 999 = 65535, while 65000 would reach 65999 and is cut.
TEST(Ports, WindowIsAThousandPortsCappedAt65535) {
  struct Case {
    int start, first, last;
  } cases[] = {{8600, 8600, 9599}, {65000, 65000, 65535}, {64536, 64536, 65535}, {65535, 65535, 65535}};
  for (const auto& c : cases) EXPECT_EQ(detail::PortWindow(c.start), std::pair(c.first, c.last)) << c.start;
}

TEST(Ports, TakenPortIsSkipped) {
  // The system picks the port to hold, and the relay's window is then made to begin exactly there.
  int held = holdPort(0);
  ASSERT_GE(held, 0);
  int start = boundPort(held);
  Harness h;
  auto& m = h.Start({.portStart = start});
  auto c = m.RegisterManual("", "10.0.0.5", 554);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_GT(c->PublicPort, start);
  EXPECT_LT(c->PublicPort, start + 1000);
  auto d = m.RegisterManual("", "10.0.0.6", 554);
  ASSERT_TRUE(d);
  // The search runs upwards from the start, so the second camera passes both the held port and the
  // first camera's.
  EXPECT_GT(d->PublicPort, c->PublicPort);
  ::close(held);
}

TEST(Ports, FullWindowFallsBackToASystemPort) {
  // The window from 65530 is only six ports wide: hold all of them.
  const int start = 65530;
  std::vector<int> held;
  // An entry of -1 means another program has the port, which keeps it from the relay just as well.
  for (int p = start; p <= 65535; ++p) held.push_back(holdPort(p));
  Harness h;
  auto& m = h.Start({.portStart = start});
  auto c = m.RegisterManual("", "10.0.0.7", 554);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_GT(c->PublicPort, 0);
  // The window reaches up to 65535, so a port outside it must lie below the start.
  EXPECT_LT(c->PublicPort, start);
  for (int fd : held) {
    if (fd >= 0) ::close(fd);
  }
}

// A start of 0 asks the system for a port straight away, giving one error. A start of 65535 has a
// window of one port, so the text holds that failure and the one of the fallback.
TEST(Ports, ListenFailuresAreReported) {
  // 192.0.2.1 is on no interface here, so every bind fails without traffic.
  struct Case {
    int start;
    std::string err;
  } cases[] = {
      {0, "allocate relay listener: listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
      {65535,
       "allocate relay listener: port range exhausted (listen tcp 192.0.2.1:65535: bind: cannot assign requested "
       "address) and fallback failed: listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto& m = h.Start({.bindHost = "192.0.2.1", .portStart = c.start});
    auto r = m.RegisterManual("", "10.0.0.8", 554);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
    // A camera without a listener is not registered, so nothing may be logged as if it were.
    EXPECT_EQ(h.logs.Count("camera registered"), 0);
  }
}

TEST(Registry, RemoveFreesThePortAndAnnouncesIt) {
  Harness h;
  std::vector<std::pair<int, bool>> ports;
  auto& m = h.Start({.onPort = [&](int p, bool added) { ports.emplace_back(p, added); }});
  auto c = m.RegisterManual("", "10.0.0.9", 554);
  ASSERT_TRUE(c);

  // An unknown id fails with an error callers can test for, and must not announce a port: the list
  // checked below has just the two entries for c.
  auto missing = m.Remove("000000000000");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrCameraNotFound));
  EXPECT_EQ(missing.error().Text(), "camera not found");

  ASSERT_TRUE(m.Remove(c->ID));
  EXPECT_TRUE(m.List().empty());
  EXPECT_EQ(ports, (std::vector<std::pair<int, bool>>{{c->PublicPort, true}, {c->PublicPort, false}}));
  ASSERT_EQ(h.logs.Lines("camera removed").size(), 1u);
  EXPECT_NE(h.logs.Lines("camera removed")[0].find("id=" + c->ID), std::string::npos);
  // The port has to be free as soon as Remove returns, not some time later, so it is bound again
  // at once.
  int fd = holdPort(c->PublicPort);
  EXPECT_GE(fd, 0) << "port still held after Remove";
  if (fd >= 0) ::close(fd);
  EXPECT_FALSE(m.Remove(c->ID));
}

// Names compare by byte value, so "B" comes before "a". The two cameras named "b" are ordered by
// id, which keeps the list stable.
TEST(Registry, ListIsSortedByNameThenId) {
  Harness h;
  auto& m = h.Start();
  ASSERT_TRUE(m.RegisterManual("b", "10.0.1.1", 554));
  ASSERT_TRUE(m.RegisterManual("a", "10.0.1.2", 554));
  ASSERT_TRUE(m.RegisterManual("b", "10.0.1.3", 554));
  ASSERT_TRUE(m.RegisterManual("B", "10.0.1.4", 554));
  auto list = m.List();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].Name, "B");
  EXPECT_EQ(list[1].Name, "a");
  EXPECT_EQ(list[2].Name, "b");
  EXPECT_EQ(list[3].Name, "b");
  EXPECT_LT(list[2].ID, list[3].ID);
}

TEST(Registry, EndpointReferencesFollowTheHost) {
  Harness h;
  auto& m = h.Start();
  // Noted before a camera exists at that host; the registry keeps it and gives it to the camera
  // registered next.
  m.NoteEndpointRef("10.0.2.1", "urn:uuid:a");
  // An empty host or an empty reference must not upset what follows.
  m.NoteEndpointRef("", "urn:uuid:x");
  m.NoteEndpointRef("10.0.2.9", "");
  auto c = m.UpsertDiscovered("", "10.0.2.1", 554, "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->EndpointRef, "urn:uuid:a");
  auto other = m.RegisterManual("", "10.0.2.1", 8554);
  ASSERT_TRUE(other);

  // Repeating the known reference is no change and must log nothing.
  m.NoteEndpointRef("10.0.2.1", "urn:uuid:a");
  EXPECT_EQ(h.logs.Count("camera announced another endpoint reference"), 0);
  m.NoteEndpointRef("10.0.2.1", "urn:uuid:b");
  // The reference belongs to the host, so both cameras there get the new one, yet the warning
  // appears once and not per camera.
  for (const auto& cam : m.List()) EXPECT_EQ(cam.EndpointRef, "urn:uuid:b") << cam.Port;
  auto lines = h.logs.Lines("camera announced another endpoint reference");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos);
  EXPECT_NE(lines[0].find(" host=10.0.2.1 was=urn:uuid:a now=urn:uuid:b"), std::string::npos) << lines[0];
}

TEST(Registry, TunnelTargets) {
  Harness h;
  auto& m = h.Start();
  ASSERT_TRUE(m.UpsertDiscovered("b", "192.168.1.10", 554, "http://192.168.1.10/onvif/device_service"));
  ASSERT_TRUE(m.RegisterManual("a", "192.168.1.10", 8554));
  ASSERT_TRUE(m.UpsertDiscovered("", "192.168.1.11", 554, "http://192.168.1.99/onvif/device_service"));
  ASSERT_TRUE(m.RegisterManual("", "fe80::1", 554));

  // The ONVIF address belongs to the camera that reported it; the manual
  // camera on the same host has none.
  struct Case {
    // A plain target must equal a camera's host and port, with IPv6 in brackets. The onvif+ prefix
    // asks about ONVIF addresses instead, so the RTSP port 8554 fails there. A bare prefix must
    // not match cameras whose ONVIF target is empty.
    std::string target;
    bool allowed;
  } cases[] = {
      {"192.168.1.10:554", true},
      {"192.168.1.10:8554", true},
      {"[fe80::1]:554", true},
      {"fe80::1:554", false},
      {"192.168.1.12:554", false},
      {"onvif+192.168.1.10:80", true},
      {"onvif+192.168.1.10:8554", false},
      {"onvif+192.168.1.99:80", false},
      {"onvif+192.168.1.11:80", false},
      {"onvif+", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.AllowsTunnelTarget(c.target), c.allowed) << c.target;

  // The manual camera on port 8554 has reported no ONVIF address yet, so it is missing from this
  // answer.
  EXPECT_EQ(m.RTSPTargetsOfONVIF("192.168.1.10:80"), std::vector<std::string>{"192.168.1.10:554"});
  // Same name for both: ties go by id, and 604aec501294 (port 8554) sorts
  // before c622bd380ef8 (port 554).
  ASSERT_TRUE(m.RegisterManual("a", "192.168.1.10", 554));
  // Now the second camera reports the same address too. The empty name leaves it called "a", which
  // sets up the tie.
  ASSERT_TRUE(m.UpsertDiscovered("", "192.168.1.10", 8554, "http://192.168.1.10/onvif/device_service"));
  EXPECT_EQ(m.RTSPTargetsOfONVIF("192.168.1.10:80"),
            (std::vector<std::string>{"192.168.1.10:8554", "192.168.1.10:554"}));
  EXPECT_TRUE(m.RTSPTargetsOfONVIF("192.168.1.99:80").empty());
  // An empty question must not match the cameras that have no ONVIF target.
  EXPECT_TRUE(m.RTSPTargetsOfONVIF("").empty());
}

TEST(Registry, ShutdownEmptiesAndRefusesLaterRegistrations) {
  Harness h;
  std::vector<std::pair<int, bool>> ports;
  auto& m = h.Start({.onPort = [&](int p, bool added) { ports.emplace_back(p, added); }});
  auto c = m.RegisterManual("", "10.0.3.1", 554);
  ASSERT_TRUE(c);
  m.Shutdown();
  EXPECT_TRUE(m.List().empty());
  EXPECT_EQ(ports.size(), 1u);  // no removal announced at shutdown
  // Registering after Shutdown is an error, so no new listener can appear once the registry has
  // closed.
  EXPECT_FALSE(m.RegisterManual("", "10.0.3.2", 554));
  // The listener must be gone when Shutdown returns, just as after Remove.
  int fd = holdPort(c->PublicPort);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace vistrel::relay
