/*
 * Turns the opened roster document into typed data and back, and derives working values from it.
 * Parse walks the JSON tree with one Reader that is passed down through the cameras, so a wrong
 * type in a plain field fails the whole document, while a bad record or privacy rule costs only
 * that part of its camera. Marshal writes the same member names. Defaults and limits for recording
 * are applied by the Camera methods on a copy, not by Parse, so the stored record keeps the values
 * that were read.
 */
#include "roster/roster.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ostream>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "core/json_out.hpp"
#include "core/netaddr.hpp"
#include "core/text.hpp"

namespace vistrel::roster {

namespace bj = boost::json;

namespace {

// Fields are matched as the app's JSON has always been read: exact names
// first, otherwise without regard to case; later members win.
bool named(std::string_view key, std::string_view name) {
  if (key == name) return true;
  // For an ASCII key a different length already rules out a match. Other keys skip that test,
  // since Unicode case folding can pair characters of different byte length.
  bool ascii = std::all_of(key.begin(), key.end(), [](char c) { return (unsigned char)c < 0x80; });
  if (ascii) return key.size() == name.size() && core::EqualFold(key, name);
  return core::EqualFoldKey(key, name);
}

// Reads typed members and remembers the first mismatch. A null member
// leaves the field as it was.
struct Reader {
  // Reading goes on after a mismatch, so fields may be half filled; whoever owns the Reader must
  // check this once at the end and drop the result.
  std::optional<std::string> err;

