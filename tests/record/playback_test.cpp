// The playback routes on loopback over files the writer made: the file
// list, the playlist and its byte ranges, file serving, the error answers,
// scopes, the rename of the growing file, and the tunnel's handlers.
#include "record/playback.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/json_out.hpp"
#include "playback_fixture.hpp"
#include "record/playlist.hpp"
#include "record/prefix_reader.hpp"

namespace vistrel::record {
namespace {

using namespace std::chrono_literals;
using namespace vistrel::record::testing;
namespace bj = boost::json;

constexpr int64_t W0 = 1714557600000;  // 2024-05-01T10:00:00Z
constexpr int64_t W1 = W0 + 25000;     // after a reconnection

std::string jsonLine(const bj::value& v) {
  return core::json::Compact(v) + "\n";
}

void expectJSON(const vistrel::testing::RawResponse& r, int status, const std::string& body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.body, body);
}

boost::asio::awaitable<void> replyText(net::ResponseWriter& w, std::string text) {
  co_await w.Reply(200, "text/plain", text);
}

void expectError(const vistrel::testing::RawResponse& r, int status, const std::string& text) {
  expectJSON(r, status, jsonLine(bj::object{{"error", text}}));
}

class Playback : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir("playback");
    ASSERT_FALSE(dir_.empty());
    store_ = std::make_unique<Store>(StoreOptions{dir_, logs_.Logger()});
    src_ = std::make_shared<FakeSource>(*store_);
    // A finished file of five 2 s groups, then, 15 s later, a file being
    // written with two complete fragments (the third group is held until
    // the next keyframe).
    {
      Recorder a(*store_, "cam1", logs_.Logger());
      a.FakeGops(W0, 5, 50);
    }
    open_ = std::make_unique<Recorder>(*store_, "cam1", logs_.Logger());
    open_->FakeGops(W1, 3, 50);
    open_->Settle();
    ASSERT_TRUE(store_->find("cam1", W0));
    ASSERT_TRUE(store_->openOf("cam1"));
    ASSERT_EQ(store_->openOf("cam1")->fragDur, 4000);
  }
  void TearDown() override {
    open_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  net::Handler Direct() {
    net::Router rt;
    RegisterAPI(rt, src_);
    return rt.AsHandler();
  }
  File finished() { return *store_->find("cam1", W0); }
  OpenFile open() { return *store_->openOf("cam1"); }
  std::string dayDir() { return fs::path(finished().path).parent_path().string(); }

  std::string dir_;
  LogCapture logs_;
  std::unique_ptr<Store> store_;
  std::shared_ptr<FakeSource> src_;
  std::unique_ptr<Recorder> open_;
};

TEST_F(Playback, ListsFinishedThenOpenFilesWithTheirCompanions) {
  std::ofstream(dayDir() + "/" + DetectionsName(W0)) << "{}\n";
  std::ofstream(dayDir() + "/" + ZonesName(W1)) << R"({"zones":[[{"x":0,"y":0},{"x":1,"y":0},{"x":1,"y":1}]]})";
  // A zones file that does not parse is left out.
  std::ofstream(dayDir() + "/" + ZonesName(W0)) << "{\"zones\":";
  Served s(Direct());

  bj::object a{{"start", W0}, {"duration", 10000}, {"bytes", finished().bytes}, {"det", true}};
  bj::object b{{"start", W1},
               {"duration", 4000},
               {"bytes", open().fragEnd},
               {"open", true},
               {"zones", bj::parse(R"([[{"x":0,"y":0},{"x":1,"y":0},{"x":1,"y":1}]])")}};
  expectJSON(s.Get("/api/v1/cameras/cam1/recordings"), 200,
             jsonLine(bj::object{{"zonesListed", true}, {"segments", bj::array{a, b}}}));
  // "from" past the finished file leaves the file being written, "to"
  // before the open file leaves the finished one.
  expectJSON(s.Get("/api/v1/cameras/cam1/recordings?from=" + std::to_string(W0 + 10001)), 200,
             jsonLine(bj::object{{"zonesListed", true}, {"segments", bj::array{b}}}));
  expectJSON(s.Get("/api/v1/cameras/cam1/recordings?from=&to=" + std::to_string(W1 - 1)), 200,
             jsonLine(bj::object{{"zonesListed", true}, {"segments", bj::array{a}}}));
}

