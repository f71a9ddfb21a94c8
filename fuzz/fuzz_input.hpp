// What the harnesses share: a reader that splits one fuzz input into the
// values and records a harness needs, and a check that stops the run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A property the code promises; a failure ends the run like a crash, so the
// fuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace vistrel::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}

  bool Empty() const { return n_ == 0; }
  size_t Left() const { return n_; }

  uint8_t Byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  uint16_t U16() { return uint16_t(Byte() << 8 | Byte()); }
  uint32_t U32() { return uint32_t(U16()) << 16 | U16(); }
  bool Bool() { return Byte() & 1; }

  std::span<const uint8_t> Bytes(size_t want) {
    size_t k = want < n_ ? want : n_;
    std::span<const uint8_t> s(p_, k);
    p_ += k;
    n_ -= k;
    return s;
  }
  std::span<const uint8_t> Rest() { return Bytes(n_); }

  // A record of up to 65,535 bytes: a two-byte length, then the bytes.
  std::span<const uint8_t> Record() { return Bytes(U16()); }

  std::string_view Text(size_t want) {
    auto s = Bytes(want);
    return {reinterpret_cast<const char*>(s.data()), s.size()};
  }
  std::string_view RestText() { return Text(n_); }

 private:
  const uint8_t* p_;
  size_t n_;
};

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace vistrel::fuzz
