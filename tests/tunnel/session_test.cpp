// The control session against the fake rendezvous: the hello, the welcome
// and its failures, pings, the frame limit and the back-off.
#include <regex>

#include "tunnel/session_fixture.hpp"

namespace vistrel::tunnel {
namespace {

std::vector<std::string> linesWith(testing::LogCapture& log, std::string_view part) {
  std::vector<std::string> out;
  for (auto& l : log.Lines()) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

TEST_F(SessionTest, SaysHelloGetsUpAndPings) {
  StartUp();
  auto hellos = rv_.Hellos();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].relayId, "relay-1");
  EXPECT_EQ(hellos[0].token, "relay-credential");
  EXPECT_EQ(hellos[0].version, 1);
  auto up = linesWith(log_, "msg=\"tunnel up\"");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_NE(up[0].find("level=INFO msg=\"tunnel up\" rendezvous=" + rv_.Addr() + " relay=relay-1"), std::string::npos)
      << up[0];
  EXPECT_TRUE(Eventually([&] { return rv_.Pings() >= 3; }));
  // Stopping first lets the checks below cover the shutdown as well, with no client still adding
  // lines.
  Stop();
  // The message is evaluated when the check fails, so the index is not used on an empty list.
  EXPECT_TRUE(rv_.Violations().empty()) << rv_.Violations()[0];
  // The credential was sent in the hello, but it must not turn up in any log line.
  for (const auto& l : log_.Lines()) EXPECT_EQ(l.find("relay-credential"), std::string::npos) << l;
}

// How a control session ends, and what the relay says of it.
TEST_F(SessionTest, EndsTheSessionOnEveryBrokenGreeting) {
  std::string welcome4096 = "{\"kind\":\"welcome\",\"pad\":\"";
  // The opening part is 25 bytes and the closing quote, brace and newline are 3, so 4096 - 25 - 3
  // = 4068 letters fill the frame to 4096 bytes, newline included. The last case below first sends
  // this frame, which is accepted, then swaps its newline for a space and a newline; that makes
  // 4097 bytes, one too many.
  welcome4096 += std::string(4096 - welcome4096.size() - 3, 'x') + "\"}\n";
  ASSERT_EQ(welcome4096.size(), 4096u);
  struct Case {
    testing::Greeting g;
    std::string err;  // in "tunnel disconnected"; empty: the session comes up
  } cases[] = {
      {{.send = "{\"kind\":\"error\",\"message\":\"relay unknown\"}\n"},
       "tunnel: rendezvous refused us: relay unknown"},
      {{.send = "{\"kind\":\"open\",\"session\":\"x\"}\n"}, "tunnel: expected welcome, got \\\"open\\\""},
      {{.send = "{\"kind\":\"welcome\"\n"}, "tunnel: "},
      {{.send = "{\"version\":1}\n"}, "tunnel: frame with no kind"},
      {{.send = "{\"kind\":\"welc", .close = true}, ""},
      {{.send = "{\"kind\":\"welcome\",\"pad\":\"" + std::string(4096, 'y') + "\"}\n"},
       "tunnel: frame longer than the buffer"},
      {{.send = "{\"kind\":\"welcome\",\"motd\":\"hi\",\"n\":[1,{}]}\n"
                "{\"kind\":\"error\",\"message\":\"maintenance\"}\n"},
       "tunnel: maintenance"},
      {{.send = welcome4096 + "{\"kind\":\"pong\"}\n" + welcome4096.substr(0, 4095) + " \n"},
       "tunnel: frame longer than the buffer"},
  };
  // Each connection takes the next greeting, so the sessions run in the order of the table and
  // down[i] belongs to cases[i].
  for (const auto& c : cases) rv_.QueueGreeting(c.g);
  Start();
  // One hello more than there are cases shows that the client came back after the last broken
  // session too. The eight waits between them add up to 2350 ms (50, 100, 200, then five of 400),
  // well within the limit.
  ASSERT_TRUE(rv_.WaitForHellos(std::size(cases) + 1, 15s));
  ASSERT_TRUE(rv_.WaitForControl(5s));
  auto down = linesWith(log_, "msg=\"tunnel disconnected\"");
  ASSERT_GE(down.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string want = "level=WARN msg=\"tunnel disconnected\" err=";
    // The closing quote is left out, so err may be just the start of the message. An empty err
    // accepts any error text.
    if (!cases[i].err.empty()) want += "\"" + cases[i].err;
    EXPECT_NE(down[i].find(want), std::string::npos) << i << ": " << down[i];
  }
  // The welcome with extra keys and the line of exactly 4096 bytes came up.
  EXPECT_TRUE(Eventually([&] { return linesWith(log_, "msg=\"tunnel up\"").size() == 3; }));
}

TEST_F(SessionTest, BacksOffDoublingAndDoesNotResetAfterASessionCameUp) {
  // Refused, refused, up then dropped, refused, refused: the waits are 50,
  // 100, 200, 400, 400 ms (doubling while below 300 ms).
  testing::Greeting refuse{.send = "{\"kind\":\"error\",\"message\":\"no\"}\n"};
  for (auto g :
       {refuse, refuse, testing::Greeting{.send = "{\"kind\":\"welcome\"}\n", .close = false}, refuse, refuse}) {
    rv_.QueueGreeting(g);
  }
  Start();
  ASSERT_TRUE(rv_.WaitForHellos(3, 5s));
  // The third hello alone does not mean that the session is up; wait for the control connection
  // before dropping it.
  ASSERT_TRUE(rv_.WaitForControl(5s));
  rv_.DropControl();
  // Six hellos are the first attempt and five retries, one for each wait that is checked.
  ASSERT_TRUE(rv_.WaitForHellos(6, 10s));
  auto hellos = rv_.Hellos();
  std::vector<std::string> retry;
  for (const auto& l : linesWith(log_, "msg=\"tunnel disconnected\"")) {
    std::smatch m;
    // The pattern captures up to the next space, so the waits are compared as the log prints them,
    // such as "50ms".
    if (std::regex_search(l, m, std::regex("retryIn=(\\S+)"))) retry.push_back(m[1]);
  }
  ASSERT_GE(retry.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(retry.begin(), retry.begin() + 5),
            (std::vector<std::string>{"50ms", "100ms", "200ms", "400ms", "400ms"}));
  // retry[i - 1] is the wait between hello i - 1 and hello i, so for i = 4 the gap must be at
  // least 400 ms. std::stoi stops at the unit. The gap for i = 3 also holds the time the third
  // session was up, so it would say little about the wait.
  for (size_t i = 1; i < 6; ++i) {
    if (i == 3) continue;  // the session that was up
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(hellos[i].at - hellos[i - 1].at);
    EXPECT_GE(gap.count(), std::stoi(retry[i - 1])) << i;
  }
}

TEST_F(SessionTest, ReconnectsWhenTheRendezvousDropsInTheMiddleOfAFrame) {
  StartUp();
  ASSERT_TRUE(rv_.SendControl("{\"kind\":\"open\",\"token\":\"t\",\"sess"));
  // Gives the client time to read the half frame, which has no newline, before the connection
  // goes.
  std::this_thread::sleep_for(50ms);
  rv_.DropControl();
  ASSERT_TRUE(rv_.WaitForHellos(2, 5s));
  ASSERT_TRUE(Eventually([&] { return log_.Count("msg=\"tunnel up\"") == 2; }));
  EXPECT_EQ(log_.Count("msg=\"tunnel disconnected\""), 1u);
  // The half frame opened nothing.
  EXPECT_TRUE(rv_.Violations().empty());
  EXPECT_EQ(client_->Streams(), 0u);
}

TEST_F(SessionTest, VerifiesTheRendezvousUnlessTold) {
  opts_.rendezvousCA = "";  // the system's roots do not know the fake
  Start();
  ASSERT_TRUE(Eventually([&] { return log_.Has("msg=\"tunnel disconnected\""); }));
  EXPECT_FALSE(log_.Has("tunnel up"));
  // The hello carries the relay's credential, so it must not be sent before the certificate has
  // been verified.
  EXPECT_TRUE(rv_.Hellos().empty());
  Stop();

  // The CA stays empty, so it is this flag alone that lets the second client connect.
  opts_.config.Insecure = true;
  StartUp();
  EXPECT_TRUE(log_.Has("level=WARN msg=\"tunnel TLS verification is off; anyone can be at the other end\""));
}

TEST_F(SessionTest, RefusesABadAddress) {
  opts_.config.Addr = "no-port";
  Start();
  ASSERT_TRUE(Eventually([&] { return log_.Has("msg=\"tunnel disconnected\""); }));
  // The quotes around the address are escaped inside the quoted err value, and the reason after
  // the colon is left open.
  EXPECT_TRUE(log_.Has("err=\"tunnel: bad rendezvous address \\\"no-port\\\": "));
}

TEST_F(SessionTest, StopsWhileStalledAtTheGreeting) {
  rv_.QueueGreeting({.stall = true});
  Start();
  ASSERT_TRUE(rv_.WaitForHellos(1, 5s));
  // Had the client given up early in this pause, its first retry wait of 50 ms would have brought
  // a second hello.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rv_.Hellos().size(), 1u) << "no time limit on the welcome";
  // Stop (in TearDown) must end Run although the rendezvous says nothing.
}

}  // namespace
}  // namespace vistrel::tunnel
