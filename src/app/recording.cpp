/*
 * Turns the configuration into a recording manager and into the list of cameras to record without
 * an account. Missing ports are filled in here, so the specs leave complete.
 */
#include "app/recording.hpp"

#include "core/netaddr.hpp"

namespace vistrel::app {

namespace {

// Cameras that answer ONVIF mostly do so on the web port.
constexpr int kDefaultOnvifPort = 80;

// Gives 0 when the target holds no readable host and port, which LocalPlan takes as "not known".
int onvifPortOf(const relay::Camera& c) {
  auto hp = core::SplitHostPortNumber(c.ONVIFTarget());
  return hp ? hp->second : 0;
}

}  // namespace

core::Result<std::shared_ptr<record::Manager>> NewRecorder(const config::Config& cfg, core::LoggerPtr log,
                                                           boost::asio::any_io_executor ex) {
  record::ManagerOptions o;
  o.dir = cfg.RecordingsDir;
  // The configuration's 0 means no floor; the manager reads 0 as its default.
  o.minFreePercent = cfg.MinFreePercent == 0 ? -1 : cfg.MinFreePercent;
  o.maxRecordingGB = cfg.MaxRecordingGB;
  o.log = std::move(log);
  o.executor = std::move(ex);
  return record::Manager::New(std::move(o));
}

std::vector<record::Spec> LocalPlan(const config::Config& cfg, const std::vector<relay::Camera>& known) {
  std::vector<record::Spec> out;
  for (const auto& cam : cfg.Cameras) {
    if (!cam.Record || cam.Host.empty()) continue;
    const auto& r = *cam.Record;
    record::Spec s;
    s.Port = cam.Port == 0 ? 554 : cam.Port;
    s.Host = cam.Host;
    // The id is made from the defaulted port: a camera with port 0 gets the id of port 554, as in
    // newRosterCameras.
    s.ID = relay::idFor(s.Host, s.Port);
    s.Name = cam.Name.empty() ? cam.Host : cam.Name;
    s.RTSPURI = r.RTSPURL;
    s.OnvifPort = r.OnvifPort;
    // A configured port wins, then the registry's, then 80.
    if (s.OnvifPort == 0) {
      for (const auto& k : known) {
        if (k.ID == s.ID) s.OnvifPort = onvifPortOf(k);
      }
    }
    if (s.OnvifPort == 0) s.OnvifPort = kDefaultOnvifPort;
    s.Username = r.Username;
    s.Password = r.Password;
    s.Stream = r.Stream;
    s.RetentionDays = r.RetentionDays;
    s.Audio = r.Audio;
    s.Retain = r.Retain;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vistrel::app
