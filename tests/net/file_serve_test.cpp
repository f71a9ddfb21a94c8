#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "net/file_serve.hpp"
#include "net/fixture.hpp"
#include "net/raw_client.hpp"

namespace vistrel::net {
namespace {

namespace fs = std::filesystem;
using testing::Get;
using testing::RawConn;
using testing::RoundTrip;
using testing::TestServer;

constexpr const char* kModified = "Fri, 02 Jan 2026 03:04:05 GMT";
constexpr time_t kModifiedUnix = 1767323045;

std::string pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + size_t(seed)) % 26);
  return s;
}

class FileServe : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vistrel-net-files-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    clip_ = pattern(1000);
    write("clip.mp4", clip_);
    timespec times[2] = {{kModifiedUnix, 0}, {kModifiedUnix, 0}};
    ::utimensat(AT_FDCWD, (dir_ + "/clip.mp4").c_str(), times, 0);
    big_ = pattern(600 << 10, 3);
    write("big.bin", big_);

    router_.Handle("GET", "/files/{name}", [this](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
      FileOptions fo;
      if (r.HasQuery("prefix")) fo.prefix = std::stoull(r.Query("prefix"));
      if (r.HasQuery("typed")) {
        w.Header().Set("Content-Type", "video/mp4");
        w.Header().Set("Cache-Control", "no-store");
      }
      auto res = co_await ServeFile(r, w, dir_ + "/" + std::string(r.PathValue("name")), fo);
      if (!res) co_await w.Reply(404, "text/plain", res.error().Text());
    });
    ServerOptions o;
    o.handler = router_.AsHandler();
    srv_ = std::make_unique<TestServer>(o);
  }
  void TearDown() override {
    srv_.reset();
    fs::remove_all(dir_);
  }
  void write(const std::string& name, const std::string& data, bool append = false) {
    std::ofstream f(dir_ + "/" + name, append ? std::ios::binary | std::ios::app : std::ios::binary);
    f << data;
  }
  int port() { return srv_->Port(); }

  std::string dir_;
  std::string clip_;
  std::string big_;
  Router router_;
  std::unique_ptr<TestServer> srv_;
};

TEST_F(FileServe, RangesAndConditions) {
  struct Case {
    std::string name, method, headers;
    int status;
    std::string body;          // expected body (checked unless HEAD)
    std::string contentRange;  // expected Content-Range, "" for none
  };
  const std::vector<Case> cases = {
      {"whole", "GET", "", 200, clip_, ""},
      {"first ten", "GET", "Range: bytes=0-9\r\n", 206, clip_.substr(0, 10), "bytes 0-9/1000"},
      {"suffix", "GET", "Range: bytes=-10\r\n", 206, clip_.substr(990), "bytes 990-999/1000"},
      {"open end", "GET", "Range: bytes=995-\r\n", 206, clip_.substr(995), "bytes 995-999/1000"},
      {"end past size", "GET", "Range: bytes=990-5000\r\n", 206, clip_.substr(990), "bytes 990-999/1000"},
      {"after the end", "GET", "Range: bytes=2000-\r\n", 416, "invalid range: failed to overlap\n", "bytes */1000"},
      {"empty suffix", "GET", "Range: bytes=-0\r\n", 416, "invalid range: failed to overlap\n", "bytes */1000"},
      {"reversed", "GET", "Range: bytes=5-2\r\n", 416, "invalid range\n", ""},
      {"other unit", "GET", "Range: items=0-1\r\n", 416, "invalid range\n", ""},
      {"not modified", "GET", "If-Modified-Since: " + std::string(kModified) + "\r\n", 304, "", ""},
      {"modified since", "GET", "If-Modified-Since: Fri, 02 Jan 2026 03:04:04 GMT\r\n", 200, clip_, ""},
      {"asctime date", "GET", "If-Modified-Since: Fri Jan  2 03:04:05 2026\r\n", 304, "", ""},
      {"unparsable date", "GET", "If-Modified-Since: yesterday\r\n", 200, clip_, ""},
      {"date past the clock", "GET", "If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT\r\n", 200, clip_, ""},
      {"if-range same date", "GET", "If-Range: " + std::string(kModified) + "\r\nRange: bytes=0-9\r\n", 206,
       clip_.substr(0, 10), "bytes 0-9/1000"},
      {"if-range older date", "GET", "If-Range: Thu, 01 Jan 2026 00:00:00 GMT\r\nRange: bytes=0-9\r\n", 200, clip_, ""},
      {"if-range etag", "GET", "If-Range: \"abc\"\r\nRange: bytes=0-9\r\n", 200, clip_, ""},
      {"unmodified since earlier", "GET", "If-Unmodified-Since: Thu, 01 Jan 2026 00:00:00 GMT\r\n", 412, "", ""},
      {"unmodified since", "GET", "If-Unmodified-Since: " + std::string(kModified) + "\r\n", 200, clip_, ""},
      {"none match star", "GET", "If-None-Match: *\r\n", 304, "", ""},
      {"head", "HEAD", "", 200, "", ""},
      {"head range", "HEAD", "Range: bytes=0-9\r\n", 206, "", "bytes 0-9/1000"},
  };
  RawConn c(port());  // all on one kept-alive connection
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    ASSERT_TRUE(c.Send(t.method + " /files/clip.mp4 HTTP/1.1\r\nHost: t\r\n" + t.headers + "\r\n"));
    auto r = c.Read(t.method == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, t.status);
    if (t.method != "HEAD") {
      EXPECT_EQ(r->body, t.body);
    }
    EXPECT_EQ(r->Header("Content-Range"), t.contentRange);
    if (t.status == 200 || t.status == 206) {
      EXPECT_EQ(r->Header("Content-Type"), "video/mp4");
      EXPECT_EQ(r->Header("Accept-Ranges"), "bytes");
      size_t wantLen = t.method == "HEAD" ? (t.status == 200 ? 1000 : 10) : t.body.size();
      EXPECT_EQ(r->Header("Content-Length"), std::to_string(wantLen));
    }
    if (t.status != 416) {
      EXPECT_EQ(r->Header("Last-Modified"), kModified);
    }
    if (t.status == 304) {
      EXPECT_FALSE(r->Has("Content-Type"));
    }
  }
}

