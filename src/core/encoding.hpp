// Byte encodings the relay reads and writes everywhere: hex, Base64 and
// Base64url, and big-endian integers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vistrel::core {

inline constexpr std::string_view kHexDigits = "0123456789abcdef";
inline constexpr std::string_view kHexDigitsUpper = "0123456789ABCDEF";

// The value of a hex digit of either case, or -1.
int HexValue(char c);
// Two lower-case hex digits a byte.
std::string HexEncode(std::span<const uint8_t> bytes);

// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);
std::string Base64Encode(std::span<const uint8_t> bytes);

enum class Base64Padding {
  Required,  // the text is a whole number of four-character groups
  Optional,  // the padding may be left out, not only half of it
};
// Standard Base64: nothing for a character outside the alphabet, padding
// anywhere but at the end, or more of it than one group takes. Bits left
// over after the last byte are ignored, as OpenSSL and Go's decoder do.
std::optional<std::string> Base64Decode(std::string_view text, Base64Padding padding = Base64Padding::Required);
// Base64url without padding, in its one canonical form: nothing when a
// character is outside the alphabet or a bit left over is set.
std::optional<std::string> Base64URLDecodeStrict(std::string_view text);

inline uint16_t ReadBE16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}
inline uint32_t ReadBE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t ReadBE64(const uint8_t* p) {
  return uint64_t(ReadBE32(p)) << 32 | ReadBE32(p + 4);
}

}  // namespace vistrel::core
