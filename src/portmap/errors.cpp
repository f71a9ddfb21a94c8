/*
 * Turns a router's refusal into readable text and into a core::Error that callers can test. Both
 * AsError methods pass their Text, Conflict and Code through withIdentity.
 */
#include "portmap/router.hpp"

namespace vistrel::portmap {

namespace {

// The same number differs by protocol: 3 is a refused request for "pcp" but a missing external
// network otherwise. Unlisted codes read "refused".
std::string_view meaning(std::string_view protocol, uint16_t code) {
  if (protocol == "pcp") {
    switch (code) {
      case 2: return "the router is not configured to hand out mappings";
      case 3: return "the router refused this request";
      case 9: return "that external port is already taken";
      case 13: return "the router says it is not the edge of this network";
      default: return "refused";
    }
  }
  switch (code) {
    case 1: return "the router does not speak this version";
    case 2: return "port mapping is switched off on the router";
    case 3: return "the router has no external network";
    case 4: return "the router is out of mappings, or that port is taken";
    case 5: return "the router does not support this request";
    default: return "refused";
  }
}

core::Error withIdentity(std::string text, bool conflict, int code) {
  // Wrapping ErrConflict lets a caller recognise a taken port without reading the text. Code 0
  // stands for no code and sets no status.
  core::Error e =
      conflict ? core::Error::Wrapping(std::move(text), core::Error(ErrConflict)) : core::Error(std::move(text));
  return code != 0 ? e.WithStatus(code) : e;
}

}  // namespace

std::string Error::Text() const {
  // Without a code only the action and the detail are given.
  if (Code != 0) return Action + ": the router refused with " + std::to_string(Code) + " (" + Detail + ")";
  return Action + ": " + Detail;
}

core::Error Error::AsError() const {
  return withIdentity(Text(), Conflict(), Code);
}

std::string PMPError::Text() const {
  return Protocol + ": " + std::string(meaning(Protocol, Code)) + " (code " + std::to_string(Code) + ")";
}

core::Error PMPError::AsError() const {
  return withIdentity(Text(), Conflict(), Code);
}

}  // namespace vistrel::portmap
