/*
 * Checks the values a Camera derives from its own fields: its id, the ONVIF address it may be
 * reached at, its public URL and its JSON text. The cases build cameras by hand and start no
 * relay, so an outcome depends on what the case sets and nothing else. ToJSON is held against
 * literal text, which fixes key order; AppendJSON is then held against ToJSON passed through
 * Indent, so the two writers can't drift apart unnoticed.
 */
#include "relay/camera.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <boost/json/array.hpp>

#include "core/json_out.hpp"

namespace vistrel::relay {
namespace {

TEST(CameraId, HashesTheBracketedTarget) {
  EXPECT_EQ(idFor("192.168.1.10", 554), "c622bd380ef8");
  EXPECT_EQ(idFor("fe80::1", 554), "252c8ffbdece");
  EXPECT_NE(idFor("192.168.1.10", 555), idFor("192.168.1.10", 554));
}

TEST(Camera, ONVIFTargetOnlyForTheCamerasOwnHost) {
  struct Case {
    std::string host, xaddr, want;
  } cases[] = {
      {"192.168.1.10", "http://192.168.1.10/onvif/device_service", "192.168.1.10:80"},
      {"192.168.1.10", "  https://192.168.1.10/onvif/device_service\n", "192.168.1.10:443"},
      {"cam.local", "HTTP://CAM.Local:8080/onvif", "cam.local:8080"},
      {"fe80::1", "http://[fe80::1]:8000/onvif/device_service", "[fe80::1]:8000"},
      {"fe80::1", "http://[FE80::1]/onvif", "[fe80::1]:80"},
      {"192.168.1.10", "http://192.168.1.11/onvif/device_service", ""},  // another device answering
      {"192.168.1.10", "ftp://192.168.1.10/", ""},
      {"192.168.1.10", "http://192.168.1.10:0/", ""},
      {"192.168.1.10", "http://192.168.1.10:70000/", ""},
      {"192.168.1.10", "not a url", ""},
      {"192.168.1.10", "", ""},
  };
  for (const auto& c : cases) {
    Camera cam;
    cam.Host = c.host;
    cam.XAddr = c.xaddr;
    EXPECT_EQ(cam.ONVIFTarget(), c.want) << c.xaddr;
  }
}

TEST(Camera, WithPublicHostRebuildsTheURL) {
  Camera c;
  c.PublicHost = "relay.lan";
  c.PublicPort = 8601;
  // An empty argument keeps the camera's own public host, yet the URL is still rebuilt from host,
  // port and TLS.
  EXPECT_EQ(c.WithPublicHost("").RTSPURL, "rtsp://relay.lan:8601");
  c.TLS = true;
  auto moved = c.WithPublicHost("10.1.2.3");
  EXPECT_EQ(moved.PublicHost, "10.1.2.3");
  EXPECT_EQ(moved.RTSPURL, "rtsps://10.1.2.3:8601");
  // The call returns a changed copy; the camera it was called on keeps its host.
  EXPECT_EQ(c.PublicHost, "relay.lan");
}

TEST(Camera, JSONKeysInOrderAndOptionalOnesLeftOut) {
  Camera c;
  c.ID = "c622bd380ef8";
  c.Name = "Porch";
  c.Host = "192.168.1.10";
  c.Port = 554;
  c.Source = "manual";
  c.PublicHost = "relay.lan";
  c.PublicPort = 8600;
  c.RTSPURL = "rtsp://relay.lan:8600";
  c.CreatedAt = core::FromUnixMillis(1765000000123);
  c.LastSeen = core::FromUnixMillis(1765000001000);
  // The expected times come from the same formatter, so this test is about keys and their order,
  // not about how a time is written.
  std::string created = core::FormatRFC3339Nano(c.CreatedAt), seen = core::FormatRFC3339Nano(c.LastSeen);

  EXPECT_EQ(core::json::Compact(c.ToJSON()),
            R"({"id":"c622bd380ef8","name":"Porch","host":"192.168.1.10","port":554,"source":"manual",)"
            R"("publicHost":"relay.lan","publicPort":8600,"rtspUrl":"rtsp://relay.lan:8600","tls":false,)"
            R"("createdAt":")" +
                created + R"(","lastSeen":")" + seen + R"("})");

