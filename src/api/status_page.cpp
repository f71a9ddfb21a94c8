/*
 * Renders the relay's status page as one HTML string from a StatusView, with no I/O and no shared
 * state. A small builder collects the output in page order and keeps fixed markup apart from
 * values, which are escaped on the way in. The page shows a row of facts, an optional advice box,
 * and either a camera table or a hint on how to register one.
 */
#include "api/status_page.hpp"

#include <string_view>

#include "api/player_page.hpp"
#include "core/markup.hpp"
#include "core/netaddr.hpp"

namespace vistrel::api {

namespace {

constexpr std::string_view kTitle = "Brenvox Camera Viewer — Companion Relay";

// Inserted unescaped inside the style element, so it must not contain that element's closing tag.
// The class names pill, ok, warn, advice and cgnat are used by the code below and have to change
// together with it.
constexpr std::string_view kStyle = R"(
:root { color-scheme: light dark; --bg: #f6f7f9; --fg: #1d2330; --card: #ffffff; --muted: #5b6475;
  --line: #dde1e8; --ok: #1e7b34; --warn: #a15c00; --warnbg: #fff4e0; --infobg: #eef3fb; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #12151b; --fg: #e6e9ef; --card: #1b2029; --muted: #9aa3b2; --line: #2c3340;
    --ok: #5fd07a; --warn: #f0b14a; --warnbg: #3a2a10; --infobg: #1a2534; }
}
body { margin: 0; padding: 2rem; background: var(--bg); color: var(--fg);
  font: 15px/1.5 system-ui, -apple-system, "Segoe UI", sans-serif; }
main { max-width: 60rem; margin: 0 auto; }
h1 { font-size: 1.5rem; margin: 0 0 .25rem; }
p.lead { color: var(--muted); margin: 0 0 1.25rem; }
.pills { display: flex; flex-wrap: wrap; gap: .5rem; margin-bottom: 1.25rem; }
.pill { background: var(--card); border: 1px solid var(--line); border-radius: 999px; padding: .25rem .75rem; }
.pill b.ok { color: var(--ok); } .pill b.warn { color: var(--warn); }
.advice { border: 1px solid var(--line); border-radius: .5rem; padding: .75rem 1rem; margin-bottom: 1.25rem;
  background: var(--infobg); }
.advice.cgnat { background: var(--warnbg); border-color: var(--warn); }
table { width: 100%; border-collapse: collapse; background: var(--card); border: 1px solid var(--line); }
th, td { text-align: left; padding: .5rem .75rem; border-bottom: 1px solid var(--line); }
th { color: var(--muted); font-weight: 600; }
code { font-family: ui-monospace, Menlo, Consolas, monospace; }
)";

class Html {
 public:
  // For fixed markup only: nothing is escaped, so a value from the view must go through text
  // instead.
  Html& raw(std::string_view s) {
    out_ += s;
    return *this;
  }
  // Used for element content and for attribute values alike; the attributes here are all written
  // in double quotes.
  Html& text(std::string_view s) {
    out_ += HTMLEscape(s);
    return *this;
  }
  // Moves the page out instead of copying it, so it is the last call on a builder.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// An empty cls leaves the class attribute out altogether. The styles colour the value only for ok
// and warn.
void pill(Html& h, std::string_view label, std::string_view value, std::string_view cls = "") {
  h.raw("<span class=\"pill\">").text(label).raw(" <b");
  if (!cls.empty()) h.raw(" class=\"").text(cls).raw("\"");
  h.raw(">").text(value).raw("</b></span>");
}

}  // namespace

std::string HTMLEscape(std::string_view s) {
  return core::EscapeMarkup(s, core::Markup::HTML);
}

std::string RenderStatusPage(const StatusView& v) {
  Html h;
  h.raw("<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n")
      .raw("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n")
      .raw("<meta name=\"color-scheme\" content=\"light dark\">\n<title>")
      .text(kTitle)
      .raw("</title>\n<style>")
      .raw(kStyle)
      .raw("</style>\n</head>\n<body>\n<main>\n<h1>")
      .text(kTitle)
      .raw("</h1>\n<p class=\"lead\">")
      .text("Relaying ONVIF/RTSP cameras from the LAN to the mobile app.")
      .raw("</p>\n<div class=\"pills\">");
  pill(h, "version", v.Version);
  // Plain seconds, not split into hours: 3661 shows as 3661s.
  pill(h, "uptime", std::to_string(v.UptimeSeconds) + "s");
  pill(h, "cameras", std::to_string(v.Cameras.size()));
  pill(h, "TLS", v.TLS ? "enabled" : "disabled", v.TLS ? "ok" : "warn");
  pill(h, "as of", v.Now);
  h.raw("</div>\n");
  // Without advice the whole box is left out, whatever the verdict says.
  if (!v.Advice.empty()) {
    h.raw("<div class=\"advice");
    // The leading space makes this a second class beside advice, which switches the box to the
    // warning colours. The verdict is only compared here and never printed.
    if (v.Verdict == "cgnat") h.raw(" cgnat");
    h.raw("\">").text(v.Advice).raw("</div>\n");
  }
  // An empty list gets a sentence instead of a table with no rows.
  if (v.Cameras.empty()) {
    h.raw("<p class=\"empty\">")
        .text("No cameras registered yet. Discovery may still be running, or register one via")
        .raw(" <code>POST /api/v1/cameras</code></p>\n");
  } else {
    h.raw("<table>\n<thead><tr><th>Name</th><th>Source</th><th>Internal target</th>")
        .raw("<th>Public relay (RTSP)</th></tr></thead>\n<tbody>\n");
    for (const auto& c : v.Cameras) {
      // The link is built from the camera's id and the view's token, so it can carry the token to
      // the player page, where a browser link cannot send a header. It is escaped like any other
      // value, since an address may contain an ampersand. Names and sources go through text as
      // well, both in the title attribute and in the cells.
      h.raw("<tr><td><a href=\"")
          .text(PlayerLink(c.ID, v.Token))
          .raw("\" title=\"")
          .text("Watch the recordings of " + c.Name)
          .raw("\">")
          .text(c.Name)
          .raw("</a></td><td>")
          .text(c.Source)
          .raw("</td><td><code>")
          .text(core::JoinHostPort(c.Host, c.Port))
          .raw("</code></td><td><code>")
          .text(c.RTSPURL)
          .raw("</code></td></tr>\n");
    }
    h.raw("</tbody>\n</table>\n");
  }
  h.raw("</main>\n</body>\n</html>\n");
  return h.take();
}

}  // namespace vistrel::api
