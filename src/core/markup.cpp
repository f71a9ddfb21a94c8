/*
 * Escapes text for HTML or XML in one pass over its bytes, leaving multi-byte UTF-8 sequences as
 * they are.
 */
#include "core/markup.hpp"

namespace vistrel::core {

std::string EscapeMarkup(std::string_view s, Markup kind) {
  std::string out;
  out.reserve(s.size());
  bool xml = kind == Markup::XML;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += xml ? "&#x9;" : "\t"; break;
      case '\n': out += xml ? "&#xA;" : "\n"; break;
      case '\r': out += xml ? "&#xD;" : "\r"; break;
      default:
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be
        // replaced as controls.
        if (xml && static_cast<unsigned char>(c) < 0x20) {
          out += "\xEF\xBF\xBD";
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

}  // namespace vistrel::core
