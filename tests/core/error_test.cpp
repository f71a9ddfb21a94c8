/*
 * Checks errors as values that carry a text, an identity and a status. Wrapping adds context to
 * the text while the identity survives, so callers test with Is and not by comparing texts. The
 * other tests pin the helpers that turn strings, errno values and exceptions into text, and the
 * rule that tells passing accept failures from lasting ones.
 */
#include "core/error.hpp"

#include "core/accept_errors.hpp"

#include <gtest/gtest.h>

namespace vistrel::core {
namespace {

const Sentinel ErrThing{"thing not found"};
const Sentinel ErrOther{"other"};

Result<int> find(bool ok) {
  if (!ok) return Fail(ErrThing);
  return 7;
}

TEST(Error, WrapKeepsIdentityAndBuildsText) {
  auto r = find(false);
  ASSERT_FALSE(r);
  // Each Wrap puts its context in front, so the last call, camera 3, comes first in the text.
  Error e = r.error().Wrap("lookup").Wrap("camera 3");
  EXPECT_EQ(e.Text(), "camera 3: lookup: thing not found");
  EXPECT_TRUE(e.Is(ErrThing));
  EXPECT_FALSE(e.Is(ErrOther));
  // Same text, other identity: texts never stand in for identity.
  EXPECT_FALSE(Error("thing not found").Is(ErrThing));
  // Wrapping uses the given text as it stands and takes just the identity and the status from the
  // cause.
  Error w = Error::Wrapping("range exhausted (x) and fallback failed: thing not found", e.WithStatus(404));
  EXPECT_TRUE(w.Is(ErrThing));
  EXPECT_EQ(w.Status(), 404);
}

TEST(Error, QuoteMatchesGoStrconv) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"extra", "\"extra\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caff\xC3\xA8", "\"caff\xC3\xA8\""},
      {"\xff", "\"\\xff\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Listeners of the API and of the relay ports outlive passing network and
// resource errors; anything else ends them.
TEST(Error, TemporaryAcceptErrors) {
  using boost::system::error_code;
  using boost::system::system_category;
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EPROTO, ENETDOWN, ENETUNREACH, EHOSTUNREACH, EHOSTDOWN,
                ENONET, ENOPROTOOPT, EOPNOTSUPP, EINTR, EAGAIN}) {
    EXPECT_TRUE(TemporaryAcceptError(error_code(e, system_category()))) << e;
  }
  // These point at a bad descriptor or a bad call, which accepting again would not mend.
  for (int e : {EBADF, EINVAL, ENOTSOCK, EFAULT})
    EXPECT_FALSE(TemporaryAcceptError(error_code(e, system_category()))) << e;
}

TEST(Error, SystemTextsAsGoWritesThem) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  EXPECT_EQ(LowerErrorText("Connection refused"), "connection refused");
  EXPECT_EQ(LowerErrorText("RFS specific error"), "RFS specific error");
  EXPECT_EQ(LowerErrorText(""), "");
}

TEST(Error, ExceptionTexts) {
  EXPECT_EQ(ExceptionText(std::make_exception_ptr(std::runtime_error("bad thing"))), "bad thing");
  // An int has no what() to read, so a fixed text takes its place.
  EXPECT_EQ(ExceptionText(std::make_exception_ptr(42)), "unknown exception");
}

}  // namespace
}  // namespace vistrel::core
