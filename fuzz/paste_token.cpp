// What a person pastes at the sign-in prompt: a link whose token parameter
// is taken, or a code whose white space is dropped. Whatever comes in, the
// token is never longer than the paste, never begins or ends with white
// space, and a code (no scheme, so no colon) holds none at all.
#include <string>

#include "account/account.hpp"
#include "core/text.hpp"
#include "fuzz_input.hpp"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view pasted = fuzz::AsText(data, size);
  std::string token = account::TokenFromPaste(pasted);
  FUZZ_CHECK(token.size() <= pasted.size());
  FUZZ_CHECK(core::TrimSpace(token) == token);
  if (pasted.find(':') == std::string_view::npos) {
    FUZZ_CHECK(token.find_first_of(core::kASCIISpace) == std::string::npos);
  }
  return 0;
}