TEST_F(Playback, ErrorsAnswerWithTheirStatusAndText) {
  // A file being written that has no complete fragment yet.
  store_->opened("cam2", OpenFile{W0, store_->segmentPath("cam2", W0), 900, 900, 0, 0});
  Served s(Direct());
  const std::string seg = "/api/v1/cameras/cam1/segments/";
  struct Case {
    std::string target;
    int status;
    std::string error;
  } cases[] = {
      {"/api/v1/cameras/nobody/recordings", 404, "no such camera"},
      {"/api/v1/cameras/.cam1/recordings", 404, "no such camera"},
      {"/api/v1/cameras/nobody/playlist.m3u8", 404, "no such camera"},
      {"/api/v1/cameras/cam1/recordings?from=-5", 400, "from is not a number of milliseconds"},
      {"/api/v1/cameras/cam1/recordings?to=1e3", 400, "to is not a number of milliseconds"},
      {"/api/v1/cameras/cam1/playlist.m3u8?from=1&to=x", 400, "to is not a number of milliseconds"},
      {"/api/v1/cameras/cam1/playlist.m3u8?to=1000", 404, "nothing recorded in that range"},
      {"/api/v1/cameras/cam1/playlist.m3u8?from=" + std::to_string(W1 + 4001), 404, "nothing recorded in that range"},
      {seg + "17a4.mp4", 404, "no such segment"},
      {seg + "abc.mp4", 404, "no such segment"},
      {seg + std::to_string(W0) + ".mp4x", 404, "no such segment"},
      {seg + std::to_string(W0) + ".mp4.bak", 404, "no such segment"},
      {seg + std::to_string(W0 + 1) + ".mp4", 404, "no such segment"},
      {"/api/v1/cameras/-cam1/segments/" + std::to_string(W0) + ".mp4", 404, "no such segment"},
      {"/api/v1/cameras/cam2/segments/" + std::to_string(W0) + ".mp4", 404, "no complete fragment yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    expectError(s.Get(c.target), c.status, c.error);
  }
}

TEST_F(Playback, PlaylistRangesAreTheBytesOnDisk) {
  Served s(Direct());
  auto r = s.Get("/api/v1/cameras/cam1/playlist.m3u8?id=cam1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");

  // The finished file in a 6 s and a 4 s piece, a break, then the growing
  // file's two fragments as one piece.
  const std::string a = "segments/" + std::to_string(W0) + ".mp4?id=cam1";
  const std::string b = "segments/" + std::to_string(W1) + ".mp4?id=cam1";
  const File f = finished();
  const OpenFile o = open();
  EXPECT_NE(r.body.find("#EXT-X-TARGETDURATION:6\n"), std::string::npos);
  EXPECT_NE(r.body.find("#EXT-X-PROGRAM-DATE-TIME:2024-05-01T10:00:06.000Z\n#EXTINF:4.000,\n"), std::string::npos);
  EXPECT_NE(r.body.find("#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"" + b + "\""), std::string::npos);
  EXPECT_TRUE(r.body.ends_with("#EXT-X-ENDLIST\n"));
  auto ranges = RangesOf(r.body);
  ASSERT_EQ(ranges.size(), 5u) << r.body;
  const std::string uris[] = {a, a, a, b, b};
  for (size_t i = 0; i < ranges.size(); ++i) EXPECT_EQ(ranges[i].uri, uris[i]) << i;
  EXPECT_EQ(ranges[0].off, 0);
  EXPECT_EQ(ranges[1].off, ranges[0].len);
  EXPECT_EQ(ranges[2].off + ranges[2].len, f.bytes);
  EXPECT_EQ(ranges[4].off, o.initLen);
  EXPECT_EQ(ranges[4].off + ranges[4].len, o.fragEnd);

  // Every range fetched through the segment route is what the files hold.
  for (const auto& rg : ranges) {
    SCOPED_TRACE(rg.uri + " " + std::to_string(rg.off));
    std::string range = "Range: bytes=" + std::to_string(rg.off) + "-" + std::to_string(rg.off + rg.len - 1) + "\r\n";
    auto got = s.Get("/api/v1/cameras/cam1/" + rg.uri, range);
    EXPECT_EQ(got.status, 206);
    EXPECT_EQ(got.Header("Content-Type"), "video/mp4");
    EXPECT_EQ(got.body, ReadBytes(rg.uri == a ? f.path : o.path, rg.off, rg.len));
  }

  // The finished file's index is kept; asking again gives the same text.
  File cached = finished();
  EXPECT_EQ(cached.initLen, ranges[0].len);
  EXPECT_EQ(cached.frags.size(), 5u);
  EXPECT_EQ(s.Get("/api/v1/cameras/cam1/playlist.m3u8?id=cam1").body, r.body);
  // No "?id=" for an id that is not one.
  EXPECT_EQ(s.Get("/api/v1/cameras/cam1/playlist.m3u8?id=..").body.find("?id="), std::string::npos);
}

TEST_F(Playback, FinishedFilesAreCachedAndConditionalTheGrowingOneIsNot) {
  Served s(Direct());
  const File f = finished();
  auto whole = s.Get("/api/v1/cameras/cam1/segments/" + std::to_string(W0) + ".mp4");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.Header("Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(whole.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.body, ReadBytes(f.path));
  std::string modified = whole.Header("Last-Modified");
  ASSERT_FALSE(modified.empty());
  auto again =
      s.Get("/api/v1/cameras/cam1/segments/" + std::to_string(W0) + ".mp4", "If-Modified-Since: " + modified + "\r\n");
  EXPECT_EQ(again.status, 304);

  const OpenFile o = open();
  auto growing = s.Get("/api/v1/cameras/cam1/segments/" + std::to_string(W1) + ".mp4");
  ASSERT_EQ(growing.status, 200);
  EXPECT_EQ(growing.Header("Cache-Control"), "no-store");
  EXPECT_EQ(growing.Header("Content-Type"), "video/mp4");
  EXPECT_FALSE(growing.Has("Last-Modified"));
  // Up to the last complete fragment, not what the writer has begun since.
  EXPECT_EQ(growing.body, ReadBytes(o.path, 0, o.fragEnd));
}

TEST_F(Playback, AFileAskedForWhileItIsRenamedIsServedFinished) {
  // A file the store still lists as being written, already moved to its
  // finished name on disk; the store hears of it a moment later.
  const File f = finished();
  const int64_t start = W0 + 3'600'000;
  const std::string openPath = store_->segmentPath("cam3", start);
  fs::create_directories(fs::path(openPath).parent_path());
  fs::copy_file(f.path, openPath);
  store_->opened("cam3", OpenFile{start, openPath, f.bytes, f.initLen, f.bytes, f.dur});
  const std::string finishedPath = fs::path(openPath).parent_path() / FinishedName(start, f.dur);
  fs::rename(openPath, finishedPath);
  std::thread late([&] {
    std::this_thread::sleep_for(30ms);
    store_->closedFile("cam3", start, f.dur, f.bytes, finishedPath);
  });
  Served s(Direct());
  auto r = s.Get("/api/v1/cameras/cam3/segments/" + std::to_string(start) + ".mp4");
  late.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(r.body, ReadBytes(finishedPath));

  // Listed as open with its file gone for good: no such segment once the
  // tries run out.
  const int64_t lost = start + 1000;
  store_->opened("cam3", OpenFile{lost, store_->segmentPath("cam3", lost), f.bytes, f.initLen, f.bytes, f.dur});
  expectError(s.Get("/api/v1/cameras/cam3/segments/" + std::to_string(lost) + ".mp4"), 404, "no such segment");
}

TEST(PlaybackPrefixReader, FollowsTheFileToItsFinishedName) {
  std::string dir = TempDir("prefix");
  ASSERT_FALSE(dir.empty());
  const int64_t start = 1714557600000;
  const std::string openPath = dir + "/" + OpenName(start);
  std::string data(3 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = char(rng());
  std::ofstream(openPath, std::ios::binary) << data;

  const uint64_t size = (5 << 20) / 2;  // what the writer had completed
  PrefixReader pr(openPath, start, size);
  EXPECT_EQ(pr.Size(), size);
  std::string buf(256 << 10, '\0');
  auto readAt = [&](uint64_t off) -> core::Result<std::string> {
    auto n = pr.ReadAt(off, std::span<char>(buf.data(), buf.size()));
    if (!n) return std::unexpected(n.error());
    return buf.substr(0, *n);
  };
  EXPECT_EQ(readAt(0).value(), data.substr(0, buf.size()));

  // Closed by the writer part-way through the answer.
  const std::string finishedPath = dir + "/" + FinishedName(start, 9000);
  fs::rename(openPath, finishedPath);
  EXPECT_EQ(readAt(1 << 20).value(), data.substr(1 << 20, buf.size()));
  // The last bytes of the prefix, and nothing past it.
  EXPECT_EQ(readAt(size - 100).value(), data.substr(size - 100, 100));
  EXPECT_EQ(readAt(size).value(), "");

  // Two candidates, or none: the file is gone.
  std::ofstream(dir + "/" + FinishedName(start, 9500)) << "x";
  EXPECT_FALSE(readAt(0));
  EXPECT_FALSE(FinishedSibling(openPath, start));
  fs::remove(dir + "/" + FinishedName(start, 9500));
  EXPECT_EQ(FinishedSibling(openPath, start), finishedPath);
  fs::remove(finishedPath);
  EXPECT_FALSE(readAt(1 << 20));
  fs::remove_all(dir);
}

TEST_F(Playback, OverviewKeepsTheCamerasOfTheScope) {
  src_->storage = bj::object{{"dir", dir_}, {"state", "ok"}};
  src_->statuses =
      bj::array{bj::object{{"id", "cam1"}, {"state", "recording"}}, bj::object{{"id", "cam2"}, {"state", "off"}}};
  src_->detection = bj::object{{"helper", "running"}};
  bj::object all{{"storage", src_->storage}, {"cameras", src_->statuses}, {"detection", *src_->detection}};
  expectJSON(Served(Direct()).Get("/api/v1/recordings"), 200, jsonLine(all));

  src_->privacy = bj::array{};
  bj::object mine{{"storage", src_->storage},
                  {"cameras", bj::array{src_->statuses[0]}},
                  {"detection", *src_->detection},
                  {"privacy", *src_->privacy}};
  Served site(Direct(), ScopeOfIDs({"cam1", "cam9"}));
  expectJSON(site.Get("/api/v1/recordings"), 200, jsonLine(mine));
  // Its own camera, and not another one even when asked directly.
  EXPECT_EQ(site.Get("/api/v1/cameras/cam1/recordings").status, 200);
  expectError(site.Get("/api/v1/cameras/cam3/recordings"), 404, "no such camera");
  store_->opened("cam3", OpenFile{W0, store_->segmentPath("cam3", W0), 900, 900, 0, 0});
  expectError(site.Get("/api/v1/cameras/cam3/playlist.m3u8"), 404, "no such camera");
  expectError(site.Get("/api/v1/cameras/cam3/segments/" + std::to_string(W0) + ".mp4"), 404, "no such segment");
}

TEST_F(Playback, TunnelHandlersResolveTheCameraAndCheckTheScope) {
  src_->targets = {{"10.0.0.5:554", "old"}, {"10.0.0.5:554", "cam1"}, {"[fe80::1]:554", "cam2"}};
  src_->statuses = bj::array{bj::object{{"id", "cam1"}, {"state", "recording"}}};
  src_->storage = bj::object{{"state", "ok"}};
  EXPECT_EQ(TunnelHandler(src_, "live", "10.0.0.5:554"), nullptr);
  EXPECT_EQ(TunnelHandler(src_, "", "10.0.0.5:554"), nullptr);

  const std::string seg = "/segments/" + std::to_string(W0) + ".mp4?id=cam1";
  {
    Served rec(TunnelHandler(src_, "rec", "10.0.0.5:554"));
    auto pl = rec.Get("/playlist.m3u8?id=cam1");
    ASSERT_EQ(pl.status, 200) << pl.body;
    EXPECT_NE(pl.body.find("\nsegments/" + std::to_string(W0) + ".mp4?id=cam1\n"), std::string::npos);
    auto file = rec.Get(seg);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, ReadBytes(finished().path));
    // The first camera at the address when the id names none there.
    expectError(rec.Get("/playlist.m3u8"), 404, "no such camera");
    EXPECT_EQ(src_->Asked().back(), "10.0.0.5:554 ");
    // Only GET routes of its kind.
    EXPECT_EQ(rec.Get("/status?id=cam1").status, 404);
  }
  {
    Served nowhere(TunnelHandler(src_, "rec", "10.0.0.6:554"));
    expectError(nowhere.Get("/playlist.m3u8?id=cam1"), 404, "no recordings for that camera");
    expectError(nowhere.Get(seg), 404, "no recordings for that camera");
  }
  {
    Served outside(TunnelHandler(src_, "rec", "10.0.0.5:554"), ScopeOfIDs({"cam2"}));
    expectError(outside.Get("/playlist.m3u8?id=cam1"), 404, "no recordings for that camera");
    expectError(outside.Get(seg), 404, "no recordings for that camera");
    Served inside(TunnelHandler(src_, "rec", "10.0.0.5:554"), ScopeOfIDs({"cam1"}));
    EXPECT_EQ(inside.Get(seg).status, 200);
  }

  // "meta": the camera's status, its files and the routes added to it,
  // which resolve their camera the same way.
  MetaRoutes extra = [](net::Router& rt, CameraResolver resolve) {
    rt.Handle("GET", "/notices",
              [resolve](net::Request& r, net::ResponseWriter& w) { return replyText(w, resolve(r).value_or("none")); });
  };
  Served meta(TunnelHandler(src_, "meta", "10.0.0.5:554", extra), ScopeOfIDs({"cam1"}));
  expectJSON(meta.Get("/status?id=cam1"), 200,
             jsonLine(bj::object{{"camera", src_->statuses[0]}, {"storage", src_->storage}}));
  EXPECT_EQ(meta.Get("/recordings?id=cam1").status, 200);
  expectError(meta.Get("/recordings?id=old"), 404, "no recordings for that camera");
  EXPECT_EQ(meta.Get("/notices?id=cam1").body, "cam1");
  EXPECT_EQ(meta.Get("/notices?id=old").body, "none");
  EXPECT_EQ(meta.Get("/playlist.m3u8?id=cam1").status, 404);

  // A camera the status list does not know.
  src_->targets.push_back({"10.0.0.7:554", "cam1x"});
  expectError(Served(TunnelHandler(src_, "meta", "10.0.0.7:554")).Get("/status"), 404, "no such camera");
}

}  // namespace
}  // namespace vistrel::record
