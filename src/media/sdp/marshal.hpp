// Session descriptions as a server sends them in answer to DESCRIBE.
#pragma once

#include <string>

#include "media/access_unit.hpp"
#include "media/sdp/sdp.hpp"

namespace vistrel::media::sdp {

// "v=0", origin, the session name ("Stream" when empty), "c=IN IP4 0.0.0.0",
// "t=0 0", the session control, then per media its "m=" line (port 0,
// "RTP/AVP" unless given), rtpmap and fmtp of each format and its control.
// Lines end with CRLF. Parse gives the same session back.
std::string Marshal(const Session& s);

}  // namespace vistrel::media::sdp
