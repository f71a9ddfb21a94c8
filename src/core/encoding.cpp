/*
 * Turns bytes into hex and Base64 text and back. Both decoders end in one loop that takes unpadded
 * text: the standard one checks and strips the padding first, while the URL one passes its text
 * straight in, so a '=' there fails as a character outside the alphabet.
 */
#include "core/encoding.hpp"

#include <openssl/evp.h>

namespace vistrel::core {

namespace {

int base64Value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// The bytes of unpadded Base64 text.
std::optional<std::string> base64Bytes(std::string_view text, bool url, bool strictBits) {
  // A last group of one character holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64Value(c, url);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  // "QQ" decodes to "A" with four zero bits over; "QR" gives the same byte but leaves a set bit,
  // so strict mode rejects it.
  if (strictBits && bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string base64Encode(const unsigned char* p, size_t n) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte; its returned length leaves
  // the NUL out, so the resize drops it.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, int(n));
  out.resize(size_t(len));
  return out;
}

}  // namespace

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  return base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string Base64Encode(std::span<const uint8_t> bytes) {
  return base64Encode(bytes.data(), bytes.size());
}

std::optional<std::string> Base64Decode(std::string_view text, Base64Padding padding) {
  size_t size = text.size();
  if (size % 4 != 0) {
    if (padding == Base64Padding::Required) return std::nullopt;
    size += 4 - size % 4;
  }
  // For text that is empty or all '=', npos + 1 wraps to 0 and data is empty.
  std::string_view data = text.substr(0, text.find_last_not_of('=') + 1);
  if (size - data.size() > 2) return std::nullopt;
  return base64Bytes(data, false, false);
}

std::optional<std::string> Base64URLDecodeStrict(std::string_view text) {
  return base64Bytes(text, true, true);
}

}  // namespace vistrel::core
