// RTSP/1.0 client for reading a camera: OPTIONS, DESCRIBE, SETUP of chosen
// media with RTP interleaved on the RTSP connection (TCP, or TLS for
// rtsps), PLAY, keep-alive within the session timeout and TEARDOWN on
// close. Basic and Digest authentication with the URL's user information or
// given credentials.
//
// Threading: the client runs on a strand of the executor it is given. Its
// operations are coroutines that may be awaited from any executor, one at a
// time and in order (Start, Describe, Setup..., Play, then Wait); they take
// their arguments by value, so an operation may outlive what it was called
// with. Close may be called from any thread at any moment; once it has
// returned the packet handler is not called again.
//
// Time limits stop the operation, not only the wait: when an answer, a
// write or (while playing) any incoming data takes longer than the read
// timeout, the connection is closed and the session ends with ErrTimeout.
// Ending the Start context, or the context of an operation, ends the
// session the same way with the context's error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "media/rtp/packet.hpp"
#include "media/rtsp/auth.hpp"
#include "media/rtsp/conn.hpp"
#include "media/sdp/sdp.hpp"

namespace vistrel::media::rtsp {

// Identities callers test with Is(). A failed request also carries the
// answer's status code (core::Error::Status), e.g. 401 for refused
// credentials; ErrAuthSetup (auth.hpp) when the server's challenge cannot
// be answered.
inline const core::Sentinel ErrStatus{"rtsp: the server refused the request"};
inline const core::Sentinel ErrTimeout{"rtsp: timed out"};
inline const core::Sentinel ErrClosed{"rtsp: the client was closed"};

inline constexpr core::Duration kDefaultReadTimeout = std::chrono::seconds(10);
inline constexpr size_t kMaxSetupMedia = 8;
// The receive buffer: one message head, body or interleaved frame fits.
inline constexpr size_t kReadBufferBytes = 128 * 1024;
inline constexpr size_t kMaxReadBufferBytes = 512 * 1024;

struct ClientOptions {
  // Limit for every answer and write, and for silence while playing.
  core::Duration readTimeout = kDefaultReadTimeout;
  // Makes the connection; DialTCP when empty.
  DialFunc dial;
  // Credentials; when either is set they replace the URL's user information.
  std::optional<std::string> user, password;
  // rtsps: skip certificate and host name checks (cameras with self-made
  // certificates). Off by default.
  bool insecureSkipVerify = false;
  // Keep-alive period; half the session timeout when zero.
  core::Duration keepAlive{0};
  std::string userAgent;  // core::UserAgent() when empty
  core::LoggerPtr log;
};

// The answer to DESCRIBE.
struct Description {
  std::string baseURL;  // what media control attributes resolve against
  sdp::Session session;
};

// One RTP packet as delivered while playing.
struct TimedPacket {
  size_t media = 0;  // index in Description::session.media
  const rtp::Packet& packet;
  int64_t pts = 0;         // in the media's clock ticks on the session's time line
  uint32_t clockRate = 0;  // of the format set up
};

// Called on the client's strand for every timed packet; the packet's bytes
// are valid during the call only. It must not block for long: the camera's
// data (and a Close on another thread) waits behind it. A thrown exception
// ends the session.
using PacketHandler = std::function<void(const TimedPacket&)>;

class Client {
 public:
  explicit Client(boost::asio::any_io_executor ex, ClientOptions opts = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Closes the session (see Close).
  ~Client();

  // Dials the URL's host (TLS for rtsps) and asks OPTIONS. The context
  // bounds the whole session.
  boost::asio::awaitable<core::Result<>> Start(core::ContextPtr ctx, std::string url);
  boost::asio::awaitable<core::Result<Description>> Describe(core::ContextPtr ctx = nullptr);
  // Sets up one media of the description (at most kMaxSetupMedia) with the
  // format sdp::ChooseFormat takes from it: its clock times the packets, and
  // packets of the media's other payload types are dropped.
  boost::asio::awaitable<core::Result<>> Setup(Description d, size_t media, core::ContextPtr ctx = nullptr);
  // Set before Play.
  void OnPacket(PacketHandler handler);
  boost::asio::awaitable<core::Result<>> Play(core::ContextPtr ctx = nullptr);
  // Until the session has ended and the client has stopped. Success when it
  // was closed by Close or by the server without an error of its own.
  boost::asio::awaitable<core::Result<>> Wait();
  // Sends TEARDOWN when a session exists (waiting at most 1 s) and closes
  // the connection. The handler is not called once Close has returned: a
  // call in progress on another thread is waited for, nothing else is (so
  // the caller must not hold a lock that the handler takes). Called from the
  // handler, the call in progress is its own last.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vistrel::media::rtsp
