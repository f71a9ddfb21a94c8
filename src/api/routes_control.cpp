// Camera control through ONVIF: profiles, PTZ and day/night.
#include <boost/json/stream_parser.hpp>

#include "api/server.hpp"
#include "core/text.hpp"

namespace vistrel::api {

namespace bj = boost::json;
using net::Request;
using net::ResponseWriter;

namespace {

// In bytes. A body that ReadBody refuses is answered like one that does not decode.
constexpr size_t kControlBodyLimit = 4096;

const char* kNoCamera = "nessuna telecamera con quell'id";
const char* kManualCamera =
    "questa telecamera è stata aggiunta a mano e non ha un indirizzo ONVIF: la scoperta non l'ha mai vista";
const char* kUnreadable = "corpo non leggibile";
const char* kRefused = "la telecamera ha rifiutato utente e password";
// Ends in a colon and a space because the error's own text is appended to it.
const char* kNoAnswer = "la telecamera non ha risposto: ";
const char* kNeedProfile = "serve il profilo: in ONVIF il movimento appartiene a un profilo, non alla telecamera";

}  // namespace

// The fields any control route may read; each route asks for its own.
struct Server::ControlRequest {
  // A copy of the registry's entry, so the request does not depend on the registry while the
  // camera is being awaited.
  relayCamera cam;
  std::string username, password;
  std::string profileToken, preset, name;  // ptz
  double pan = 0, tilt = 0, zoom = 0;      // ptz
  std::string profile, mode;               // day/night

  // The credentials are the ones from this request's body, and stay empty when the body names
  // none.
  onvif::Target Target() const { return {cam.XAddr, username, core::Secret(password)}; }

  // Decodes the first JSON value of the body into the fields the route
  // reads; unknown keys are ignored, keys match without regard to case.
  bool Decode(std::string_view body, bool ptz, bool dayNight);
};

// Builds a table of the keys the route wants, each with the field it fills, and runs every member
// of the object through it. Keys outside the table are not even checked for type: with ptz false,
// {"pan":"x"} is accepted. After a false return some fields may already be set, so the caller must
// drop the request.
bool Server::ControlRequest::Decode(std::string_view body, bool ptz, bool dayNight) {
  ControlRequest& req = *this;
  // Like a streaming decoder, only the first value counts.
  bj::stream_parser p;
  boost::system::error_code ec;
  // Stops at the end of the first complete value, so text after it does not make the body
  // unreadable.
  p.write_some(body.data(), body.size(), ec);
  // A bare number such as 12 could still go on, so the parser needs to be told that the input has
  // ended. For a body cut short, such as {"pan":1, this call sets the error instead.
  if (!ec && !p.done()) p.finish(ec);
  if (ec || !p.done()) return false;
  bj::value v = p.release();
  // A body of null counts as an empty object: the fields keep their defaults.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  struct Text {
    const char* key;
    std::string* dst;
  };
  std::vector<Text> texts = {{"username", &req.username}, {"password", &req.password}};
  std::vector<std::pair<const char*, double*>> numbers;
  if (ptz) {
    texts.insert(texts.end(), {{"profileToken", &req.profileToken}, {"preset", &req.preset}, {"name", &req.name}});
    numbers = {{"pan", &req.pan}, {"tilt", &req.tilt}, {"zoom", &req.zoom}};
  }
  if (dayNight) texts.insert(texts.end(), {{"profile", &req.profile}, {"mode", &req.mode}});
  for (const auto& kv : v.get_object()) {
    const bj::value& val = kv.value();
    for (const auto& t : texts) {
      // "ProfileToken" fills profileToken too. If two members differ only in case, the later one
      // wins.
      if (!core::EqualFold(kv.key(), t.key)) continue;
      // Null leaves the field as it was, as if the key were absent.
      if (val.is_null()) break;
      if (!val.is_string()) return false;
      *t.dst = std::string(val.get_string());
    }
    for (const auto& [key, dst] : numbers) {
      if (!core::EqualFold(kv.key(), key)) continue;
      if (val.is_null()) break;
      // Integers count as numbers as well: "pan": 1 is stored as 1.0.
      if (!val.is_number()) return false;
      *dst = val.to_number<double>();
    }
  }
  return true;
}

