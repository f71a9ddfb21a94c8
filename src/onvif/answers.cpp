/*
 * Extracts plain values from the SOAP text a camera returns. Most readers go through answerOf,
 * which parses the text and finds the expected answer element; the rest then look up child
 * elements by name. Readers that return a Result fail when that element is absent, while those
 * that return a string or an optional give an empty value instead. No state is kept between calls.
 */
#include "onvif/answers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/text.hpp"
#include "core/xml.hpp"
#include "onvif/soap.hpp"

namespace vistrel::onvif {

using core::xml::Children;
using core::xml::Find;
using core::xml::Text;

namespace {

core::Error unreadable(std::string_view op) {
  return core::Error("onvif " + std::string(op) + ": the camera's answer is not readable");
}

// Integers as cameras write them; a fraction is cut, anything else is 0.
int64_t toInt(std::string_view text) {
  // The whole text must be a number: "25" gives 25, "29.97" fails as an integer and is cut to 29
  // by the second attempt, and "25fps" gives 0. The 9e18 bound stays below the int64 maximum of
  // about 9.22e18, beyond which the cast would be undefined.
  std::string_view t = core::Trim(text);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec == std::errc() && p == t.data() + t.size()) return v;
  double d = 0;
  auto [p2, ec2] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec2 == std::errc() && p2 == t.data() + t.size() && std::isfinite(d) && std::fabs(d) < 9e18) return int64_t(d);
  return 0;
}

// The answer element inside the envelope's body; empty when the text is no
// such SOAP answer.
struct Answer {
  // The node only points into this document, so it is valid no longer than the Answer that owns
  // both. Moving an Answer keeps the document at its address.
  std::unique_ptr<pugi::xml_document> doc;
  pugi::xml_node node;
};

Answer answerOf(std::string_view text, std::string_view element) {
  Answer a;
  a.doc = ParseXML(text);
  // When the text does not parse, the node stays empty, which is what the callers test.
  if (a.doc) a.node = Find(BodyOf(*a.doc), {element});
  return a;
}

}  // namespace

std::string ReadCapabilityAddr(std::string_view answer, std::string_view category) {
  auto doc = ParseXML(answer);
  if (!doc) return {};
  return std::string(
      core::Trim(Text(Find(BodyOf(*doc), {"GetCapabilitiesResponse", "Capabilities", category, "XAddr"}))));
}

std::string ReadServiceAddr(std::string_view answer, std::string_view space) {
  auto a = answerOf(answer, "GetServicesResponse");
  for (auto s : Children(a.node, "Service")) {
    if (core::Trim(Text(Find(s, {"Namespace"}))) != space) continue;
    std::string x(core::Trim(Text(Find(s, {"XAddr"}))));
    // A matching entry without an address does not end the search; a later one with the same
    // namespace may have it.
    if (!x.empty()) return x;
  }
  return {};
}

core::Result<std::vector<Profile>> ReadProfiles(std::string_view answer) {
  auto a = answerOf(answer, "GetProfilesResponse");
  // A missing answer element is an error, but an answer that lists no profiles gives an empty
  // list.
  if (!a.node) return std::unexpected(unreadable("GetProfiles"));
  std::vector<Profile> out;
  for (auto p : Children(a.node, "Profiles")) {
    Profile pr;
    // No field is required: a missing token attribute reads as "", and the profile is listed
    // whatever it lacks.
    pr.Token = p.attribute("token").value();
    pr.Name = core::Trim(Text(Find(p, {"Name"})));
    auto vec = Find(p, {"VideoEncoderConfiguration"});
    pr.Encoding = core::Trim(Text(Find(vec, {"Encoding"})));
    pr.Width = toInt(Text(Find(vec, {"Resolution", "Width"})));
    pr.Height = toInt(Text(Find(vec, {"Resolution", "Height"})));
    pr.FrameRate = toInt(Text(Find(vec, {"RateControl", "FrameRateLimit"})));
    pr.Bitrate = toInt(Text(Find(vec, {"RateControl", "BitrateLimit"})));
    pr.AudioEncoding = core::Trim(Text(Find(p, {"AudioEncoderConfiguration", "Encoding"})));
    // The element alone is not enough; its token must be non-empty too.
    pr.PTZ = !std::string_view(Find(p, {"PTZConfiguration"}).attribute("token").value()).empty();
    out.push_back(std::move(pr));
  }
  return out;
}

std::string ReadStreamURI(std::string_view answer) {
  auto doc = ParseXML(answer);
  if (!doc) return {};
  return std::string(core::Trim(Text(Find(BodyOf(*doc), {"GetStreamUriResponse", "MediaUri", "Uri"}))));
}