  // The place is where + field, put together only for a failure.
  void fail(std::string_view where, std::string_view field, std::string_view want) {
    if (!err) err = std::string(where) + std::string(field) + ": want " + std::string(want);
  }
  void text(const bj::value& v, std::string& out, std::string_view where, std::string_view field = {}) {
    if (v.is_null()) return;
    if (!v.is_string()) return fail(where, field, "a text");
    out.assign(v.as_string().data(), v.as_string().size());
  }
  void boolean(const bj::value& v, bool& out, std::string_view where, std::string_view field = {}) {
    if (v.is_null()) return;
    if (!v.is_bool()) return fail(where, field, "true or false");
    out = v.as_bool();
  }
  // Integers beyond int's range saturate: every reader clamps or refuses
  // such values anyway.
  void integer(const bj::value& v, int& out, std::string_view where, std::string_view field = {}) {
    if (v.is_null()) return;
    if (v.is_int64()) {
      out = int(std::clamp<int64_t>(v.as_int64(), INT_MIN, INT_MAX));
    } else if (v.is_uint64()) {
      // The parser yields uint64 only for integers above int64's maximum, so the value need not be
      // looked at.
      out = INT_MAX;
    } else {
      // A number written as 3.0 or 1e2 is parsed as a double and counts as a mismatch too.
      fail(where, field, "an integer");
    }
  }
  // A null value still makes an entry, with an empty text. The map is not cleared first, so two
  // members that differ only in case, such as peers and Peers, are merged, with the later value
  // winning for a shared key.
  void textMap(const bj::value& v, std::map<std::string, std::string>& out, std::string_view where) {
    if (v.is_null()) return;
    if (!v.is_object()) return fail(where, {}, "an object");
    for (const auto& m : v.as_object()) {
      std::string s;
      text(m.value(), s, where);
      out[std::string(m.key())] = std::move(s);
    }
  }
};

// A coordinate can come in different kinds: 0 and 1 are parsed as integers, 0.5 as a double.
bool isNumber(const bj::value& v) {
  return v.is_int64() || v.is_uint64() || v.is_double();
}

// One malformed point, or a number of points outside the limits, rejects the whole polygon;
// dropping just the point would change its shape.
std::optional<Polygon> polygonOf(const bj::value& v) {
  if (!v.is_array()) return std::nullopt;
  const auto& pts = v.as_array();
  if (pts.size() < kMinPoints || pts.size() > kMaxPoints) return std::nullopt;
  Polygon poly;
  poly.reserve(pts.size());
  for (const auto& p : pts) {
    if (!p.is_array() || p.as_array().size() != 2) return std::nullopt;
    const auto& xy = p.as_array();
    if (!isNumber(xy[0]) || !isNumber(xy[1])) return std::nullopt;
    // Out of range is corrected, not refused: [1.2, -0.1] becomes (1, 0).
    poly.push_back({std::clamp(xy[0].to_number<double>(), 0.0, 1.0), std::clamp(xy[1].to_number<double>(), 0.0, 1.0)});
  }
  return poly;
}

// Null gives the default settings, while a value that is no object, or one member of the wrong
// type, gives none at all. Zones are the exception: they are filtered and never cause a failure.
std::optional<DetectSettings> detectOf(const bj::value& v) {
  DetectSettings d;
  if (v.is_null()) return d;
  if (!v.is_object()) return std::nullopt;
  Reader r;
  for (const auto& m : v.as_object()) {
    auto k = m.key();
    if (named(k, "motion")) {
      r.boolean(m.value(), d.motion, "motion");
    } else if (named(k, "person")) {
      r.boolean(m.value(), d.person, "person");
    } else if (named(k, "animal")) {
      r.boolean(m.value(), d.animal, "animal");
    } else if (named(k, "vehicle")) {
      if (m.value().is_null()) {
        // Unset is kept apart from false: detectJSON leaves out an unset vehicle but writes a
        // false one.
        d.vehicle.reset();
      } else {
        bool b = false;
        r.boolean(m.value(), b, "vehicle");
        d.vehicle = b;
      }
    } else if (named(k, "sensitivity")) {
      r.integer(m.value(), d.sensitivity, "sensitivity");
    } else if (named(k, "zones")) {
      // Any zones member sets the field; one that is not a list gives an empty list.
      d.zones = ParseZones(m.value());
    }
  }
  if (r.err) return std::nullopt;
  return d;
}

// Unlike detectOf, null here means no settings, not the defaults.
std::optional<NotifySettings> notifyOf(const bj::value& v) {
  if (v.is_null() || !v.is_object()) return std::nullopt;
  NotifySettings n;
  Reader r;
  for (const auto& m : v.as_object()) {
    auto k = m.key();
    if (named(k, "person")) {
      r.boolean(m.value(), n.person, "person");
    } else if (named(k, "animal")) {
      r.boolean(m.value(), n.animal, "animal");
    } else if (named(k, "vehicle")) {
      r.boolean(m.value(), n.vehicle, "vehicle");
    } else if (named(k, "motion")) {
      r.boolean(m.value(), n.motion, "motion");
    }
  }
  if (r.err) return std::nullopt;
  return n;
}

// Never fails: what cannot be read at all leaves the settings empty.
RecordSettings recordOf(const bj::value& v) {
  if (!v.is_object()) return {};
  RecordSettings s;
  Reader r;
  // These three are only noted during the walk and read after the error check, so that a fault in
  // one of them cannot empty the whole record. The pointers stay valid because the tree is not
  // changed meanwhile, and a later member replaces an earlier one.
  const bj::value* retain = nullptr;
  const bj::value* detect = nullptr;
  const bj::value* notify = nullptr;
  for (const auto& m : v.as_object()) {
    auto k = m.key();
    const bj::value& x = m.value();
    if (named(k, "role")) {
      r.text(x, s.role, "role");
    } else if (named(k, "owner")) {
      r.text(x, s.owner, "owner");
    } else if (named(k, "standby")) {
      r.text(x, s.standby, "standby");
    } else if (named(k, "mode")) {
      r.text(x, s.mode, "mode");
    } else if (named(k, "retain")) {
      retain = &x;
    } else if (named(k, "detect")) {
      detect = &x;
    } else if (named(k, "notify")) {
      notify = &x;
    } else if (named(k, "stream")) {
      r.text(x, s.stream, "stream");
    } else if (named(k, "retentionDays")) {
      r.integer(x, s.retentionDays, "retentionDays");
    } else if (named(k, "audio")) {
      r.boolean(x, s.audio, "audio");
    } else if (named(k, "rtspUri")) {
      r.text(x, s.rtspUri, "rtspUri");
    } else if (named(k, "onvifPort")) {
      r.integer(x, s.onvifPort, "onvifPort");
    } else if (named(k, "profileToken")) {
      r.text(x, s.profileToken, "profileToken");
    } else if (named(k, "username")) {
      r.text(x, s.username, "username");
    } else if (named(k, "password")) {
      r.text(x, s.password, "password");
    }
  }
  // One wrong type among the plain fields, such as retentionDays given as a text, discards every
  // field read so far. The camera then still has a record, but one holding only defaults.
  if (r.err) return {};
  if (retain && retain->is_string()) s.retain = std::string(retain->as_string());
  if (detect) s.detect = detectOf(*detect);
  if (notify) s.notify = notifyOf(*notify);
  return s;
}

// The privacy rule: an object whose zones is a list; an empty list is the
// whole picture, a non-empty one must leave a polygon.
std::optional<PrivacySettings> privacyOf(const bj::value& v) {
  if (!v.is_object()) return std::nullopt;
  const bj::value* zones = nullptr;
  for (const auto& m : v.as_object()) {
    if (named(m.key(), "zones")) zones = &m.value();
  }
  if (!zones || !zones->is_array()) return std::nullopt;
  if (zones->as_array().empty()) return PrivacySettings{};
  auto z = ParseZones(*zones);
  // Returning an empty list here would turn a rule whose polygons are all unusable into one for
  // the whole picture. If at least one polygon is usable, the rule stands with those that are.
  if (z.empty()) return std::nullopt;
  return PrivacySettings{std::move(z)};
}

// Mismatches in name, host, port, id and site go to the caller's Reader and fail the document,
// with a message such as "cameras[2].port: want an integer". Record and privacy are read by
// functions that do not see that Reader.
void cameraOf(const bj::value& v, Camera& c, Reader& r, const std::string& where) {
  if (v.is_null()) return;
  if (!v.is_object()) return r.fail(where, {}, "an object");
  for (const auto& m : v.as_object()) {
    auto k = m.key();
    const bj::value& x = m.value();
    if (named(k, "name")) {
      r.text(x, c.name, where, ".name");
    } else if (named(k, "host")) {
      r.text(x, c.host, where, ".host");
    } else if (named(k, "port")) {
      r.integer(x, c.port, where, ".port");
    } else if (named(k, "id")) {
      r.text(x, c.id, where, ".id");
    } else if (named(k, "site")) {
      r.text(x, c.site, where, ".site");
    } else if (named(k, "record")) {
      if (x.is_null()) {
        c.record.reset();
      } else {
        c.record = recordOf(x);
      }
    } else if (named(k, "privacy")) {
      c.privacy = privacyOf(x);
      // Set together with privacy, so the last privacy member decides both. A null one counts as
      // unreadable, since privacyOf wants an object; a missing one leaves both fields alone.
      c.PrivacyUnreadable = !c.privacy;
    }
  }
}

void camerasOf(const bj::value& v, std::vector<Camera>& out, Reader& r, std::string_view where) {
  if (v.is_null()) return;
  if (!v.is_array()) return r.fail(where, {}, "a list");
  // A later list replaces an earlier one instead of adding to it; a null one has already returned
  // and leaves the earlier list in place.
  out.clear();
  out.reserve(v.as_array().size());
  size_t i = 0;
  for (const auto& e : v.as_array()) {
    Camera c;
    // A null element still becomes a camera with default fields, so positions in the result match
    // those in the document.
    cameraOf(e, c, r, std::string(where) + "[" + std::to_string(i++) + "]");
    out.push_back(std::move(c));
  }
}

int clampInt(int v, int lo, int hi) {
  return std::clamp(v, lo, hi);
}

// Coordinates read by polygonOf lie between 0 and 1, so these two are the only whole values to
// expect.
bj::value number(double d) {
  // Whole values are written as integers, as the app writes them.
  if (d == 0 || d == 1) return bj::value(int64_t(d));
  return bj::value(d);
}

bj::object detectJSON(const DetectSettings& d) {
  bj::object o;
  o["motion"] = d.motion;
  o["person"] = d.person;
  o["animal"] = d.animal;
  if (d.vehicle) o["vehicle"] = *d.vehicle;
  o["sensitivity"] = d.sensitivity;
  if (d.zones) o["zones"] = ZonesJSON(*d.zones);
  return o;
}

// The optional parts are written only when set, so that reading the result finds them unset again;
// the other fields are written even when empty or zero.
bj::object recordJSON(const RecordSettings& s) {
  bj::object o;
  o["role"] = s.role;
  o["owner"] = s.owner;
  o["standby"] = s.standby;
  o["mode"] = s.mode;
  if (s.retain) o["retain"] = *s.retain;
  if (s.detect) o["detect"] = detectJSON(*s.detect);
  if (s.notify) {
    o["notify"] = bj::object{{"person", s.notify->person},
                             {"animal", s.notify->animal},
                             {"vehicle", s.notify->vehicle},
                             {"motion", s.notify->motion}};
  }
  o["stream"] = s.stream;
  o["retentionDays"] = s.retentionDays;
  o["audio"] = s.audio;
  o["rtspUri"] = s.rtspUri;
  o["onvifPort"] = s.onvifPort;
  o["profileToken"] = s.profileToken;
  o["username"] = s.username;
  o["password"] = s.password;
  return o;
}

bj::object cameraJSON(const Camera& c) {
  bj::object o;
  o["name"] = c.name;
  o["host"] = c.host;
  o["port"] = c.port;
  if (!c.id.empty()) o["id"] = c.id;
  if (!c.site.empty()) o["site"] = c.site;
  if (c.record) o["record"] = recordJSON(*c.record);
  if (c.privacy) {
    o["privacy"] = bj::object{{"zones", ZonesJSON(c.privacy->zones)}};
  } else if (c.PrivacyUnreadable) {
    o["privacy"] = nullptr;  // read back as unreadable
  }
  return o;
}

bj::array camerasJSON(const std::vector<Camera>& cs) {
  bj::array a;
  a.reserve(cs.size());
  for (const auto& c : cs) a.push_back(cameraJSON(c));
  return a;
}

}  // namespace

// The record carries a username and password, so streaming one prints a fixed text and none of its
// fields.
std::ostream& operator<<(std::ostream& os, const RecordSettings&) {
  return os << "[redacted]";
}

// The names "." and ".." would pass the character test and are refused by name. As no slash is
// allowed either, an accepted id is a single path component: "cam-1.front" passes, "a/b" does not.
bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

Zones ParseZones(const bj::value& v) {
  Zones out;
  if (!v.is_array()) return out;
  for (const auto& p : v.as_array()) {
    // Only usable polygons count towards the limit; unreadable ones are skipped, and whatever
    // follows once the limit is reached is dropped.
    if (out.size() >= kMaxPolygons) break;
    if (auto poly = polygonOf(p)) out.push_back(std::move(*poly));
  }
  return out;
}

bj::value ZonesJSON(const Zones& z) {
  bj::array polys;
  polys.reserve(z.size());
  for (const auto& poly : z) {
    bj::array pts;
    pts.reserve(poly.size());
    for (const auto& p : poly) pts.push_back(bj::array{number(p.x), number(p.y)});
    polys.push_back(std::move(pts));
  }
  return polys;
}

// An empty text gives a default Data and skips the schema check. Members with unknown names are
// ignored.
core::Result<Data> Parse(std::string_view plaintext) {
  if (plaintext.empty()) return Data{};
  boost::system::error_code ec;
  // The tree lives only while it is read: one arena for all of it.
  bj::monotonic_resource arena;
  // The value does not own the arena, which must therefore be declared first and destroyed last.
  // Nothing in the result points into it, because the readers copy texts into strings of their
  // own.
  bj::value v = bj::parse(plaintext, ec, &arena);
  if (ec) return core::Fail("roster: contents are not the JSON expected: " + ec.message());
  Data d;
  // Makes a document without a schema fail the check below as schema 0, whatever default Data has;
  // a bare null ends the same way.
  d.schema = 0;
  Reader r;
  if (v.is_object()) {
    for (const auto& m : v.as_object()) {
      auto k = m.key();
      const bj::value& x = m.value();
      if (named(k, "schema")) {
        r.integer(x, d.schema, "schema");
      } else if (named(k, "cameras")) {
        camerasOf(x, d.cameras, r, "cameras");
      } else if (named(k, "privacyCameras")) {
        camerasOf(x, d.privacyCameras, r, "privacyCameras");
      } else if (named(k, "apiToken")) {
        r.text(x, d.apiToken, "apiToken");
      } else if (named(k, "siteTokens")) {
        r.textMap(x, d.siteTokens, "siteTokens");
      } else if (named(k, "peerKeys")) {
        r.textMap(x, d.peerKeys, "peerKeys");
      } else if (named(k, "peers")) {
        r.textMap(x, d.peers, "peers");
      }
    }
  } else if (!v.is_null()) {
    r.fail("the document", {}, "an object");
  }
  // Checked before the schema, so a document with both faults is reported by its first type
  // mismatch.
  if (r.err) return core::Fail("roster: contents are not the JSON expected: " + *r.err);
  if (d.schema != 1) {
    return core::Fail("roster: unknown schema " + std::to_string(d.schema) + "; this build is too old to read it");
  }
  return d;
}

// Schema and cameras are always written, the other members only when not empty. The schema is
// written as it stands, and Parse accepts only 1.
std::string Marshal(const Data& d) {
  bj::object o;
  o["schema"] = d.schema;
  o["cameras"] = camerasJSON(d.cameras);
  if (!d.privacyCameras.empty()) o["privacyCameras"] = camerasJSON(d.privacyCameras);
  if (!d.apiToken.empty()) o["apiToken"] = d.apiToken;
  if (!d.siteTokens.empty()) o["siteTokens"] = core::json::SortedObject(d.siteTokens);
  if (!d.peerKeys.empty()) o["peerKeys"] = core::json::SortedObject(d.peerKeys);
  if (!d.peers.empty()) o["peers"] = core::json::SortedObject(d.peers);
  return core::json::Compact(o);
}

// A port inside the host text beats the port field: host "cam:8554" with port 80 gives "cam" and
// 8554. If what follows the colon is not a positive decimal number, the host text and the port
// field are used as they are.
std::pair<std::string, int> Camera::Address() const {
  std::string h = host;
  int p = port;
  if (auto split = core::SplitHostPort(host)) {
    const std::string& ps = split->second;
    // A decimal port, sign allowed, as the app's own reader takes it.
    std::string_view digits = ps;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    int64_t n = 0;
    bool ok = !digits.empty() && digits.size() <= 18;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    if (ok && !neg && n > 0) {
      h = split->first;
      p = int(std::min<int64_t>(n, INT_MAX));
    }
  }
  // 554 is the standard RTSP port.
  if (p <= 0) p = 554;
  return {h, p};
}

// Gives a normalised copy, or nothing when the camera must not be recorded: no record, an unusable
// id, or a role or mode outside the accepted ones. Callers can rely on the ranges set below.
std::optional<RecordSettings> Camera::Recordable() const {
  if (!record || !ValidID(id)) return std::nullopt;
  RecordSettings s = *record;
  if (s.role != "owner" && s.role != "standby") return std::nullopt;
  // Mode "events" is carried out as continuous recording that retains only events, and it
  // overrides any retain that was given.
  if (s.mode == "events") {
    s.mode = "continuous";
    s.retain = "events";
  } else if (s.mode != "continuous") {
    return std::nullopt;
  }
  // An unset retain also compares unequal, so it becomes "all" like any unknown text.
  if (s.retain != "events") s.retain = "all";
  // Detection that is not on is removed, so in the result a detect that is present is also
  // switched on.
  if (s.detect && s.detect->On()) {
    DetectSettings& d = *s.detect;
    // Zero stands for not chosen and must be replaced before the clamp, which would make it 1. So
    // 0 gives 3, -2 gives 1 and 9 gives 5.
    if (d.sensitivity == 0) d.sensitivity = 3;
    d.sensitivity = clampInt(d.sensitivity, 1, 5);
    // The round trip applies the limits of ParseZones again, which also covers zones that were set
    // in code and never parsed.
    if (d.zones) d.zones = ParseZones(ZonesJSON(*d.zones));
  } else {
    s.detect.reset();
  }
  if (s.stream != "sub") s.stream = "main";
  // Zero takes the default, not the minimum: 0 gives 14 days, -3 gives 1 and 400 gives 365.
  if (s.retentionDays == 0) {
    s.retentionDays = 14;
  } else if (s.retentionDays < 0) {
    s.retentionDays = 1;
  } else if (s.retentionDays > 365) {
    s.retentionDays = 365;
  }
  return s;
}

// Makes the same id and role checks as Recordable but ignores the mode, so a camera that
// Recordable refuses for its mode still gets an answer. Only the stream is normalised;
// retentionDays, for example, may still be 0.
std::optional<RecordSettings> Camera::Maskable() const {
  if (!record || !ValidID(id)) return std::nullopt;
  if (record->role != "owner" && record->role != "standby") return std::nullopt;
  RecordSettings s = *record;
  if (s.stream != "sub") s.stream = "main";
  return s;
}

// Privacy cameras come first, as in Targets and SiteScopes. A camera in both lists appears twice.
std::vector<Camera> Data::AllCameras() const {
  std::vector<Camera> all;
  all.reserve(privacyCameras.size() + cameras.size());
  all.insert(all.end(), privacyCameras.begin(), privacyCameras.end());
  all.insert(all.end(), cameras.begin(), cameras.end());
  return all;
}

std::vector<Target> Data::Targets() const {
  std::vector<Target> out;
  out.reserve(privacyCameras.size() + cameras.size());
  for (const auto* list : {&privacyCameras, &cameras}) {
    for (const auto& c : *list) {
      if (c.host.empty()) continue;
      auto [h, p] = c.Address();
      // A nameless camera is called by its host without the port: "cam:8554" becomes "cam".
      out.push_back({c.name.empty() ? h : c.name, h, p});
    }
  }
  return out;
}

std::map<std::string, scope::Scope> Data::SiteScopes() const {
  std::map<std::string, scope::Scope> out;
  // Every site with a token gets an entry up front, so one without cameras still has an empty
  // scope.
  for (const auto& [site, token] : siteTokens) out[site];
  for (const auto* list : {&privacyCameras, &cameras}) {
    for (const auto& c : *list) {
      if (c.host.empty()) continue;
      auto it = out.find(c.site);
      // A camera whose site has no token belongs to no scope and is left out.
      if (it == out.end()) continue;
      auto [h, p] = c.Address();
      // Uses Address like Targets does, so both agree on the host and port of a camera.
      it->second.Add(core::JoinHostPort(h, p), c.id);
    }
  }
  return out;
}

}  // namespace vistrel::roster