// A null client is replaced by a default one, so c_ is set from here on and the methods below use
// it without a check.
ONVIFClient::ONVIFClient(std::shared_ptr<const onvif::Client> c)
    : c_(c ? std::move(c) : std::make_shared<const onvif::Client>()) {}

// This and the forwarding methods below take their arguments by value, which keeps them alive in
// the coroutine while it is suspended. The client's result is returned unchanged, errors included.
asio::awaitable<core::Result<std::vector<onvif::Profile>>> ONVIFClient::Profiles(core::ContextPtr ctx,
                                                                                 onvif::Target t) {
  auto r = co_await c_->Profiles(std::move(ctx), std::move(t));
  co_return r;
}

asio::awaitable<core::Result<void>> ONVIFClient::ContinuousMove(core::ContextPtr ctx, onvif::Target t,
                                                                std::string profile, onvif::Move m,
                                                                core::Duration timeout) {
  auto r = co_await c_->ContinuousMove(std::move(ctx), std::move(t), std::move(profile), m, timeout);
  co_return r;
}

asio::awaitable<core::Result<void>> ONVIFClient::StopPTZ(core::ContextPtr ctx, onvif::Target t, std::string profile) {
  auto r = co_await c_->StopPTZ(std::move(ctx), std::move(t), std::move(profile));
  co_return r;
}

asio::awaitable<core::Result<std::vector<onvif::Preset>>> ONVIFClient::Presets(core::ContextPtr ctx, onvif::Target t,
                                                                               std::string profile) {
  auto r = co_await c_->Presets(std::move(ctx), std::move(t), std::move(profile));
  co_return r;
}

asio::awaitable<core::Result<void>> ONVIFClient::GotoPreset(core::ContextPtr ctx, onvif::Target t, std::string profile,
                                                            std::string preset) {
  auto r = co_await c_->GotoPreset(std::move(ctx), std::move(t), std::move(profile), std::move(preset));
  co_return r;
}

asio::awaitable<core::Result<void>> ONVIFClient::GotoHome(core::ContextPtr ctx, onvif::Target t, std::string profile) {
  auto r = co_await c_->GotoHome(std::move(ctx), std::move(t), std::move(profile));
  co_return r;
}

asio::awaitable<core::Result<void>> ONVIFClient::SavePreset(core::ContextPtr ctx, onvif::Target t, std::string profile,
                                                            std::string name) {
  auto r = co_await c_->SavePreset(std::move(ctx), std::move(t), std::move(profile), std::move(name));
  co_return r;
}

asio::awaitable<core::Result<onvif::DayNightState>> ONVIFClient::DayNight(core::ContextPtr ctx, onvif::Target t,
                                                                          std::string profile, std::string mode) {
  auto r = co_await c_->DayNight(std::move(ctx), std::move(t), std::move(profile), std::move(mode));
  co_return r;
}

// Walks the registry's list and copies out just the fields that control needs. The XAddr may be
// empty in the result; controlRequest checks for that.
std::optional<Server::relayCamera> Server::cameraWithONVIF(const std::string& id) const {
  for (const auto& c : reg_->List()) {
    if (c.ID == id) return relayCamera{c.ID, c.Name, c.Host, c.XAddr};
  }
  return std::nullopt;
}