void SortProfiles(std::vector<Profile>& profiles) {
  // A camera may claim any size: the product must not overflow.
  auto pixels = [](const Profile& p) { return __int128(p.Width) * p.Height; };
  // For example 1920x1080 is 2073600 pixels and comes before 640x360 with 230400. A profile whose
  // size was missing counts as 0 and falls behind those with a real size.
  std::stable_sort(profiles.begin(), profiles.end(),
                   [&](const Profile& a, const Profile& b) { return pixels(a) > pixels(b); });
}

core::Result<std::string> ReadVideoSource(std::string_view answer, std::string_view profile) {
  auto a = answerOf(answer, "GetProfilesResponse");
  if (!a.node) return std::unexpected(unreadable("GetProfiles"));
  std::string first;
  for (auto p : Children(a.node, "Profiles")) {
    std::string src(core::Trim(Text(Find(p, {"VideoSourceConfiguration", "SourceToken"}))));
    if (src.empty()) continue;
    // The wanted profile wins wherever it stands in the list, so the loop goes on after noting a
    // fallback. If that profile names no source, the fallback is used for it as well.
    if (p.attribute("token").value() == profile) return src;
    if (first.empty()) first = src;
  }
  if (first.empty()) return core::Fail("onvif: no profile names its video source");
  return first;
}

core::Result<std::vector<Preset>> ReadPresets(std::string_view answer) {
  auto a = answerOf(answer, "GetPresetsResponse");
  if (!a.node) return std::unexpected(unreadable("GetPresets"));
  std::vector<Preset> out;
  for (auto p : Children(a.node, "Preset")) {
    std::string token = p.attribute("token").value();
    // Presets are recalled by token, so one without a token could not be used.
    if (token.empty()) continue;
    std::string name(core::Trim(Text(Find(p, {"Name"}))));
    out.push_back({token, name.empty() ? token : name});
  }
  return out;
}

core::Result<std::vector<std::string>> ReadIrCutModes(std::string_view answer) {
  auto a = answerOf(answer, "GetOptionsResponse");
  if (!a.node) return std::unexpected(unreadable("GetOptions"));
  // Flags absorb modes the camera lists twice and let the output keep a fixed order, whatever
  // order the camera used. Values that map to none of the three are dropped.
  bool has[3] = {false, false, false};
  for (auto m : Children(Find(a.node, {"ImagingOptions"}), "IrCutFilterModes")) {
    std::string mode = FromIrCut(Text(m));
    if (mode == "auto") has[0] = true;
    if (mode == "day") has[1] = true;
    if (mode == "night") has[2] = true;
  }
  std::vector<std::string> out;
  if (has[0]) out.emplace_back("auto");
  if (has[1]) out.emplace_back("day");
  if (has[2]) out.emplace_back("night");
  return out;
}

core::Result<std::string> ReadIrCutMode(std::string_view answer) {
  auto a = answerOf(answer, "GetImagingSettingsResponse");
  if (!a.node) return std::unexpected(unreadable("GetImagingSettings"));
  return FromIrCut(Text(Find(a.node, {"ImagingSettings", "IrCutFilter"})));
}

std::optional<std::chrono::system_clock::time_point> ReadSystemTime(std::string_view answer) {
  auto a = answerOf(answer, "GetSystemDateAndTimeResponse");
  pugi::xml_node utc = Find(a.node, {"SystemDateAndTime", "UTCDateTime"});
  if (!utc) return std::nullopt;
  auto field = [&](std::string_view part, std::string_view name) { return toInt(Text(Find(utc, {part, name}))); };
  int64_t year = field("Date", "Year"), month = field("Date", "Month"), day = field("Date", "Day");
  // Missing numbers read as 0, and a year of 0 is refused by the range check below.
  int64_t hour = field("Time", "Hour"), minute = field("Time", "Minute"), second = field("Time", "Second");
  // The clock's nanoseconds end in 2262; a camera claiming a later year is
  // as unusable as one claiming none.
  if (year < 1970 || year > 2200 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  // The calendar types hold small numbers, so a huge value could wrap into a valid one. Clamping
  // to 0 and 13, or 0 and 32, keeps a bad month or day bad, and ok() then refuses it along with
  // dates such as 30 February.
  std::chrono::year_month_day date{std::chrono::year(int(year)),
                                   std::chrono::month(unsigned(std::clamp<int64_t>(month, 0, 13))),
                                   std::chrono::day(unsigned(std::clamp<int64_t>(day, 0, 32)))};
  if (!date.ok()) return std::nullopt;
  // Second 60, a leap second, rolls over: 23:59:60 becomes 00:00:00 of the next day.
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

}  // namespace vistrel::onvif