  // These three keys are absent above while empty or false, unlike tls, which is written even when
  // false.
  c.XAddr = "http://192.168.1.10/onvif/device_service";
  c.EndpointRef = "urn:uuid:1";
  c.Privacy = true;
  c.TLS = true;
  EXPECT_EQ(core::json::Compact(c.ToJSON()),
            R"({"id":"c622bd380ef8","name":"Porch","host":"192.168.1.10","port":554,"source":"manual",)"
            R"("xaddr":"http://192.168.1.10/onvif/device_service","endpointRef":"urn:uuid:1",)"
            R"("publicHost":"relay.lan","publicPort":8600,"rtspUrl":"rtsp://relay.lan:8600","tls":true,)"
            R"("privacy":true,"createdAt":")" +
                created + R"(","lastSeen":")" + seen + R"("})");
}

// The direct writer must give the bytes the generic one gives, at any
// depth, whatever the texts hold.
TEST(Camera, AppendJSONWritesWhatIndentWrites) {
  Camera base;
  base.ID = "c622bd380ef8";
  base.Name = "Porch";
  base.Host = "192.168.1.10";
  base.Port = 554;
  base.Source = "manual";
  base.PublicHost = "relay.lan";
  base.PublicPort = 8600;
  base.CreatedAt = core::FromUnixMillis(1765000000123);
  // The extra 450 ns give lastSeen digits below the millisecond, which both writers must print
  // alike.
  base.LastSeen = core::FromUnixMillis(1765000001000) + std::chrono::nanoseconds(450);

  // edit changes the stored camera, while publicHost and privacy are handed to AppendJSON at the
  // time of writing.
  struct Case {
    std::string what;
    std::function<void(Camera&)> edit;
    std::string publicHost;
    bool privacy;
  } cases[] = {
      {"plain", [](Camera&) {}, "", false},
      {"public host given", [](Camera&) {}, "10.1.2.3", false},
      {"IPv6 public host, TLS, private", [](Camera& c) { c.TLS = true; }, "fe80::1", true},
      {"optional keys",
       [](Camera& c) {
         c.XAddr = "http://192.168.1.10/onvif/device_service?a=1&b=<2>";
         c.EndpointRef = "urn:uuid:1";
       },
       "", false},
      {"escapes", [](Camera& c) { c.Name = "a\"b\\c\n\t\x01<script>&\u2028 caf\xc3\xa9 \xff end"; }, "h", false},
      {"empty texts",
       [](Camera& c) {
         c.Name.clear();
         c.Source.clear();
         c.PublicHost.clear();
       },
       "", false},
      {"zero times and ports",
       [](Camera& c) {
         c.CreatedAt = {};
         c.LastSeen = {};
         c.Port = 0;
         c.PublicPort = 0;
       },
       "", false},
  };
  for (const auto& tc : cases) {
    Camera c = base;
    tc.edit(c);
    // AppendJSON has to apply the host and privacy itself, so the expected value gets them first.
    // base has no RTSPURL, hence the direct writer must build the URL too.
    Camera want = c.WithPublicHost(tc.publicHost);
    want.Privacy = tc.privacy;
    for (int depth : {0, 2}) {
      boost::json::value v = want.ToJSON();
      for (int i = 0; i < depth; ++i) v = boost::json::array{v};
      std::string generic = core::json::Indent(v);
      std::string direct;
      // AppendJSON writes just the object, so the enclosing arrays are added by hand. At depth 2
      // the text opens with a bracket, a newline and two spaces, then a bracket, a newline and
      // four spaces; the loop below closes them in reverse.
      for (int i = 0; i < depth; ++i) direct += "[\n" + std::string(size_t(i + 1) * 2, ' ');
      c.AppendJSON(direct, depth, tc.publicHost, tc.privacy);
      for (int i = depth - 1; i >= 0; --i) direct += "\n" + std::string(size_t(i) * 2, ' ') + "]";
      EXPECT_EQ(direct, generic) << tc.what << " at depth " << depth;
    }
  }
}

}  // namespace
}  // namespace vistrel::relay