// The common entry of the control handlers: finds the camera, makes sure it has an ONVIF address,
// then reads the body. On nullopt the error answer has already been written, so the handler must
// return without writing another. The two flags choose which groups of fields Decode looks for.
asio::awaitable<std::optional<Server::ControlRequest>> Server::controlRequest(Request& r, ResponseWriter& w,
                                                                              bool ptzFields, bool dayNightFields) {
  auto cam = cameraWithONVIF(std::string(r.PathValue("id")));
  if (!cam) {
    co_await writeError(w, 404, kNoCamera);
    co_return std::nullopt;
  }
  // An address of nothing but blanks counts as missing. The camera exists but cannot be
  // controlled, hence 409 and not 404.
  if (core::Trim(cam->XAddr).empty()) {
    co_await writeError(w, 409, kManualCamera);
    co_return std::nullopt;
  }
  ControlRequest req;
  req.cam = std::move(*cam);
  // With no declared length, or a length of zero, nothing is read and the fields keep their
  // defaults. Routes that need a profile then refuse the request themselves.
  if (r.contentLength && *r.contentLength > 0) {
    auto body = co_await r.ReadBody(kControlBodyLimit);
    // Decode runs only if the read succeeded; both failures end in the same 400.
    bool ok = body && req.Decode(*body, ptzFields, dayNightFields);
    if (!ok) {
      co_await writeError(w, 400, kUnreadable);
      co_return std::nullopt;
    }
  }
  co_return req;
}

asio::awaitable<void> Server::handleCameraProfiles(Request& r, ResponseWriter& w) {
  auto req = co_await controlRequest(r, w, false, false);
  if (!req) co_return;
  auto profiles = co_await onvif_->Profiles(r.ctx, req->Target());
  if (!profiles) {
    // Refused credentials are the caller's to correct, so they get 401 and no log line. Other
    // failures are logged with the camera's id and answered with 502.
    if (profiles.error().Is(onvif::ErrUnauthorised)) {
      co_await writeError(w, 401, kRefused);
    } else {
      log_->Warn("onvif profiles", {{"camera", req->cam.ID}, {"err", profiles.error()}});
      co_await writeError(w, 502, kNoAnswer + profiles.error().Text());
    }
    co_return;
  }
  bj::array list;
  for (const auto& p : *profiles) list.push_back(p.ToJSON());
  bj::object o;
  o["profiles"] = std::move(list);
  co_await writeJSON(w, 200, o);
}

// Turns the outcome of a PTZ call into the answer: 204 for no error, 501 for a camera without PTZ,
// 401 for refused credentials, 502 for the rest. Only that last case is logged. The camera id is
// taken by value so that it outlives the suspensions.
asio::awaitable<void> Server::ptzAnswer(ResponseWriter& w, std::string camera, std::optional<core::Error> err) {
  if (!err) {
    w.WriteHeader(204);
    co_return;
  }
  if (err->Is(onvif::ErrNoPTZ)) {
    co_await writeError(w, 501, "questa telecamera non si muove");
  } else if (err->Is(onvif::ErrUnauthorised)) {
    co_await writeError(w, 401, kRefused);
  } else {
    log_->Warn("onvif ptz", {{"camera", camera}, {"err", *err}});
    co_await writeError(w, 502, kNoAnswer + err->Text());
  }
}

