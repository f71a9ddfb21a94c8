/*
 * Checks that text which is no valid URI is refused with an empty result, and that the two parsers
 * differ on relative references.
 */
#include "core/uri.hpp"

#include <gtest/gtest.h>

namespace vistrel::core {
namespace {

TEST(URI, RefusesWhatTheLibraryWouldAssertOnAndKeepsTheRest) {
  struct Case {
    const char* text;
    bool uri, reference;
  } cases[] = {
      {"a:>", false, false},
      {"http:[", false, false},
      {"xmlns:]", false, false},
      {"P-eNV:?", false, false},
      {"a:#", false, false},
      {"a:\x7f", false, false},
      {"http://cam.lan:8080/onvif/device_service", true, true},
      {"a:b", true, true},
      {"urn:uuid:1", true, true},
      {"a:", true, true},
      {"a:?q#f", true, true},
      {"a:%41", true, true},
      {"/onvif/media", false, true},
      {"http://a>", false, false},
  };
  // "/onvif/media" has no scheme, so it is a reference but not a URI. The rows that parse as a URI
  // parse as a reference too.
  for (const auto& c : cases) {
    EXPECT_EQ(bool(ParseURI(c.text)), c.uri) << c.text;
    EXPECT_EQ(bool(ParseURIReference(c.text)), c.reference) << c.text;
  }
}

}  // namespace
}  // namespace vistrel::core
