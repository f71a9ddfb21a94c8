// The configuration file as a person or a tool may write it: errors are
// errors, comments are gone at every depth, unknown keys are listed sorted,
// and laying the same file over a configuration twice changes nothing more.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "config/file.hpp"
#include "core/text.hpp"
#include "fuzz_input.hpp"

using namespace vistrel::config;
namespace bj = boost::json;

namespace {

// No key beginning with "//" anywhere, walked without recursion.
bool commentFree(const bj::value& root) {
  std::vector<const bj::value*> todo{&root};
  while (!todo.empty()) {
    const bj::value* v = todo.back();
    todo.pop_back();
    if (v->is_array()) {
      for (const auto& e : v->get_array()) todo.push_back(&e);
    } else if (v->is_object()) {
      for (const auto& kv : v->get_object()) {
        if (kv.key().starts_with("//")) return false;
        todo.push_back(&kv.value());
      }
    }
  }
  return true;
}

bool sameConfig(const Config& a, const Config& b) {
  auto cams = [](const Config& c) {
    std::vector<std::tuple<std::string, std::string, int>> out;
    for (const auto& s : c.Cameras) out.emplace_back(s.Name, s.Host, s.Port);
    return out;
  };
  return a.APIAddr == b.APIAddr && a.RelayBind == b.RelayBind && a.RelayPortStart == b.RelayPortStart &&
         a.PublicHost == b.PublicHost && a.Token == b.Token && a.TLSSelfSigned == b.TLSSelfSigned &&
         a.DiscoveryInterval == b.DiscoveryInterval && a.Discovery == b.Discovery && a.LogLevel == b.LogLevel &&
         cams(a) == cams(b) && a.StunServers == b.StunServers && a.VaultInterval == b.VaultInterval &&
         a.MinFreePercent == b.MinFreePercent && a.MaxRecordingGB == b.MaxRecordingGB &&
         a.DetectThreads == b.DetectThreads && a.UnknownKeys == b.UnknownKeys;
}

// The last value of a top-level key, matched without regard to case.
const bj::value* lastOf(const bj::value& root, std::string_view key) {
  const bj::value* out = nullptr;
  if (!root.is_object()) return nullptr;
  for (const auto& kv : root.get_object()) {
    std::string_view k = kv.key();
    if (vistrel::core::EqualFold(k, key)) out = &kv.value();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = vistrel::fuzz::AsText(data, size);

  Config c;
  auto applied = detail::applyText(c, text, "relay.json");

  auto parsed = detail::parseJSON(text);
  if (!parsed) {
    FUZZ_CHECK(!applied);
    FUZZ_CHECK(!parsed.error().Text().empty());
    return 0;
  }
  detail::stripComments(*parsed);
  FUZZ_CHECK(commentFree(*parsed));
  auto unknown = detail::unknownKeys(*parsed);
  FUZZ_CHECK(std::is_sorted(unknown.begin(), unknown.end()));
  // Each one names a key of the document without comments: at the top, or
  // inside a camera.
  std::set<std::string> paths;
  if (parsed->is_object()) {
    for (const auto& kv : parsed->get_object()) {
      paths.emplace(kv.key());
      // A list of cameras, or one camera written without its list (the
      // reader refuses that, but still names the keys it does not know).
      auto addCamera = [&](const boost::json::value& cam) {
        if (!cam.is_object()) return;
        for (const auto& f : cam.get_object()) paths.insert(std::string(kv.key()) + "." + std::string(f.key()));
      };
      if (kv.value().is_array()) {
        for (const auto& cam : kv.value().get_array()) addCamera(cam);
      } else {
        addCamera(kv.value());
      }
    }
  }
  for (const auto& k : unknown) FUZZ_CHECK(paths.contains(k));

  if (!applied) {
    FUZZ_CHECK(!applied.error().Text().empty());
    return 0;
  }
  FUZZ_CHECK(parsed->is_object() || parsed->is_null());
  FUZZ_CHECK(c.UnknownKeys == unknown);
  // The settings read are the file's own.
  if (auto* v = lastOf(*parsed, "apiAddr"); v && !v->is_null()) FUZZ_CHECK(c.APIAddr == v->get_string());
  if (auto* v = lastOf(*parsed, "token"); v && !v->is_null()) FUZZ_CHECK(c.Token == v->get_string());
  if (auto* v = lastOf(*parsed, "cameras"); v && !v->is_null()) {
    FUZZ_CHECK(c.Cameras.size() == v->get_array().size());
  }

  // Laid over its own result, the file changes nothing.
  Config again = c;
  FUZZ_CHECK(detail::applyText(again, text, "relay.json").has_value());
  FUZZ_CHECK(sameConfig(c, again));
  return 0;
}
