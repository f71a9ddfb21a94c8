/*
 * Answers GET requests about recordings with JSON lists, HLS playlists and the MP4 bytes
 * themselves. On the direct API the camera id comes from the path and the handlers check it; in
 * the tunnel a resolver derives it from the stream's target and checks the scope before a handler
 * runs. Handlers collect their data inside net::RunDiskWork into locals and reply once that work
 * is done. The direct API and the tunnel share the list, playlist and segment handlers, so a
 * change to one of those shows on both.
 */
#include "record/playback.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "core/atomic_file.hpp"
#include "core/json_out.hpp"
#include "net/file_serve.hpp"
#include "record/layout.hpp"
#include "record/playlist.hpp"
#include "record/prefix_reader.hpp"
#include "scope/scope.hpp"

namespace vistrel::record {

namespace bj = boost::json;
namespace asio = boost::asio;
using net::Request;
using net::ResponseWriter;
using Source = std::shared_ptr<PlaybackSource>;

namespace {

// The writer moves a finished file to its final name in well under this.
constexpr int kRenameTries = 20;
// With 20 tries this makes a request wait about 100 ms at most for the move, not counting the
// existence checks in between.
constexpr auto kRenameWait = std::chrono::milliseconds(5);

// The cast relies on the context's scope slot holding a scope::Scope. Null means the request
// carries no scope, and serveOverview then filters nothing. The pointer is borrowed and must not
// outlive the request's context.
const scope::Scope* scopeOf(const Request& r) {
  return static_cast<const scope::Scope*>(r.context.scope.get());
}

asio::awaitable<void> replyJSON(ResponseWriter& w, int status, const bj::value& v) {
  std::string body = core::json::Compact(v);
  body.push_back('\n');
  w.Header().Set("Cache-Control", "no-store");
  co_await w.Reply(status, "application/json", body);
}

// Errors go through replyJSON and so carry no-store too: a 404 for a file without a complete
// fragment can become a 200 moments later.
asio::awaitable<void> replyError(ResponseWriter& w, int status, std::string_view text) {
  bj::object o;
  o["error"] = text;
  co_await replyJSON(w, status, o);
}

struct Bounds {
  int64_t from = 0, to = 0;
};

// The "from" and "to" bounds, or the name of the one that is not a number.
std::variant<Bounds, std::string> boundsOf(const Request& r) {
  Bounds b;
  // A missing or empty bound stays 0, which means no bound. "from" is tested first, so with both
  // malformed the answer names "from".
  for (auto [name, out] : {std::pair{"from", &b.from}, std::pair{"to", &b.to}}) {
    std::string v = r.Query(name);
    if (v.empty()) continue;
    auto ms = ParseMillis(v);
    if (!ms) return std::string(name);
    *out = *ms;
  }
  return b;
}

// Bad id, or a camera the request may not see: the store's answer for a
// camera it does not know.
bool knownCamera(PlaybackSource& src, const Request& r, const std::string& id) {
  return ValidCameraID(id) && scope::AllowsID(scopeOf(r), id) && src.store().knows(id);
}

// The result is meant to have "/" and a name appended: "/rec/1.mp4" gives "/rec", a bare "1.mp4"
// gives ".", and "/1.mp4" gives an empty string, which still leads back to the root.
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// "det" and "zones" of a file, from its companions in its day directory.
void addCompanions(bj::object& o, const std::string& path, int64_t start) {
  std::string dir = dirOf(path);
  struct stat st {};
  // Only the companion's existence counts here. Without it the key is left out rather than set to
  // false.
  if (::stat((dir + "/" + DetectionsName(start)).c_str(), &st) == 0) o["det"] = true;
  auto text = core::ReadFile(dir + "/" + ZonesName(start));
  if (!text) return;
  boost::system::error_code ec;
  bj::value v = bj::parse(*text, ec);
  // A zones file that is unreadable, malformed or not an object just leaves "zones" out; the
  // recording is listed all the same.
  if (ec || !v.is_object()) return;
  if (const bj::value* z = v.as_object().if_contains("zones")) o["zones"] = *z;
}

// Works from one snapshot, so the finished files and the open one belong to the same moment even
// if the writer moves on while the companions are read. A range without files gives an empty
// "segments" array, not an error.
bj::object fileList(Store& store, const std::string& id, Bounds b) {
  Snapshot snap = store.snapshot(id, b.from, b.to);
  bj::array segs;
  for (const File& f : snap.files) {
    bj::object o;
    o["start"] = f.start;
    o["duration"] = f.dur;
    o["bytes"] = f.bytes;
    addCompanions(o, f.path, f.start);
    segs.push_back(std::move(o));
  }
  if (snap.open) {
    const OpenFile& f = *snap.open;
    bj::object o;
    o["start"] = f.start;
    // Duration and size of the growing file stop at its last complete fragment, which is also as
    // far as serveSegment serves it.
    o["duration"] = f.fragDur;
    o["bytes"] = f.fragEnd;
    o["open"] = true;
    addCompanions(o, f.path, f.start);
    segs.push_back(std::move(o));
  }
  bj::object out;
  out["zonesListed"] = true;
  out["segments"] = std::move(segs);
  return out;
}

asio::awaitable<void> serveOverview(Source src, Request& r, ResponseWriter& w) {
  const scope::Scope* s = scopeOf(r);
  bj::object o;
  // Capturing by reference works because the awaiting coroutine keeps its frame, and with it `o`
  // and `s`, until the disk work has finished.
  co_await net::RunDiskWork([&] {
    o["storage"] = src->storageJSON();
    bj::array cams;
    for (auto& c : src->statusJSON()) {
      const bj::value* id = c.is_object() ? c.as_object().if_contains("id") : nullptr;
      // Under a scope, an entry without a string id is dropped because it cannot be checked.
      // Without a scope such an entry passes through.
      if (s != nullptr && (id == nullptr || !id->is_string() || !s->ID(std::string(id->as_string())))) continue;
      cams.push_back(std::move(c));
    }
    o["cameras"] = std::move(cams);
    if (auto d = src->detectionOverview()) o["detection"] = std::move(*d);
    if (auto p = src->privacyOverview()) o["privacy"] = std::move(*p);
  });
  co_await replyJSON(w, 200, o);
}

// Makes no scope check of its own: the id must come from a resolver that has made it, as the
// tunnel's /status route does.
asio::awaitable<void> serveStatus(Source src, Request& r, ResponseWriter& w, std::string id) {
  // Stays empty when no status entry has this id. The lambda is no coroutine and cannot reply, so
  // this is how it reports the 404.
  std::optional<bj::object> o;
  co_await net::RunDiskWork([&] {
    for (auto& c : src->statusJSON()) {
      const bj::value* cid = c.is_object() ? c.as_object().if_contains("id") : nullptr;
      if (cid == nullptr || !cid->is_string() || cid->as_string() != id) continue;
      o.emplace();
      (*o)["camera"] = std::move(c);
      (*o)["storage"] = src->storageJSON();
      if (auto d = src->detectionOverview()) (*o)["detection"] = std::move(*d);
      if (auto p = src->privacyOverview()) (*o)["privacy"] = std::move(*p);
      break;
    }
  });
  if (!o) {
    co_await replyError(w, 404, "no such camera");
    co_return;
  }
  co_await replyJSON(w, 200, *o);
}

asio::awaitable<void> serveList(Source src, Request& r, ResponseWriter& w, std::string id) {
  // The camera is checked before the bounds, so a malformed bound on a camera the request may not
  // see still gives the 404 and not a 400.
  if (!knownCamera(*src, r, id)) {
    co_await replyError(w, 404, "no such camera");
    co_return;
  }
  auto bounds = boundsOf(r);
  if (auto* bad = std::get_if<std::string>(&bounds)) {
    co_await replyError(w, 400, *bad + " is not a number of milliseconds");
    co_return;
  }
  bj::object o;
  co_await net::RunDiskWork([&] { o = fileList(src->store(), id, std::get<Bounds>(bounds)); });
  co_await replyJSON(w, 200, o);
}

asio::awaitable<void> servePlaylist(Source src, Request& r, ResponseWriter& w, std::string id) {
  if (!knownCamera(*src, r, id)) {
    co_await replyError(w, 404, "no such camera");
    co_return;
  }
  auto bounds = boundsOf(r);
  if (auto* bad = std::get_if<std::string>(&bounds)) {
    co_await replyError(w, 400, *bad + " is not a number of milliseconds");
    co_return;
  }
  Bounds b = std::get<Bounds>(bounds);
  // Through the tunnel the player must send the camera's id along again.
  std::string suffix;
  // PlaylistText puts the suffix into its URIs as it stands, without escaping, so only an id that
  // passes ValidCameraID may go in.
  if (std::string q = r.Query("id"); ValidCameraID(q)) suffix = "?id=" + q;
  std::string text;
  co_await net::RunDiskWork([&] {
    auto files = PlaylistFiles(src->store(), id, b.from, b.to);
    // PlaylistText writes its header lines even for an empty list, so the test for files has to be
    // here; an empty `text` then means nothing was found.
    if (!files.empty()) text = PlaylistText(files, suffix);
  });
  if (text.empty()) {
    co_await replyError(w, 404, "nothing recorded in that range");
    co_return;
  }
  // While a file is being written, the same range can yield more pieces on the next request, so
  // the playlist must not be cached.
  w.Header().Set("Cache-Control", "no-store");
  co_await w.Reply(200, "application/vnd.apple.mpegurl", text);
}

asio::awaitable<void> serveFinished(Request& r, ResponseWriter& w, std::string path) {
  w.Header().Set("Content-Type", "video/mp4");
  // The client may keep a finished file for an hour, while `private` bars shared caches. The
  // growing file gets no-store instead, as its bytes still increase.
  w.Header().Set("Cache-Control", "private, max-age=3600");
  net::FileOptions fo;
  fo.contentType = "video/mp4";
  auto served = co_await net::ServeFile(r, w, std::move(path), fo);
  // The file can vanish between the store's lookup and this call. The error reply sets
  // Cache-Control again, to no-store, so the hour above does not apply to it.
  if (!served) co_await replyError(w, 404, "no such segment");
}

// Looks among the finished files, then at the open one, then among the finished ones again,
// because the writer can finish the file at any point in between. The name only supplies a start
// time; the path comes from the store.
asio::awaitable<void> serveSegment(Source src, Request& r, ResponseWriter& w, std::string id, std::string name) {
  auto start = ParseSegmentName(name);
  if (!start || !ValidCameraID(id) || !scope::AllowsID(scopeOf(r), id)) {
    co_await replyError(w, 404, "no such segment");
    co_return;
  }
  Store& store = src->store();
  if (auto f = store.find(id, *start)) {
    co_await serveFinished(r, w, f->path);
    co_return;
  }
  for (int i = 0; i < kRenameTries; ++i) {
    // Asked afresh in each round: the file may have been finished, or a new one with another start
    // opened, and either leads to the last lookup below.
    auto o = store.openOf(id);
    if (!o || o->start != *start) break;
    if (o->fragEnd <= 0) {
      co_await replyError(w, 404, "no complete fragment yet");
      co_return;
    }
    bool exists = false;
    co_await net::RunDiskWork([&] { exists = ::access(o->path.c_str(), F_OK) == 0; });
    if (exists) {
      w.Header().Set("Content-Type", "video/mp4");
      w.Header().Set("Cache-Control", "no-store");
      net::ServeOptions so;
      so.contentType = "video/mp4";
      // The reader is given the fragEnd read in this round, so the response ends on a whole
      // fragment however much the writer appends meanwhile.
      co_await net::ServeContent(r, w, std::make_shared<PrefixReader>(o->path, o->start, uint64_t(o->fragEnd)),
                                 std::move(so));
      co_return;
    }
    // Between its open and its finished name: the store hears of the
    // finished file right after the move.
    asio::steady_timer t(co_await asio::this_coro::executor, kRenameWait);
    // Suspends the coroutine without blocking its thread. A cancelled wait throws here and ends
    // the request's loop.
    co_await t.async_wait(asio::use_awaitable);
  }
  // Catches a file that was finished after the first lookup, be it before the loop began or during
  // one of its waits.
  if (auto f = store.find(id, *start)) {
    co_await serveFinished(r, w, f->path);
    co_return;
  }
  co_await replyError(w, 404, "no such segment");
}

// The resolver returns nothing both for a target without a recorded camera and for a camera
// outside the scope, so the two get the same answer.
asio::awaitable<void> unresolved(ResponseWriter& w) {
  co_await replyError(w, 404, "no recordings for that camera");
}

// Takes `serve` by value so that it lives in the coroutine's frame. Were the lambda in `resolved`
// itself the coroutine, its captures would stay in the closure and could be gone when it resumes.
template <class Serve>
asio::awaitable<void> resolvedStep(std::optional<std::string> id, Serve serve, Request& r, ResponseWriter& w) {
  if (!id) {
    co_await unresolved(w);
    co_return;
  }
  co_await serve(r, w, std::move(*id));
}

// Tunnel routes: the camera comes from the stream's target, not the path.
template <class Serve>
net::Handler resolved(CameraResolver resolve, Serve serve) {
  return [resolve = std::move(resolve), serve = std::move(serve)](Request& r, ResponseWriter& w) {
    // The resolver runs right here, before the returned coroutine is first awaited, so it should
    // not do slow work.
    return resolvedStep(resolve(r), serve, r, w);
  };
}

}  // namespace

// The lambdas are plain functions that hand `src` and the path values by value to a coroutine, so
// a running request keeps the source alive by itself.
void RegisterAPI(net::Router& rt, Source src) {
  rt.Handle("GET", "/api/v1/recordings", [src](Request& r, ResponseWriter& w) { return serveOverview(src, r, w); });
  rt.Handle("GET", "/api/v1/cameras/{id}/recordings",
            [src](Request& r, ResponseWriter& w) { return serveList(src, r, w, std::string(r.PathValue("id"))); });
  rt.Handle("GET", "/api/v1/cameras/{id}/playlist.m3u8",
            [src](Request& r, ResponseWriter& w) { return servePlaylist(src, r, w, std::string(r.PathValue("id"))); });
  rt.Handle("GET", "/api/v1/cameras/{id}/segments/{file}", [src](Request& r, ResponseWriter& w) {
    return serveSegment(src, r, w, std::string(r.PathValue("id")), std::string(r.PathValue("file")));
  });
}

net::Handler TunnelHandler(Source src, const std::string& kind, const std::string& target, MetaRoutes meta) {
  if (kind != "rec" && kind != "meta") return nullptr;
  // Copies `target`, since the handler outlives this call. cameraAt knows nothing of scopes, so
  // its answer is checked here, also when the id came from the query.
  CameraResolver resolve = [src, target](const Request& r) -> std::optional<std::string> {
    auto id = src->cameraAt(target, r.Query("id"));
    if (!id || !scope::AllowsID(scopeOf(r), *id)) return std::nullopt;
    return id;
  };
  net::Router rt;
  if (kind == "rec") {
    rt.Handle("GET", "/playlist.m3u8", resolved(resolve, [src](Request& r, ResponseWriter& w, std::string id) {
                return servePlaylist(src, r, w, std::move(id));
              }));
    rt.Handle("GET", "/segments/{file}", resolved(resolve, [src](Request& r, ResponseWriter& w, std::string id) {
                return serveSegment(src, r, w, std::move(id), std::string(r.PathValue("file")));
              }));
  } else {
    // Status does not ask the store, so a camera that the store does not know yet can still answer
    // here, while the list and playlist routes give a 404 for it.
    rt.Handle("GET", "/status", resolved(resolve, [src](Request& r, ResponseWriter& w, std::string id) {
                return serveStatus(src, r, w, std::move(id));
              }));
    rt.Handle("GET", "/recordings", resolved(resolve, [src](Request& r, ResponseWriter& w, std::string id) {
                return serveList(src, r, w, std::move(id));
              }));
    // The added routes get the same resolver, and with it the scope check, as long as they take
    // their camera from it.
    if (meta) meta(rt, resolve);
  }
  return rt.AsHandler();
}

}  // namespace vistrel::record
