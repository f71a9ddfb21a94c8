// RTSP messages, URLs, authentication and the session time line.
#include <gtest/gtest.h>

#include "media/rtsp/auth.hpp"
#include "media/rtsp/message.hpp"
#include "media/rtsp/timeline.hpp"
#include "media/rtsp/url.hpp"

namespace vistrel::media::rtsp {
namespace {

TEST(Message, ParsesResponsesInPieces) {
  std::string wire =
      "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Type: application/sdp\r\nContent-Length: 5\r\n"
      "WWW-Authenticate: Basic realm=\"a\"\r\nWWW-Authenticate: Digest realm=\"a\", nonce=\"b\"\r\n\r\nv=0\r\n$\x01";
  Message m;
  for (size_t cut = 0; cut < wire.size() - 7; ++cut) {
    auto r = ParseMessage(std::string_view(wire).substr(0, cut), m);
    ASSERT_TRUE(r) << cut;
    EXPECT_FALSE(*r) << cut;
  }
  auto r = ParseMessage(wire, m);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, wire.size() - 2);  // stops before the interleaved frame that follows
  EXPECT_TRUE(m.response);
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.reason, "OK");
  EXPECT_EQ(*m.Get("cseq"), "3");
  EXPECT_EQ(m.body, "v=0\r\n");
  EXPECT_EQ(m.GetAll("www-authenticate").size(), 2u);

  ASSERT_TRUE(ParseMessage("GET_PARAMETER rtsp://h/x RTSP/1.0\nCSeq: 9\n\n", m));
  EXPECT_FALSE(m.response);
  EXPECT_EQ(m.method, "GET_PARAMETER");
  EXPECT_EQ(m.uri, "rtsp://h/x");

  // Folded lines join their header with one space; blank ones add nothing.
  ASSERT_TRUE(ParseMessage("RTSP/1.0 200 OK\r\nA:\r\n b\r\nC: d\r\n \r\n\te\r\n\r\n", m));
  EXPECT_EQ(*m.Get("A"), "b");
  EXPECT_EQ(*m.Get("C"), "d e");

  // A head of exactly the limit, its blank line still arriving.
  std::string full = "RTSP/1.0 200 OK\r\nX: ";
  full.resize(kMaxHeadBytes, 'a');
  full += "\r\n\r\n";
  for (size_t cut = kMaxHeadBytes; cut < full.size(); ++cut) {
    auto part = ParseMessage(std::string_view(full).substr(0, cut), m);
    ASSERT_TRUE(part) << cut;
    EXPECT_FALSE(*part) << cut;
  }
  auto whole = ParseMessage(full, m);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(**whole, full.size());
}

TEST(Message, StreamItems) {
  struct Case {
    const char* name;
    std::string data;
    StreamItem::Kind kind;
    size_t size;
  };
  const std::string frame(
      "$\x01\x00\x03"
      "abcRTSP",
      11);
  const Case cases[] = {
      {"frame", frame, StreamItem::Kind::Frame, 7},
      {"frame header in pieces", frame.substr(0, 3), StreamItem::Kind::NeedMore, 0},
      {"frame payload in pieces", frame.substr(0, 6), StreamItem::Kind::NeedMore, 0},
      {"message", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n$", StreamItem::Kind::Message, 28},
      {"stray bytes up to a frame", std::string("\r\n\x00 x", 5) + frame, StreamItem::Kind::Skip, 5},
      {"stray bytes up to a message", "\r\n\r\nRTSP/1.0", StreamItem::Kind::Skip, 4},
      {"stray bytes to the end", "\r\n", StreamItem::Kind::Skip, 2},
  };
  for (const auto& c : cases) {
    Message m;
    auto it = ReadStreamItem(ByteView(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()), m);
    ASSERT_TRUE(it) << c.name;
    EXPECT_EQ(it->kind, c.kind) << c.name;
    EXPECT_EQ(it->size, c.size) << c.name;
  }
  Message m;
  auto frameItem = ReadStreamItem(ByteView(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()), m);
  EXPECT_EQ(frameItem->channel, 1);
  EXPECT_EQ(std::string(frameItem->payload.begin(), frameItem->payload.end()), "abc");
  std::string bad = "HELLO\r\n\r\n";
  EXPECT_FALSE(ReadStreamItem(ByteView(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()), m));

  // Writing: a payload that fits its 16-bit length, and one that does not.
  Bytes out;
  EXPECT_TRUE(AppendInterleaved(out, 2, Bytes(kMaxInterleavedBytes, 7)));
  EXPECT_EQ(out.size(), 4 + kMaxInterleavedBytes);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{'$', 2, 0xFF, 0xFF}));
  EXPECT_FALSE(AppendInterleaved(out, 2, Bytes(kMaxInterleavedBytes + 1, 7)));
  EXPECT_EQ(out.size(), 4 + kMaxInterleavedBytes);
}

