/*
 * Reads the relay's JSON configuration text and stores its values in a Config, and answers
 * narrower questions about the same file for callers that need only a few settings. The main path
 * is applyFile, then applyText, which parses, drops "//" keys, decodes the values by type, lists
 * the keys nobody reads and only then writes into the Config. One table of keys and member
 * pointers drives decoding, unknown-key detection and storing, so the three agree on which
 * top-level settings exist. Settings the text leaves out keep what the Config already held, which
 * is how a file is laid over the defaults. The single-setting readers share the parser but turn
 * failures into empty or default answers instead of errors.
 */
#include "config/file.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <variant>

#include <boost/json/error.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>

#include "config/textutil.hpp"
#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "core/uri.hpp"

namespace vistrel::config {

namespace bj = boost::json;

namespace detail {

namespace {

// A duration setting: written as text, held as a duration.
struct DurationField {
  // The decoded value stays a string until applyText parses it, so decodeField treats this kind
  // like plain text.
  core::Duration Config::*member;
};

using Member = std::variant<std::string Config::*, bool Config::*, int Config::*, double Config::*, DurationField,
                            std::vector<std::string> Config::*, std::vector<StaticCamera> Config::*>;

// The type of the member pointer selects both the decoder in decodeField and the assignment in
// applyText. A new setting of a type already listed in Member therefore needs only a new row in
// kFields; a new type also needs a branch in decodeField and an alternative in Decoded.
struct Field {
  std::string_view key;
  Member member;
};

// Every setting the file may hold, in the order they are applied.
const Field kFields[] = {
    {"apiAddr", &Config::APIAddr},
    {"relayBind", &Config::RelayBind},
    {"relayPortStart", &Config::RelayPortStart},
    {"publicHost", &Config::PublicHost},
    {"token", &Config::Token},
    {"tlsCert", &Config::TLSCert},
    {"tlsKey", &Config::TLSKey},
    {"tlsSelfSigned", &Config::TLSSelfSigned},
    {"discoveryInterval", DurationField{&Config::DiscoveryInterval}},
    {"discovery", &Config::Discovery},
    {"logLevel", &Config::LogLevel},
    {"cameras", &Config::Cameras},
    {"reachabilityCheck", &Config::ReachabilityCheck},
    {"stunServers", &Config::StunServers},
    {"portMapping", &Config::PortMapping},
    {"tunnelAddr", &Config::TunnelAddr},
    {"tunnelId", &Config::TunnelID},
    {"tunnelToken", &Config::TunnelToken},
    {"tunnelInsecure", &Config::TunnelInsecure},
    {"tunnelPlaintext", &Config::TunnelPlaintext},
    {"cloudUrl", &Config::CloudURL},
    {"vaultEmail", &Config::VaultEmail},
    {"vaultPassphrase", &Config::VaultPassphrase},
    {"vaultPassphraseFile", &Config::VaultPassphraseFile},
    {"vaultInterval", DurationField{&Config::VaultInterval}},
    {"rosterKey", &Config::RosterKey},
    {"rosterKeyFile", &Config::RosterKeyFile},
    {"updateCheck", &Config::UpdateCheck},
    {"updateUrl", &Config::UpdateURL},
    {"autoUpdate", &Config::AutoUpdate},
    {"remoteUpdate", &Config::RemoteUpdate},
    {"recordingsDir", &Config::RecordingsDir},
    {"minFreePercent", &Config::MinFreePercent},
    {"maxRecordingGB", &Config::MaxRecordingGB},
    {"detect", &Config::Detect},
    {"detectDevice", &Config::DetectDevice},
    {"detectThreads", &Config::DetectThreads},
    {"detectMaxFps", &Config::DetectMaxFps},
    {"detectDir", &Config::DetectDir},
    {"detectPackURL", &Config::DetectPackURL},
    {"detectPackFile", &Config::DetectPackFile},
    {"detectPackDir", &Config::DetectPackDir},
};
// Position i in the vector decodeFile returns belongs to row i of kFields, and applyText relies on
// the same numbering.
constexpr size_t kFieldCount = std::size(kFields);

// The shape of the file for finding keys nobody reads: a record's field
// names, each with the record it leads to (null for plain values).
struct Shape {
  // A null second half stops the search at that key: whatever is nested in its value is not
  // examined.
  std::vector<std::pair<std::string_view, const Shape*>> fields;
};

// Must list the same names asRecording accepts. That function skips a key it does not know without
// an error, so a name missing here would be reported as unknown although it is read, and an extra
// one would hide a typing mistake.
const Shape& recordShape() {
  static const Shape s{{{"retentionDays", nullptr},
                        {"audio", nullptr},
                        {"stream", nullptr},
                        {"retain", nullptr},
                        {"rtspUrl", nullptr},
                        {"onvifPort", nullptr},
                        {"username", nullptr},
                        {"password", nullptr}}};
  return s;
}

// Has to be kept in step with the keys asCameras handles, for the same reason as recordShape.
// Pointing at the other shape is sound because both are function-local statics that live until the
// program ends.
const Shape& cameraShape() {
  static const Shape s{{{"name", nullptr}, {"host", nullptr}, {"port", nullptr}, {"record", &recordShape()}}};
  return s;
}

// Built from kFields on first use, so top-level names need no second list. Only the camera list
// leads to a nested shape.
const Shape& fileShape() {
  static const Shape s = [] {
    Shape out;
    for (const auto& f : kFields) {
      const bool cameras = std::holds_alternative<std::vector<StaticCamera> Config::*>(f.member);
      out.fields.emplace_back(f.key, cameras ? &cameraShape() : nullptr);
    }
    return out;
  }();
  return s;
}

// Walks the document beside its shape. Arrays add nothing to the path, so a misspelt "nmae" in the
// second camera comes out as "cameras.nmae" with no index, and the same mistake in two cameras is
// listed twice. Names are matched without regard to case but reported as the file spells them.
void collectUnknown(const bj::value& v, const Shape* shape, const std::string& prefix, std::vector<std::string>& out) {
  if (shape == nullptr) return;
  if (v.is_array()) {
    for (const auto& e : v.get_array()) collectUnknown(e, shape, prefix, out);
    return;
  }
  if (!v.is_object()) return;
  for (const auto& kv : v.get_object()) {
    std::string_view key = kv.key();
    auto it = std::find_if(shape->fields.begin(), shape->fields.end(),
                           [&](const auto& f) { return core::EqualFoldKey(f.first, key); });
    if (it == shape->fields.end()) {
      // An unknown key is listed once, and its own contents are not searched.
      out.push_back(prefix + std::string(key));
    } else {
      collectUnknown(kv.value(), it->second, prefix + std::string(key) + ".", out);
    }
  }
}

core::Error typeError(std::string_view where, std::string_view want) {
  return core::Error(std::string(where) + ": expected " + std::string(want));
}

// Nothing is converted: the number 5 is an error, not "5". Null is an error here too, so callers
// that give null a meaning test for it first.
core::Result<std::string> asString(const bj::value& v, std::string_view where) {
  if (!v.is_string()) return std::unexpected(typeError(where, "a string"));
  return std::string(v.get_string());
}

core::Result<bool> asBool(const bj::value& v, std::string_view where) {
  if (!v.is_bool()) return std::unexpected(typeError(where, "true or false"));
  return v.get_bool();
}

// Whole numbers written as 8600, 8600.0 or 8.6e3 all count.
core::Result<int> asInt(const bj::value& v, std::string_view where) {
  // JSON integers arrive as 64-bit values, so the bounds of int are checked before each narrowing
  // cast.
  constexpr auto lo = std::numeric_limits<int>::min();
  constexpr auto hi = std::numeric_limits<int>::max();
  auto outOfRange = [&] {
    return std::unexpected(core::Error(std::string(where) + ": " + bj::serialize(v) + " is out of range"));
  };
  switch (v.kind()) {
    case bj::kind::int64:
      if (v.get_int64() < lo || v.get_int64() > hi) return outOfRange();
      return int(v.get_int64());
    // The parser picks the unsigned kind only for numbers too large for int64, so a parsed value
    // that lands here ends up out of range.
    case bj::kind::uint64:
      if (v.get_uint64() > uint64_t(hi)) return outOfRange();
      return int(v.get_uint64());
    case bj::kind::double_: {
      double d = v.get_double();
      // Tested before the range, so 8600.5 is reported as not an integer while 1e10, which is
      // whole, is reported as out of range.
      if (!std::isfinite(d) || std::trunc(d) != d) return std::unexpected(typeError(where, "an integer"));
      // Both bounds of a 32-bit int are exact as doubles, so the comparison is exact and the cast
      // below it is well defined.
      if (d < lo || d > hi) return outOfRange();
      return int(d);
    }
    default: return std::unexpected(typeError(where, "an integer"));
  }
}

// Accepts 15 as well as 15.0. Only finiteness is checked here; limits that belong to a particular
// setting are not applied.
core::Result<double> asNumber(const bj::value& v, std::string_view where) {
  double d;
  switch (v.kind()) {
    case bj::kind::int64: d = double(v.get_int64()); break;
    case bj::kind::uint64: d = double(v.get_uint64()); break;
    case bj::kind::double_: d = v.get_double(); break;
    default: return std::unexpected(typeError(where, "a number"));
  }
  if (!std::isfinite(d)) return std::unexpected(core::Error(std::string(where) + ": number out of range"));
  return d;
}

// A null element becomes an empty string and keeps its place. Each element adds exactly one entry,
// so out.size() is the index of the one being read: ["a", null, 5] under stunServers fails at
// "stunServers[2]".
core::Result<std::vector<std::string>> asStringList(const bj::value& v, std::string_view where) {
  if (!v.is_array()) return std::unexpected(typeError(where, "a list of strings"));
  std::vector<std::string> out;
  for (const auto& e : v.get_array()) {
    std::string where1 = std::string(where) + "[" + std::to_string(out.size()) + "]";
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    auto s = asString(e, where1);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Starts from the defaults of LocalRecording, so an empty object is a valid request to record with
// all of them. Only types are checked here; asCameras passes the result to checkRecording for the
// allowed values.
core::Result<LocalRecording> asRecording(const bj::value& v, const std::string& where) {
  if (!v.is_object()) return std::unexpected(typeError(where, "an object"));
  LocalRecording r;
  for (const auto& kv : v.get_object()) {
    // A null leaves the field as it stands, so it does not undo a value set earlier under another
    // spelling of the key.
    if (kv.value().is_null()) continue;
    std::string at = where + "." + std::string(kv.key());
    auto text = [&](std::string& out) -> core::Result<void> {
      auto s = asString(kv.value(), at);
      if (!s) return std::unexpected(s.error());
      out = std::move(*s);
      return {};
    };
    // Starts as success, so the number and boolean branches and unknown names pass the check at
    // the end of the loop.
    core::Result<void> ok;
    if (core::EqualFoldKey(kv.key(), "retentionDays") || core::EqualFoldKey(kv.key(), "onvifPort")) {
      auto n = asInt(kv.value(), at);
      if (!n) return std::unexpected(n.error());
      (core::EqualFoldKey(kv.key(), "onvifPort") ? r.OnvifPort : r.RetentionDays) = *n;
    } else if (core::EqualFoldKey(kv.key(), "audio")) {
      auto b = asBool(kv.value(), at);
      if (!b) return std::unexpected(b.error());
      r.Audio = *b;
    } else if (core::EqualFoldKey(kv.key(), "stream")) {
      ok = text(r.Stream);
    } else if (core::EqualFoldKey(kv.key(), "retain")) {
      ok = text(r.Retain);
    } else if (core::EqualFoldKey(kv.key(), "rtspUrl")) {
      ok = text(r.RTSPURL);
    } else if (core::EqualFoldKey(kv.key(), "username")) {
      ok = text(r.Username);
    } else if (core::EqualFoldKey(kv.key(), "password")) {
      ok = text(r.Password);
    }
    if (!ok) return std::unexpected(ok.error());
  }
  return r;
}

// Changes r as well as checking it: zero or empty values become the defaults and the RTSP address
// is stored trimmed. The caller must therefore keep the record it passed in. The text in who opens
// each message, so the reader can find the camera.
core::Result<void> checkRecording(LocalRecording& r, const std::string& who) {
  // Must come before the range check, which would otherwise refuse 0. So 0 becomes 14 and passes,
  // while -1 and 366 are errors.
  if (r.RetentionDays == 0) r.RetentionDays = 14;
  if (r.RetentionDays < 1 || r.RetentionDays > 365) {
    return core::Fail(who + ": record.retentionDays must be 1 to 365 (or 0 for 14)");
  }
  if (r.Stream.empty()) r.Stream = "main";
  if (r.Stream != "main" && r.Stream != "sub") return core::Fail(who + ": record.stream must be \"main\" or \"sub\"");
  if (r.Retain.empty()) r.Retain = "all";
  if (r.Retain != "all" && r.Retain != "events") {
    return core::Fail(who + ": record.retain must be \"all\" or \"events\"");
  }
  // 0 passes as well, since it means no port was given.
  if (r.OnvifPort < 0 || r.OnvifPort > 65535) return core::Fail(who + ": record.onvifPort must be 1 to 65535");
  std::string url(core::TrimSpace(r.RTSPURL));
  // An address that is empty or only spaces is accepted and stored as empty, which leaves the
  // camera to be asked for it.
  if (!url.empty()) {
    auto u = core::ParseURI(url);
    std::string scheme = u ? core::ToLower(u->scheme()) : "";
    if (!u || (scheme != "rtsp" && scheme != "rtsps") || u->host().empty()) {
      return core::Fail(who + ": record.rtspUrl must be an rtsp:// or rtsps:// address");
    }
  }
  r.RTSPURL = url;
  return {};
}

// Each element yields one camera, so the index in an error path such as "cameras[1].port" is the
// position in the file. A null element yields a camera with default fields.
core::Result<std::vector<StaticCamera>> asCameras(const bj::value& v, std::string_view where) {
  if (!v.is_array()) return std::unexpected(typeError(where, "a list of cameras"));
  std::vector<StaticCamera> out;
  for (const auto& e : v.get_array()) {
    std::string where1 = std::string(where) + "[" + std::to_string(out.size()) + "]";
    StaticCamera cam;
    if (!e.is_null()) {
      if (!e.is_object()) return std::unexpected(typeError(where1, "an object"));
      // A null leaves a camera's field as it was.
      for (const auto& kv : e.get_object()) {
        if (kv.value().is_null()) continue;
        if (core::EqualFoldKey(kv.key(), "name")) {
          auto s = asString(kv.value(), where1 + ".name");
          if (!s) return std::unexpected(s.error());
          cam.Name = std::move(*s);
        } else if (core::EqualFoldKey(kv.key(), "host")) {
          auto s = asString(kv.value(), where1 + ".host");
          if (!s) return std::unexpected(s.error());
          cam.Host = std::move(*s);
        } else if (core::EqualFoldKey(kv.key(), "port")) {
          auto n = asInt(kv.value(), where1 + ".port");
          if (!n) return std::unexpected(n.error());
          cam.Port = *n;
        } else if (core::EqualFoldKey(kv.key(), "record")) {
          auto r = asRecording(kv.value(), where1 + ".record");
          if (!r) return std::unexpected(r.error());
          // Replaces the whole record, so two "record" keys in one camera are not merged.
          cam.Record = std::move(*r);
        }
      }
      // Waits until every key of the camera is read, because the name or host used in the message
      // may stand after "record" in the object.
      if (cam.Record) {
        // Named by what a person wrote, since ids come later.
        std::string who = "camera " + core::Quote(cam.Name.empty() ? cam.Host : cam.Name) + " (" + where1 + ")";
        if (auto ok = checkRecording(*cam.Record, who); !ok) return std::unexpected(ok.error());
      }
    }
    out.push_back(std::move(cam));
  }
  return out;
}

using Decoded = std::variant<std::string, bool, int, double, std::vector<std::string>, std::vector<StaticCamera>>;

// Chooses the decoder from the static type of the member pointer. Except for durations, which come
// back as their text, the alternative returned has the member's own type; applyText depends on
// that when it takes the value out.
core::Result<Decoded> decodeField(const Field& f, const bj::value& v) {
  auto wrap = [](auto r) -> core::Result<Decoded> {
    if (!r) return std::unexpected(r.error());
    return Decoded(std::move(*r));
  };
  return std::visit(
      [&](auto m) -> core::Result<Decoded> {
        using M = decltype(m);
        if constexpr (std::is_same_v<M, std::string Config::*> || std::is_same_v<M, DurationField>) {
          return wrap(asString(v, f.key));
        } else if constexpr (std::is_same_v<M, bool Config::*>) {
          return wrap(asBool(v, f.key));
        } else if constexpr (std::is_same_v<M, int Config::*>) {
          return wrap(asInt(v, f.key));
        } else if constexpr (std::is_same_v<M, double Config::*>) {
          return wrap(asNumber(v, f.key));
        } else if constexpr (std::is_same_v<M, std::vector<std::string> Config::*>) {
          return wrap(asStringList(v, f.key));
        } else {
          return wrap(asCameras(v, f.key));
        }
      },
      f.member);
}

// The file as settings: each one absent or present with its value. When two
// keys name one setting, the later one wins; null makes it absent again.
core::Result<std::vector<std::optional<Decoded>>> decodeFile(const bj::value& root) {
  // Collected apart from the Config, so a wrong type anywhere is found before applyText has
  // changed anything.
  std::vector<std::optional<Decoded>> present(kFieldCount);
  // A document that is just null counts as a file with no settings.
  if (root.is_null()) return present;
  if (!root.is_object()) return std::unexpected(core::Error("expected a JSON object"));
  for (const auto& kv : root.get_object()) {
    for (size_t i = 0; i < kFieldCount; ++i) {
      if (!core::EqualFoldKey(kFields[i].key, kv.key())) continue;
      if (kv.value().is_null()) {
        present[i].reset();
      } else {
        auto d = decodeField(kFields[i], kv.value());
        // A value of the wrong type fails at once, even if another spelling of the key would have
        // replaced it.
        if (!d) return std::unexpected(d.error());
        present[i] = std::move(*d);
      }
      break;
    }
  }
  return present;
}

// The last value of key (matched without regard to case) in an object; a
// value of another type is an error.
core::Result<std::optional<std::string>> lookupString(const bj::value& root, std::string_view key) {
  std::optional<std::string> out;
  if (root.is_null()) return out;
  if (!root.is_object()) return std::unexpected(core::Error("expected a JSON object"));
  for (const auto& kv : root.get_object()) {
    if (!core::EqualFoldKey(kv.key(), key)) continue;
    if (kv.value().is_null()) {
      out.reset();
      continue;
    }
    auto s = asString(kv.value(), key);
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
  }
  return out;
}

// The file's named setting after comments are stripped; none on any failure.
std::optional<std::string> readOneSetting(const std::string& path, std::string_view key) {
  // Other settings are not decoded, so a wrong type elsewhere in the file does not matter here. A
  // missing file, broken JSON, a value that is not a string and an absent key all give the same
  // answer.
  auto data = core::ReadFile(path);
  if (!data) return std::nullopt;
  auto v = parseJSON(*data);
  if (!v) return std::nullopt;
  stripComments(*v);
  auto s = lookupString(*v, key);
  if (!s) return std::nullopt;
  return *s;
}

}  // namespace

core::Result<bj::value> parseJSON(std::string_view data) {
  bj::parse_options opts;
  // Boost.JSON's own default limit is 32 levels. The functions that walk the result recurse once
  // per level, so this number also bounds their stack use.
  opts.max_depth = 10000;
  // Strings with bytes that are not valid UTF-8 are let through, not treated as syntax errors.
  opts.allow_invalid_utf8 = true;
  bj::stream_parser p({}, opts);
  boost::system::error_code ec;
  size_t n = p.write(data.data(), data.size(), ec);
  if (!ec) {
    n = data.size();
    // Text that breaks off, as in "{", is an error only once the parser is told that no more is
    // coming. n is set to the full length first, so a failure here is placed at the end of the
    // text.
    p.finish(ec);
  }
  if (ec == bj::error::incomplete) return core::Fail("unexpected end of JSON input");
  if (ec) {
    size_t line = 1, col = 1;
    for (size_t i = 0; i < n && i < data.size(); ++i) {
      if (data[i] == '\n') {
        ++line, col = 1;
      } else {
        ++col;
      }
    }
    return core::Fail(ec.message() + " at line " + std::to_string(line) + ", column " + std::to_string(col));
  }
  return p.release();
}

// Works in place and at every depth. It has to run before unknownKeys, which would otherwise list
// each comment key as a mistake.
void stripComments(bj::value& v) {
  if (v.is_array()) {
    for (auto& e : v.get_array()) stripComments(e);
  } else if (v.is_object()) {
    auto& o = v.get_object();
    for (auto it = o.begin(); it != o.end();) {
      if (it->key().starts_with("//")) {
        // The erased slot may now hold an entry not yet looked at, so the returned position is
        // examined without moving on.
        it = o.erase(it);
      } else {
        stripComments(it->value());
        ++it;
      }
    }
  }
}

// Expects comment keys to be gone already. Sorting makes the list independent of the order of keys
// in the file.
std::vector<std::string> unknownKeys(const bj::value& v) {
  std::vector<std::string> out;
  collectUnknown(v, &fileShape(), "", out);
  std::sort(out.begin(), out.end());
  return out;
}

// A file that cannot be read is an error, a missing one included; whether a file is required at
// all is for the caller to decide.
core::Result<void> applyFile(Config& c, const std::string& path) {
  auto data = core::ReadFile(path);
  if (!data) return core::Fail("read config file", data.error());
  return applyText(c, *data, path);
}

// The path serves only for messages; the text may come from anywhere.
core::Result<void> applyText(Config& c, std::string_view data, const std::string& path) {
  const std::string parseContext = "parse config file " + path;
  auto root = parseJSON(data);
  if (!root) return core::Fail(parseContext, root.error());
  stripComments(*root);
  auto present = decodeFile(*root);
  if (!present) return core::Fail(parseContext, present.error());
  // Replaces any earlier list. Unknown keys do not fail the load; they are only recorded.
  c.UnknownKeys = unknownKeys(*root);

  for (size_t i = 0; i < kFieldCount; ++i) {
    // Absent or null in the file: the Config keeps the value it came with.
    if (!(*present)[i]) continue;
    Decoded& d = *(*present)[i];
    const Field& f = kFields[i];
    // Durations are handled apart because the decoded text still has to be parsed, which can fail.
    // Such an error comes after the settings earlier in the table have been stored, unlike the
    // decoding errors above.
    if (auto* dur = std::get_if<DurationField>(&f.member)) {
      const auto& s = std::get<std::string>(d);
      auto v = core::ParseDuration(s);
      if (!v) return core::Fail("parse " + std::string(f.key) + " " + core::Quote(s), v.error());
      c.*(dur->member) = *v;
      continue;
    }
    std::visit(
        [&](auto m) {
          using M = decltype(m);
          // The visitor is compiled for each kind of member, and a DurationField is not a member
          // pointer, so this branch has to be left out for it at compile time.
          if constexpr (!std::is_same_v<M, DurationField>) {
            using T = std::remove_reference_t<decltype(c.*m)>;
            // T is the member's type, which is also the alternative decodeField produced for this
            // row, so the get matches.
            c.*m = std::move(std::get<T>(d));
          }
        },
        f.member);
  }
  return {};
}

}  // namespace detail

// A setting that is blank or cannot be read falls back to the default beside the file. Trimming is
// only for the test: the value is returned with its spaces as written.
std::string RecordingsDirOf(const std::string& configPath) {
  auto v = detail::readOneSetting(configPath, "recordingsDir");
  if (v && !core::TrimSpace(*v).empty()) return *v;
  return DefaultRecordingsDir(configPath);
}

std::string DetectDirOf(const std::string& configPath) {
  auto v = detail::readOneSetting(configPath, "detectDir");
  if (!v) return "";
  return std::string(core::TrimSpace(*v));
}

// Reads the raw object without the field table, so settings outside these five may have any type.
// A key is matched whatever its case, and a null is passed over, leaving what was read before.
FileSettings fromFile(const std::string& path) {
  if (path.empty()) return {};
  auto data = core::ReadFile(path);
  if (!data) return {};
  auto root = detail::parseJSON(*data);
  if (!root || root->is_null()) return {};
  if (!root->is_object()) return {};
  FileSettings out;
  for (const auto& kv : root->get_object()) {
    const bj::value& v = kv.value();
    if (v.is_null()) continue;
    std::string* target = nullptr;
    if (core::EqualFoldKey(kv.key(), "cloudUrl")) target = &out.CloudURL;
    if (core::EqualFoldKey(kv.key(), "apiAddr")) target = &out.APIAddr;
    if (core::EqualFoldKey(kv.key(), "publicHost")) target = &out.PublicHost;
    if (core::EqualFoldKey(kv.key(), "tlsCert")) target = &out.TLSCert;
    if (target != nullptr) {
      // Returns a fresh empty result, dropping settings already read, so callers do not get half
      // of a malformed file.
      if (!v.is_string()) return {};
      *target = std::string(v.get_string());
    } else if (core::EqualFoldKey(kv.key(), "tlsSelfSigned")) {
      if (!v.is_bool()) return {};
      out.TLSSelfSigned = v.get_bool();
    }
  }
  return out;
}

}  // namespace vistrel::config
