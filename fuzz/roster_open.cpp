// Blobs as the cloud serves them, sealed or not: opening never crashes and
// fails only with the box's own errors; what opens has the box's shape; and
// whatever plaintext we seal opens again to the same bytes.
#include "core/encoding.hpp"
#include "fuzz_input.hpp"
#include "roster/roster.hpp"

using namespace vistrel::roster;

namespace {

// The harness's roster key; the seeds are sealed to its public half.
const std::string kPrivate = EncodeKey(std::string(32, '\x5a'));

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto blob = vistrel::fuzz::AsText(data, size);
  auto opened = Open(kPrivate, blob);
  if (opened) {
    FUZZ_CHECK(blob.substr(0, kMagic.size()) == kMagic);
    FUZZ_CHECK(blob.size() == kHeaderBytes + opened->size() + kTagBytes);
    (void)Parse(*opened);
  } else {
    FUZZ_CHECK(opened.error().Is(ErrNotSealed) || opened.error().Is(ErrWrongKey));
    FUZZ_CHECK(blob.size() >= kHeaderBytes || opened.error().Is(ErrNotSealed));
  }

  // The same bytes as a plaintext, sealed with a one-time key and nonce
  // taken from them.
  vistrel::fuzz::Input in(data, size);
  SealOptions o;
  auto eph = in.Bytes(32);
  auto nonce = in.Bytes(12);
  if (eph.size() == 32 && nonce.size() == 12) {
    o.oneTimePrivateKey = std::string(reinterpret_cast<const char*>(eph.data()), 32);
    o.nonce = std::string(reinterpret_cast<const char*>(nonce.data()), 12);
  }
  auto plain = in.RestText();
  auto pub = PublicKeyOf(kPrivate);
  FUZZ_CHECK(pub.has_value());
  auto sealed = SealTo(kMagic, kLabel, *pub, plain, o);
  FUZZ_CHECK(sealed.has_value());
  FUZZ_CHECK(sealed->size() == kHeaderBytes + plain.size() + kTagBytes);
  auto again = Open(kPrivate, *sealed);
  FUZZ_CHECK(again.has_value() && *again == plain);
  return 0;
}
