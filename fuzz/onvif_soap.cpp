// A camera's SOAP answers as the ONVIF client reads them: faults, service
// addresses, profiles, presets, imaging options and settings, and the
// settings rebuilt with another IR-cut value, which the client sends back
// and so must be XML that carries the value chosen.
#include <string>

#include <boost/url/parse.hpp>

#include "core/text.hpp"
#include "core/uri.hpp"
#include "core/xml.hpp"
#include "fuzz_input.hpp"
#include "onvif/answers.hpp"
#include "onvif/soap.hpp"

using namespace vistrel::onvif;
using vistrel::core::xml::Children;
using vistrel::core::xml::Find;
using vistrel::core::xml::Text;

namespace {

// The base address checkRehosted passes to Rehost; its scheme, host and port are repeated there as
// literals, so the two must change together.
constexpr std::string_view kDevice = "http://192.0.2.10:8080/onvif/device_service";

bool trimmed(std::string_view s) {
  return s == vistrel::core::Trim(s);
}

// The rebuilt settings inside the request the client sends with them.
void checkRebuilt(const std::string& settings, const std::string& value) {
  // The settings are pasted in as raw markup, not escaped, so unbalanced tags in them would show
  // up as a parse failure or a wrong tree below.
  std::string body = "<SetImagingSettings xmlns=\"" + std::string(ns::kImaging) +
                     "\"><VideoSourceToken>vs0</VideoSourceToken><ImagingSettings>" + settings +
                     "</ImagingSettings><ForcePersistence>true</ForcePersistence></SetImagingSettings>";
  std::string request = Envelope("", "", body);
  auto doc = ParseXML(request);
  FUZZ_CHECK(doc != nullptr);
  pugi::xml_node set = Find(BodyOf(*doc), {"SetImagingSettings", "ImagingSettings"});
  FUZZ_CHECK(set);
  auto filters = Children(set, "IrCutFilter");
  // Exactly one filter element may remain: a rebuild that added the new value beside the old one
  // would give two.
  FUZZ_CHECK(filters.size() == 1);
  FUZZ_CHECK(Text(filters[0]) == value);
  FUZZ_CHECK(std::string_view(filters[0].child_value()) == value);
  FUZZ_CHECK(vistrel::core::Trim(Text(Find(BodyOf(*doc), {"SetImagingSettings", "ForcePersistence"}))) == "true");
}

// Whatever host, port or scheme the camera reported, the result must point at kDevice's; only the
// path and query are left unchecked.
void checkRehosted(std::string_view reported) {
  std::string out = Rehost(kDevice, reported);
  auto u = vistrel::core::ParseURI(out);
  FUZZ_CHECK(u.has_value());
  FUZZ_CHECK(u->scheme() == "http");
  FUZZ_CHECK(u->host() == "192.0.2.10");
  FUZZ_CHECK(u->port() == "8080");
  FUZZ_CHECK(!u->has_fragment());
}

}  // namespace

// The same text goes to each reader in turn, whatever kind of answer it resembles, so every reader
// also meets answers meant for another.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vistrel::fuzz::Input in(data, size);
  // One byte makes two choices: bit 0 picks the wanted name and the remainder by 3 the IR-cut
  // value. With 5 they are "main" and "AUTO", with 4 the empty name and "OFF".
  uint8_t pick = in.Byte();
  std::string_view answer = in.RestText();

  if (auto fault = FaultText(answer)) {
    FUZZ_CHECK(ParseXML(answer) != nullptr);
    FUZZ_CHECK(trimmed(*fault));
    auto full = ReadFault(answer);
    // Both fault readers must agree on the text, and the codes must come without a namespace
    // prefix, hence no colon.
    FUZZ_CHECK(full && full->text == *fault);
    for (const auto& code : full->codes) {
      FUZZ_CHECK(!code.empty() && trimmed(code) && code.find(':') == std::string::npos);
    }
  }

  for (std::string_view category : {"Media", "PTZ", "Imaging"}) {
    std::string x = ReadCapabilityAddr(answer, category);
    FUZZ_CHECK(trimmed(x));
    if (!x.empty()) checkRehosted(x);
  }
  std::string service = ReadServiceAddr(answer, ns::kImaging);
  FUZZ_CHECK(trimmed(service));
  if (!service.empty()) checkRehosted(service);

  if (auto profiles = ReadProfiles(answer)) {
    // Sorting keeps equal sizes in the camera's order: mark each profile
    // with its place to see it.
    std::vector<Profile> sorted = *profiles;
    for (size_t i = 0; i < sorted.size(); ++i) sorted[i].Token = std::to_string(i);
    SortProfiles(sorted);
    FUZZ_CHECK(sorted.size() == profiles->size());
    // Widened before multiplying, so that huge dimensions from a camera cannot overflow the
    // product.
    auto pixels = [](const Profile& p) { return __int128(p.Width) * p.Height; };
    for (size_t i = 1; i < sorted.size(); ++i) {
      __int128 a = pixels(sorted[i - 1]), b = pixels(sorted[i]);
      FUZZ_CHECK(a >= b);
      // Compared as numbers because as text "10" would sort before "9".
      if (a == b) FUZZ_CHECK(std::stoul(sorted[i - 1].Token) < std::stoul(sorted[i].Token));
    }
    // Checks the profiles as read, since the sorted copy had its tokens overwritten.
    for (const auto& p : *profiles) {
      FUZZ_CHECK(trimmed(p.Name) && trimmed(p.Encoding) && trimmed(p.AudioEncoding));
      (void)p.ToJSON();
    }
  }
  if (auto uri = ReadStreamURI(answer); !uri.empty()) FUZZ_CHECK(trimmed(uri));
  std::string wanted = pick & 1 ? "main" : "";
  if (auto src = ReadVideoSource(answer, wanted)) FUZZ_CHECK(!src->empty() && trimmed(*src));

  if (auto presets = ReadPresets(answer)) {
    for (const auto& p : *presets) FUZZ_CHECK(!p.Token.empty() && !p.Name.empty() && trimmed(p.Name));
  }

  if (auto modes = ReadIrCutModes(answer)) {
    // A subset of auto, day, night in that order.
    const char* order[] = {"auto", "day", "night"};
    // k never moves back, so a repeated, misplaced or unknown mode runs it to 3. For "day",
    // "auto": day stops at 1, k becomes 2, and auto then finds no match.
    size_t k = 0;
    for (const auto& m : *modes) {
      while (k < 3 && m != order[k]) ++k;
      FUZZ_CHECK(k < 3);
      ++k;
    }
  }
  if (auto mode = ReadIrCutMode(answer)) {
    FUZZ_CHECK(mode->empty() || *mode == "auto" || *mode == "day" || *mode == "night");
  }

  if (auto when = ReadSystemTime(answer)) {
    // Cut down to whole days because a calendar date is built from a day count; both year bounds
    // are inclusive.
    auto year = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(*when)).year();
    FUZZ_CHECK(year >= std::chrono::year(1970) && year <= std::chrono::year(2201));
  }

  const char* values[] = {"ON", "OFF", "AUTO"};
  std::string value = values[pick % 3];
  if (auto rebuilt = WithIrCut(answer, value)) {
    checkRebuilt(*rebuilt, value);
    FUZZ_CHECK(FromIrCut(value) == (value == "ON" ? "day" : value == "OFF" ? "night" : "auto"));
  }
  return 0;
}
