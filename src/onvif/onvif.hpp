// The ONVIF client: SOAP 1.2 over HTTP to a camera's device, media, PTZ and
// imaging services. Every operation starts from the device service address
// and the credentials the caller passes; all the client keeps is what it
// learnt of each camera's clock and HTTP authentication.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/log.hpp"

namespace vistrel::net {
class HTTPClient;
}

namespace vistrel::onvif {

namespace asio = boost::asio;

// The kinds of failure callers tell apart. A SOAP fault or an HTTP error
// from the camera carries ErrFault, or ErrUnauthorised when the camera
// refused the credentials; both carry the HTTP status (core::Error::Status).
inline const core::Sentinel ErrFault{"onvif: the camera answered with an error"};
inline const core::Sentinel ErrUnauthorised{"onvif: the camera refused the credentials"};
inline const core::Sentinel ErrNoPTZ{"onvif: this camera has no PTZ service — it does not move"};
inline const core::Sentinel ErrNoDayNight{"onvif: this camera has no imaging service or no IR-cut filter control"};
// The error's own text names the mode and the modes the camera has.
inline const core::Sentinel ErrModeNotSupported{"onvif: this camera does not support the mode"};

// A camera's answer that is an error: "onvif GetProfiles: <fault> (HTTP 400)".
struct Error {
  std::string Action;  // the full action URI
  int Status = 0;
  std::string Fault;
  // The fault's subcodes by local name, outermost first.
  std::vector<std::string> Codes = {};
  // Refused at the HTTP level although HTTP Digest was answered.
  bool HTTPRefused = false;

  std::string Text() const;
  // The fault text speaks of refused credentials, or a subcode is one of
  // WS-Security's refusals.
  bool Unauthorised() const;
  // A subcode with this local name, in any letter case.
  bool HasCode(std::string_view code) const;
  // As a core::Error with ErrUnauthorised or ErrFault and the status.
  core::Error ToError() const;
};

// Whether err is a camera's error answer (ErrFault or ErrUnauthorised).
bool IsCameraError(const core::Error& err);

struct Profile {
  std::string Token;
  std::string Name;
  std::string Encoding;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t FrameRate = 0;
  int64_t Bitrate = 0;
  std::string AudioEncoding;
  std::string StreamURI;
  bool PTZ = false;

  boost::json::object ToJSON() const;
};

struct Preset {
  std::string Token;
  std::string Name;

  boost::json::object ToJSON() const;
};

struct DayNightState {
  std::string Mode;                // "auto", "day", "night" or "unknown"
  std::vector<std::string> Modes;  // supported, in the order auto, day, night

  boost::json::object ToJSON() const;
};

// Velocities from -1 to 1.
struct Move {
  double Pan = 0;
  double Tilt = 0;
  double Zoom = 0;
};

// One camera operation's target: the device service address (the XAddr
// found by discovery) and the credentials the app sent.
struct Target {
  std::string xaddr;
  std::string user;
  core::Secret password;
};

class Client {
 public:
  // Without an HTTP client each call uses a fresh one limited to 8 s.
  explicit Client(std::shared_ptr<const net::HTTPClient> http = nullptr);

  // Every operation may be used by many requests at once. The client must
  // outlive the calls.
  asio::awaitable<core::Result<std::vector<Profile>>> Profiles(core::ContextPtr ctx, Target t) const;
  // A timeout of zero or less moves for 1 s.
  asio::awaitable<core::Result<void>> ContinuousMove(core::ContextPtr ctx, Target t, std::string profile, Move m,
                                                     core::Duration timeout) const;
  asio::awaitable<core::Result<void>> StopPTZ(core::ContextPtr ctx, Target t, std::string profile) const;
  asio::awaitable<core::Result<std::vector<Preset>>> Presets(core::ContextPtr ctx, Target t, std::string profile) const;
  asio::awaitable<core::Result<void>> GotoPreset(core::ContextPtr ctx, Target t, std::string profile,
                                                 std::string preset) const;
  asio::awaitable<core::Result<void>> GotoHome(core::ContextPtr ctx, Target t, std::string profile) const;
  asio::awaitable<core::Result<void>> SavePreset(core::ContextPtr ctx, Target t, std::string profile,
                                                 std::string name) const;
  // An empty mode only reads.
  asio::awaitable<core::Result<DayNightState>> DayNight(core::ContextPtr ctx, Target t, std::string profile,
                                                        std::string mode) const;

 private:
  // absent, when given, is the answer to a fault that says the camera has
  // no such action or service (a capability question's "no").
  asio::awaitable<core::Result<std::string>> call(core::ContextPtr ctx, std::string addr, Target t, std::string action,
                                                  std::string body, const core::Sentinel* absent = nullptr) const;
  asio::awaitable<std::string> mediaAddr(core::ContextPtr ctx, Target t) const;
  asio::awaitable<core::Result<std::string>> ptzAddr(core::ContextPtr ctx, Target t) const;
  asio::awaitable<core::Result<std::string>> imagingAddr(core::ContextPtr ctx, Target t) const;
  asio::awaitable<core::Result<std::string>> videoSource(core::ContextPtr ctx, Target t, std::string profile) const;
  asio::awaitable<core::Result<std::vector<std::string>>> irCutModes(core::ContextPtr ctx, std::string addr, Target t,
                                                                     std::string source) const;
  asio::awaitable<core::Result<void>> setIrCut(core::ContextPtr ctx, std::string addr, Target t, std::string source,
                                               std::string mode) const;
  asio::awaitable<core::Result<void>> ptzCall(core::ContextPtr ctx, Target t, std::string op, std::string body) const;

  // What the client learnt of each camera, by device address: the offset
  // of its clock (Created is taken on the camera's clock once a camera
  // refused us and its clock differed from ours) and whether it wants HTTP
  // Digest besides the security header.
  struct Notes;
  asio::awaitable<core::Result<std::string>> exchange(core::ContextPtr ctx, std::string addr, Target t,
                                                      std::string action, std::string body,
                                                      std::optional<core::Duration> clockOffset,
                                                      const core::Sentinel* absent) const;

  std::shared_ptr<const net::HTTPClient> http_;
  std::shared_ptr<Notes> notes_;
};

}  // namespace vistrel::onvif