TEST(Message, StrayTextIsSkippedByAClientAndRefusedByAServer) {
  // Items read one after the other until the end (stray runs merged), for
  // a client reading a camera and for a server reading its client.
  auto read = [](std::string_view data, StrayText stray) {
    std::string out;
    ByteView rest(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    while (!rest.empty()) {
      Message m;
      auto it = ReadStreamItem(rest, m, stray);
      const char* kind = !it                                      ? "error"
                         : it->kind == StreamItem::Kind::NeedMore ? "more"
                         : it->kind == StreamItem::Kind::Frame    ? "frame"
                         : it->kind == StreamItem::Kind::Message  ? "message"
                                                                  : "skip";
      if (!(out.ends_with("skip") && std::string_view(kind) == "skip"))
        out += out.empty() ? kind : std::string(" ") + kind;
      if (!it || it->kind == StreamItem::Kind::NeedMore) break;
      rest = rest.subspan(it->size);
    }
    return out;
  };
  const std::string frame("$\x01\x00\x03XYZ", 7);
  struct Case {
    const char* name;
    std::string data;
    const char* client;
    const char* server;
  };
  const Case cases[] = {
      {"a word and a blank line", "HELLO\r\n\r\n" + frame, "skip frame", "error"},
      {"upper-case bytes with no line end", "Xyz\x01\x02" + frame, "skip frame", "more"},
      {"a stray header line", "Date: today\r\n" + frame, "skip frame", "more"},
      {"a request line without version", "PLAY rtsp://cam/\r\n\r\n" + frame, "skip frame", "error"},
      {"a request", "GET_PARAMETER rtsp://cam/ RTSP/1.0\r\nCSeq: 3\r\n\r\n" + frame, "message frame", "message frame"},
      {"an answer", "\r\nRTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n" + frame, "skip message frame", "skip message frame"},
      {"an answer's beginning", "RTS", "more", "more"},
      {"a request's beginning", "OPTIONS rtsp://cam/ RTSP/1.", "more", "more"},
      {"an answer with a broken header", "RTSP/1.0 200 OK\r\nno colon\r\n\r\n", "error", "error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.data, StrayText::Skip), c.client) << c.name;
    EXPECT_EQ(read(c.data, StrayText::Error), c.server) << c.name;
  }
}

TEST(Message, RejectsHostileMessages) {
  std::string endless = "RTSP/1.0 200 OK\r\n";
  while (endless.size() <= kMaxHeadBytes) endless += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
  std::string many = "RTSP/1.0 200 OK\r\n";
  for (size_t i = 0; i <= kMaxHeaders; ++i) many += "A: b\r\n";
  const std::string cases[] = {
      endless,
      many + "\r\n",
      "RTSP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n",
      "RTSP/1.0 200 OK\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n",
      "RTSP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n",
      "RTSP/1.0 200 OK\r\nContent-Length: 12abc\r\n\r\n",
      "RTSP/1.0 20 OK\r\n\r\n",
      "RTSP/1.0 999 Weird\r\n\r\n",
      "RTSP/2.0 200 OK\r\n\r\n",
      "HTTP/1.1 200 OK\r\n\r\n",
      "RTSP/1.0 200 OK\r\nno colon here\r\n\r\n",
      "RTSP/1.0 200 OK\r\n continuation first\r\n\r\n",
      std::string("RTSP/1.0 200 OK\r\nA: \x01\x02\r\n\r\n"),
  };
  Message m;
  for (const auto& c : cases) EXPECT_FALSE(ParseMessage(c, m)) << c.substr(0, 60);
}

TEST(URL, ParsesAndHidesCredentials) {
  auto u = ParseURL("rtsp://admin:p%40ss@192.0.2.7:8554/Streaming/Channels/101?transportmode=unicast");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->host, "192.0.2.7");
  EXPECT_EQ(u->port, 8554);
  EXPECT_EQ(*u->user, "admin");
  EXPECT_EQ(*u->password, "p@ss");
  EXPECT_EQ(u->String(), "rtsp://192.0.2.7:8554/Streaming/Channels/101?transportmode=unicast");

  auto v6 = ParseURL("RTSPS://[fe80::1]/live");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->scheme, "rtsps");
  EXPECT_EQ(v6->host, "fe80::1");
  EXPECT_EQ(v6->port, 322);
  EXPECT_EQ(v6->HostPort(), "[fe80::1]:322");
  EXPECT_EQ(v6->String(), "rtsps://[fe80::1]/live");
  EXPECT_EQ(ParseURL("rtsp://cam")->target, "/");

  for (const char* bad : {"http://cam/x", "rtsp:///x", "rtsp://cam:0/", "rtsp://cam:99999/", "not a url", ""}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
  auto e = ParseURL("http://user:secret@cam/");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text().find("secret"), std::string::npos) << e.error().Text();
}

