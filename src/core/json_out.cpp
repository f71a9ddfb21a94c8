/*
 * Serialises Boost.JSON values by a recursive walk that appends to one output string. Compact and
 * indented output share that walk, and an empty indent is what selects the compact form. Strings
 * and object keys go through the same escaper, which also replaces invalid UTF-8, so malformed
 * input still yields a valid literal. Objects are written in iteration order, so callers who need
 * sorted keys must build a sorted object first.
 */
#include "core/json_out.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/encoding.hpp"

namespace vistrel::core::json {

namespace {

// Characters written as they are: printable ASCII but the quote, the
// backslash and the three that HTML gives meaning to.
constexpr bool plainASCII(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copies a stretch of plain characters in one append; the code below then handles a single
    // special character or sequence per turn.
    size_t run = i;
    while (run < s.size() && plainASCII(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHexDigits[c >> 4]);
            out.push_back(kHexDigits[c & 15]);
          } else {
            out.push_back(char(c));
          }
      }
      ++i;
      continue;
    }
    // Validate one UTF-8 sequence; invalid bytes become U+FFFD.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // The bounds test comes before the loop reads any continuation byte, so a sequence cut off at
    // the end of the text is not read past.
    bool ok = n != 0 && i + n <= s.size();
    uint32_t cp = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; ok && k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok) {
      // Rejects overlong forms, values past the Unicode range and surrogates. C0 AF, for example,
      // decodes to 0x2F, below the two-byte minimum of 0x80.
      uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
      if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      out += "\\ufffd";
      // Skips one byte, not the presumed length, so valid text right after a bad lead byte
      // survives. A cut-off E2 82 thus gives two replacements.
      ++i;
      continue;
    }
    // JSON allows both raw, but older JavaScript takes them as line ends inside a string literal.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void appendDouble(std::string& out, double f) {
  if (std::isnan(f) || std::isinf(f)) {
    out += "null";  // JSON has no such numbers
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  std::to_chars_result r;
  // Very small and very large numbers use an exponent; zero is kept out of that branch. 1e21
  // becomes 1e+21, while 1e20 is written out with all its 21 digits, which fits the buffer easily.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    out.append(buf, r.ptr);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void write(std::string& out, const bj::value& v, std::string_view indent, int depth) {
  auto newline = [&](int d) {
    if (indent.empty()) return;
    out.push_back('\n');
    for (int i = 0; i < d; ++i) out += indent;
  };
  switch (v.kind()) {
    case bj::kind::null: out += "null"; break;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case bj::kind::int64: out += std::to_string(v.get_int64()); break;
    case bj::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case bj::kind::double_: appendDouble(out, v.get_double()); break;
    case bj::kind::string: appendString(out, v.get_string()); break;
    case bj::kind::array: {
      const auto& a = v.get_array();
      // An empty array stays "[]" even when indenting, with no line break between the brackets;
      // objects below do the same.
      if (a.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        // Each nested container adds a level of recursion, so stack use grows with the depth of
        // the value.
        write(out, e, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      break;
    }
    case bj::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        appendString(out, kv.key());
        out.push_back(':');
        if (!indent.empty()) out.push_back(' ');
        write(out, kv.value(), indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string Compact(const bj::value& v) {
  std::string out;
  write(out, v, "", 0);
  return out;
}

std::string Indent(const bj::value& v, std::string_view indent) {
  std::string out;
  out.reserve(4096);
  // An empty indent would switch the walk to compact output, so one space takes its place.
  write(out, v, indent.empty() ? std::string_view(" ") : indent, 0);
  return out;
}

std::string String(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

void AppendString(std::string& out, std::string_view s) {
  appendString(out, s);
}

// Sorts the top level alone; nested objects are copied with their own order. The pointers refer
// into o, which must stay unchanged until the copy is done. Inserting in sorted order is enough
// because the object keeps insertion order.
bj::object Sorted(const bj::object& o) {
  std::vector<const bj::key_value_pair*> kv;
  for (const auto& e : o) kv.push_back(&e);
  std::sort(kv.begin(), kv.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  bj::object out;
  for (auto* e : kv) out[e->key()] = e->value();
  return out;
}

}  // namespace vistrel::core::json
