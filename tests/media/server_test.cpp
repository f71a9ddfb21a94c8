// The RTSP server with our own client and with hand-written requests:
// playing from the first key frame, Digest authentication, the handlers'
// statuses, connections handed over with bytes already read, a viewer that
// stops reading while another plays on, the time limits, and streams and
// servers that close under their viewers.
#include "media/rtsp/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

#include "core/encoding.hpp"
#include "hex.hpp"
#include "media/h264/h264.hpp"
#include "media/rtp/packetizer.hpp"
#include "media/rtsp/client.hpp"
#include "media_tools.hpp"

namespace vistrel::media::rtsp {
namespace {

using namespace testtools;
using vistrel::testing::Hex;
using Clock = std::chrono::steady_clock;

// H.264 has no video parameter set, so the first member stays empty. The first byte of each of the
// others gives its unit type in the low five bits: 0x67 & 0x1f = 7 is an SPS and 0x68 & 0x1f = 8 a
// PPS.
const ParameterSets kSets{{}, Hex("67 64 00 1f ac d9 40 50 05 bb 01 10"), Hex("68 eb e3 cb 22 c0")};

// Video is media 0 and audio, if asked for, media 1. The order matters: Feeder writes by these
// indexes, and the requests by hand name them as trackID=0 and trackID=1. The payload types 96 and
// 97 must match the ones Feeder gives its packetizers.
std::shared_ptr<ServerStream> newStream(bool audio) {
  sdp::Session s;
  s.media.push_back({"video", 0, "RTP/AVP", "", {rtp::H264Format(96, kSets)}});
  if (audio)
    s.media.push_back({"audio", 0, "RTP/AVP", "", {rtp::MPEG4AudioFormat(97, *MPEG4AudioConfig::Parse(Hex("11 90")))}});
  return std::make_shared<ServerStream>(std::move(s));
}

// Writes synthetic H.264 units (a key unit every `gop`) and AAC frames to a stream.
class Feeder {
 public:
  // `gop` must not be 0, since the unit number is divided by it. `frameBytes` is the size of an
  // ordinary slice; the slice of a key unit is three times as long.
  explicit Feeder(std::shared_ptr<ServerStream> s, int gop = 10, size_t frameBytes = 1000)
      : s_(std::move(s)),
        gop_(gop),
        bytes_(frameBytes),
        video_(rtp::NewH264Packetizer(96, 1, 1000)),
        audio_(97, 2, 5000) {}

  // One unit and, with audio, one frame; gives the longest write.
  Clock::duration Unit() {
    // With the default `gop` of 10, units 0, 10, 20 and so on are key units, so a new stream
    // begins with one.
    bool key = n_ % gop_ == 0;
    std::vector<Bytes> nalus;
    if (key) {
      // The parameter sets go ahead of the key slice, so the packet a viewer starts on carries the
      // SPS. PlaysFromTheFirstKeyFrame checks just that.
      nalus = {kSets.sps, kSets.pps};
      nalus.push_back(Bytes(bytes_ * 3, 0x11));
      // The filler becomes a plausible slice through its first byte alone: 0x65 & 0x1f = 5 is a
      // key slice, and 0x41 & 0x1f = 1 below an ordinary one.
      nalus.back()[0] = 0x65;
    } else {
      nalus.push_back(Bytes(bytes_, 0x22));
      nalus.back()[0] = 0x41;
    }
    // The views point into `nalus`, which must stay unchanged until Packetize has returned.
    std::vector<ByteView> views(nalus.begin(), nalus.end());
    bool first = true;
    Clock::duration longest{};
    // Video and audio times both come from `n_`, so they advance together: unit 10 is at 36,000
    // video ticks and 19,200 audio ticks. At RTP's 90 kHz video clock, 3600 ticks are 40 ms, or 25
    // pictures a second, however fast units are really written.
    video_->Packetize(views, uint32_t(n_ * 3600), [&](ByteView p) {
      auto t0 = Clock::now();
      // Only the first packet of a key unit is marked as a place to start. Marking the later ones
      // too would let a viewer join in the middle of the unit, past the SPS.
      s_->WritePacket(0, p, key && first);
      longest = std::max(longest, Clock::now() - t0);
      first = false;
      ++packets_;
    });
    // The stream itself tells whether it has audio, so one Feeder serves both kinds that newStream
    // makes.
    if (s_->MediaCount() > 1) {
      Bytes frame(200, 0x21);
      audio_.Packetize(frame, uint32_t(n_ * 1920), [&](ByteView p) { s_->WritePacket(1, p, false); });
    }
    ++n_;
    return longest;
  }
  uint64_t Packets() const { return packets_; }

