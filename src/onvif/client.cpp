/*
 * Talks to cameras over ONVIF: stream profiles, PTZ movement and presets, and the day/night
 * filter. A public method looks up the address of the service it needs, builds the XML body as
 * text and passes it to call, which signs in and retries once if the camera's clock was off.
 * Beneath it, exchange does the HTTP work, including Digest and redirects, and turns SOAP faults
 * into errors. What was learnt about a camera's clock and its wish for Digest is kept in Notes
 * under its device address, so later calls start with it.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/text.hpp"
#include "core/uri.hpp"
#include "net/http_client.hpp"
#include "onvif/answers.hpp"
#include "onvif/onvif.hpp"
#include "onvif/soap.hpp"

namespace vistrel::onvif {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// Applies only to the HTTP client that exchange makes when none was given to the constructor.
constexpr auto kCallLimit = 8s;
// A camera's clock this close to the one we used is not why it refused us.
constexpr auto kClockSlack = 5s;
// A fourth redirect is not followed; its 307 or 308 is then handled as the final answer.
constexpr int kMaxRedirects = 3;
// Cameras the client keeps notes on; past this the notes start over.
constexpr size_t kMaxCameras = 1024;

// Only the text is escaped, so the name must be a plain element name from this code.
std::string element(std::string_view name, std::string_view text) {
  std::string s = "<";
  s.append(name).append(">").append(Escape(text)).append("</").append(name).append(">");
  return s;
}

// Gives the namespace, a slash and the operation; Error::Text relies on that last slash to get the
// operation back.
std::string action(std::string_view space, std::string_view op) {
  std::string a(space);
  a.append("/").append(op);
  return a;
}

// For the error message: auto and day give "[auto day]", and an empty list gives "[]".
std::string formatModes(const std::vector<std::string>& modes) {
  std::string s = "[";
  for (size_t i = 0; i < modes.size(); ++i) {
    if (i) s += " ";
    s += modes[i];
  }
  return s + "]";
}

std::string profileTokenElement(std::string_view token) {
  return element("ProfileToken", token);
}

// Location resolved against the address asked; only http and https, and
// only on the same host: the call carries the camera's credentials.
std::optional<std::string> redirectTarget(const std::string& from, std::string_view location) {
  std::string where(core::Trim(location));
  auto base = core::ParseURI(from);
  auto ref = core::ParseURIReference(where);
  if (!base || !ref || where.empty()) return std::nullopt;
  // A relative Location such as "/onvif/media" takes its scheme, host and port from the address
  // just asked.
  boost::urls::url out(*base);
  if (!out.resolve(*ref)) return std::nullopt;
  if (out.scheme() != "http" && out.scheme() != "https") return std::nullopt;
  // Host names ignore case, so both sides are lowered. The port is not part of the comparison, so
  // a service may move to another port of the same camera.
  if (core::ToLower(out.encoded_host()) != core::ToLower(base->encoded_host())) return std::nullopt;
  // A fragment has no meaning in an HTTP request.
  out.remove_fragment();
  return std::string(out.buffer());
}

bool asksDigest(const net::Headers& h) {
  // A camera may send several of these headers, one per scheme, so all of them are looked at. The
  // scheme must be the whole first word: "Digest realm=..." matches, while a longer word that
  // merely starts with "digest" does not.
  for (std::string_view v : h.Values("WWW-Authenticate")) {
    v = core::Trim(v, " \t");
    if (core::HasPrefixFold(v, "digest") && (v.size() == 6 || v[6] == ' ' || v[6] == '\t')) return true;
  }
  return false;
}

}  // namespace

std::string Error::Text() const {
  // Keeps what follows the last slash, so an action ending in "/GetProfiles" with status 400 reads
  // "onvif GetProfiles: <fault> (HTTP 400)". An action without a slash is used whole.
  std::string_view op = Action;
  if (auto slash = op.rfind('/'); slash != std::string_view::npos) op = op.substr(slash + 1);
  return "onvif " + std::string(op) + ": " + Fault + " (HTTP " + std::to_string(Status) + ")";
}

bool Error::Unauthorised() const {
  // Cameras word their refusals differently, so the fault text is searched, in lower case, as well
  // as the codes. The answer matters beyond the message: it decides whether call tries again on
  // the camera's clock.
  std::string f = core::ToLower(Fault);
  for (std::string_view k : {"notauthorized", "not authorized", "authentication", "failedauthentication",
                             "authority failure", "unauthorized", "sender not authorized"}) {
    if (f.find(k) != std::string::npos) return true;
  }
  // WS-Security's own refusals carry a reason that names none of the words
  // above ("The security token could not be authenticated or authorized").
  return HTTPRefused || HasCode("FailedAuthentication") || HasCode("InvalidSecurityToken") || HasCode("NotAuthorized");
}

bool Error::HasCode(std::string_view code) const {
  return std::any_of(Codes.begin(), Codes.end(), [&](const std::string& c) { return core::EqualFold(c, code); });
}

// Each error wraps exactly one of the two sentinels, and other methods branch on which: call
// retries after ErrUnauthorised, and setIrCut sends the whole settings after ErrFault.
core::Error Error::ToError() const {
  return core::Error::Wrapping(Text(), core::Error(Unauthorised() ? ErrUnauthorised : ErrFault)).WithStatus(Status);
}

bool IsCameraError(const core::Error& err) {
  return err.Is(ErrFault) || err.Is(ErrUnauthorised);
}

bj::object Profile::ToJSON() const {
  bj::object o;
  o["token"] = Token;
  o["name"] = Name;
  o["encoding"] = Encoding;
  o["width"] = Width;
  o["height"] = Height;
  o["frameRate"] = FrameRate;
  o["bitrate"] = Bitrate;
  o["audioEncoding"] = AudioEncoding;
  o["streamUri"] = StreamURI;
  o["ptz"] = PTZ;
  return o;
}

bj::object Preset::ToJSON() const {
  bj::object o;
  o["token"] = Token;
  o["name"] = Name;
  return o;
}

bj::object DayNightState::ToJSON() const {
  bj::object o;
  o["mode"] = Mode;
  bj::array modes;
  for (const auto& m : Modes) modes.emplace_back(m);
  o["modes"] = std::move(modes);
  return o;
}

// Held through a shared pointer, which also lets the const methods of Client update it. Each
// method takes the lock for its own short body, so the lock is never held while a coroutine is
// suspended.
struct Client::Notes {
  std::mutex mu;
  std::map<std::string, core::Duration> offsets;  // device address → camera clock minus ours
  std::set<std::string> digest;                   // device addresses that want HTTP Digest

  core::Duration Get(const std::string& xaddr) {
    std::lock_guard lk(mu);
    auto it = offsets.find(xaddr);
    // A camera without a note is assumed to share our clock.
    return it == offsets.end() ? core::Duration::zero() : it->second;
  }
  void Set(const std::string& xaddr, core::Duration d) {
    std::lock_guard lk(mu);
    // Updating a camera already noted never clears the map; only a new one arriving at the limit
    // does. A lost note costs a refused call and a question for the time, after which it is learnt
    // again.
    if (offsets.size() >= kMaxCameras && !offsets.contains(xaddr)) offsets.clear();
    offsets[xaddr] = d;
  }
  bool Digest(const std::string& xaddr) {
    std::lock_guard lk(mu);
    return digest.contains(xaddr);
  }
  void SetDigest(const std::string& xaddr) {
    std::lock_guard lk(mu);
    if (digest.size() >= kMaxCameras) digest.clear();
    digest.insert(xaddr);
  }
};

Client::Client(std::shared_ptr<const net::HTTPClient> http)
    : http_(std::move(http)), notes_(std::make_shared<Notes>()) {}

// Carries out one SOAP call at one address. Without a clockOffset the envelope carries no
// credentials. `absent`, when given, is the error to return if the camera says it lacks the
// feature.
asio::awaitable<core::Result<std::string>> Client::exchange(core::ContextPtr ctx, std::string addr, Target t,
                                                            std::string act, std::string body,
                                                            std::optional<core::Duration> clockOffset,
                                                            const core::Sentinel* absent) const {
  std::shared_ptr<const net::HTTPClient> http = http_;
  if (!http) {
    net::HTTPClientOptions o;
    o.timeout = kCallLimit;
    http = std::make_shared<net::HTTPClient>(o);
  }
  // A camera known to want Digest gets it on the first request, which saves a round that would end
  // in 401. The note belongs to the device address, even when another service is being called.
  bool digest = !t.user.empty() && notes_->Digest(t.xaddr);
  std::string envelope = clockOffset
                             ? Envelope(t.user, t.password.Reveal(), body,
                                        std::chrono::duration_cast<std::chrono::system_clock::duration>(*clockOffset))
                             : Envelope("", "", body);
  std::string url = addr;
  int redirects = 0;
  core::Result<net::HTTPResponse> resp;
  // The loop ends after at most five requests: the first, one repeat with Digest and three
  // redirects.
  for (;;) {
    net::HTTPRequest req;
    req.method = "POST";
    req.url = url;
    req.headers.Set("Content-Type", "application/soap+xml; charset=utf-8; action=\"" + act + "\"");
    // Copied, not moved, because a repeat or a redirect sends the same envelope again.
    req.body = envelope;
    req.maxResponseBytes = kMaxAnswer;
    if (digest) {
      req.digestUser = t.user;
      req.digestPassword = t.password.Reveal();
    }
    resp = co_await http->Do(ctx, std::move(req));
    if (!resp) co_return std::unexpected(resp.error());
    // Some cameras guard the SOAP services with HTTP Digest as well.
    if (resp->status == 401 && !digest && !t.user.empty() && asksDigest(resp->headers)) {
      digest = true;
      notes_->SetDigest(t.xaddr);
      continue;
    }
    // A service that moved keeps its method and body only with 307 and 308.
    if ((resp->status == 307 || resp->status == 308) && redirects < kMaxRedirects) {
      // If the target is missing or not acceptable, the redirect answer itself becomes the result
      // and ends as an error below.
      if (auto next = redirectTarget(url, resp->headers.Get("Location"))) {
        url = std::move(*next);
        ++redirects;
        continue;
      }
    }
    break;
  }

  // Looked for before the status, because the fault tells more than the HTTP code and counts even
  // when it comes with 200.
  if (auto fault = ReadFault(resp->body)) {
    Error e{act, resp->status, fault->text, fault->codes};
    // These codes are how a camera says it does not have the operation or service. A refusal is
    // ruled out first, so that a wrong password is not reported as a missing feature.
    if (absent && !e.Unauthorised() &&
        (e.HasCode("ActionNotSupported") || e.HasCode("NoSuchService") || e.HasCode("InvalidArgVal"))) {
      co_return core::Fail(*absent);
    }
    co_return std::unexpected(e.ToError());
  }
  if (resp->status != 200) {
    std::string_view head(resp->body);
    head = head.substr(0, 200);
    // There is no SOAP fault here, so the first 200 bytes of the body serve as the text. The last
    // field marks a 401 that came in spite of Digest, which Unauthorised() takes as a refusal
    // whatever the body says.
    co_return std::unexpected(
        Error{act, resp->status, std::string(core::Trim(head)), {}, resp->status == 401 && digest}.ToError());
  }
  co_return std::move(resp->body);
}

// Does an exchange with the clock offset noted for the camera and, after a refusal, at most one
// more with a corrected offset.
asio::awaitable<core::Result<std::string>> Client::call(core::ContextPtr ctx, std::string addr, Target t,
                                                        std::string act, std::string body,
                                                        const core::Sentinel* absent) const {
  core::Duration offset = notes_->Get(t.xaddr);
  // The arguments are passed as copies because the second attempt needs them again.
  auto first = co_await exchange(ctx, addr, t, act, body, offset, absent);
  // Without a user name there is no token whose time could be wrong, so a retry would change
  // nothing.
  if (first || t.user.empty() || !first.error().Is(ErrUnauthorised)) co_return first;

  // A camera whose clock is off refuses a token it thinks stale or not yet
  // valid: ask its time (a question it answers to anyone) and try once more
  // on its clock.
  std::string ask = "<GetSystemDateAndTime xmlns=\"" + std::string(ns::kDevice) + "\"/>";
  // The question goes to the device address, not to the service that refused. It is sent without
  // an offset and so without a token, since a token would carry the same doubtful time.
  auto timeAnswer =
      co_await exchange(ctx, t.xaddr, t, action(ns::kDevice, "GetSystemDateAndTime"), ask, std::nullopt, nullptr);
  // From here on, each way out without a second attempt returns the original refusal, not the
  // failure of the clock question.
  if (!timeAnswer) co_return first;
  auto theirs = ReadSystemTime(*timeAnswer);
  if (!theirs) co_return first;
  // Camera time minus ours: a camera showing 12:00 when it is 12:10 here gives minus ten minutes.
  auto seen = std::chrono::duration_cast<core::Duration>(*theirs - std::chrono::system_clock::now());
  // Measured against the offset just used, not against zero. If the note said -600 s and the
  // camera now shows -598 s, the change is 2 s, within the slack, so the clock is not to blame and
  // the refusal stands.
  auto change = seen - offset;
  if (change <= kClockSlack && change >= -kClockSlack) co_return first;
  // Noted before the retry, so later calls use the measured offset even if this one fails again.
  notes_->Set(t.xaddr, seen);
  auto second = co_await exchange(ctx, addr, t, act, body, seen, absent);
  co_return second;
}

// ---- service addresses ----

asio::awaitable<std::string> Client::mediaAddr(core::ContextPtr ctx, Target t) const {
  std::string body =
      "<GetCapabilities xmlns=\"" + std::string(ns::kDevice) + "\"><Category>Media</Category></GetCapabilities>";
  auto resp = co_await call(ctx, t.xaddr, t, action(ns::kDevice, "GetCapabilities"), body);
  // This lookup has no error of its own. Any failure, even a refusal, falls back to the device
  // address, and the caller's next request there brings the problem to light.
  if (!resp) co_return t.xaddr;
  std::string x = ReadCapabilityAddr(*resp, "Media");
  if (x.empty()) co_return t.xaddr;
  co_return Rehost(t.xaddr, x);
}

asio::awaitable<core::Result<std::string>> Client::ptzAddr(core::ContextPtr ctx, Target t) const {
  std::string body =
      "<GetCapabilities xmlns=\"" + std::string(ns::kDevice) + "\"><Category>PTZ</Category></GetCapabilities>";
  // Unlike the media lookup there is no fallback: a fault about a missing service and an answer
  // without an address both become ErrNoPTZ, while other errors pass through as they are.
  auto resp = co_await call(ctx, t.xaddr, t, action(ns::kDevice, "GetCapabilities"), body, &ErrNoPTZ);
  if (!resp) co_return std::unexpected(resp.error());
  std::string x = ReadCapabilityAddr(*resp, "PTZ");
  if (x.empty()) co_return core::Fail(ErrNoPTZ);
  co_return Rehost(t.xaddr, x);
}

// Tries GetServices first, which finds the service by its namespace, and asks GetCapabilities when
// that call fails or lists no imaging address.
asio::awaitable<core::Result<std::string>> Client::imagingAddr(core::ContextPtr ctx, Target t) const {
  std::string services = "<GetServices xmlns=\"" + std::string(ns::kDevice) +
                         "\"><IncludeCapability>false</IncludeCapability></GetServices>";
  auto listed = co_await call(ctx, t.xaddr, t, action(ns::kDevice, "GetServices"), services);
  if (listed) {
    std::string x = ReadServiceAddr(*listed, ns::kImaging);
    if (!x.empty()) co_return Rehost(t.xaddr, x);
  } else if (listed.error().Is(ErrUnauthorised)) {
    // The second question would carry the same credentials, so a refusal ends the lookup here.
    co_return std::unexpected(listed.error());
  }

  std::string caps =
      "<GetCapabilities xmlns=\"" + std::string(ns::kDevice) + "\"><Category>Imaging</Category></GetCapabilities>";
  auto resp = co_await call(ctx, t.xaddr, t, action(ns::kDevice, "GetCapabilities"), caps, &ErrNoDayNight);
  if (!resp) co_return std::unexpected(resp.error());
  std::string x = ReadCapabilityAddr(*resp, "Imaging");
  if (x.empty()) co_return core::Fail(ErrNoDayNight);
  co_return Rehost(t.xaddr, x);
}

// ---- profiles ----

asio::awaitable<core::Result<std::vector<Profile>>> Client::Profiles(core::ContextPtr ctx, Target t) const {
  // The calls run one after another: with four profiles there are six, for the media address, the
  // profile list and four stream addresses, not counting repeats.
  std::string media = co_await mediaAddr(ctx, t);
  std::string getProfiles = "<GetProfiles xmlns=\"" + std::string(ns::kMedia) + "\"/>";
  auto resp = co_await call(ctx, media, t, action(ns::kMedia, "GetProfiles"), getProfiles);
  if (!resp) co_return std::unexpected(resp.error());
  auto read = ReadProfiles(*resp);
  if (!read) co_return std::unexpected(read.error());
  std::vector<Profile> out = std::move(*read);

  std::string schema(ns::kSchema);
  for (auto& pr : out) {
    std::string body = "<GetStreamUri xmlns=\"" + std::string(ns::kMedia) + "\"><StreamSetup><Stream xmlns=\"" +
                       schema + "\">RTP-Unicast</Stream><Transport xmlns=\"" + schema +
                       "\"><Protocol>RTSP</Protocol></Transport></StreamSetup>" + profileTokenElement(pr.Token) +
                       "</GetStreamUri>";
    // The stream address is not part of the profile list, so each profile needs a question of its
    // own, by token.
    auto uri = co_await call(ctx, media, t, action(ns::kMedia, "GetStreamUri"), body);
    if (!uri) {
      // A camera that refuses one profile's URI still lists it; a request
      // that went away ends the list.
      if (ctx && ctx->Done()) co_return std::unexpected(uri.error());
      continue;
    }
    pr.StreamURI = ReadStreamURI(*uri);
  }
  SortProfiles(out);
  co_return out;
}

// ---- PTZ ----

asio::awaitable<core::Result<void>> Client::ptzCall(core::ContextPtr ctx, Target t, std::string op,
                                                    std::string body) const {
  // The address is looked up afresh for each command, so a camera without PTZ is recognised before
  // the command is sent. Only success or failure is kept; the answer's body is dropped.
  auto addr = co_await ptzAddr(ctx, t);
  if (!addr) co_return std::unexpected(addr.error());
  auto resp = co_await call(ctx, *addr, t, action(ns::kPTZ, op), body);
  if (!resp) co_return std::unexpected(resp.error());
  co_return core::Result<void>{};
}

asio::awaitable<core::Result<void>> Client::ContinuousMove(core::ContextPtr ctx, Target t, std::string profile, Move m,
                                                           core::Duration timeout) const {
  // Checked before any request goes out, as in the other PTZ methods.
  if (profile.empty()) co_return core::Fail("onvif: a PTZ move needs a profile token");
  // A move with no speed on any axis means stop, and it is sent as an explicit Stop.
  if (m.Pan == 0 && m.Tilt == 0 && m.Zoom == 0) {
    auto stopped = co_await StopPTZ(ctx, t, profile);
    co_return stopped;
  }
  // Speeds are limited to -1 to 1, so 1.7 is sent as 1. NaN needs its own case, because std::clamp
  // would hand it back and it would end up in the XML.
  auto clamp = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, -1.0, 1.0); };
  // The camera ends the move by itself after this time, even if no Stop reaches it. 2500 ms
  // becomes 2.5 seconds; zero or a negative timeout becomes 1 second.
  double secs = timeout > core::Duration::zero() ? std::chrono::duration<double>(timeout).count() : 1.0;
  std::string schema(ns::kSchema);
  std::string body = "<ContinuousMove xmlns=\"" + std::string(ns::kPTZ) + "\">" + profileTokenElement(profile) +
                     "<Velocity><PanTilt xmlns=\"" + schema + "\" x=\"" + FormatNumber(clamp(m.Pan)) + "\" y=\"" +
                     FormatNumber(clamp(m.Tilt)) + "\"/><Zoom xmlns=\"" + schema + "\" x=\"" +
                     FormatNumber(clamp(m.Zoom)) + "\"/></Velocity><Timeout>PT" + FormatNumber(secs) +
                     "S</Timeout></ContinuousMove>";
  auto r = co_await ptzCall(ctx, t, "ContinuousMove", body);
  co_return r;
}

asio::awaitable<core::Result<void>> Client::StopPTZ(core::ContextPtr ctx, Target t, std::string profile) const {
  if (profile.empty()) co_return core::Fail("onvif: a PTZ stop needs a profile token");
  // Both flags are sent, so pan, tilt and zoom end together.
  std::string body = "<Stop xmlns=\"" + std::string(ns::kPTZ) + "\">" + profileTokenElement(profile) +
                     "<PanTilt>true</PanTilt><Zoom>true</Zoom></Stop>";
  auto r = co_await ptzCall(ctx, t, "Stop", body);
  co_return r;
}

asio::awaitable<core::Result<std::vector<Preset>>> Client::Presets(core::ContextPtr ctx, Target t,
                                                                   std::string profile) const {
  if (profile.empty()) co_return core::Fail("onvif: listing presets needs a profile token");
  // Does the two steps of ptzCall itself, because it needs the answer that ptzCall drops.
  auto addr = co_await ptzAddr(ctx, t);
  if (!addr) co_return std::unexpected(addr.error());
  std::string body =
      "<GetPresets xmlns=\"" + std::string(ns::kPTZ) + "\">" + profileTokenElement(profile) + "</GetPresets>";
  auto resp = co_await call(ctx, *addr, t, action(ns::kPTZ, "GetPresets"), body);
  if (!resp) co_return std::unexpected(resp.error());
  auto out = ReadPresets(*resp);
  co_return out;
}

asio::awaitable<core::Result<void>> Client::GotoPreset(core::ContextPtr ctx, Target t, std::string profile,
                                                       std::string preset) const {
  if (profile.empty() || preset.empty())
    co_return core::Fail("onvif: going to a preset needs a profile and a preset token");
  // The preset is addressed by its token, not by the name shown to people.
  std::string body = "<GotoPreset xmlns=\"" + std::string(ns::kPTZ) + "\">" + profileTokenElement(profile) +
                     element("PresetToken", preset) + "</GotoPreset>";
  auto r = co_await ptzCall(ctx, t, "GotoPreset", body);
  co_return r;
}

asio::awaitable<core::Result<void>> Client::GotoHome(core::ContextPtr ctx, Target t, std::string profile) const {
  if (profile.empty()) co_return core::Fail("onvif: going home needs a profile token");
  std::string body = "<GotoHomePosition xmlns=\"" + std::string(ns::kPTZ) + "\">" + profileTokenElement(profile) +
                     "</GotoHomePosition>";
  auto r = co_await ptzCall(ctx, t, "GotoHomePosition", body);
  co_return r;
}

asio::awaitable<core::Result<void>> Client::SavePreset(core::ContextPtr ctx, Target t, std::string profile,
                                                       std::string name) const {
  if (profile.empty()) co_return core::Fail("onvif: saving a preset needs a profile token");
  // Trimmed before the test, so a name made only of blanks is refused, and the camera stores the
  // trimmed form.
  std::string trimmed(core::Trim(name));
  if (trimmed.empty()) co_return core::Fail("onvif: a preset needs a name");
  // No preset token is sent, which asks for a new preset rather than overwriting one. The token
  // the camera assigns is in the answer that ptzCall drops; Presets has to be called to learn it.
  std::string body = "<SetPreset xmlns=\"" + std::string(ns::kPTZ) + "\">" + profileTokenElement(profile) +
                     element("PresetName", trimmed) + "</SetPreset>";
  auto r = co_await ptzCall(ctx, t, "SetPreset", body);
  co_return r;
}

// ---- day and night ----

asio::awaitable<core::Result<std::string>> Client::videoSource(core::ContextPtr ctx, Target t,
                                                               std::string profile) const {
  // The imaging service works on video sources, not on profiles, so the profile token has to be
  // translated through the profile list first.
  std::string media = co_await mediaAddr(ctx, t);
  std::string getProfiles = "<GetProfiles xmlns=\"" + std::string(ns::kMedia) + "\"/>";
  auto resp = co_await call(ctx, media, t, action(ns::kMedia, "GetProfiles"), getProfiles);
  if (!resp) co_return std::unexpected(resp.error());
  auto src = ReadVideoSource(*resp, profile);
  co_return src;
}

asio::awaitable<core::Result<std::vector<std::string>>> Client::irCutModes(core::ContextPtr ctx, std::string addr,
                                                                           Target t, std::string source) const {
  std::string body = "<GetOptions xmlns=\"" + std::string(ns::kImaging) + "\">" + element("VideoSourceToken", source) +
                     "</GetOptions>";
  // A camera that has an imaging service but not this operation also counts as having no day/night
  // control.
  auto resp = co_await call(ctx, addr, t, action(ns::kImaging, "GetOptions"), body, &ErrNoDayNight);
  if (!resp) co_return std::unexpected(resp.error());
  auto modes = ReadIrCutModes(*resp);
  co_return modes;
}

asio::awaitable<core::Result<void>> Client::setIrCut(core::ContextPtr ctx, std::string addr, Target t,
                                                     std::string source, std::string mode) const {
  // The value describes the IR-cut filter, not the picture: the filter is in place by day (ON) and
  // out of the way at night (OFF). Anything else becomes AUTO, so the mode must be validated
  // beforehand, as DayNight does.
  std::string value = mode == "day" ? "ON" : mode == "night" ? "OFF" : "AUTO";
  // The head leaves ImagingSettings open and the tail closes it, so both attempts below differ
  // only in what stands between them.
  std::string head = "<SetImagingSettings xmlns=\"" + std::string(ns::kImaging) + "\">" +
                     element("VideoSourceToken", source) + "<ImagingSettings>";
  std::string tail = "</ImagingSettings><ForcePersistence>true</ForcePersistence></SetImagingSettings>";
  std::string partial =
      head + "<IrCutFilter xmlns=\"" + std::string(ns::kSchema) + "\">" + value + "</IrCutFilter>" + tail;
  auto first = co_await call(ctx, addr, t, action(ns::kImaging, "SetImagingSettings"), partial);
  if (first) co_return core::Result<void>{};
  // Only a fault suggests that the camera disliked the short form. After a refusal or a failed
  // connection, a longer document would not help.
  if (!first.error().Is(ErrFault)) co_return std::unexpected(first.error());

  // Many cameras want the whole settings document: send theirs back with
  // only the filter changed.
  std::string get = "<GetImagingSettings xmlns=\"" + std::string(ns::kImaging) + "\">" +
                    element("VideoSourceToken", source) + "</GetImagingSettings>";
  auto current = co_await call(ctx, addr, t, action(ns::kImaging, "GetImagingSettings"), get);
  // If the settings cannot be fetched or rebuilt, the first error is reported, since that is the
  // camera's answer to the change that was asked for.
  if (!current) co_return std::unexpected(first.error());
  auto rebuilt = WithIrCut(*current, value);
  if (!rebuilt) co_return std::unexpected(first.error());
  auto second = co_await call(ctx, addr, t, action(ns::kImaging, "SetImagingSettings"), head + *rebuilt + tail);
  if (!second) co_return std::unexpected(second.error());
  co_return core::Result<void>{};
}

// Reads the day/night state, after changing it first when a mode is given. The steps build on each
// other: the imaging address, then the video source of the profile, then the modes that source
// offers.
asio::awaitable<core::Result<DayNightState>> Client::DayNight(core::ContextPtr ctx, Target t, std::string profile,
                                                              std::string mode) const {
  auto addr = co_await imagingAddr(ctx, t);
  if (!addr) co_return std::unexpected(addr.error());
  auto source = co_await videoSource(ctx, t, profile);
  if (!source) co_return std::unexpected(source.error());
  auto modes = co_await irCutModes(ctx, *addr, t, *source);
  if (!modes) co_return std::unexpected(modes.error());
  // An imaging service that offers none of the known modes is treated like a camera without the
  // feature.
  if (modes->empty()) co_return core::Fail(ErrNoDayNight);

  if (!mode.empty()) {
    // Compared with what the camera offers before anything is sent, so an unsupported mode changes
    // nothing and the message can list the valid ones.
    if (std::find(modes->begin(), modes->end(), mode) == modes->end()) {
      co_return std::unexpected(core::Error::Wrapping(
          "onvif: this camera does not support the " + core::Quote(mode) + " mode (it has " + formatModes(*modes) + ")",
          core::Error(ErrModeNotSupported)));
    }
    auto set = co_await setIrCut(ctx, *addr, t, *source, mode);
    if (!set) co_return std::unexpected(set.error());
  }

  // Read back even after a change, so the caller gets the mode the camera reports and not the one
  // that was requested.
  std::string get = "<GetImagingSettings xmlns=\"" + std::string(ns::kImaging) + "\">" +
                    element("VideoSourceToken", *source) + "</GetImagingSettings>";
  auto resp = co_await call(ctx, *addr, t, action(ns::kImaging, "GetImagingSettings"), get);
  if (!resp) co_return std::unexpected(resp.error());
  auto current = ReadIrCutMode(*resp);
  if (!current) co_return std::unexpected(current.error());
  // An empty mode means the camera's value was not understood; the caller still gets the list of
  // modes, with "unknown" as the current one.
  co_return DayNightState{current->empty() ? "unknown" : *current, *modes};
}

}  // namespace vistrel::onvif
