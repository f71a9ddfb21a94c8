/*
 * Checks the control frames, which are one JSON object per line, and the fixed-size buffer that
 * cuts incoming bytes into such lines. EncodeFrame ends its text with a line feed, LineBuffer
 * strips it again, and DecodeFrame takes the bare line. The buffer tests feed the same text in
 * pieces of several sizes, because the lines found must not depend on how the bytes arrive.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tunnel/frame.hpp"

namespace vistrel::tunnel {
namespace {

TEST(Frame, EncodesKeysInOrderAndLeavesEmptyOnesOut) {
  struct Case {
    // The rows name only the fields they need. The others keep their defaults and must not show up
    // in the line.
    Frame f;
    std::string line;
  } cases[] = {
      {{.kind = "ping"}, "{\"kind\":\"ping\"}\n"},
      {{.kind = "hello", .version = 1, .relayId = "r1", .token = "t"},
       "{\"kind\":\"hello\",\"version\":1,\"relayId\":\"r1\",\"token\":\"t\"}\n"},
      {{.kind = "attach", .token = "a", .session = "s"}, "{\"kind\":\"attach\",\"token\":\"a\",\"session\":\"s\"}\n"},
      // Text that would break the line or the object is escaped.
      {{.kind = "error", .message = "a\n\"b\"<"}, "{\"kind\":\"error\",\"message\":\"a\\n\\\"b\\\"\\u003c\"}\n"},
      // kind is always written, even empty.
      {{}, "{\"kind\":\"\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeFrame(c.f), c.line);
}

TEST(Frame, DecodesWhatItEncodesAndToleratesExtraKeys) {
  Frame all{.kind = "open",
            .version = 7,
            .relayId = "relay",
            .token = "tok",
            .session = "s-1",
            .target = "onvif+[fe80::1]:80",
            .message = "ü"};
  std::string line = EncodeFrame(all);
  // Decoding takes the line without its line feed, in the form the line buffer hands it out.
  line.pop_back();
  auto back = DecodeFrame(line);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, all);

  // Unknown keys are skipped even when they hold an object, and a null value leaves the field
  // empty instead of failing.
  auto welcome = DecodeFrame(R"({"kind":"welcome","motd":"hi","limits":{"streams":64},"relayId":null})");
  ASSERT_TRUE(welcome) << welcome.error().Text();
  EXPECT_EQ(welcome->kind, "welcome");
  EXPECT_EQ(welcome->relayId, "");
}

TEST(Frame, RefusesWhatIsNotAFrame) {
  struct Case {
    std::string line;
    // Compared as a prefix. Where it is only "tunnel: ", the wording of the JSON error is left
    // open. A bare null is valid JSON that sets nothing, so it fails for its missing kind, while a
    // second object after the first is refused.
    std::string err;
  } cases[] = {
      {R"({"version":1})", "tunnel: frame with no kind"},
      {R"({"kind":""})", "tunnel: frame with no kind"},
      {"null", "tunnel: frame with no kind"},
      {"{\"kind\":\"open\"", "tunnel: "},
      {"not json", "tunnel: "},
      {"[1,2]", "tunnel: json: cannot unmarshal array"},
      {R"({"kind":5})", "tunnel: json: cannot unmarshal number into frame field kind"},
      {R"({"kind":"hello","version":"1"})", "tunnel: json: cannot unmarshal string into frame field version"},
      {R"({"kind":"hello","version":1.5})", "tunnel: json: cannot unmarshal number into frame field version"},
      {"{\"kind\":\"ping\"} {}", "tunnel: "},
  };
  for (const auto& c : cases) {
    auto f = DecodeFrame(c.line);
    ASSERT_FALSE(f) << c.line;
    EXPECT_EQ(f.error().Text().rfind(c.err, 0), 0u) << c.line << " -> " << f.error().Text();
  }
  EXPECT_TRUE(DecodeFrame(R"({"kind":"x"})").has_value());
  // Callers can test for this error by identity and need not compare its text.
  EXPECT_TRUE(DecodeFrame(R"({"kind":""})").error().Is(ErrFrameNoKind));
}

// Feeds the text to a line buffer in pieces of `step` bytes; the lines it
// gives, and whether it ended full.
std::pair<std::vector<std::string>, bool> cut(LineBuffer& b, std::string_view text, size_t step) {
  std::vector<std::string> lines;
  size_t off = 0;
  for (;;) {
    while (auto l = b.Next()) lines.emplace_back(*l);
    // Must come before the copy: with no room left n would be 0 and the loop would never end.
    if (b.Full()) return {lines, true};
    if (off == text.size()) return {lines, false};
    auto space = b.Space();
    // Takes the smallest of the free room, the piece size and what is left of the text, so neither
    // the buffer nor the input is overrun.
    size_t n = std::min({space.size(), step, text.size() - off});
    std::memcpy(space.data(), text.data() + off, n);
    b.Commit(n);
    off += n;
  }
}

TEST(LineBuffer, HoldsALineOfExactlyItsSizeAndNotOneByteMore) {
  // One byte at a time, pieces that do not line up with the lines, and pieces as large as the
  // buffer.
  for (size_t step : {size_t(1), size_t(7), size_t(4096)}) {
    std::string exact = "a" + std::string(4094, 'x') + "\n";  // 4096 with the line feed
    LineBuffer b(kMaxFrameLine);
    // The input is 16 + 4096 + 4 = 4116 bytes, more than the buffer holds, so room taken by
    // finished lines has to be used again.
    auto [lines, full] = cut(b, "{\"kind\":\"ping\"}\n" + exact + "tail", step);
    EXPECT_FALSE(full) << step;
    ASSERT_EQ(lines.size(), 2u) << step;
    EXPECT_EQ(lines[1].size(), 4095u);
    EXPECT_EQ(b.Pending(), "tail");

    LineBuffer over(kMaxFrameLine);
    // One byte more makes 4097, so the first 4096 bytes hold no line feed: the buffer is full and
    // has given no line.
    auto [none, overFull] = cut(over, "b" + exact, step);
    EXPECT_TRUE(overFull) << step;
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(over.Space().empty());
  }
}

TEST(LineBuffer, KeepsEmptyLinesAndSplitsPiecesAnywhere) {
  // The longest line here, seven letters and the line feed, fills the 8 bytes exactly. In steps of
  // 3 the pieces are "\nab", "\ncd", "efg", "hi\n" and "j", so line feeds fall at the start and at
  // the end of a piece.
  LineBuffer b(8);
  auto [lines, full] = cut(b, "\nab\ncdefghi\nj", 3);
  EXPECT_FALSE(full);
  EXPECT_EQ(lines, (std::vector<std::string>{"", "ab", "cdefghi"}));
  EXPECT_EQ(b.Pending(), "j");
}

}  // namespace
}  // namespace vistrel::tunnel