TEST(URL, ResolvesControlAttributes) {
  struct Case {
    const char *base, *control, *want;
  };
  const Case cases[] = {
      {"rtsp://h/cam/", "stream=0", "rtsp://h/cam/stream=0"},
      {"rtsp://h/cam", "trackID=1", "rtsp://h/cam/trackID=1"},
      {"rtsp://h/cam?x=1", "trackID=1", "rtsp://h/cam?x=1/trackID=1"},
      {"rtsp://h/cam/", "*", "rtsp://h/cam/"},
      {"rtsp://h/cam/", "", "rtsp://h/cam/"},
      {"rtsp://h/cam/", "rtsp://other/track1", "rtsp://other/track1"},
      {"rtsp://h:554/a/b", "/c/d", "rtsp://h:554/c/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveControl(c.base, c.control), c.want) << c.base << " + " << c.control;
}

TEST(Digest, PublishedExamples) {
  // RFC 7616 section 3.9.1.
  const char* nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
  const char* cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  EXPECT_EQ(DigestResponse("MD5", "Mufasa", "http-auth@example.org", "Circle of Life", "GET", "/dir/index.html", nonce,
                           "00000001", cnonce, "auth"),
            "8ca523f5e9506fed4657c9700eebdbec");
  EXPECT_EQ(DigestResponse("SHA-256", "Mufasa", "http-auth@example.org", "Circle of Life", "GET", "/dir/index.html",
                           nonce, "00000001", cnonce, "auth"),
            "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
  // RFC 2617 section 3.5.
  EXPECT_EQ(DigestResponse("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                           "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth"),
            "6629fae49393a05397450978507c4ef1");
}

TEST(Digest, ChoosesTheStrongestChallenge) {
  std::string_view values[] = {
      "Basic realm=\"cam\"", "Digest realm=\"cam\", nonce=\"n1\", algorithm=MD5, qop=\"auth\"",
      "Digest realm=\"cam\", nonce=\"n2\", algorithm=SHA-256, qop=\"auth,auth-int\", opaque=\"o\""};
  auto c = ChooseChallenge(values);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->algorithm, "SHA-256");
  EXPECT_EQ(c->nonce, "n2");
  EXPECT_TRUE(c->qopAuth);

  Authenticator a(*c, "admin", "pw");
  std::string h1 = a.Header("DESCRIBE", "rtsp://cam/x");
  std::string h2 = a.Header("SETUP", "rtsp://cam/x/track1");
  EXPECT_TRUE(
      h1.starts_with("Digest username=\"admin\", realm=\"cam\", nonce=\"n2\", uri=\"rtsp://cam/x\", response=\""))
      << h1;
  EXPECT_NE(h1.find("qop=auth, nc=00000001"), std::string::npos) << h1;
  EXPECT_NE(h2.find("nc=00000002"), std::string::npos) << h2;
  EXPECT_NE(h1.find("algorithm=SHA-256, opaque=\"o\""), std::string::npos) << h1;

  std::string_view basic[] = {"Basic realm=\"cam\""};
  EXPECT_EQ(Authenticator(*ChooseChallenge(basic), "Aladdin", "open sesame").Header("OPTIONS", "rtsp://x"),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  std::string_view legacy[] = {"Digest realm=\"r\", nonce=\"n\""};
  std::string h = Authenticator(*ChooseChallenge(legacy), "u", "p").Header("DESCRIBE", "rtsp://x");
  EXPECT_EQ(h.find("qop"), std::string::npos) << h;
  EXPECT_NE(
      h.find("response=\"" + DigestResponse("MD5", "u", "r", "p", "DESCRIBE", "rtsp://x", "n", "", "", "") + "\""),
      std::string::npos);
}

TEST(Digest, UnusableChallengesFailAsAuthenticationSetup) {
  const std::vector<std::string_view> cases[] = {
      {},
      {"Negotiate abc"},
      {"Digest realm=\"r\""},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256"},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\""},
      {"Digest realm=\"r, nonce=\"n"},
  };
  for (const auto& c : cases) {
    auto r = ChooseChallenge(c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrAuthSetup)) << r.error().Text();
  }
}

TEST(Timeline, UnwrapsAndAnchorsEachMediaAtItsFirstPacket) {
  Timeline tl;
  size_t v = tl.AddMedia(90000), a = tl.AddMedia(48000), none = tl.AddMedia(0);
  auto t0 = Timeline::Clock::now();
  EXPECT_EQ(tl.PTS(v, 0xFFFFFF00u, t0), 0);
  EXPECT_EQ(tl.PTS(v, 0x00000100u, t0), 512);  // across the 32-bit wrap
  EXPECT_EQ(tl.PTS(v, 0xFFFFFFF0u, t0), 240);  // back again across the wrap
  EXPECT_EQ(tl.PTS(a, 1000, t0 + std::chrono::milliseconds(100)), 4800);
  EXPECT_EQ(tl.PTS(a, 1960, t0), 5760);
  EXPECT_FALSE(tl.PTS(none, 5, t0));
  EXPECT_FALSE(tl.PTS(7, 5, t0));
}

TEST(Timeline, SenderReportsAlignMediaThatHaveNotStarted) {
  Timeline tl;
  size_t v = tl.AddMedia(90000), a = tl.AddMedia(48000), late = tl.AddMedia(48000);
  auto t0 = Timeline::Clock::now();
  const uint64_t ntp = uint64_t(3'900'000'000) << 32;  // some second since 1900
  const uint64_t halfSecond = uint64_t(1) << 31;
  EXPECT_EQ(tl.PTS(v, 50000, t0), 0);
  // The first report keeps the video where it is: its RTP time 50000 + 9000 is 0.1 s in.
  EXPECT_TRUE(tl.SenderReport(v, ntp, 59000, t0));
  EXPECT_EQ(tl.PTS(v, 59000, t0), 9000);
  // Audio playing since it arrived 2 s in stays where it is when its first
  // report comes, though the report would put it 1.4 s earlier.
  EXPECT_EQ(tl.PTS(a, 1000, t0 + std::chrono::seconds(2)), 96000);
  EXPECT_TRUE(tl.SenderReport(a, ntp + halfSecond, 7000, t0 + std::chrono::seconds(2)));
  EXPECT_EQ(tl.PTS(a, 7000, t0 + std::chrono::seconds(2)), 102000);
  // Audio that has not started is placed by its report: RTP time 7000 was
  // captured 0.5 s after the video's report, whenever it arrives.
  EXPECT_TRUE(tl.SenderReport(late, ntp + halfSecond, 7000, t0 + std::chrono::seconds(2)));
  EXPECT_EQ(tl.PTS(late, 7000, t0 + std::chrono::seconds(3)), 28800);  // (0.1 + 0.5) s at 48 kHz
  EXPECT_EQ(tl.PTS(late, 7960, t0 + std::chrono::seconds(3)), 29760);
}

TEST(Timeline, LaterReportsOnlyCorrectSlowDriftAndNeverGoBack) {
  // Video at 25 fps for 10 s, reports at the start and 10 s in; the second
  // says the RTP clock ran off the NTP clock by the given amount.
  struct Case {
    const char* name;
    int64_t offNs;  // where the second report puts RTP time 900000, past 10 s
    bool taken;
    int64_t shift;  // ticks the times move once the correction is through
  };
  const Case cases[] = {
      {"RTP clock 2 ms slow", 2'000'000, true, 180},
      {"RTP clock 2 ms fast", -2'000'000, true, -180},
      {"the sender set its clock 5 s on", 5'000'000'000, false, 0},
      {"the sender set its clock 5 s back", -5'000'000'000, false, 0},
  };
  const uint64_t ntp = uint64_t(3'900'000'000) << 32;
  auto ntpAt = [&](int64_t ns) { return ntp + uint64_t((__int128(ns) << 32) / 1'000'000'000); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline tl;
    size_t v = tl.AddMedia(90000);
    auto t0 = Timeline::Clock::now();
    uint32_t ts = 0;
    auto at = [&](int frame) { return t0 + std::chrono::milliseconds(40 * frame); };
    EXPECT_EQ(tl.PTS(v, ts, t0), 0);
    EXPECT_TRUE(tl.SenderReport(v, ntpAt(0), 0, t0));
    int frame = 1;
    for (; frame <= 250; ++frame) EXPECT_EQ(tl.PTS(v, ts += 3600, at(frame)), ts);
    EXPECT_EQ(tl.SenderReport(v, ntpAt(10'000'000'000 + c.offNs), ts, at(250)), c.taken);
    // The correction comes a little with each frame; times keep rising.
    int64_t last = ts;
    for (; frame <= 300; ++frame) {
      auto p = tl.PTS(v, ts += 3600, at(frame));
      ASSERT_TRUE(p);
      EXPECT_GE(*p - last, 3600 - 3600 / Timeline::kSlewDivisor) << frame;
      EXPECT_LE(*p - last, 3600 + 3600 / Timeline::kSlewDivisor) << frame;
      last = *p;
    }
    EXPECT_NEAR(last - int64_t(ts), c.shift, 1);  // NTP fractions round
    if (!c.taken) {
      // Later reports are measured from the clock as it was set: 1 ms of
      // drift over the next 10 s is corrected.
      EXPECT_TRUE(tl.SenderReport(v, ntpAt(20'000'000'000 + c.offNs + 1'000'000), 2 * 900000, at(500)));
      for (; frame <= 600; ++frame) last = *tl.PTS(v, ts += 3600, at(frame));
      EXPECT_NEAR(last - int64_t(ts), 90, 1);
    }
  }
}

TEST(Timeline, AbsurdClocksTimestampsAndReportsStayWithinTheLimits) {
  Timeline tl;
  size_t v = tl.AddMedia(90000), a = tl.AddMedia(48000), slow = tl.AddMedia(1), fast = tl.AddMedia(4'000'000'000u);
  auto t0 = Timeline::Clock::now();
  EXPECT_FALSE(tl.PTS(fast, 0, t0));  // a clock past 1 GHz is not timed
  EXPECT_FALSE(tl.SenderReport(fast, uint64_t(1) << 32, 0, t0));
  // At 1 Hz each jump of 2^31 - 1 ticks is 68 years: the third is past the
  // limits and is not timed; coming back, the media is timed again.
  const int64_t jump = 0x7FFFFFFF;
  EXPECT_EQ(tl.PTS(slow, 0, t0), 0);
  EXPECT_EQ(tl.PTS(slow, uint32_t(jump), t0), jump);
  EXPECT_EQ(tl.PTS(slow, uint32_t(2 * jump), t0), 2 * jump);
  EXPECT_FALSE(tl.PTS(slow, uint32_t(3 * jump), t0));
  // Its report (one second after 1900) makes the NTP time of session time 0
  // about 136 years before 1900.
  EXPECT_TRUE(tl.SenderReport(slow, uint64_t(1) << 32, uint32_t(2 * jump), t0));
  EXPECT_EQ(tl.PTS(slow, uint32_t(2 * jump + 5), t0), 2 * jump + 5);
  // A report from 2023 would put the audio past the limits: ignored.
  EXPECT_EQ(tl.PTS(a, 0, t0), 0);
  EXPECT_FALSE(tl.SenderReport(a, uint64_t(3'900'000'000) << 32, 0, t0));
  EXPECT_EQ(tl.PTS(a, 480, t0), 480);
  // One a second after the first lands a second after it.
  EXPECT_TRUE(tl.SenderReport(v, uint64_t(2) << 32, 0, t0));
  EXPECT_EQ(tl.PTS(v, 0, t0), (2 * jump + 1) * 90000);
}

}  // namespace
}  // namespace vistrel::media::rtsp
