// Recording at start-up: the manager built from the configuration, and the
// plan of configured cameras that carry a "record" object (recording
// without an account).
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "config/config.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "record/manager.hpp"
#include "relay/camera.hpp"

namespace vistrel::app {

core::Result<std::shared_ptr<record::Manager>> NewRecorder(const config::Config& cfg, core::LoggerPtr log,
                                                           boost::asio::any_io_executor ex);

// One spec per configured camera with a record object, under the camera's
// registry id. `known` (the registry's cameras) gives the ONVIF port of a
// camera whose address was found.
std::vector<record::Spec> LocalPlan(const config::Config& cfg, const std::vector<relay::Camera>& known);

}  // namespace vistrel::app
