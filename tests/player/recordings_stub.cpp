/*
 * Turns fragmented MP4 files on disk into the JSON, HLS playlist and byte ranges of one camera's
 * recordings. Add() indexes each file once into fragment offsets and times, and Views() then cuts
 * that index down to what the clock lets a client see. The handlers build their answers from fresh
 * views, so nothing is cached between requests and an open file grows from one request to the
 * next. Files must be added before the routes are served, because views point into the stored
 * list.
 */
#include "player/recordings_stub.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>

#include <boost/json/serialize.hpp>

#include "core/timefmt.hpp"
#include "media/fmp4/reader.hpp"
#include "net/file_serve.hpp"

namespace vistrel::testing {

namespace fmp4 = media::fmp4;
namespace bj = boost::json;

namespace {

// Wall clock rather than a steady one, since it is compared with recording starts given in Unix
// milliseconds.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Takes the value by reference although it is a coroutine: callers await it in the same
// expression, which keeps a temporary value alive until the reply is done.
asio::awaitable<void> replyJSON(net::ResponseWriter& w, int status, const bj::value& v) {
  w.Header().Set("Cache-Control", "no-store");
  co_await w.Reply(status, "application/json", bj::serialize(v) + "\n");
}

asio::awaitable<void> replyError(net::ResponseWriter& w, int status, std::string text) {
  bj::object o;
  o["error"] = text;
  co_await replyJSON(w, status, o);
}

// A bound of the range: none when absent or empty, an error when not a
// non-negative decimal number.
std::optional<std::optional<int64_t>> bound(const net::Request& r, std::string_view name) {
  std::string v = r.Query(name);
  if (v.empty()) return std::optional<int64_t>{};
  // Eighteen digits at most, so the largest accepted value, 999999999999999999, still fits int64_t
  // and stoll cannot throw. A sign or a space is refused too.
  if (v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::optional<int64_t>{std::stoll(v)};
}

// A half-open byte range of the file, with its start in milliseconds after the file's start.
struct Piece {
  int64_t off, end, startMs, durMs;
};

// Fragments grouped into pieces of at least 6 s, as the relay's playlist
// cuts a file.
std::vector<Piece> pieces(const RecordingsStub::View& v) {
  const auto& f = v.frags;
  // With no fragments the whole media part becomes one piece. Views() drops such files, so its
  // views do not come this way.
  if (f.empty()) return {{v.file->initLen, v.bytes, 0, v.durMs}};
  std::vector<Piece> out;
  // Takes fragments from i until one starts 6000 ms or more after it; that one opens the next
  // piece. With fragments every 2 s, those at 0, 2000 and 4000 form a piece and the one at 6000
  // starts another. The last piece may be shorter.
  for (size_t i = 0; i < f.size();) {
    size_t j = i + 1;
    while (j < f.size() && f[j].startMs - f[i].startMs <= 5999) ++j;
    // A piece runs up to the next one's first fragment in both bytes and time, so pieces join
    // without gaps; the last takes the view's own end.
    int64_t end = j < f.size() ? f[j].off : v.bytes;
    int64_t until = j < f.size() ? f[j].startMs : v.durMs;
    out.push_back({f[i].off, end, f[i].startMs, until - f[i].startMs});
    i = j;
  }
  return out;
}

std::string rfc3339Millis(int64_t ms) {
  std::string s = core::FormatRFC3339UTC(core::FromUnixMillis(ms));  // whole seconds, "Z"
  char frac[8];
  // The second remainder keeps the fraction within 0 to 999 for times before 1970 as well: -1 %
  // 1000 is -1, which becomes 999.
  std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(((ms % 1000) + 1000) % 1000));
  return s.substr(0, s.size() - 1) + frac + "Z";
}

}  // namespace

RecordingsStub::RecordingsStub(std::string cameraId, std::string cameraName)
    : id_(std::move(cameraId)), name_(std::move(cameraName)) {}

// Walks the top-level boxes, reads the init part in front of the first moof, then times each moof
// by track 1. Reading stops at the first fragment that cannot be parsed, and those before it are
// kept. A file without a single usable fragment is an error and is not added.
core::Result<void> RecordingsStub::Add(const std::string& path, int64_t startMs, bool open) {
  auto boxes = fmp4::WalkFile(path);
  if (!boxes) return core::Fail(boxes.error());
  File file{path, startMs, 0, open, {}};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail("open " + path);
  std::optional<fmp4::InitInfo> init;
  std::optional<uint64_t> first;
  for (size_t i = 0; i < boxes->size(); ++i) {
    const auto& b = (*boxes)[i];
    if (b.type != "moof") continue;
    if (!init) {
      // Everything in front of the first moof is the init part, which the playlist later hands out
      // as the map.
      file.initLen = b.offset;
      auto head = fmp4::ReadAt(fd, 0, size_t(b.offset));
      if (head) {
        if (auto in = fmp4::ParseInit(*head)) init = *in;
      }
      if (!init) break;
    }
    auto bytes = fmp4::ReadAt(fd, b.offset, size_t(b.size));
    if (!bytes) break;
    auto moof = fmp4::ParseMoof(*bytes, b.offset, &*init);
    if (!moof || !moof->Find(1) || !moof->Find(1)->baseDecodeTime) break;
    uint64_t ts = init->Find(1)->timescale;
    uint64_t t0 = *moof->Find(1)->baseDecodeTime;
    // Times count from the first fragment's decode time, so a file whose media clock starts at a
    // large value still begins at 0.
    if (!first) first = t0;
    int64_t end = i + 1 < boxes->size() ? (*boxes)[i + 1].End() : b.End();  // the mdat after it
    // Ticks become milliseconds by the track's timescale: at 90000 per second, a fragment 180000
    // ticks after the first starts at 2000 ms.
    file.frags.push_back({b.offset, end, int64_t((t0 - *first) * 1000 / ts),
                          int64_t((t0 - *first + moof->Find(1)->Duration()) * 1000 / ts)});
  }
  ::close(fd);
  if (file.frags.empty()) return core::Fail("no fragments in " + path);
  files_.push_back(std::move(file));
  return {};
}

// The views hold pointers into files_, so adding a file while one is in use could leave it
// dangling.
std::vector<RecordingsStub::View> RecordingsStub::Views(int64_t now) const {
  std::vector<View> out;
  for (const auto& f : files_) {
    View v{&f, {}, 0, 0};
    for (const auto& fr : f.frags) {
      // Stops instead of skipping, so the visible fragments are an unbroken run from the start of
      // the file. A fragment ending 2000 ms into a file started at 1000000 appears once the clock
      // reads 1002000.
      if (f.open && f.start + fr.endMs > now) break;
      v.frags.push_back(fr);
    }
    if (v.frags.empty()) continue;
    // An end offset counted from the start of the file, so it includes the init part.
    v.bytes = v.frags.back().end;
    v.durMs = v.frags.back().endMs;
    out.push_back(std::move(v));
  }
  return out;
}

// The handlers capture this, so the stub must outlive the router's use of them.
void RecordingsStub::Register(net::Router& rt) {
  rt.Handle("GET", "/api/v1/recordings", [this](net::Request& r, net::ResponseWriter& w) { return overview(r, w); });
  rt.Handle("GET", "/api/v1/cameras/{id}/recordings",
            [this](net::Request& r, net::ResponseWriter& w) { return list(r, w); });
  rt.Handle("GET", "/api/v1/cameras/{id}/playlist.m3u8",
            [this](net::Request& r, net::ResponseWriter& w) { return playlist(r, w); });
  rt.Handle("GET", "/api/v1/cameras/{id}/segments/{file}",
            [this](net::Request& r, net::ResponseWriter& w) { return segment(r, w); });
}

// Initialiser lists stay out of the coroutines: GCC 12 miscompiles them there.
bj::object RecordingsStub::overviewJSON() const {
  auto views = Views(nowMs());
  int64_t bytes = 0;
  for (const auto& v : views) bytes += v.bytes;
  bj::object cam{{"id", id_},
                 {"name", name_},
                 {"role", ""},
                 {"state", "recording"},
                 {"reason", ""},
                 {"oldest", views.empty() ? 0 : views.front().file->start},
                 {"newest", views.empty() ? 0 : views.back().file->start + views.back().durMs},
                 {"bytes", bytes},
                 {"retentionDays", 7},
                 {"fitsDays", 7}};
  bj::object storage{{"dir", "/recordings"}, {"totalBytes", 1 << 30}, {"freeBytes", 1 << 29},
                     {"usedBytes", bytes},   {"minFreePercent", 15},  {"state", "ok"}};
  return bj::object{{"storage", storage}, {"cameras", bj::array{cam}}};
}

bj::object RecordingsStub::listJSON(const std::vector<View>& views) {
  bj::array segs;
  for (const auto& v : views) {
    bj::object o{{"start", v.file->start}, {"duration", v.durMs}, {"bytes", v.bytes}};
    // The key is present only for an open file; a closed one leaves it out.
    if (v.file->open) o["open"] = true;
    segs.push_back(std::move(o));
  }
  return bj::object{{"zonesListed", true}, {"segments", std::move(segs)}};
}

asio::awaitable<void> RecordingsStub::overview(net::Request&, net::ResponseWriter& w) const {
  co_await replyJSON(w, 200, overviewJSON());
}

std::optional<std::vector<RecordingsStub::View>> RecordingsStub::inRange(net::Request& r, std::string& error) const {
  if (r.PathValue("id") != id_) {
    // list() and playlist() compare against this exact text to choose 404 over 400, so all three
    // must change together.
    error = "no such camera";
    return std::nullopt;
  }
  auto from = bound(r, "from"), to = bound(r, "to");
  if (!from || !to) {
    error = std::string(!from ? "from" : "to") + " is not a number of milliseconds";
    return std::nullopt;
  }
  std::vector<View> out;
  for (auto& v : Views(nowMs())) {
    int64_t s = v.file->start, e = s + v.durMs;
    // Both bounds are inclusive and a file that touches the range is kept whole. One covering 1000
    // to 5000 stays with from=5000 and goes with from=5001.
    if ((*from && e < **from) || (*to && s > **to)) continue;
    out.push_back(std::move(v));
  }
  return out;
}

asio::awaitable<void> RecordingsStub::list(net::Request& r, net::ResponseWriter& w) const {
  std::string error;
  auto views = inRange(r, error);
  if (!views) {
    co_await replyError(w, error == "no such camera" ? 404 : 400, error);
    co_return;
  }
  co_await replyJSON(w, 200, listJSON(*views));
}

asio::awaitable<void> RecordingsStub::playlist(net::Request& r, net::ResponseWriter& w) const {
  std::string error;
  auto views = inRange(r, error);
  if (!views) {
    co_await replyError(w, error == "no such camera" ? 404 : 400, error);
    co_return;
  }
  if (views->empty()) {
    co_await replyError(w, 404, "nothing recorded in that range");
    co_return;
  }
  double longest = 0;
  for (const auto& v : *views) {
    for (const auto& p : pieces(v)) longest = std::max(longest, double(p.durMs) / 1000);
  }
  // Rounded up so that no piece exceeds the declared target: a longest piece of 6.4 s gives 7.
  std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:" + std::to_string(int64_t(std::ceil(longest))) +
                    "\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  const View* prev = nullptr;
  for (const auto& v : *views) {
    // Up to 2 s of gap or overlap between files passes as continuous. After a file ending at
    // 60000, a start at 62000 adds no mark and one at 62001 does.
    if (prev && std::llabs(v.file->start - (prev->file->start + prev->durMs)) > 2000) out += "#EXT-X-DISCONTINUITY\n";
    prev = &v;
    // Relative to the playlist's own address, so it resolves to the segments route of the same
    // camera. The start time is the file's name there, and segment() matches on it.
    std::string uri = "segments/" + std::to_string(v.file->start) + ".mp4";
    // Each file brings its own init part, so the map is repeated before its pieces.
    out += "#EXT-X-MAP:URI=\"" + uri + "\",BYTERANGE=\"" + std::to_string(v.file->initLen) + "@0\"\n";
    for (const auto& p : pieces(v)) {
      char inf[64];
      std::snprintf(inf, sizeof inf, "#EXTINF:%.3f,\n", double(p.durMs) / 1000);
      // The range is written as length@offset: bytes 1000 up to 5000 become 4000@1000.
      out += "#EXT-X-PROGRAM-DATE-TIME:" + rfc3339Millis(v.file->start + p.startMs) + "\n" + inf +
             "#EXT-X-BYTERANGE:" + std::to_string(p.end - p.off) + "@" + std::to_string(p.off) + "\n" + uri + "\n";
    }
  }
  // The list is closed even when the last file is still open; a player sees later fragments by
  // fetching the playlist again.
  out += "#EXT-X-ENDLIST\n";
  w.Header().Set("Cache-Control", "no-store");
  co_await w.Reply(200, "application/vnd.apple.mpegurl", out);
}

asio::awaitable<void> RecordingsStub::segment(net::Request& r, net::ResponseWriter& w) const {
  std::string name(r.PathValue("file"));
  std::optional<View> found;
  // Looks among the views, so an open file without a finished fragment is not found yet.
  for (auto& v : Views(nowMs())) {
    if (name == std::to_string(v.file->start) + ".mp4") found = std::move(v);
  }
  if (r.PathValue("id") != id_ || !found) {
    co_await replyError(w, 404, "no such segment");
    co_return;
  }
  net::FileOptions o;
  o.contentType = "video/mp4";
  if (found->file->open) {
    w.Header().Set("Cache-Control", "no-store");
    // Passes on the size the view shows, the same limit the playlist's ranges were cut from.
    o.prefix = uint64_t(found->bytes);
  } else {
    // A closed file shows the same bytes on each request, so a client may keep it; an open one
    // changes with the clock.
    w.Header().Set("Cache-Control", "private, max-age=3600");
  }
  if (!co_await net::ServeFile(r, w, found->file->path, o)) co_await replyError(w, 404, "no such segment");
}

}  // namespace vistrel::testing
