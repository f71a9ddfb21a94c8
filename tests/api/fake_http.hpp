// Calls a handler in-process with a request of the test's making, so that
// any client address or tunnel flag can be tried without sockets.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <map>
#include <string>

#include "net/http.hpp"

namespace vistrel::testing {

namespace asio = boost::asio;

// Hands the whole body over at once. Reading copies it, so a second read gets the same text.
class StringBody : public net::BodySource {
 public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}
  asio::awaitable<core::Result<std::string>> ReadAll(size_t limit) override {
    // A body of exactly limit bytes still passes; one byte more fails with the error a handler
    // must translate.
    if (body_.size() > limit) co_return core::Fail(net::ErrBodyTooLarge);
    co_return body_;
  }

 private:
  std::string body_;
};

// Keeps the answer in memory for the test to inspect; Flush and the deadlines do nothing, so
// timeouts cannot be observed through it.
class RecordingWriter : public net::ResponseWriter {
 public:
  net::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    // The first status wins and later ones are ignored.
    if (!wroteHeader) status = s;
    wroteHeader = true;
  }
  asio::awaitable<core::Result<void>> Write(std::string_view b) override {
    // Writing without a status implies 200; after an explicit WriteHeader this call changes
    // nothing.
    WriteHeader(200);
    body.append(b);
    co_return core::Result<void>{};
  }
  asio::awaitable<core::Result<void>> Flush() override { co_return core::Result<void>{}; }
  int Status() const override { return status; }
  bool Written() const override { return wroteHeader || !body.empty(); }
  bool HeaderSent() const override { return wroteHeader; }
  uint64_t BytesWritten() const override { return body.size(); }
  void SetWriteDeadline(Clock::time_point) override {}
  void SetReadDeadline(Clock::time_point) override {}

  boost::json::value JSON() const { return boost::json::parse(body); }
  // Throws if the body is not JSON or has no error string, which fails the calling test.
  std::string Error() const {
    auto v = JSON();
    return std::string(v.at("error").as_string());
  }

  net::Headers headers;
  // Stays 200 if a handler writes nothing; wroteHeader tells the two cases apart.
  int status = 200;
  bool wroteHeader = false;
  std::string body;
};

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::map<std::string, std::string> headers;
  std::string body;
  std::string remote = "127.0.0.1:50000";
  // The source of the relay.lan names that tests expect in camera URLs.
  std::string host = "relay.lan:8088";
  net::RequestContext context;
};

inline std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A percent sign with fewer than two characters after it is copied as it is. Two characters
    // that do not start a hex number make stoi throw. Example: %63 becomes c.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Runs the handler to its end on a private io_context and returns what it wrote.
inline RecordingWriter Invoke(const net::Handler& h, const Call& c) {
  net::Request r;
  r.method = c.method;
  r.target = c.target;
  auto q = c.target.find('?');
  std::string rawPath = c.target.substr(0, q);
  r.path = percentDecode(rawPath);
  // Set only when decoding changed something, so an empty rawPath means the path had no escapes.
  if (rawPath != r.path) r.rawPath = rawPath;
  if (q != std::string::npos) r.rawQuery = c.target.substr(q + 1);
  for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
  r.host = c.host;
  r.remoteAddress = c.remote;
  r.context = c.context;
  r.ctx = core::Context::Background();
  if (!c.body.empty()) r.contentLength = c.body.size();
  r.SetBodySource(std::make_shared<StringBody>(c.body));
  RecordingWriter w;
  asio::io_context io;
  auto done = asio::co_spawn(io, h(r, w), asio::use_future);
  // Returns once no work is left, so r and w outlive the coroutine that refers to them.
  io.run();
  // Rethrows an exception that escaped the handler, which would otherwise be lost in the future.
  done.get();
  return w;
}

}  // namespace vistrel::testing