 private:
  std::shared_ptr<ServerStream> s_;
  int gop_;
  size_t bytes_;
  std::unique_ptr<rtp::VideoPacketizer> video_;
  rtp::MPEG4AudioPacketizer audio_;
  // `n_` is the number of the next unit and sets both its kind and its times. `packets_` counts
  // video packets only.
  uint64_t n_ = 0, packets_ = 0;
};

// Feeds a stream from a thread of its own until stopped.
class Pump {
 public:
  // The thread starts in the constructor's body, when all members are ready, and from then on it
  // alone uses `f_`. The pump shares ownership of the stream it was given, so a test may point
  // `stream_` at another one while the old one is still being fed.
  Pump(std::shared_ptr<ServerStream> s, std::chrono::milliseconds every, int gop = 10) : f_(std::move(s), gop) {
    t_ = std::thread([this, every] {
      while (!stop_) {
        f_.Unit();
        std::this_thread::sleep_for(every);
      }
    });
  }
  // Joining is required, as destroying a thread that can still be joined ends the program. It
  // takes at most about one unit and one sleep.
  ~Pump() {
    stop_ = true;
    t_.join();
  }

 private:
  Feeder f_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// A blocking socket that speaks RTSP by hand.
class RawConn {
 public:
  // A failed connect does not throw; tests check Ok() before they go on. An `rcvbuf` of 0 keeps
  // the system's default size.
  explicit RawConn(uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The size is set before connecting, because TCP settles its window scaling during the
    // handshake.
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { ::close(fd_); }
  bool Ok() const { return ok_; }
  // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error instead of a
  // SIGPIPE that would kill the test program. The result is dropped on purpose; a failure shows up
  // in the read that follows.
  void Send(const std::string& s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until the text holds `until` (or the peer closes, or the limit).
  std::string ReadUntil(const std::string& until, std::chrono::milliseconds limit = 5000ms) {
    // One deadline covers all the reads together, so a peer that sends a byte now and then cannot
    // stretch the limit.
    auto deadline = Clock::now() + limit;
    // Nothing is taken out of `buf_` here. A later call still sees all the earlier text, returns
    // at once if `until` is already in it, and may return bytes beyond it. Callers must look for
    // the text themselves, since a timeout returns whatever has arrived.
    while (buf_.find(until) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !readSome(left)) break;
    }
    return buf_;
  }
  // Waits for the peer to close the connection; false at the limit.
  bool WaitClosed(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    // A timeout in readSome also gives false, so the loop goes by `closed_`, which is set only
    // when recv reports the end or an error.
    while (!closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      readSome(left);
      // What arrives while waiting is thrown away, so ReadUntil cannot find it afterwards.
      buf_.clear();
    }
    return true;
  }

 private:
  bool readSome(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout or a failed poll leaves `closed_` alone. After a positive result, recv has data,
    // an end or an error to report and does not block.
    if (::poll(&p, 1, int(limit.count())) <= 0) return false;
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(b, size_t(n));
    return true;
  }
  int fd_ = -1;
  bool ok_ = false, closed_ = false;
  std::string buf_;
};

// What one of our clients received while playing.
struct Viewing {
  // Guards the fields below: the client's packet handler fills them while the test's own thread
  // may be reading.
  std::mutex mu;
  std::vector<std::pair<size_t, rtp::Packet>> packets;  // payload views are not kept
  // Grows together with `videoSeq`, so index i means the same packet in both. An empty payload is
  // recorded as 0.
  std::vector<uint8_t> firstBytes;                      // first payload byte of each video packet
  std::vector<uint16_t> videoSeq;
  size_t audio = 0;
};

// The fixture joins a server, the stream it hands out and a record of what its handlers saw. The
// handlers run beside the test's thread, so `mu_` guards what both touch. A test sets the
// credentials and options, calls start(), feeds `stream_` and then views it with play() or a
// RawConn.
class RtspServer : public ::testing::Test {
 protected:
  ServerOptions options() {
    ServerOptions o;
    // DESCRIBE and SETUP get the same decision, so a viewer that skips DESCRIBE, as some requests
    // by hand do, is still checked and given the stream. The handlers hold `this`, so the fixture
    // must outlive the server.
    o.handlers.onDescribe = [this](ServerRequest r) -> asio::awaitable<ServerReply> { co_return decide(r); };
    o.handlers.onSetup = [this](ServerRequest r) -> asio::awaitable<ServerReply> { co_return decide(r); };
    o.handlers.onSessionClose = [this](const SessionInfo& s) {
      std::lock_guard lk(mu_);
      closed_.push_back(s);
    };
    return o;
  }

