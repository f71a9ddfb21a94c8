// Answers from whatever replies to a STUN binding request: the address read
// is the first address attribute within the stated length, of the family
// that attribute states, and writing it back gives that attribute's bytes;
// nothing past the stated length is read or matters; a reply to another
// request is never taken. The input is the answer; its own transaction id
// is the one asked for. Seeds: coturn's answers over IPv4 and IPv6, to
// RFC 5389 and RFC 3489 requests.
#include <algorithm>
#include <vector>

#include "core/encoding.hpp"
#include "fuzz_input.hpp"
#include "reach/stun.hpp"
#include "reach/stun_server.hpp"

using namespace vistrel;

namespace {

bool same(const core::Result<boost::asio::ip::address>& a, const core::Result<boost::asio::ip::address>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error().Text() == b.error().Text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> msg(data, std::min(size, reach::kMaxAnswer));
  reach::TransactionID id{};
  if (msg.size() >= reach::kHeaderSize) std::copy(msg.begin() + 8, msg.begin() + 20, id.begin());

  auto got = reach::ParseBindingResponse(msg, id);
  if (!got) {
    FUZZ_CHECK(got.error().Text().starts_with("stun: "));
    return 0;
  }
  FUZZ_CHECK(msg.size() >= reach::kHeaderSize);
  FUZZ_CHECK(core::ReadBE16(msg.data()) == reach::kBindingResponse);
  FUZZ_CHECK(core::ReadBE32(msg.data() + 4) == reach::kMagicCookie);
  const size_t end = std::min(msg.size(), reach::kHeaderSize + core::ReadBE16(msg.data() + 2));

  // Only the stated length is read: cut to it in a buffer of exactly that
  // size (the sanitizer sees any read beyond), or followed by other bytes.
  std::vector<uint8_t> cut(msg.begin(), msg.begin() + end);
  FUZZ_CHECK(same(reach::ParseBindingResponse(cut, id), got));
  cut.insert(cut.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x00, 0x00, 1, 2, 3, 4});
  FUZZ_CHECK(same(reach::ParseBindingResponse(cut, id), got));

  // The answer to another request is refused.
  auto other = id;
  other[11] ^= 0x01;
  auto refused = reach::ParseBindingResponse(msg, other);
  FUZZ_CHECK(!refused && refused.error().Text() == "stun: transaction id does not match");

  // The first address attribute, found apart from the reader.
  size_t off = reach::kHeaderSize;
  for (; off + 4 <= end; off += 4 + (core::ReadBE16(msg.data() + off + 2) + 3) / 4 * 4) {
    uint16_t type = core::ReadBE16(msg.data() + off);
    if (type == reach::kAttrMappedAddress || type == reach::kAttrXorMappedAddress) break;
  }
  FUZZ_CHECK(off + 4 <= end);
  const bool xored = core::ReadBE16(msg.data() + off) == reach::kAttrXorMappedAddress;
  const size_t len = core::ReadBE16(msg.data() + off + 2);
  auto value = msg.subspan(off + 4, len);
  FUZZ_CHECK(off + 4 + len <= end);
  FUZZ_CHECK(value[1] == (got->is_v4() ? 1 : 2));

  // Written back with the same port, it is the attribute's value.
  uint16_t port = core::ReadBE16(value.data() + 2);
  if (xored) port ^= 0x2112;
  auto back = testing::AddressValue(*got, port, xored ? std::span<const uint8_t>(id) : std::span<const uint8_t>());
  FUZZ_CHECK(back.size() <= value.size());
  FUZZ_CHECK(std::equal(back.begin() + 1, back.end(), value.begin() + 1));
  return 0;
}
