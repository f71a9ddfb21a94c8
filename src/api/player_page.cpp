/*
 * Serves the browser player: an HTML page for each camera and the two scripts it loads, straight
 * from data built into the binary. AddPlayerRoutes binds the paths; a page request has its id
 * checked, then written into the template, and is answered with strict headers. The path tests and
 * PlayerLink use the same prefixes as the routes, so a changed prefix moves them together.
 */
#include "api/player_page.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "api/player_assets.hpp"
#include "api/status_page.hpp"

namespace vistrel::api {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kPagePrefix = "/player/";
constexpr std::string_view kAssetPrefix = "/player/assets/";
constexpr std::string_view kCameraSlot = "{{CAMERA}}";

// Nothing leaves the relay: scripts, requests and media come from this
// origin (media through MSE's blob: URLs, hls.js's worker from a blob).
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; connect-src 'self'; "
    "media-src 'self' blob:; worker-src blob:; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";
// The names change with the content, so a browser may keep them for good.
constexpr std::string_view kAssetCache = "public, max-age=31536000, immutable";

// Camera ids that can name a recordings directory; others have no player.
bool validCameraID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // The first character must be a letter or digit, so ".", ".." and "-x" are refused while
    // "cam-1.a" passes.
    if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
  }
  return true;
}

std::string escapeComponent(std::string_view s) {
  // All but letters, digits and "-._~" is percent-encoded, so "a&b" becomes "a%26b" and cannot
  // start a new query parameter.
  return boost::urls::encode(boost::core::string_view(s.data(), s.size()), boost::urls::unreserved_chars);
}

std::string assetPath(std::string_view name) {
  return std::string(kAssetPrefix) + std::string(name);
}

asio::awaitable<void> servePage(net::Request& r, net::ResponseWriter& w) {
  std::string_view id = r.PathValue("id");
  if (!validCameraID(id)) {
    co_await net::WriteError(w, 404, "404 page not found");
    co_return;
  }
  auto& h = w.Header();
  h.Set("Cache-Control", "no-store");
  h.Set("Content-Security-Policy", kPagePolicy);
  // The page's address may hold "?token=", which a Referer header would otherwise repeat.
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("X-Content-Type-Options", "nosniff");
  co_await w.Reply(200, "text/html; charset=utf-8", RenderPlayerPage(id));
}

asio::awaitable<void> serveScript(std::string_view body, net::ResponseWriter& w) {
  w.Header().Set("Cache-Control", kAssetCache);
  w.Header().Set("X-Content-Type-Options", "nosniff");
  co_await w.Reply(200, "text/javascript; charset=utf-8", body);
}

}  // namespace

bool IsPlayerPage(std::string_view path) {
  if (!path.starts_with(kPagePrefix)) return false;
  std::string_view id = path.substr(kPagePrefix.size());
  // The id must be a single segment: "/player/cam1" passes, while "/player/" and
  // "/player/assets/x.js" do not.
  return !id.empty() && id.find('/') == std::string_view::npos;
}

bool IsPlayerAsset(std::string_view path) {
  if (!path.starts_with(kAssetPrefix)) return false;
  std::string_view name = path.substr(kAssetPrefix.size());
  return name == assets::HlsJSName || name == assets::PlayerJSName;
}

std::string RenderPlayerPage(std::string_view cameraId) {
  std::string id = HTMLEscape(cameraId);
  std::string page(assets::PlayerHTML);
  // The search goes on behind the inserted id, so text inside the id is never taken for a slot and
  // the loop ends.
  for (size_t at = page.find(kCameraSlot); at != std::string::npos; at = page.find(kCameraSlot, at + id.size())) {
    page.replace(at, kCameraSlot.size(), id);
  }
  return page;
}

std::string PlayerLink(std::string_view cameraId, std::string_view token) {
  // The leading slash is dropped to make the link relative: "player/cam1?token=abc".
  std::string link = std::string(kPagePrefix.substr(1)) + escapeComponent(cameraId);
  if (!token.empty()) link += "?token=" + escapeComponent(token);
  return link;
}

void AddPlayerRoutes(net::Router& rt) {
  // The view handed to serveScript points at data built into the binary, so it stays valid while
  // the answer is being sent.
  rt.Handle("GET", assetPath(assets::HlsJSName),
            [](net::Request&, net::ResponseWriter& w) { return serveScript(assets::HlsJS, w); });
  rt.Handle("GET", assetPath(assets::PlayerJSName),
            [](net::Request&, net::ResponseWriter& w) { return serveScript(assets::PlayerJS, w); });
  rt.Handle("GET", std::string(kPagePrefix) + "{id}", servePage);
}

}  // namespace vistrel::api
