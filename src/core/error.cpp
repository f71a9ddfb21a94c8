/*
 * Builds and copies error values and renders texts for messages and logs. Wrapping and decorating
 * return a new error and leave the source as it was, carrying its sentinel pointers along so that
 * identity tests still work through several layers. The quoting functions share one printability
 * test and one rune decoder, so the check for escapes and the escaping itself agree.
 */
#include "core/error.hpp"

#include "core/encoding.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vistrel::core {

Error Error::Wrapping(std::string text, const Error& cause) {
  Error e(std::move(text));
  e.ids_ = cause.ids_;
  e.status_ = cause.status_;
  return e;
}

// Compares addresses, so two sentinels with equal text stay distinct; an error built from text
// alone matches none.
bool Error::Is(const Sentinel& s) const {
  return std::find(ids_.begin(), ids_.end(), &s) != ids_.end();
}

Error Error::Wrap(std::string_view context) const {
  Error e = *this;
  e.text_.reserve(context.size() + 2 + text_.size());
  e.text_ = std::string(context) + ": " + text_;
  return e;
}

Error Error::WithStatus(int status) const {
  Error e = *this;
  e.status_ = status;
  return e;
}

std::string LowerErrorText(std::string m) {
  // Tests ASCII letters directly, so the result does not depend on the locale.
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!m.empty() && upper(m[0]) && !(m.size() > 1 && upper(m[1]))) m[0] = char(m[0] - 'A' + 'a');
  return m;
}

std::string ErrnoText(int err) {
  // The string copies the message at once, as strerror may reuse its buffer on a later call.
  return LowerErrorText(std::strerror(err));
}

// Rethrowing is the way to reach the object behind the pointer. The pointer must hold an
// exception: rethrowing a null one is undefined.
std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace {

// Close to Go's unicode.IsPrint for what logs and errors carry: controls,
// the C1 range and the Unicode separators/format marks are not printable.
bool isPrint(int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  return true;
}

}  // namespace

bool NeedsEscaping(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = DecodeRune(s, i);
    if (cp < 0 || cp == '"' || cp == '\\' || !isPrint(cp)) return true;
    i += n;
  }
  return false;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = DecodeRune(s, i);
    // A negative code point marks a byte that does not decode. That one byte is escaped and
    // decoding starts again at the next, so a lone 0xFF becomes \xff.
    if (cp < 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHexDigits[b >> 4]);
      out.push_back(kHexDigits[b & 15]);
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrint(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          // ASCII controls without a short escape, such as 0x1B, which becomes \x1b.
          out += "\\x";
          out.push_back(kHexDigits[cp >> 4]);
          out.push_back(kHexDigits[cp & 15]);
        } else if (cp < 0x10000) {
          out += "\\u";
          for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHexDigits[(cp >> sh) & 15]);
        } else {
          out += "\\U";
          for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHexDigits[(cp >> sh) & 15]);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace vistrel::core
