// A private camera's ONVIF service through the tunnel: hostile viewer and
// camera bytes go through the filter over in-memory streams. What reaches
// the camera is only POSTs to clean ONVIF paths with exact lengths; what
// reaches the viewer is only SOAP (or empty) answers with exact lengths,
// within the size limit, one per forwarded request, and at most one closing
// refusal, last.
//
// Input: a byte each for the viewer's and the camera's read sizes (0: all at
// once), a record of viewer bytes, then the camera's bytes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fixtures/memory_stream.hpp"
#include "fuzz_input.hpp"
#include "tunnel/onvif_filter.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using vistrel::testing::MemoryStream;

namespace {

constexpr size_t kMaxBody = 4096;

std::deque<std::string> pieces(std::string_view bytes, size_t size) {
  std::deque<std::string> out;
  if (size == 0) size = bytes.size();
  for (size_t i = 0; i < bytes.size(); i += size) out.emplace_back(bytes.substr(i, size));
  return out;
}

// Every message of the bytes, which must all parse.
template <bool isRequest>
std::vector<http::message<isRequest, http::string_body>> parseAll(const std::string& bytes) {
  std::vector<http::message<isRequest, http::string_body>> out;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    http::parser<isRequest, http::string_body> p;
    p.eager(true);
    p.body_limit(boost::none);
    p.header_limit(1 << 20);
    boost::system::error_code ec;
    size_t n = p.put(asio::buffer(rest.data(), rest.size()), ec);
    FUZZ_CHECK(!ec && p.is_done());
    rest.remove_prefix(n);
    out.push_back(p.release());
  }
  return out;
}

std::string_view pathOf(std::string_view target) {
  if (!target.starts_with('/')) {
    size_t scheme = target.find("://");
    FUZZ_CHECK(scheme != std::string_view::npos);
    size_t slash = target.find('/', scheme + 3);
    FUZZ_CHECK(slash != std::string_view::npos);
    target.remove_prefix(slash);
  }
  return target.substr(0, target.find('?'));
}

bool exactLength(const auto& m) {
  auto it = m.find(http::field::content_length);
  return it != m.end() && it->value() == std::to_string(m.body().size()) &&
         m.count(http::field::transfer_encoding) == 0;
}

bool isRefusal(const http::response<http::string_body>& r) {
  unsigned s = r.result_int();
  return (s == 403 || s == 413 || s == 502) && r.body().empty() && r[http::field::connection] == "close";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vistrel::fuzz::Input in(data, size);
  size_t viewerRead = in.Byte();
  size_t cameraRead = in.Byte();
  auto vb = in.Record();
  auto cb = in.Rest();
  std::string_view viewerBytes(reinterpret_cast<const char*>(vb.data()), vb.size());
  std::string_view cameraBytes(reinterpret_cast<const char*>(cb.data()), cb.size());

  asio::io_context io;
  auto [viewer, vs] = MemoryStream::Make(io.get_executor(), pieces(viewerBytes, viewerRead));
  auto [camera, cs] = MemoryStream::Make(io.get_executor(), pieces(cameraBytes, cameraRead));
  bool done = false;
  vistrel::tunnel::ONVIFLimits limits;
  limits.maxBody = kMaxBody;
  asio::co_spawn(io, vistrel::tunnel::FilteredONVIF(std::move(viewer), std::move(camera), nullptr, limits),
                 [&](std::exception_ptr e) {
                   FUZZ_CHECK(!e);
                   done = true;
                 });
  io.run();
  FUZZ_CHECK(done && vs->closed && cs->closed);

  auto forwarded = parseAll<true>(cs->written);
  for (const auto& r : forwarded) {
    FUZZ_CHECK(r.method_string() == "POST");
    FUZZ_CHECK(r.target().find('\\') == std::string_view::npos);
    FUZZ_CHECK(vistrel::tunnel::onvifPathOK(pathOf(r.target())));
    FUZZ_CHECK(r.count(http::field::upgrade) == 0 && r.count(http::field::expect) == 0);
    FUZZ_CHECK(exactLength(r) && r.body().size() <= kMaxBody);
  }

  auto answers = parseAll<false>(vs->written);
  size_t refusals = 0;
  for (size_t i = 0; i < answers.size(); ++i) {
    const auto& a = answers[i];
    FUZZ_CHECK(a.result_int() >= 200);
    FUZZ_CHECK(exactLength(a) && a.body().size() <= kMaxBody);
    if (isRefusal(a) && i + 1 == answers.size()) {
      ++refusals;
      continue;
    }
    if (!a.body().empty()) {
      std::string type(a[http::field::content_type]);
      for (auto& c : type) c = char(std::tolower(static_cast<unsigned char>(c)));
      type = type.substr(0, type.find(';'));
      while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
      while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(0, 1);
      FUZZ_CHECK(type == "text/xml" || type == "application/soap+xml" || type == "application/xml");
    }
  }
  // Every forwarded request is answered (passed on or refused with 502);
  // a refused request adds its own answer.
  FUZZ_CHECK(answers.size() == forwarded.size() || answers.size() == forwarded.size() + 1);
  FUZZ_CHECK(answers.size() == forwarded.size() + 1 ? refusals == 1 : true);
  return 0;
}
