// One camera's recording specification, as the recording plans fill it.
#pragma once

#include <string>

namespace vistrel::record {

struct Spec {
  std::string ID;
  std::string Name;
  std::string Host;  // IPv6 without brackets
  int Port = 0;
  std::string RTSPURI;  // empty: asked from the camera over ONVIF
  int OnvifPort = 0;
  std::string ProfileToken;
  std::string Username, Password;
  std::string Stream;  // "main" or "sub"
  int RetentionDays = 0;
  bool Audio = false;
  std::string Retain;  // "all" or "events"
  bool Mask = false;   // record the masked picture
  std::string Role;
  bool Active = false;
};

}  // namespace vistrel::record
