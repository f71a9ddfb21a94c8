/*
 * Turns a Session into description text by appending to one string: the fixed session lines, then
 * a block per media in vector order. An empty field gets a default or leaves its line out, so a
 * sparsely filled Session still gives whole lines.
 */
#include "media/sdp/marshal.hpp"

namespace vistrel::media::sdp {

std::string Marshal(const Session& s) {
  std::string o;
  o.reserve(512);
  o += "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=";
  o += s.name.empty() ? "Stream" : s.name;
  o += "\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n";
  if (!s.control.empty()) o += "a=control:" + s.control + "\r\n";
  for (const auto& m : s.media) {
    if (m.type.empty()) {
      // A media line that could not be read stays one.
      o += "m=\r\n";
      if (!m.control.empty()) o += "a=control:" + m.control + "\r\n";
      continue;
    }
    o += "m=" + m.type + " " + std::to_string(m.port) + " " + (m.protocol.empty() ? "RTP/AVP" : m.protocol);
    for (const auto& f : m.formats) o += " " + std::to_string(f.payloadType);
    o += "\r\n";
    for (const auto& f : m.formats) {
      std::string pt = std::to_string(f.payloadType);
      // Static formats carry a name and clock from parsing, so they get an rtpmap too: payload
      // type 0 as PCMU, 8000 Hz and one channel gives "a=rtpmap:0 PCMU/8000/1".
      if (!f.encoding.empty() && f.clockRate > 0) {
        o += "a=rtpmap:" + pt + " " + f.encoding + "/" + std::to_string(f.clockRate);
        if (f.channels > 0) o += "/" + std::to_string(f.channels);
        o += "\r\n";
      }
      if (!f.params.empty()) {
        o += "a=fmtp:" + pt + " ";
        for (size_t i = 0; i < f.params.size(); ++i) {
          if (i) o += ";";
          o += f.params[i].first + "=" + f.params[i].second;
        }
        o += "\r\n";
      }
    }
    if (!m.control.empty()) o += "a=control:" + m.control + "\r\n";
  }
  return o;
}

}  // namespace vistrel::media::sdp