  // The path is recorded before anything is refused, so refused requests are listed too.
  // Credentials come before `status_`: with both set, a viewer without the password gets 401 and
  // never learns the other status. An empty `user_` turns authentication off.
  ServerReply decide(const ServerRequest& r) {
    std::lock_guard lk(mu_);
    paths_.push_back(r.path);
    if (!user_.empty() && !r.Authenticated(user_, password_)) return {401, nullptr, {}};
    if (status_ != 200) return {status_, nullptr, {}};
    return {200, stream_, {}};
  }

  // ASSERT_TRUE works only in a function that returns nothing, hence the void; when it fails it
  // leaves this function, not the test that called it. Port 0 lets the system choose a free port,
  // and Listen returns the one chosen.
  void start(ServerOptions o) {
    server_ = std::make_unique<rtsp::Server>(io_.Executor(), std::move(o));
    auto p = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(p) << p.error().Text();
    port_ = *p;
  }
  std::string url(const std::string& path = "/cam") const { return "rtsp://127.0.0.1:" + std::to_string(port_) + path; }

  // Plays with our client until `packets` video packets arrived.
  core::Result<> play(Viewing& v, size_t packets, ClientOptions co = {}, std::string u = "",
                      std::shared_ptr<Client>* keep = nullptr) {
    auto c = std::make_shared<Client>(io_.Executor(), co);
    // Each step's error is returned as it is, so a test can read the RTSP status of the request
    // that was refused. An empty `u` stands for the default url().
    if (auto r = Await(io_, c->Start(core::Context::Background(), u.empty() ? url() : u)); !r) return r;
    auto d = Await(io_, c->Describe());
    if (!d) return std::unexpected(d.error());
    for (size_t m = 0; m < d->session.media.size(); ++m) {
      if (auto r = Await(io_, c->Setup(*d, m)); !r) return r;
    }
    // The handler may outlive this call (keep): what it touches lives with it.
    struct Wait {
      std::promise<void> enough;
      // set_value throws if it is called twice, and packets keep coming after the wanted number is
      // reached. `done` lets only the first crossing through.
      bool done = false;
    };
    auto w = std::make_shared<Wait>();
    auto f = w->enough.get_future();
    // Set before Play, so that the first packets are not missed. The handler holds `v` by
    // reference: a caller that passes `keep` must keep its Viewing alive until that client has
    // ended.
    c->OnPacket([&v, w, packets](const TimedPacket& p) {
      std::lock_guard lk(v.mu);
      if (p.media == 0) {
        v.firstBytes.push_back(p.packet.payload.empty() ? 0 : p.packet.payload[0]);
        v.videoSeq.push_back(p.packet.sequence);
      } else {
        ++v.audio;
      }
      // Only video counts towards `packets`; audio may arrive in any amount.
      if (!w->done && v.videoSeq.size() >= packets) {
        w->done = true;
        w->enough.set_value();
      }
    });
    if (auto r = Await(io_, c->Play()); !r) return r;
    bool got = f.wait_for(20s) == std::future_status::ready;
    // The client is handed over still playing, even when too few packets came, and closing it is
    // then the caller's task.
    if (keep) {
      *keep = c;
      return got ? core::Result<>{} : core::Fail("not enough packets");
    }
    c->Close();
    // The session's end is awaited before returning, both to finish the TEARDOWN and to have the
    // error that explains a shortfall.
    auto end = Await(io_, c->Wait());
    if (!got) {
      return core::Fail("not enough packets; the session ended with " +
                        (end ? std::string("no error") : end.error().Text()));
    }
    return {};
  }

