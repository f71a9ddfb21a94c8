// Recordings made by the product's writer straight into a store, a
// playback source around that store, and the routes served on loopback.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/hex.hpp"
#include "media/sdp/sdp.hpp"
#include "net/fixture.hpp"
#include "net/raw_client.hpp"
#include "record/playback.hpp"
#include "record/segment_writer.hpp"
#include "record/store.hpp"
#include "record/store_owner.hpp"
#include "scope/scope.hpp"
#include "writer_fixture.hpp"

namespace vistrel::record::testing {

// Lets tests compare what the playback routes answer with what the writer left on disk. A test
// records into a Store with Recorder, wraps the same Store in FakeSource, builds a handler on that
// source and requests it through Served. RangesOf and ReadBytes then turn a playlist's ranges back
// into file bytes to compare. Recorder and FakeSource are given the Store by reference, so it must
// outlive FakeSource.
inline const std::string kSdpH264 =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:trackID=0\r\n";

// One writer session of a camera into the store.
class Recorder {
 public:
  Recorder(Store& store, const std::string& cam, core::LoggerPtr log, core::Duration fileLength = std::chrono::hours(1))
      : owner_(std::make_shared<StoreOwner>(store, cam)) {
    WriterOptions o;
    o.camera = cam;
    o.fileLength = fileLength;
    o.log = std::move(log);
    sink_ = Sink::New(owner_, std::move(o));
    sink_->AttachTap();
    auto s = media::sdp::Parse(kSdpH264);
    EXPECT_TRUE(s);
    if (s) EXPECT_TRUE(sink_->ChooseVideo(*s));
  }
  // Leaving the scope closes the file, so a Recorder in an inner block leaves a finished one.
  ~Recorder() { Finish(); }

  // A picture `pts` ticks (90 kHz) after the session's start, arriving at
  // wall0 plus that time.
  void Picture(media::AccessUnit& au, int64_t pts, int64_t wall0) { sink_->Unit(au, 900000 + pts, wall0 + pts / 90); }

  // Tiny made-up pictures: groups of `frames` at 25 fps from frame `first`.
  void FakeGops(int64_t wall0, int count, int frames, int first = 0) {
    // Static, so the bytes outlive every access unit built from them.
    static const media::Bytes sps = vistrel::testing::Hex("674d400dd90141fb011000000300100000030320f142a480");
    static const media::Bytes pps = vistrel::testing::Hex("68ce3c80");
    static const media::Bytes idr = vistrel::testing::Hex("65888400");
    static const media::Bytes p = vistrel::testing::Hex("419a2020");
    for (int g = 0; g < count; ++g) {
      for (int i = 0; i < frames; ++i) {
        media::AccessUnit au;
        if (i == 0) {
          au.Append(sps);
          au.Append(pps);
          au.Append(idr);
        } else {
          au.Append(p);
        }
        // 3600 ticks is one frame at 25 fps. With 50 frames a group, the second group starts at 50
        // * 3600 = 180000 ticks, 2000 ms after wall0.
        Picture(au, int64_t(first + g * frames + i) * 3600, wall0);
      }
    }
  }

  // Lets the queued writes reach the disk and the store.
  void Settle() { sink_->Queue().Drain(); }
  // Runs once, so a test may call it before the destructor does.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    sink_->Finish();
    // Drained last, so that writes queued while finishing are done too.
    sink_->Queue().Drain();
  }

 private:
  std::shared_ptr<StoreOwner> owner_;
  std::shared_ptr<Sink> sink_;
  bool finished_ = false;
};

