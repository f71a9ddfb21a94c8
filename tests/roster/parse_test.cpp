// The roster document: lenient below the document level, strict above it,
// and the camera questions other parts ask.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "roster/roster.hpp"

namespace vistrel::roster {
namespace {

// Small JSON fragments are wrapped into a schema 1 document and parsed, so each test states only
// the part it is about. Parsing reports errors for the document and for wrongly typed plain
// fields, while privacy and recording settings degrade on their own instead of failing the roster.
// Later tests take the parsed data on to what is derived from it: recording and masking settings,
// addresses, targets and site scopes. The last one writes a document out and reads it back.
Data parse(const std::string& camerasJSON, const std::string& extra = "") {
  auto d = Parse(R"({"schema":1,"cameras":)" + camerasJSON + extra + "}");
  EXPECT_TRUE(d) << d.error().Text();
  return d.value_or(Data{});
}

Camera one(const std::string& cameraJSON) {
  auto d = parse("[" + cameraJSON + "]");
  // A document that failed to parse has been reported by then; an empty camera keeps the caller
  // from reading past the list.
  return d.cameras.empty() ? Camera{} : d.cameras[0];
}

TEST(RosterParse, DocumentLevel) {
  EXPECT_EQ(Parse("").value(), Data{});
  // A missing schema counts as 0, so both an object without one and a bare null end in the unknown
  // schema error.
  struct Case {
    std::string in, err;
  } cases[] = {
      {R"({"cameras":[]})", "roster: unknown schema 0; this build is too old to read it"},
      {R"({"schema":2})", "roster: unknown schema 2; this build is too old to read it"},
      {"null", "roster: unknown schema 0; this build is too old to read it"},
      {"[1]", "roster: contents are not the JSON expected: the document: want an object"},
      {R"({"schema":"1"})", "roster: contents are not the JSON expected: schema: want an integer"},
      {R"({"schema":1,"cameras":[{"port":"554"}]})",
       "roster: contents are not the JSON expected: cameras[0].port: want an integer"},
      {R"({"schema":1,"siteTokens":{"a":5}})", "roster: contents are not the JSON expected: siteTokens: want a text"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // The rest of the message is the JSON parser's own wording, so only the start is compared.
  EXPECT_TRUE(Parse("{").error().Text().starts_with("roster: contents are not the JSON expected: "));
  // Keys are matched without regard to case, as the app's own reader does.
  auto d = Parse(R"({"Schema":1,"CAMERAS":[{"Name":"a","host":"h"}],"apiToken":"t","unknown":[1]})").value();
  ASSERT_EQ(d.cameras.size(), 1u);
  EXPECT_EQ(d.cameras[0].name, "a");
  EXPECT_EQ(d.apiToken, "t");
}

TEST(RosterParse, PrivacyIsReadOrMarkedUnreadable) {
  struct Case {
    std::string privacy;
    // Absent and unreadable are kept apart: a camera without the key has neither flag, an empty
    // zone list is a valid setting, and a key whose content cannot be used is marked unreadable.
    // Two points do not make a polygon, so that case is unreadable too.
    bool present, unreadable;
    size_t zones;
  } cases[] = {
      {R"("privacy":{"zones":[]})", true, false, 0},
      {R"("privacy":{"zones":[[[0,0],[1,0],[1,1]]]})", true, false, 1},
      {R"("privacy":{"zones":[[[0,0],[1,0]]]})", false, true, 0},
      {R"("privacy":null)", false, true, 0},
      {R"("privacy":{})", false, true, 0},
      {R"("privacy":"x")", false, true, 0},
      {R"("privacy":{"zones":{}})", false, true, 0},
      {R"("name":"no privacy at all")", false, false, 0},
  };
  for (const auto& c : cases) {
    Camera cam = one("{" + c.privacy + "}");
    EXPECT_EQ(cam.privacy.has_value(), c.present) << c.privacy;
    EXPECT_EQ(cam.PrivacyUnreadable, c.unreadable) << c.privacy;
    if (cam.privacy) EXPECT_EQ(cam.privacy->zones.size(), c.zones) << c.privacy;
  }
}

TEST(RosterParse, ZonesAreReadLeniently) {
  auto zones = [](const std::string& json) { return ParseZones(boost::json::parse(json)); };
  std::string tri = "[[0.1,0.1],[0.9,0.1],[0.5,0.9]]";
  // Five good triangles go in and four come out.
  EXPECT_EQ(zones("[" + tri + "," + tri + "," + tri + "," + tri + "," + tri + "]").size(), 4u);
  // One bad coordinate drops its whole polygon rather than just the point.
  EXPECT_TRUE(zones("[[[0.1,0.1],[0.9,0.1],[0.5,null]]]").empty());
  auto clamped = zones("[[[-0.2,1.7],[0.5,0.5],[1,0]]]");
  ASSERT_EQ(clamped.size(), 1u);
  // Coordinates are clamped to the range 0 to 1, so -0.2 becomes 0 and 1.7 becomes 1.
  EXPECT_EQ(clamped[0][0], (Point{0, 1}));
  // Bad polygons do not count towards the four.
  auto skipped = zones(R"([[[0,0]],"x",[[0,0],[1,0],[1,1],[0,1,2]],)" + tri + "," + tri + "," + tri + "," + tri + "," +
                       "[[0,0],[0,0],[0,0],[0,0],[0,0],[0,0],[0,0],[0,0],[0,0]]]");
  // Three unusable entries come first: a single point, a text and a polygon whose last point has
  // three numbers. All four triangles behind them are still taken.
  EXPECT_EQ(skipped.size(), 4u);
  for (std::string notAList : {"{}", "null", "3", R"("zones")"}) EXPECT_TRUE(zones(notAList).empty()) << notAList;
  EXPECT_TRUE(zones(R"([[[0,0],[1,0],["1",1]]])").empty());
  EXPECT_EQ(zones("[[[0,0],[1,0],[1,1],[0,1],[0,0.5],[0.5,0],[1,0.5],[0.5,1]]]").size(), 1u);  // eight points
}

TEST(RosterParse, RecordSettingsNeverFailTheRoster) {
  Camera cam = one(R"({"id":"c1","record":{"role":5,"mode":"continuous"}})");
  ASSERT_TRUE(cam.record);
  EXPECT_EQ(*cam.record, RecordSettings{});  // one bad field empties the settings
  cam = one(R"({"id":"c1","record":"nonsense"})");
  // The settings are present but empty here, unlike a null record, which leaves them absent.
  ASSERT_TRUE(cam.record);
  EXPECT_EQ(*cam.record, RecordSettings{});
  EXPECT_FALSE(one(R"({"id":"c1","record":null})").record);

  cam = one(R"({"id":"c1","record":{"role":"owner","retain":7,"detect":{"person":"yes"},"notify":null}})");
  EXPECT_EQ(cam.record->role, "owner");
  // A wrong type in retain or detect costs only that field and the role survives, whereas a number
  // as the role empties everything.
  EXPECT_FALSE(cam.record->retain);
  EXPECT_FALSE(cam.record->detect);
  EXPECT_FALSE(cam.record->notify);
  cam = one(R"({"id":"c1","record":{"detect":null,"notify":{"person":true}}})");
  // Null means different things here: for detect it gives present, default settings, while a null
  // notify stays absent.
  EXPECT_TRUE(cam.record->detect);
  ASSERT_TRUE(cam.record->notify);
  EXPECT_TRUE(cam.record->notify->person);
}

TEST(RosterParse, Recordable) {
  auto rec = [](const std::string& id, const std::string& record) {
    return one(R"({"id":")" + id + R"(","host":"h","record":)" + record + "}").Recordable();
  };
  auto r = rec("c1", R"({"role":"owner","mode":"events","retain":"all","stream":"x","retentionDays":1000,
                         "detect":{"person":true,"sensitivity":9,"zones":[[[0,0],[1,0],[1,1]]]}})");
  ASSERT_TRUE(r);
  // The mode "events" comes out as continuous recording that retains events, overriding the "all"
  // given. Out-of-range values are corrected rather than refused: stream "x" becomes main, 1000
  // days become 365 and sensitivity 9 becomes 5.
  EXPECT_EQ(r->mode, "continuous");
  EXPECT_EQ(r->retain, "events");
  EXPECT_EQ(r->stream, "main");
  EXPECT_EQ(r->retentionDays, 365);
  ASSERT_TRUE(r->detect);
  EXPECT_EQ(r->detect->sensitivity, 5);
  EXPECT_EQ(r->detect->zones->size(), 1u);

  r = rec("c1", R"({"role":"standby","mode":"continuous","retain":"whatever","stream":"sub",
                    "detect":{"motion":true,"sensitivity":0},"retentionDays":-3})");
  ASSERT_TRUE(r);
  // An unknown retain falls back to "all". Below, -3 days rise to 1, while a sensitivity of 0
  // gives the middle value 3 rather than the nearest one.
  EXPECT_EQ(r->retain, "all");
  EXPECT_EQ(r->stream, "sub");
  EXPECT_EQ(r->retentionDays, 1);
  EXPECT_EQ(r->detect->sensitivity, 3);
  r = rec("c1", R"({"role":"owner","mode":"continuous","detect":{"sensitivity":4}})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->detect);  // nothing to detect
  // The default when no number of days is given.
  EXPECT_EQ(r->retentionDays, 14);

  const std::string ok = R"({"role":"owner","mode":"continuous"})";
  for (const std::string& badID :
       std::vector<std::string>{"", "a/b", ".", "..", std::string(129, 'a'), "caf\xc3\xa9"}) {
    // The id has to be plain ASCII of 1 to 128 characters without a slash, and neither a single
    // nor a double dot. 129 characters fail here and 128 pass below, for recording and masking
    // alike in the failing cases.
    EXPECT_FALSE(rec(badID, ok)) << badID;
    EXPECT_FALSE(one(R"({"id":")" + badID + R"(","record":)" + ok + "}").Maskable()) << badID;
  }
  EXPECT_TRUE(rec(std::string(128, 'a'), ok));
  EXPECT_FALSE(rec("c1", R"({"role":"viewer","mode":"continuous"})"));
  EXPECT_FALSE(rec("c1", R"({"role":"owner","mode":"sometimes"})"));

  // Masking asks only for the id and the role.
  auto m =
      one(R"({"id":"c1","record":{"role":"owner","mode":"sometimes","stream":"x","retentionDays":1000}})").Maskable();
  ASSERT_TRUE(m);
  // The stream is still normalised, but the mode and the 1000 days pass through as they were
  // given.
  EXPECT_EQ(m->stream, "main");
  EXPECT_EQ(m->mode, "sometimes");
  EXPECT_EQ(m->retentionDays, 1000);
}

TEST(RosterParse, AddressesTargetsAndSiteScopes) {
  struct Case {
    std::string host;
    int port;
    std::string wantHost;
    int wantPort;
  } cases[] = {
      {"cam", 0, "cam", 554},          {"cam", -1, "cam", 554},        {"cam", 8554, "cam", 8554},
      {"cam:9000", 8554, "cam", 9000}, {"cam:0", 8554, "cam:0", 8554}, {"[fe80::1]:555", 0, "fe80::1", 555},
      {"fe80::1", 0, "fe80::1", 554},
  };
  // A port written in the host wins over the field: cam:9000 with 8554 gives 9000. A field of 0 or
  // less gives 554. Port 0 in the host is not accepted as one, so cam:0 stays whole, and a bare
  // IPv6 address is not split at its last colon.
  for (const auto& c : cases) {
    Camera cam;
    cam.host = c.host;
    cam.port = c.port;
    EXPECT_EQ(cam.Address(), std::make_pair(c.wantHost, c.wantPort)) << c.host;
  }

  Data d = parse(R"([{"name":"A","host":"10.0.0.1","id":"a","site":"home"},
                     {"host":"10.0.0.2:8554","id":"b","site":"shop"},
                     {"name":"no host","id":"c","site":"home"},
                     {"host":"fe80::1","site":"home"}])",
                 R"(,"privacyCameras":[{"name":"P","host":"10.0.0.9","id":"p","site":"home"}],
                    "siteTokens":{"home":"t1","empty":"t2"})");
  // Privacy cameras come first, a camera without a host is left out, and one without a name is
  // called by its host, without the port.
  std::vector<Target> want{
      {"P", "10.0.0.9", 554}, {"A", "10.0.0.1", 554}, {"10.0.0.2", "10.0.0.2", 8554}, {"fe80::1", "fe80::1", 554}};
  EXPECT_EQ(d.Targets(), want);
  EXPECT_EQ(d.AllCameras().front().name, "P");
  auto scopes = d.SiteScopes();
  // Scopes follow the site tokens: "shop" has a camera but no token and gets none, while "empty"
  // has a token but no camera and gets an empty one.
  ASSERT_EQ(scopes.size(), 2u);
  // Hosts come out sorted, with the port filled in and IPv6 in brackets; the site's privacy camera
  // is included.
  EXPECT_EQ(scopes["home"].Hosts(), (std::vector<std::string>{"10.0.0.1:554", "10.0.0.9:554", "[fe80::1]:554"}));
  // The camera without an id adds nothing here, and "c" is missing because it has no host.
  EXPECT_EQ(scopes["home"].IDs(), (std::vector<std::string>{"a", "p"}));
  EXPECT_TRUE(scopes["empty"].Hosts().empty());
}

TEST(RosterParse, WhatIsWrittenReadsBackEqual) {
  Data d = parse(R"([{"name":"A","host":"h:1","port":5,"id":"a","site":"s","privacy":null,
                      "record":{"role":"owner","owner":"r1","standby":"r2","mode":"events","retain":"events",
                                "detect":{"motion":true,"vehicle":false,"sensitivity":2,"zones":[[[0.25,0],[1,0.5],[0,1]]]},
                                "notify":{"person":true},"stream":"sub","retentionDays":7,"audio":true,
                                "rtspUri":"rtsp://x/y","onvifPort":8080,"profileToken":"p","username":"u",
                                "password":"secret"}},
                     {"host":"b","privacy":{"zones":[]}}])",
                 R"(,"apiToken":"t","siteTokens":{"s":"st"},"peerKeys":{"s":"k"},"peers":{"r2":"10.0.0.2:47086"})");
  auto again = Parse(Marshal(d));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, d);
  // The unreadable mark has to survive writing, or a null privacy would come back as a camera with
  // no privacy setting at all.
  EXPECT_TRUE(again->cameras[0].PrivacyUnreadable);
  std::ostringstream os;
  os << *d.cameras[0].record;
  // Recording settings hold a password and a stream address, so printing them, as a failed
  // comparison would, must show none of it.
  EXPECT_EQ(os.str(), "[redacted]");
}

}  // namespace
}  // namespace vistrel::roster
