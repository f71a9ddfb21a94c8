/*
 * Percent-escapes text for a URI and reads the token out of the JSON configuration file.
 */
#include "config/file.hpp"
#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "qr/qr.hpp"

namespace vistrel::qr {

std::string escapeURI(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so that bytes from 128 up index kHex correctly: 0xC3 becomes %C3.
    const auto b = uint8_t(ch);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                       b == '.' || b == '_' || b == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

std::string tokenFromFile(const std::string& configPath) {
  auto data = core::ReadFile(configPath);
  if (!data) return "";
  auto root = config::detail::parseJSON(*data);
  if (!root || !root->is_object()) return "";
  config::detail::stripComments(*root);
  // Keys match without regard to case, as when the relay loads the file;
  // the last one wins.
  std::string token;
  for (const auto& kv : root->get_object()) {
    if (!core::EqualFoldKey(kv.key(), "token")) continue;
    if (kv.value().is_null()) {
      // A null undoes a value set by an earlier key, while a value of another type below gives up
      // on the whole file, even after a valid token.
      token.clear();
    } else if (kv.value().is_string()) {
      token = std::string(kv.value().get_string());
    } else {
      return "";
    }
  }
  return std::string(core::TrimSpace(token));
}

}  // namespace vistrel::qr