// The manager's side of playback, with canned answers.
class FakeSource : public PlaybackSource {
 public:
  explicit FakeSource(Store& store) : store_(store) {}
  Store& store() override { return store_; }
  boost::json::array statusJSON() override { return statuses; }
  boost::json::object storageJSON() override { return storage; }
  std::optional<boost::json::value> detectionOverview() override { return detection; }
  std::optional<boost::json::value> privacyOverview() override { return privacy; }
  // An exact match of address and id wins; otherwise the first id listed at the address, or
  // nothing if the address is unlisted. With "old" and "cam1" at one address, "cam1" finds cam1
  // and an empty id finds old.
  std::optional<std::string> cameraAt(const std::string& target, const std::string& idQuery) override {
    std::lock_guard lk(mu_);
    // An empty id leaves a trailing space in the entry.
    asked.push_back(target + " " + idQuery);
    std::optional<std::string> found;
    for (const auto& [t, id] : targets) {
      if (t != target) continue;
      if (id == idQuery) return id;
      if (!found) found = id;
    }
    return found;
  }
  // Returns a copy, so the caller reads it without the lock.
  std::vector<std::string> Asked() {
    std::lock_guard lk(mu_);
    return asked;
  }

  boost::json::array statuses;
  boost::json::object storage;
  // While unset, the overview omits the key; an empty array is still written.
  std::optional<boost::json::value> detection, privacy;
  std::vector<std::pair<std::string, std::string>> targets;  // "host:port" → camera id

 private:
  Store& store_;
  std::mutex mu_;
  std::vector<std::string> asked;
};

// A handler served on loopback, with the scope an authentication layer
// would have placed (none: full access).
class Served {
 public:
  explicit Served(net::Handler h, std::shared_ptr<const scope::Scope> scope = nullptr) {
    net::ServerOptions o;
    o.handler = std::move(h);
    o.base.scope = std::move(scope);
    server_ = std::make_unique<vistrel::testing::TestServer>(std::move(o));
  }
  int Port() const { return server_->Port(); }
  // `extra` is raw header lines, each ending in CRLF. A failed round trip fails the test but
  // returns an empty response.
  vistrel::testing::RawResponse Get(const std::string& target, const std::string& extra = "") {
    auto r = vistrel::testing::RoundTrip(Port(), vistrel::testing::Get(target, extra));
    EXPECT_TRUE(r) << target;
    return r.value_or(vistrel::testing::RawResponse{});
  }

 private:
  std::unique_ptr<vistrel::testing::TestServer> server_;
};

inline std::shared_ptr<const scope::Scope> ScopeOfIDs(std::initializer_list<std::string> ids) {
  auto s = std::make_shared<scope::Scope>();
  for (const auto& id : ids) s->Add("", id);
  return s;
}

// A negative `len` reads to the end, a `len` past the end is cut short, and an `off` at or past
// the end gives an empty string.
inline std::string ReadBytes(const std::string& path, int64_t off = 0, int64_t len = -1) {
  auto all = core::ReadFile(path);
  EXPECT_TRUE(all) << path;
  if (!all) return {};
  if (off >= int64_t(all->size())) return {};
  return all->substr(size_t(off), len < 0 ? std::string::npos : size_t(len));
}

// The byte ranges of a playlist, with the URI each one names.
struct PlaylistRange {
  std::string uri;
  int64_t off = 0, len = 0;
};
// Keeps playlist order, init ranges included. Each range must carry an "@offset", or std::stoll
// throws.
inline std::vector<PlaylistRange> RangesOf(const std::string& playlist) {
  std::vector<PlaylistRange> out;
  std::istringstream in(playlist);
  std::optional<PlaylistRange> pending;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#EXT-X-MAP:URI=\"")) {
      size_t q = line.find('"', 16);
      // Searched from the closing quote, so an "@" inside the URI is not taken.
      size_t at = line.find('@', q);
      size_t quote = line.find("BYTERANGE=\"");
      out.push_back({line.substr(16, q - 16), std::stoll(line.substr(at + 1)),
                     std::stoll(line.substr(quote + 11, at - quote - 11))});
    } else if (line.starts_with("#EXT-X-BYTERANGE:")) {
      size_t at = line.find('@');
      // Length comes before offset: "4000@900" gives len 4000 and off 900. The URI follows on a
      // later line.
      pending = PlaylistRange{"", std::stoll(line.substr(at + 1)), std::stoll(line.substr(17, at - 17))};
    } else if (!line.empty() && line[0] != '#' && pending) {
      pending->uri = line;
      out.push_back(*pending);
      // A later URI without its own range is then skipped.
      pending.reset();
    }
  }
  return out;
}

}  // namespace vistrel::record::testing
