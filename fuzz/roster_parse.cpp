// The roster document as the cloud hands it over once opened (the app, or
// whoever holds the relay's public key, writes it): the reader keeps to its
// limits, the plans it derives are normalised, and what we write from a
// parsed roster reads back the same.
#include <cmath>

#include "fuzz_input.hpp"
#include "roster/roster.hpp"

using namespace vistrel::roster;

namespace {

// Bounds are inclusive, so 0 and 1 pass, while a NaN coordinate fails because it compares false
// with both. No polygons at all is accepted.
void checkZones(const Zones& z) {
  FUZZ_CHECK(z.size() <= kMaxPolygons);
  for (const auto& poly : z) {
    FUZZ_CHECK(poly.size() >= kMinPoints && poly.size() <= kMaxPoints);
    for (const auto& p : poly) FUZZ_CHECK(p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1);
  }
}

// Coordinates may come back a rounding step apart: JSON numbers are
// decimal.
bool sameZones(const Zones& a, const Zones& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t k = 0; k < a[i].size(); ++k) {
      // Polygons and points are matched by position, so a changed order counts as a difference.
      // 0.3 against 0.30000000000000004 is about 6e-17 apart and passes.
      if (std::fabs(a[i][k].x - b[i][k].x) > 1e-12 || std::fabs(a[i][k].y - b[i][k].y) > 1e-12) return false;
    }
  }
  return true;
}

// Takes both cameras by value because it strips their zones: those are compared with the tolerance
// first, then everything left is compared with ==.
bool sameCamera(Camera a, Camera b) {
  if (a.record && b.record && a.record->detect && b.record->detect) {
    auto &da = a.record->detect->zones, &db = b.record->detect->zones;
    // Absent zones and an empty list are not the same thing, so presence must match before the
    // contents are looked at.
    if (da.has_value() != db.has_value() || (da && !sameZones(*da, *db))) return false;
    da.reset();
    db.reset();
  }
  // When only one side has privacy, nothing is cleared here and the difference is left to the ==
  // below.
  if (a.privacy && b.privacy) {
    if (!sameZones(a.privacy->zones, b.privacy->zones)) return false;
    a.privacy->zones.clear();
    b.privacy->zones.clear();
  }
  return a == b;
}

bool sameCameras(const std::vector<Camera>& a, const std::vector<Camera>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!sameCamera(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = Parse(vistrel::fuzz::AsText(data, size));
  // A refused document ends the run; the rules below bind only what the reader accepted.
  if (!d) return 0;
  FUZZ_CHECK(d->schema == 1);

  for (const auto& c : d->AllCameras()) {
    if (c.privacy) checkZones(c.privacy->zones);
    FUZZ_CHECK(!(c.privacy && c.PrivacyUnreadable));
    if (c.record && c.record->detect && c.record->detect->zones) checkZones(*c.record->detect->zones);
    auto [host, port] = c.Address();
    FUZZ_CHECK(port > 0);
    // The checks read the derived plan r, not c.record, which may hold values the plan does not
    // keep.
    if (auto r = c.Recordable()) {
      FUZZ_CHECK(ValidID(c.id));
      FUZZ_CHECK(r->role == "owner" || r->role == "standby");
      FUZZ_CHECK(r->mode == "continuous");
      FUZZ_CHECK(r->retain == "events" || r->retain == "all");
      FUZZ_CHECK(r->stream == "main" || r->stream == "sub");
      FUZZ_CHECK(r->retentionDays >= 1 && r->retentionDays <= 365);
      if (r->detect) {
        FUZZ_CHECK(r->detect->On());
        FUZZ_CHECK(r->detect->sensitivity >= 1 && r->detect->sensitivity <= 5);
      }
      // A camera that can be recorded must also yield a mask plan; the reverse is not required,
      // hence the separate check after this block.
      FUZZ_CHECK(c.Maskable().has_value());
    }
    if (auto m = c.Maskable()) FUZZ_CHECK(m->stream == "main" || m->stream == "sub");
  }
  size_t withHost = 0;
  // Adds 0 or 1 per camera: three cameras, one without a host, must give two targets.
  for (const auto& c : d->AllCameras()) withHost += !c.host.empty();
  FUZZ_CHECK(d->Targets().size() == withHost);
  auto scopes = d->SiteScopes();
  FUZZ_CHECK(scopes.size() == d->siteTokens.size());
  for (const auto& [site, s] : scopes) FUZZ_CHECK(d->siteTokens.contains(site));

  auto back = Parse(Marshal(*d));
  FUZZ_CHECK(back.has_value());
  // The two lists are compared separately, so a camera that moved from one to the other would be
  // noticed.
  FUZZ_CHECK(sameCameras(back->cameras, d->cameras));
  FUZZ_CHECK(sameCameras(back->privacyCameras, d->privacyCameras));
  FUZZ_CHECK(back->apiToken == d->apiToken && back->siteTokens == d->siteTokens);
  FUZZ_CHECK(back->peerKeys == d->peerKeys && back->peers == d->peers);
  return 0;
}
