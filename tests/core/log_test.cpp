/*
 * Checks how log lines are built, filtered and kept free of credentials. FormatLogLine writes the
 * time, the level, the message and then the attributes in the order given, with quotes where a
 * value needs them. A Logger drops what is below its level and passes the rest to the function it
 * was given, which lets a test collect lines in a vector.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace vistrel::core {
namespace {

using namespace std::chrono_literals;

std::string body(std::string_view msg, Attrs attrs, Level l = Level::Info) {
  std::string line = FormatLogLine(std::chrono::system_clock::now(), l, msg, attrs);
  auto pos = line.find(" level=");
  // Cuts off the time, which changes from run to run. If the marker were missing, npos + 1 would
  // wrap to 0 and the whole line would come back, so the comparison would fail with the line in
  // view.
  return line.substr(pos + 1);
}

TEST(Log, LineFormatAndQuoting) {
  EXPECT_EQ(body("camera registered", {{"id", "abc"}, {"publicPort", 8600}, {"tls", false}}),
            "level=INFO msg=\"camera registered\" id=abc publicPort=8600 tls=false");
  EXPECT_EQ(body("x", {{"empty", ""}, {"eq", "a=b"}, {"q", "say \"hi\""}, {"nl", "a\nb"}}, Level::Warn),
            "level=WARN msg=x empty=\"\" eq=\"a=b\" q=\"say \\\"hi\\\"\" nl=\"a\\nb\"");
  EXPECT_EQ(body("d", {{"took", 1500ms}, {"backoff", 5ms}, {"age", 65s}, {"f", 0.25}}, Level::Debug),
            "level=DEBUG msg=d took=1.5s backoff=5ms age=1m5s f=0.25");
  EXPECT_EQ(body("e", {{"err", Error("dial tcp: connection refused")}, {"token", Secret("hunter2")}}, Level::Error),
            "level=ERROR msg=e err=\"dial tcp: connection refused\" token=[redacted]");
  EXPECT_EQ(body("non-ascii", {{"name", "caff\xC3\xA8"}}), "level=INFO msg=non-ascii name=caff\xC3\xA8");
}

TEST(Log, TimeIsLocalRFC3339WithMillis) {
  std::string line = FormatLogLine(std::chrono::system_clock::now(), Level::Info, "m", {});
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg=m)")))
      << line;
}

TEST(Log, LevelsFilterAndParse) {
  EXPECT_EQ(ParseLevel("debug"), Level::Debug);
  EXPECT_EQ(ParseLevel("warn"), Level::Warn);
  EXPECT_EQ(ParseLevel("error"), Level::Error);
  EXPECT_EQ(ParseLevel("info"), Level::Info);
  EXPECT_EQ(ParseLevel("DEBUG"), Level::Info);  // exact comparison
  std::vector<std::string> lines;
  Logger log(Level::Warn, [&](std::string_view l) { lines.emplace_back(l); });
  log.Info("hidden");
  log.Warn("shown");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=shown"), std::string::npos);
  // The newline is there for the receiving function; the text from FormatLogLine ends without one,
  // as the full match above requires.
  EXPECT_EQ(lines[0].back(), '\n');
}

TEST(Log, RedactURL) {
  EXPECT_EQ(RedactURL("rtsp://admin:pw@10.0.0.2:554/s?x=@"), "rtsp://***@10.0.0.2:554/s?x=@");
  EXPECT_EQ(RedactURL("http://host/path"), "http://host/path");
  EXPECT_EQ(RedactURL("not a url"), "not a url");
}

}  // namespace
}  // namespace vistrel::core