namespace {

// Bridges the client's result to ptzAnswer, where an empty optional stands for success.
std::optional<core::Error> errorOf(const core::Result<void>& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace

asio::awaitable<void> Server::handlePTZMove(Request& r, ResponseWriter& w) {
  auto req = co_await controlRequest(r, w, true, false);
  if (!req) co_return;
  // Checked before the camera is contacted, as are the same tests in the other PTZ handlers.
  if (req->profileToken.empty()) {
    co_await writeError(w, 400, kNeedProfile);
    co_return;
  }
  // An axis the body leaves out stays 0: with only "pan": 0.5 the move is {0.5, 0, 0}.
  onvif::Move m{req->pan, req->tilt, req->zoom};
  auto res = co_await ptz_->ContinuousMove(r.ctx, req->Target(), req->profileToken, m, core::Duration::zero());
  co_await ptzAnswer(w, req->cam.ID, errorOf(res));
}

asio::awaitable<void> Server::handlePTZStop(Request& r, ResponseWriter& w) {
  auto req = co_await controlRequest(r, w, true, false);
  if (!req) co_return;
  if (req->profileToken.empty()) {
    co_await writeError(w, 400, kNeedProfile);
    co_return;
  }
  auto res = co_await ptz_->StopPTZ(r.ctx, req->Target(), req->profileToken);
  co_await ptzAnswer(w, req->cam.ID, errorOf(res));
}

asio::awaitable<void> Server::handlePTZPresets(Request& r, ResponseWriter& w) {
  auto req = co_await controlRequest(r, w, true, false);
  if (!req) co_return;
  if (req->profileToken.empty()) {
    co_await writeError(w, 400, kNeedProfile);
    co_return;
  }
  auto presets = co_await ptz_->Presets(r.ctx, req->Target(), req->profileToken);
  if (!presets) {
    // Only the failure goes through ptzAnswer. Its success case is a 204 without a body, and here
    // the list has to be sent.
    co_await ptzAnswer(w, req->cam.ID, presets.error());
    co_return;
  }
  bj::array list;
  for (const auto& p : *presets) list.push_back(p.ToJSON());
  bj::object o;
  o["presets"] = std::move(list);
  co_await writeJSON(w, 200, o);
}

asio::awaitable<void> Server::handlePTZGoto(Request& r, ResponseWriter& w) {
  auto req = co_await controlRequest(r, w, true, false);
  if (!req) co_return;
  if (req->profileToken.empty()) {
    co_await writeError(w, 400, kNeedProfile);
    co_return;
  }
  core::Result<void> res;
  // The preset decides the call: "preset": "3" goes to that preset, while a missing, null or empty
  // one sends the camera home.
  if (!req->preset.empty()) {
    res = co_await ptz_->GotoPreset(r.ctx, req->Target(), req->profileToken, req->preset);
  } else {
    res = co_await ptz_->GotoHome(r.ctx, req->Target(), req->profileToken);
  }
  co_await ptzAnswer(w, req->cam.ID, errorOf(res));
}

asio::awaitable<void> Server::handlePTZSave(Request& r, ResponseWriter& w) {
  auto req = co_await controlRequest(r, w, true, false);
  if (!req) co_return;
  if (req->profileToken.empty()) {
    co_await writeError(w, 400, kNeedProfile);
    co_return;
  }
  // Trimming serves the test only; a name like " gate " is handed on with its blanks.
  if (core::Trim(req->name).empty()) {
    co_await writeError(w, 400, "serve un nome per la posizione");
    co_return;
  }
  auto res = co_await ptz_->SavePreset(r.ctx, req->Target(), req->profileToken, req->name);
  co_await ptzAnswer(w, req->cam.ID, errorOf(res));
}

// Unlike the PTZ handlers, this one passes an empty profile on to the client instead of refusing
// it.
asio::awaitable<void> Server::handleDayNight(Request& r, ResponseWriter& w) {
  auto req = co_await controlRequest(r, w, false, true);
  if (!req) co_return;
  // Refers into req, which lives in the coroutine's frame, so it is still valid after the await,
  // where an error text uses it.
  const std::string& mode = req->mode;
  // Values are compared exactly, although keys are not: "Day" is refused. An empty mode is let
  // through to the client.
  if (!mode.empty() && mode != "auto" && mode != "day" && mode != "night") {
    co_await writeError(w, 400, "modo non valido: auto, day o night");
    co_return;
  }
  auto state = co_await daynight_->DayNight(r.ctx, req->Target(), req->profile, mode);
  if (state) {
    co_await writeJSON(w, 200, state->ToJSON());
    co_return;
  }
  const core::Error& err = state.error();
  if (err.Is(onvif::ErrModeNotSupported)) {
    co_await writeError(w, 400, "questa telecamera non supporta il modo " + mode);
  } else if (err.Is(onvif::ErrNoDayNight)) {
    // The fixed code lets a client recognise this case without comparing the Italian text.
    bj::object o;
    o["code"] = "no_daynight";
    o["error"] = "questa telecamera non ha il controllo giorno/notte";
    co_await writeJSON(w, 422, o);
  } else if (err.Is(onvif::ErrUnauthorised)) {
    co_await writeError(w, 401, kRefused);
  } else {
    log_->Warn("onvif daynight", {{"camera", req->cam.ID}, {"err", err}});
    co_await writeError(w, 502, kNoAnswer + err.Text());
  }
}

}  // namespace vistrel::api