  core::IoThreads io_{2};
  std::mutex mu_;
  std::shared_ptr<ServerStream> stream_ = newStream(true);
  std::string user_, password_;
  int status_ = 200;
  std::vector<std::string> paths_;
  std::vector<SessionInfo> closed_;
  // Declared after `io_` and so destroyed before it: the server never outlives the threads its
  // executor runs on.
  std::unique_ptr<rtsp::Server> server_;
  uint16_t port_ = 0;
};

TEST_F(RtspServer, PlaysFromTheFirstKeyFrame) {
  start(options());
  // Units are already flowing when the viewer connects, so it usually arrives between two key
  // units and has to wait for the next one.
  Pump pump(stream_, 5ms);
  Viewing v;
  // The address ends in a slash, yet the handlers are expected to see "/cam" below.
  auto r = play(v, 200, {}, url("/cam/"));
  ASSERT_TRUE(r) << r.error().Text();
  // The viewer joined at a key frame: its first packet carries the SPS.
  EXPECT_EQ(h264::TypeOf(ByteView(&v.firstBytes[0], 1)), h264::kSPS);
  // The cast makes the comparison wrap as RTP sequence numbers do: 65535 is followed by 0.
  for (size_t i = 1; i < v.videoSeq.size(); ++i) ASSERT_EQ(uint16_t(v.videoSeq[i - 1] + 1), v.videoSeq[i]) << i;
  EXPECT_GT(v.audio, 10u);
  // Closing sent TEARDOWN: the session closed as played, once.
  auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    // The lock is released on every turn; holding it through the loop would keep onSessionClose
    // from ever adding the session.
    std::lock_guard lk(mu_);
    if (!closed_.empty()) break;
  }
  std::lock_guard lk(mu_);
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_TRUE(closed_[0].played);
  EXPECT_EQ(closed_[0].path, "/cam");
  // DESCRIBE and both SETUPs named the stream's path, without the media part.
  EXPECT_EQ(paths_, (std::vector<std::string>{"/cam", "/cam", "/cam"}));
}

TEST_F(RtspServer, DigestAuthentication) {
  user_ = "viewer";
  password_ = "s3cret pass";
  start(options());
  Pump pump(stream_, 5ms);
  ClientOptions good;
  good.user = "viewer";
  good.password = "s3cret pass";
  Viewing v;
  auto r = play(v, 20, good);
  ASSERT_TRUE(r) << r.error().Text();

  struct Case {
    const char* name;
    // An absent value means the client has no credentials to offer, which differs from offering
    // wrong ones.
    std::optional<std::string> user, password;
  };
  const Case cases[] = {
      {"wrong password", "viewer", "wrong"},
      {"wrong user", "someone", "s3cret pass"},
      {"no credentials", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    o.user = c.user;
    o.password = c.password;
    Viewing w;
    // One packet is asked for but none is expected: decide() answers 401 without a stream, so
    // play() returns before it reaches Play.
    auto bad = play(w, 1, o);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Status(), 401) << bad.error().Text();
  }
}

TEST_F(RtspServer, HandlerStatusesReachTheViewer) {
  start(options());
  // One server goes through all four. decide() returns the status without a stream, and play()
  // passes on the error of the request that got it.
  for (int status : {453, 503, 404, 403}) {
    SCOPED_TRACE(status);
    status_ = status;
    Viewing v;
    auto r = play(v, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Status(), status) << r.error().Text();
  }
}

TEST_F(RtspServer, RequestsByHand) {
  auto o = options();
  start(o);
  struct Case {
    const char* name;
    std::string request;
    // A part the answer must contain, not the whole of it. Where it holds the status line and
    // CSeq, it also fixes that CSeq comes first among the headers.
    std::string answer;
  };
  const Case cases[] = {
      {"OPTIONS lists the methods", "OPTIONS " + url() + " RTSP/1.0\r\nCSeq: 3\r\n\r\n",
       "RTSP/1.0 200 OK\r\nCSeq: 3\r\n"},
      {"UDP transport",
       "SETUP " + url() + "/trackID=0 RTSP/1.0\r\nCSeq: 4\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n",
       "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 4\r\n"},
      {"PLAY without SETUP", "PLAY " + url() + " RTSP/1.0\r\nCSeq: 5\r\n\r\n",
       "RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: 5\r\n"},
      {"unknown session", "PLAY " + url() + " RTSP/1.0\r\nCSeq: 6\r\nSession: 1234\r\n\r\n",
       "RTSP/1.0 454 Session Not Found\r\nCSeq: 6\r\n"},
      {"unknown method", "RECORD " + url() + " RTSP/1.0\r\nCSeq: 7\r\n\r\n",
       "RTSP/1.0 501 Not Implemented\r\nCSeq: 7\r\n"},
      {"no such media",
       "SETUP " + url() + "/trackID=9 RTSP/1.0\r\nCSeq: 8\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
       "RTSP/1.0 404 Not Found\r\nCSeq: 8\r\n"},
      {"SETUP with chosen channels",
       "SETUP " + url() + "/trackID=1 RTSP/1.0\r\nCSeq: 9\r\nTransport: RTP/AVP/TCP;unicast;interleaved=6-7\r\n\r\n",
       "Transport: RTP/AVP/TCP;unicast;interleaved=6-7\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new connection, so no session is left over from the one before; "PLAY
    // without SETUP" depends on that.
    RawConn rc(port_);
    ASSERT_TRUE(rc.Ok());
    rc.Send(c.request);
    std::string got = rc.ReadUntil("\r\n\r\n");
    EXPECT_NE(got.find(c.answer), std::string::npos) << got;
  }
  // DESCRIBE answers with the description and a base that media controls resolve against.
  RawConn rc(port_);
  rc.Send("DESCRIBE " + url() + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
  // The body may arrive after the headers, so the wait is for the control line of the last media,
  // not for the blank line.
  std::string got = rc.ReadUntil("a=control:trackID=1\r\n");
  // The closing slash matters: against ".../cam/" the control "trackID=1" resolves to
  // ".../cam/trackID=1", while without it the last part, "cam", would be replaced.
  EXPECT_NE(got.find("Content-Base: " + url() + "/\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Type: application/sdp\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("sprop-parameter-sets="), std::string::npos) << got;
}

TEST_F(RtspServer, PacketTooLongForAFrameIsDroppedAndTheFramingHolds) {
  start(options());
  // Replaced before anyone connects, so SETUP hands out the stream without audio and the packets
  // written below are the only RTP.
  stream_ = newStream(false);
  RawConn rc(port_);
  ASSERT_TRUE(rc.Ok());
  rc.Send("SETUP " + url() +
          "/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
  std::string setup = rc.ReadUntil("\r\n\r\n");
  size_t at = setup.find("Session: ");
  ASSERT_NE(at, std::string::npos) << setup;
  // "Session: " is 9 characters long, and the id runs from there to the next semicolon. With the
  // header at 100 and the semicolon at 112, it is the 3 characters from 109.
  std::string id = setup.substr(at + 9, setup.find(';', at) - at - 9);
  rc.Send("PLAY " + url() + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + id + "\r\n\r\n");
  std::string got = rc.ReadUntil("CSeq: 2\r\n");
  ASSERT_NE(got.find("\r\n\r\n", got.find("CSeq: 2")), std::string::npos);

  // Builds a 12-byte RTP header with version 2 (0x80), payload type 96 and the sequence number in
  // bytes 2 and 3, high byte first. All the rest, timestamp and source included, stays 0x41, which
  // the wait for the last packet relies on.
  auto packet = [](uint16_t seq, size_t payload) {
    Bytes p(12 + payload, 0x41);
    p[0] = 0x80;
    p[1] = 96;
    p[2] = uint8_t(seq >> 8);
    p[3] = uint8_t(seq);
    return p;
  };
  // Marked as a key packet, so the viewer starts here and the later ones follow.
  stream_->WritePacket(0, packet(1, 100), true);
  // A frame's length field has 16 bits. With its header the packet is 70,012 bytes, and 70,012 -
  // 65,536 gives the wrapped value; a reader would then take the remaining bytes for new frames.
  stream_->WritePacket(0, packet(2, 70000), false);  // its length would wrap to 4,476
  stream_->WritePacket(0, packet(3, 100), false);
  // With the 12 header bytes this is exactly kMaxInterleavedBytes, the longest packet that must
  // still pass.
  stream_->WritePacket(0, packet(4, kMaxInterleavedBytes - 12), false);

  // Past the PLAY answer, nothing but whole frames: the RTP ones are 1, 3 and 4.
  got = rc.ReadUntil(std::string(kMaxInterleavedBytes - 4, 0x41));  // the end of the last
  size_t pos = got.find("\r\n\r\n", got.find("CSeq: 2")) + 4;
  // A view into `got`, which must not change while the frames are walked.
  ByteView rest(reinterpret_cast<const uint8_t*>(got.data()) + pos, got.size() - pos);
  std::vector<uint16_t> seqs;
  while (!rest.empty()) {
    Message m;
    auto it = ReadStreamItem(rest, m);
    ASSERT_TRUE(it && it->kind == StreamItem::Kind::Frame) << "at " << got.size() - rest.size();
    // SETUP put RTP on channel 0. Frames on other channels must be well formed too, but are not
    // counted. The sequence number sits at offset 2 of the packet.
    if (it->channel == 0) seqs.push_back(core::ReadBE16(it->payload.data() + 2));
    // `size` covers the whole item with its frame header, so the next one has to start right here.
    // One wrong length would make the next ReadStreamItem fail.
    rest = rest.subspan(it->size);
  }
  EXPECT_EQ(seqs, (std::vector<uint16_t>{1, 3, 4}));
}

TEST_F(RtspServer, TimeLimits) {
  auto o = options();
  o.idleTimeout = 300ms;
  o.readTimeout = 300ms;
  start(o);
  struct Case {
    const char* name;
    std::string send;
    std::string answer;  // expected before the close, if any
  };
  const Case cases[] = {
      {"silent connection", "", ""},
      {"request that never ends", "OPTIONS " + url() + " RTSP/1.0\r\nCSeq: 1\r\n", ""},
      {"idle after a request", "OPTIONS " + url() + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", "RTSP/1.0 200 OK"},
      {"garbage", "HELLO\r\n\r\n", "RTSP/1.0 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn rc(port_);
    ASSERT_TRUE(rc.Ok());
    auto t0 = Clock::now();
    if (!c.send.empty()) rc.Send(c.send);
    if (!c.answer.empty()) {
      EXPECT_NE(rc.ReadUntil(c.answer).find(c.answer), std::string::npos);
    }
    EXPECT_TRUE(rc.WaitClosed(5s));
    // Timed from before the request was sent. The limits are 300 ms, so 3 s leaves room for a busy
    // machine and still shows that a limit closed the connection.
    EXPECT_LT(Clock::now() - t0, 3s);
  }
}

TEST_F(RtspServer, SlowViewerDoesNotHoldUpTheOthers) {
  auto o = options();
  // Bounds what may wait for one viewer. The write timeout below decides how long a viewer that
  // takes nothing is kept.
  o.viewerQueueBytes = 256 * 1024;
  o.writeTimeout = 1s;
  start(o);
  stream_ = newStream(false);

  // A viewer that plays and then stops reading, with a tiny receive buffer.
  RawConn slow(port_, 4096);
  ASSERT_TRUE(slow.Ok());
  slow.Send("SETUP " + url() +
            "/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
  std::string setup = slow.ReadUntil("\r\n\r\n");
  size_t at = setup.find("Session: ");
  ASSERT_NE(at, std::string::npos) << setup;
  // Kept to recognise this viewer's session among the closed ones later.
  std::string id = setup.substr(at + 9, setup.find(';', at) - at - 9);
  slow.Send("PLAY " + url() + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + id + "\r\n\r\n");
  ASSERT_NE(slow.ReadUntil("RTSP/1.0 200 OK\r\nCSeq: 2").find("CSeq: 2"), std::string::npos);

  // A viewer that keeps up, fed about 2 MB/s while the other one stalls.
  std::shared_ptr<Client> keep;
  Viewing fast;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> longestUs{0};
  std::thread feed([&] {
    // A group of 25 units holds one slice of 6000 bytes and 24 of 2000, on average 2160 bytes a
    // unit. With at least 1 ms between units, that is the rate named above.
    Feeder f(stream_, 25, 2000);
    while (!stop) {
      auto d = f.Unit();
      // Only this thread writes the value; it is atomic because the test reads it.
      longestUs = std::max<int64_t>(longestUs, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
      std::this_thread::sleep_for(1ms);
    }
  });
  auto r = play(fast, 100, {}, "", &keep);
  EXPECT_TRUE(r) << r.error().Text();
  // The stalled viewer (which reads nothing more) is cut off once its writes
  // stop moving; the other plays on meanwhile.
  auto cutOff = [&] {
    std::lock_guard lk(mu_);
    return std::any_of(closed_.begin(), closed_.end(), [&](const SessionInfo& s) { return s.id == id; });
  };
  auto deadline = Clock::now() + 15s;
  while (!cutOff() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(cutOff()) << "the stalled viewer is still connected";
  // The count at the time of the cut-off. The fast viewer must have passed it 300 ms later, which
  // shows that it is still being served.
  size_t before;
  {
    std::lock_guard lk(fast.mu);
    before = fast.videoSeq.size();
  }
  std::this_thread::sleep_for(300ms);
  stop = true;
  // Feeding ends before the client is closed, so `longestUs` is final when it is checked.
  feed.join();
  keep->Close();
  (void)Await(io_, keep->Wait());
  {
    std::lock_guard lk(fast.mu);
    EXPECT_GT(fast.videoSeq.size(), before);
    for (size_t i = 1; i < fast.videoSeq.size(); ++i) {
      ASSERT_EQ(uint16_t(fast.videoSeq[i - 1] + 1), fast.videoSeq[i]) << "the fast viewer lost packets at " << i;
    }
  }
  // Writing never waited for a viewer.
  EXPECT_LT(longestUs.load(), 200'000);
}

TEST_F(RtspServer, HandedOverConnectionWithBytesAlreadyRead) {
  // This server only lends its port to url(); the client's connection goes to `handover` through
  // the dial function below.
  start(options());
  Pump pump(stream_, 5ms);
  auto tag = std::make_shared<int>(42);
  std::atomic<bool> closed{false};
  std::shared_ptr<void> seenTag;
  auto o = options();
  o.handlers.onDescribe = [&, this](ServerRequest r) -> asio::awaitable<ServerReply> {
    seenTag = r.tag;
    co_return decide(r);
  };
  // Declared after what its handlers refer to, and so destroyed before it.
  rtsp::Server handover(io_.Executor(), o);

  // The client dials into one end of a socket pair; the other end is read a
  // little (as a relay port would, to see what it is) and handed to the server.
  ClientOptions co;
  // The host and port are ignored: the client gets end `a` of the pair whatever its address says.
  co.dial = [&](core::ContextPtr, std::string, uint16_t) -> asio::awaitable<core::Result<ConnPtr>> {
    asio::local::stream_protocol::socket a(io_.Executor()), b(io_.Executor());
    asio::local::connect_pair(a, b);
    // The reading coroutine goes on after dial has returned, so it needs its own share of the
    // socket.
    auto peer = std::make_shared<asio::local::stream_protocol::socket>(std::move(b));
    asio::co_spawn(
        io_.Executor(),
        [&, peer]() -> asio::awaitable<void> {
          // A request line is longer than 10 bytes, so the part read here ends inside it. The
          // server can understand the request only by putting `prefix` in front of what it reads
          // itself.
          Bytes first(10);
          auto [ec, n] = co_await peer->async_read_some(asio::buffer(first), asio::as_tuple(asio::use_awaitable));
          first.resize(n);
          AcceptInfo info;
          info.remote = "127.0.0.1";
          info.tag = tag;
          info.prefix = first;
          info.onClosed = [&closed] { closed = true; };
          handover.Accept(std::make_unique<StreamConn<asio::local::stream_protocol::socket>>(std::move(*peer)),
                          std::move(info));
        },
        asio::detached);
    co_return std::make_unique<StreamConn<asio::local::stream_protocol::socket>>(std::move(a));
  };
  Viewing v;
  auto r = play(v, 30, co);
  ASSERT_TRUE(r) << r.error().Text();
  // Compares addresses, so it must be the very object passed in, not an equal one.
  EXPECT_EQ(seenTag, tag);
  // play() waits for the client's end only; the server notices the close a little later, on
  // another thread.
  auto deadline = Clock::now() + 5s;
  while (!closed && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(closed);

  // Once closed, the server refuses new connections at once, and still reports them closed.
  handover.Close();
  handover.Wait();
  asio::local::stream_protocol::socket a(io_.Executor()), b(io_.Executor());
  asio::local::connect_pair(a, b);
  std::atomic<bool> refusedClosed{false};
  AcceptInfo info;
  info.onClosed = [&] { refusedClosed = true; };
  EXPECT_FALSE(handover.Accept(std::make_unique<StreamConn<asio::local::stream_protocol::socket>>(std::move(b)),
                               std::move(info)));
  // Checked without waiting, so the callback must have run before Accept returned.
  EXPECT_TRUE(refusedClosed);
}

TEST_F(RtspServer, ClosingTheStreamOrTheServerEndsTheViewers) {
  start(options());
  // The stream goes first, because after the second round there is no server left to play from.
  for (bool wholeServer : {false, true}) {
    SCOPED_TRACE(wholeServer ? "server" : "stream");
    Pump pump(stream_, 5ms);
    std::shared_ptr<Client> keep;
    Viewing v;
    auto r = play(v, 10, {}, "", &keep);
    ASSERT_TRUE(r) << r.error().Text();
    if (wholeServer) {
      server_->Close();
      server_->Wait();
      EXPECT_EQ(server_->Connections(), 0u);
    } else {
      stream_->Close();
      EXPECT_EQ(stream_->Viewers(), 0u);
    }
    // Wait has no limit of its own, so it runs on another thread, where a viewer that was never
    // disconnected shows up as a timeout.
    auto ended = std::async(std::launch::async, [&] { return Await(io_, keep->Wait()); });
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << "the viewer was not disconnected";
    std::lock_guard lk(mu_);
    // A closed stream cannot serve the next round. decide() reads the pointer under the same lock.
    stream_ = newStream(true);
  }
}

}  // namespace
}  // namespace vistrel::media::rtsp
