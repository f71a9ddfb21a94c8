// An RTSP/1.0 server that plays published streams to viewers over RTP
// interleaved on the RTSP connection (TCP): OPTIONS, DESCRIBE, SETUP, PLAY,
// PAUSE, TEARDOWN and GET_PARAMETER (keep-alive). It serves connections
// from its own listener and connections handed over from elsewhere (a
// relay port that found a request meant for it), with bytes already read
// from them.
//
// What is played, to whom, is the owner's: handlers decide DESCRIBE, SETUP
// and PLAY with a status (401 brings the Digest challenge, 453 a full
// house, 503 an unavailable source) and the stream to serve, and hear when
// a session closes.
//
// Threading: one strand per connection; handlers are coroutines run on the
// connection's strand, one request at a time. Streams are written from any
// thread (ServerStream). Close may be called from any thread; Wait must not
// be called from the executor's own threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "media/rtsp/conn.hpp"
#include "media/rtsp/message.hpp"
#include "media/rtsp/server_stream.hpp"

namespace vistrel::media::rtsp {

struct ServerRequest {
  Message message;      // method, URI and headers as received
  std::string path;     // the URL's path without a media's "trackID=" part and trailing "/"; "/" at least
  std::string query;    // after "?", without it
  std::string remote;   // the viewer's address
  std::string session;  // the session's id; empty before its first SETUP
  // A SETUP that opens a session: `session` holds the id it gets. Once the
  // handler accepts it the session exists, and its close is reported even
  // when the server then refuses the SETUP (a media that does not exist).
  bool newSession = false;
  std::shared_ptr<void> tag;  // what the connection was accepted with
  core::ContextPtr ctx;       // ends when the connection closes
  std::string realm, nonce;   // this connection's Digest challenge

  // The request carries Digest credentials of this user and password that
  // answer this connection's challenge. A refusal with 401 sends the
  // challenge.
  bool Authenticated(std::string_view user, std::string_view password) const;
};

struct ServerReply {
  int status = 200;
  std::shared_ptr<ServerStream> stream;  // DESCRIBE and SETUP: what to serve
  std::vector<Header> headers;           // added to the answer
};

struct SessionInfo {
  std::string id, path, remote;
  std::shared_ptr<void> tag;
  bool played = false;  // PLAY was accepted at least once
};

using RequestHandler = std::function<boost::asio::awaitable<ServerReply>(ServerRequest)>;

struct ServerHandlers {
  // Without a handler DESCRIBE and SETUP answer 404 and PLAY 200.
  RequestHandler onDescribe, onSetup, onPlay;
  // On the connection's strand, after TEARDOWN or when the connection ends.
  std::function<void(const SessionInfo&)> onSessionClose;
};

struct ServerOptions {
  // A request that has begun must arrive in full within this.
  core::Duration readTimeout = std::chrono::seconds(10);
  // Any write to a viewer must finish within this, else the viewer is cut off.
  core::Duration writeTimeout = std::chrono::seconds(10);
  // A connection that is not playing and sends nothing for this long is closed.
  core::Duration idleTimeout = std::chrono::seconds(60);
  // Media bytes waiting for one viewer beyond which its queue is dropped
  // until the next random-access point.
  size_t viewerQueueBytes = 2 * 1024 * 1024;
  std::string realm = "Vistrel";
  std::string serverName = "vistrel";
  core::LoggerPtr log;
  ServerHandlers handlers;
};

// A connection handed to the server.
struct AcceptInfo {
  std::string remote;              // the peer's address, for handlers and logs
  std::shared_ptr<void> tag;       // passed to handlers
  Bytes prefix;                    // bytes already read from the connection
  std::function<void()> onClosed;  // once, when the server is done with the connection
};

class Server {
 public:
  Server(boost::asio::any_io_executor ex, ServerOptions opts);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes and waits.
  ~Server();

  // Listens on host:port (port 0 picks one) and serves what it accepts;
  // gives the port.
  core::Result<uint16_t> Listen(const std::string& host, uint16_t port);
  // Serves a connection made elsewhere. False after Close: the connection
  // is closed and onClosed called at once.
  bool Accept(ConnPtr conn, AcceptInfo info);

  // Stops listening and closes every connection. Never blocks.
  void Close();
  // Until every connection and listener task has ended.
  void Wait();
  size_t Connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The reason phrase of a status code ("Not Enough Bandwidth" for 453).
std::string_view ReasonPhrase(int status);

}  // namespace vistrel::media::rtsp
