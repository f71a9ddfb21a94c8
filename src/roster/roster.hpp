// The account's camera roster for one relay: its document, read leniently
// below the document level, and the questions other parts ask of a camera
// (its address, its recording and masking plans, the site scopes).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "core/error.hpp"
#include "roster/seal.hpp"
#include "scope/scope.hpp"

namespace vistrel::roster {

// A point of a zone polygon, fractions of the picture's width and height.
struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
using Polygon = std::vector<Point>;
using Zones = std::vector<Polygon>;

// Polygons kept of a zone list, and the points a polygon may have.
inline constexpr size_t kMaxPolygons = 4;
inline constexpr size_t kMinPoints = 3;
inline constexpr size_t kMaxPoints = 8;

struct DetectSettings {
  bool motion = false, person = false, animal = false;
  std::optional<bool> vehicle;
  int sensitivity = 0;
  std::optional<Zones> zones;

  bool On() const { return motion || person || animal || vehicle.value_or(false); }
  friend bool operator==(const DetectSettings&, const DetectSettings&) = default;
};

struct NotifySettings {
  bool person = false, animal = false, vehicle = false, motion = false;
  friend bool operator==(const NotifySettings&, const NotifySettings&) = default;
};

struct PrivacySettings {
  Zones zones;  // empty: the whole picture
  friend bool operator==(const PrivacySettings&, const PrivacySettings&) = default;
};

// How this relay takes part in recording a camera. It holds the camera's
// credentials: it never reaches a log (see the operator<< below).
struct RecordSettings {
  std::string role;  // "owner", "standby", anything else: none
  std::string owner, standby;
  std::string mode;                   // "continuous" or "events"
  std::optional<std::string> retain;  // "events", anything else: all
  std::optional<DetectSettings> detect;
  std::optional<NotifySettings> notify;
  std::string stream;  // "main" or "sub"
  int retentionDays = 0;
  bool audio = false;
  std::string rtspUri;
  int onvifPort = 0;
  std::string profileToken, username, password;
  friend bool operator==(const RecordSettings&, const RecordSettings&) = default;
};
// Always "[redacted]".
std::ostream& operator<<(std::ostream& os, const RecordSettings&);

struct Camera {
  std::string name;
  std::string host;  // may hold "host:port"
  int port = 0;
  std::string id;
  std::string site;
  std::optional<RecordSettings> record;
  std::optional<PrivacySettings> privacy;
  // A privacy value was there but could not be read.
  bool PrivacyUnreadable = false;

  // The camera's address: a port inside host wins; 554 when none is set.
  std::pair<std::string, int> Address() const;
  // The normalised plan when the camera may be recorded.
  std::optional<RecordSettings> Recordable() const;
  // The plan as masking needs it, when the camera may be masked.
  std::optional<RecordSettings> Maskable() const;
  friend bool operator==(const Camera&, const Camera&) = default;
};

struct Target {
  std::string Name;
  std::string Host;
  int Port = 0;
  friend bool operator==(const Target&, const Target&) = default;
};

struct Data {
  int schema = 1;
  std::vector<Camera> cameras;
  std::vector<Camera> privacyCameras;
  std::string apiToken;
  std::map<std::string, std::string> siteTokens;
  std::map<std::string, std::string> peerKeys;
  std::map<std::string, std::string> peers;

  // The privacy cameras, then the others.
  std::vector<Camera> AllCameras() const;
  // Every camera with a host, in AllCameras' order.
  std::vector<Target> Targets() const;
  // Per site of siteTokens, the addresses and ids of its cameras.
  std::map<std::string, scope::Scope> SiteScopes() const;
  friend bool operator==(const Data&, const Data&) = default;
};

// The document from the opened blob; empty plaintext is an empty roster.
core::Result<Data> Parse(std::string_view plaintext);
// The document as the app writes it (keys in their declared order).
std::string Marshal(const Data& d);

// Zone polygons read leniently: never an error, bad polygons dropped.
Zones ParseZones(const boost::json::value& v);
boost::json::value ZonesJSON(const Zones& z);

// An id a camera may be recorded under: 1 to 128 of letters, digits, ".",
// "_" and "-", and neither "." nor "..".
bool ValidID(std::string_view id);

}  // namespace vistrel::roster