TEST_F(FileServe, MultipleRangesAsMultipart) {
  auto r = RoundTrip(port(), Get("/files/clip.mp4", "Range: bytes=0-1, 5-6,-3\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  std::string ctype = r->Header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(ctype.rfind(prefix, 0), 0u) << ctype;
  std::string b = ctype.substr(prefix.size());
  ASSERT_FALSE(b.empty());
  std::string want = "--" + b + "\r\nContent-Range: bytes 0-1/1000\r\nContent-Type: video/mp4\r\n\r\n" +
                     clip_.substr(0, 2) + "\r\n--" + b +
                     "\r\nContent-Range: bytes 5-6/1000\r\nContent-Type: video/mp4\r\n\r\n" + clip_.substr(5, 2) +
                     "\r\n--" + b + "\r\nContent-Range: bytes 997-999/1000\r\nContent-Type: video/mp4\r\n\r\n" +
                     clip_.substr(997) + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(r->body, want);
  EXPECT_EQ(r->Header("Content-Length"), std::to_string(want.size()));

  // Ranges adding up to more than the file are ignored: the whole file comes.
  auto greedy = RoundTrip(port(), Get("/files/clip.mp4", "Range: bytes=0-999,0-999\r\n"));
  ASSERT_TRUE(greedy);
  EXPECT_EQ(greedy->status, 200);
  EXPECT_EQ(greedy->body, clip_);

  // So are more pieces than a player asks for, however small.
  std::string many = "bytes=";
  for (size_t i = 0; i <= kMaxRanges; ++i) many += std::to_string(i * 2) + "-" + std::to_string(i * 2) + ",";
  auto scattered = RoundTrip(port(), Get("/files/clip.mp4", "Range: " + many + "\r\n"));
  ASSERT_TRUE(scattered);
  EXPECT_EQ(scattered->status, 200);
  EXPECT_EQ(scattered->body, clip_);
}

TEST_F(FileServe, PrefixOfAGrowingFile) {
  auto r = RoundTrip(port(), Get("/files/clip.mp4?prefix=600&typed"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, clip_.substr(0, 600));
  EXPECT_FALSE(r->Has("Last-Modified"));
  EXPECT_EQ(r->Header("Cache-Control"), "no-store");

  // The writer goes on; the served prefix stays what was asked for.
  write("clip.mp4", pattern(5000, 9), true);
  auto tail = RoundTrip(port(), Get("/files/clip.mp4?prefix=600", "Range: bytes=-10\r\n"));
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->Header("Content-Range"), "bytes 590-599/600");
  EXPECT_EQ(tail->body, clip_.substr(590, 10));
  // Dates do not apply to a prefix.
  auto cond =
      RoundTrip(port(), Get("/files/clip.mp4?prefix=600", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n"));
  ASSERT_TRUE(cond);
  EXPECT_EQ(cond->status, 200);
}

TEST_F(FileServe, LargeFilesAndErrors) {
  auto r = RoundTrip(port(), Get("/files/big.bin"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(r->body == big_) << "body of " << r->body.size() << " bytes differs";

  auto mid = RoundTrip(port(), Get("/files/big.bin", "Range: bytes=262000-524500\r\n"));
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->status, 206);
  EXPECT_TRUE(mid->body == big_.substr(262000, 524500 - 262000 + 1));

  auto missing = RoundTrip(port(), Get("/files/none.mp4"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "open " + dir_ + "/none.mp4: no such file or directory");
}

TEST_F(FileServe, CurlFetchesARange) {
  std::string cmd =
      "curl -sS --max-time 5 --noproxy '*' -r 10-19 http://127.0.0.1:" + std::to_string(port()) + "/files/clip.mp4";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256];
  size_t n = std::fread(buf, 1, sizeof buf, p);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(std::string(buf, n), clip_.substr(10, 10));
}

}  // namespace
}  // namespace vistrel::net
