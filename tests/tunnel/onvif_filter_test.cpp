/*
 * Runs the ONVIF filter between a scripted viewer and a scripted camera that live in memory, so no
 * sockets are involved. exchange hands both streams to FilteredONVIF, runs the event loop until
 * the filter finishes, and returns the bytes written to each side. Refusals are compared byte for
 * byte, while messages the filter may rewrite are parsed again and checked by field. The small
 * builders make the requests and answers that the tables vary.
 */
#include "tunnel/onvif_filter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fixtures/memory_stream.hpp"

namespace vistrel::tunnel {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
using testing::MemoryStream;

TEST(ONVIFPath, OnlyCleanPathsUnderOnvif) {
  // The prefix matches in either case and needs something after it. Segments that are empty, "."
  // or ".." are refused, but dots inside a longer name are fine. Percent signs, backslashes,
  // spaces, the delete character and bytes above ASCII are refused wherever they stand.
  struct Case {
    std::string_view path;
    bool ok;
  } cases[] = {
      {"/onvif/device_service", true},
      {"/ONVIF/Media", true},
      {"/onvif/ptz/v2", true},
      {"/onvif/", false},
      {"/onvif", false},
      {"/onvifx/a", false},
      {"/other/onvif/a", false},
      {"/onvif/../x", false},
      {"/onvif/./x", false},
      {"/onvif/a/..", false},
      {"/onvif//a", false},
      {"/onvif/a/", false},
      {"/onvif/a%2f", false},
      {"/onvif/a\\b", false},
      {"/onvif/a b", false},
      {"/onvif/a\x7f", false},
      {"/onvif/\xc3\xa9", false},
      {"/onvif/a..b", true},
      {"/onvif/.hidden", true},
  };
  for (const auto& c : cases) EXPECT_EQ(onvifPathOK(c.path), c.ok) << c.path;
}

// The exact bytes of an answer the filter makes itself. Tests compare the whole text, so the
// header order here matters.
std::string closing(int code, std::string_view reason) {
  return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

const std::string kSOAP = R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"/>)";

// extra has to be whole header lines, each with its line break. The length is always declared, so
// requests with a chunked body are written out by hand in the tests.
std::string post(std::string_view target, std::string_view extra = "", std::string_view body = kSOAP) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: cam\r\nContent-Type: application/soap+xml\r\n" +
         std::string(extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The default answer is one the filter passes on unchanged, which lets a test compare it as plain
// text.
std::string answer(std::string_view status = "200 OK", std::string_view type = "application/soap+xml; charset=utf-8",
                   std::string_view body = kSOAP) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Cuts the body into chunks of piece bytes with their sizes in hex. Ten bytes with a piece of 4
// give chunks of 4, 4 and 2, then the closing 0. piece must be above zero for the loop to advance.
std::string chunked(const std::string& body, size_t piece) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += piece) {
    size_t n = std::min(piece, body.size() - i);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx\r\n", n);
    out += hex + body.substr(i, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Reads back every message in the bytes, one after another. Empty input gives an empty list, and
// bytes that do not parse fail the test but still return what came before them.
template <bool isRequest>
std::vector<http::message<isRequest, http::string_body>> parseAll(std::string bytes) {
  std::vector<http::message<isRequest, http::string_body>> out;
  boost::beast::flat_buffer buf;
  auto mb = buf.prepare(bytes.size());
  std::memcpy(mb.data(), bytes.data(), bytes.size());
  buf.commit(bytes.size());
  while (buf.size() > 0) {
    http::parser<isRequest, http::string_body> p;
    // Lifts the parser's own body limit, so that only the filter's limit plays a part in the
    // results.
    p.body_limit(boost::none);
    // Without eager the parser stops after the header, and a single put would not yield the body.
    p.eager(true);
    boost::system::error_code ec;
    size_t n = p.put(buf.data(), ec);
    // Tells the parser that no more bytes will come. This completes a body that runs to the end of
    // the stream and turns a truncated message into an error.
    if (ec == http::error::need_more) p.put_eof(ec);
    if (ec || !p.is_done()) {
      ADD_FAILURE() << "unparsable: " << bytes.substr(0, 200);
      // Nothing was consumed, so going round again would fail on the same bytes for ever.
      break;
    }
    // put used only the bytes of this message. The rest starts the next one, which needs a fresh
    // parser.
    buf.consume(n);
    out.push_back(p.release());
  }
  return out;
}

using Clock = std::chrono::steady_clock;

struct Outcome {
  std::string toViewer;
  std::string toCamera;
  bool closed = false;  // both streams
  Clock::duration took{};
};

// The filter takes ownership of both streams. vs and cs are the shared records kept outside, so
// what was written and closed can be read after the streams are gone.
Outcome exchange(std::deque<std::string> fromViewer, std::deque<std::string> fromCamera, ONVIFLimits limits = {},
                 bool viewerWaits = false) {
  asio::io_context io;
  auto [viewer, vs] = MemoryStream::Make(io.get_executor(), std::move(fromViewer), viewerWaits);
  auto [camera, cs] = MemoryStream::Make(io.get_executor(), std::move(fromCamera));
  auto start = Clock::now();
  bool done = false;
  asio::co_spawn(io, FilteredONVIF(std::move(viewer), std::move(camera), nullptr, limits), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    done = true;
  });
  // Returns as soon as no work is left. The ten seconds are only a ceiling, and a filter that
  // hangs is then caught by done.
  io.run_for(10s);
  EXPECT_TRUE(done);
  return {vs->written, cs->written, vs->closed && cs->closed, Clock::now() - start};
}

TEST(FilteredONVIF, HostileRequestsNeverReachTheCamera) {
  // 1048577 bytes is 1 MiB plus one, the smallest body over the limit.
  std::string big(1048577, 'x');
  // The GET with a vast length gets 403 and not 413, so method and path are judged before the
  // size. The huge declared body is never sent: its Content-Length alone is enough to refuse it. A
  // chunked body declares no total, so its bytes have to be counted as they arrive.
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"not POST", "GET /onvif/device_service HTTP/1.1\r\nHost: cam\r\n\r\n", closing(403, "Forbidden")},
      {"dot-dot", post("/onvif/../x"), closing(403, "Forbidden")},
      {"escaped slash", post("/onvif/a%2f"), closing(403, "Forbidden")},
      {"escaped dot-dot", post("/onvif/%2e%2e/x"), closing(403, "Forbidden")},
      {"backslash in the query", post("/onvif/device_service?a=\\b"), closing(403, "Forbidden")},
      {"outside /onvif/", post("/cgi-bin/admin"), closing(403, "Forbidden")},
      {"asterisk", post("*"), closing(403, "Forbidden")},
      {"Upgrade", post("/onvif/device_service", "Upgrade: websocket\r\nConnection: Upgrade\r\n"),
       closing(403, "Forbidden")},
      {"refused before its size counts", "GET /onvif/x HTTP/1.1\r\nHost: cam\r\nContent-Length: 99999999999\r\n\r\n",
       closing(403, "Forbidden")},
      {"declared body over 1 MiB", post("/onvif/device_service", "", big), closing(413, "Request Entity Too Large")},
      {"huge declared body",
       "POST /onvif/device_service HTTP/1.1\r\nHost: cam\r\nContent-Length: 99999999999999\r\n\r\n",
       closing(413, "Request Entity Too Large")},
      {"chunked body over 1 MiB",
       "POST /onvif/device_service HTTP/1.1\r\nHost: cam\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(big, 65536),
       closing(413, "Request Entity Too Large")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The camera has a good answer ready, so anything the filter let through would show in the
    // result.
    auto out = exchange({c.request}, {answer()});
    EXPECT_EQ(out.toViewer, c.answer);
    // This holds for the oversized chunked body too, so no part of a request may go out before its
    // whole body has been counted.
    EXPECT_EQ(out.toCamera, "");
    EXPECT_TRUE(out.closed);
  }
}

TEST(FilteredONVIF, CameraAnswersThatAreNotSOAPAreReplacedBy502) {
  // A 100 Continue is not skipped, even with a good answer right behind it. The last row keeps 90
  // bytes, which are just the headers (17 for the status line, 51 for the type, 22 for the length
  // and the blank line), so the promised body is missing entirely.
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"HTML", answer("200 OK", "text/html", "<html>admin</html>")},
      {"no type", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"},
      {"informational", "HTTP/1.1 100 Continue\r\n\r\n" + answer()},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"},
      {"body over 1 MiB", answer("200 OK", "text/xml", std::string(1048577, 'x'))},
      {"not HTTP", "\x16\x03\x01garbage"},
      {"no answer", ""},
      {"cut short", answer().substr(0, 90)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = exchange({post("/onvif/device_service")}, {c.answer});
    // The whole text is compared, so nothing of the camera's own answer may come before or after
    // the 502.
    EXPECT_EQ(out.toViewer, closing(502, "Bad Gateway"));
    EXPECT_TRUE(out.closed);
  }
}

TEST(FilteredONVIF, PassesSOAPWithExactLengthsBothWays) {
  // 84 bytes of SOAP and 100000 spaces make 100084: large enough to need many chunks, yet well
  // under the limit.
  std::string body = kSOAP + std::string(100000, ' ');
  std::string request =
      "POST /onvif/media_service HTTP/1.1\r\nHost: cam\r\nContent-Type: application/soap+xml\r\n"
      "Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n" +
      chunked(body, 4000);
  // The type is written in mixed case with a space before the semicolon, and must still count as
  // SOAP.
  std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: Application/SOAP+XML ; charset=utf-8\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      chunked(body, 777);
  // The second request asks to close: nothing after its answer is read.
  std::string second = post("/onvif/device_service", "Connection: close\r\n", "");
  // The cut at byte 1000 falls inside the first chunk, so the filter has to join pieces in the
  // middle of a body. The last request must never be read.
  auto out = exchange({request.substr(0, 1000), request.substr(1000), second, post("/onvif/never")},
                      {reply, answer("200 OK", "text/plain", "")});

  auto got = parseAll<true>(out.toCamera);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target(), "/onvif/media_service");
  // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 100 kB.
  EXPECT_TRUE(got[0].body() == body);
  // The chunks are gathered and sent on as one body of declared length, so the camera sees 100084
  // here and no Transfer-Encoding.
  EXPECT_EQ(got[0][http::field::content_length], std::to_string(body.size()));
  EXPECT_EQ(got[0].count(http::field::transfer_encoding), 0u);
  EXPECT_EQ(got[0].count(http::field::expect), 0u);
  EXPECT_EQ(got[0][http::field::host], "cam");
  EXPECT_EQ(got[1].target(), "/onvif/device_service");
  // An empty body still gets an explicit length of zero.
  EXPECT_EQ(got[1][http::field::content_length], "0");

  auto answers = parseAll<false>(out.toViewer);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].result_int(), 200u);
  EXPECT_TRUE(answers[0].body() == body);
  EXPECT_EQ(answers[0][http::field::content_length], std::to_string(body.size()));
  EXPECT_EQ(answers[0].count(http::field::transfer_encoding), 0u);
  // An empty answer passes whatever its type.
  EXPECT_EQ(answers[1].result_int(), 200u);
  EXPECT_EQ(answers[1].body(), "");
  EXPECT_TRUE(out.closed);
}

TEST(FilteredONVIF, EachRequestOfAStreamIsChecked) {
  auto out = exchange({post("/onvif/device_service"), post("/onvif/../../etc/passwd")}, {answer(), answer()});
  auto got = parseAll<true>(out.toCamera);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target(), "/onvif/device_service");
  // The refusal follows the first answer in full: a bad second request does not take back what was
  // already served.
  EXPECT_EQ(out.toViewer, answer() + closing(403, "Forbidden"));
}

TEST(FilteredONVIF, ASilentViewerIsCutAfterTheOperationLimit) {
  // The total limit is far off, so only the 100 ms limit on a single operation can end this. The
  // last argument keeps the viewer open and silent instead of at its end.
  auto out = exchange({}, {}, {.op = 100ms, .total = 10s}, true);
  EXPECT_TRUE(out.closed);
  EXPECT_EQ(out.toViewer, "");
  // Ten milliseconds of slack for the timer. The upper bound shows that the ten-second total was
  // not what ended it.
  EXPECT_GE(out.took, 90ms);
  EXPECT_LT(out.took, 3s);
}

}  // namespace
}  // namespace vistrel::tunnel
