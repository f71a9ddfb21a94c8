/*
 * Checks the text and byte formats of port mapping without a network: SSDP answers, device
 * descriptions, SOAP envelopes and faults, and PCP and NAT-PMP messages. Small builders assemble
 * input, and tables pair it with the exact result or error text. Requests are compared byte for
 * byte, while answers are also tried cut short or with fields left out. The error tests fix which
 * refusals count as a conflict, a distinction that the mapper's warnings rest on.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "core/encoding.hpp"
#include "portmap/messages.hpp"
#include "portmap/router.hpp"

namespace vistrel::portmap {
namespace {

const char* kWANIP1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char* kWANPPP1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";
const char* kWANIP2 = "urn:schemas-upnp-org:service:WANIPConnection:2";

// These three builders nest into a description: services go into a device, devices into a device's
// sub-devices, and one device into the root.
std::string service(const std::string& type, const std::string& control) {
  return "<service><serviceType>" + type + "</serviceType><controlURL>" + control + "</controlURL></service>";
}
std::string device(const std::string& services, const std::string& subDevices = "") {
  return "<device><serviceList>" + services + "</serviceList><deviceList>" + subDevices + "</deviceList></device>";
}
// An empty base leaves URLBase out altogether, so that control URLs resolve against the
// description's own address.
std::string root(const std::string& dev, const std::string& base = "") {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" +
         (base.empty() ? "" : "<URLBase>" + base + "</URLBase>") + dev + "</root>";
}

TEST(SSDPLocation, FindsTheHeaderWhateverItsCaseAndTrimsIt) {
  // Besides case and blanks, the rows fix that bare line feeds end a line, that the first of two
  // headers wins, that the first line is never read as a header, and that a longer name ending in
  // LOCATION does not match.
  struct Case {
    std::string answer;
    std::optional<std::string> want;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: http://10.77.0.1:5000/rootDesc.xml\r\n\r\n",
       "http://10.77.0.1:5000/rootDesc.xml"},
      {"HTTP/1.1 200 OK\r\nlocation:\t http://h/d.xml  \r\n\r\n", "http://h/d.xml"},
      {"HTTP/1.1 200 OK\nLocation: http://h/a\nLOCATION: http://h/b\n", "http://h/a"},
      {"HTTP/1.1 200 OK\r\nST: x\r\n\r\n", std::nullopt},
      {"LOCATION: http://h/status-line-is-no-header", std::nullopt},
      {"HTTP/1.1 200 OK\r\nX-LOCATION: http://h/\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SSDPLocation(c.answer), c.want) << c.answer;
}

TEST(ParseDescription, TakesTheServiceTypesInOrderThroughTheWholeTree) {
  struct Case {
    const char* name;
    std::string xml;
    std::string location;
    std::string wantURL;
    std::string wantService;
  } cases[] = {
      // miniupnpd's tree: the IP connection, version 2, two devices down.
      {"nested v2",
       root(device(service("urn:x:Layer3Forwarding:1", "/ctl/L3F"),
                   device("", device(service(kWANIP2, "/ctl/IPConn"))))),
       "http://10.77.0.1:5000/rootDesc.xml", "http://10.77.0.1:5000/ctl/IPConn", kWANIP2},
      // An earlier type deeper in the tree beats a later type at the top.
      {"type order first", root(device(service(kWANIP2, "/v2"), device(service(kWANPPP1, "/ppp")))), "http://h:1/d.xml",
       "http://h:1/ppp", kWANPPP1},
      // For one type, a device's own services come before its sub-devices'.
      {"own services first", root(device(service(kWANIP1, "/own"), device(service(kWANIP1, "/sub")))),
       "http://h:1/d.xml", "http://h:1/own", kWANIP1},
      {"case of the type", root(device(service("URN:Schemas-UPnP-Org:Service:WANIPConnection:1", "ctl"))),
       "http://h:1/dir/d.xml", "http://h:1/dir/ctl", kWANIP1},
      {"URLBase", root(device(service(kWANIP1, "/c")), "http://192.168.1.1:49000/"), "http://h:1/d.xml",
       "http://192.168.1.1:49000/c", kWANIP1},
      {"absolute control URL", root(device(service(kWANIP1, "http://192.168.1.1:8080/ctl"))), "http://h:1/d.xml",
       "http://192.168.1.1:8080/ctl", kWANIP1},
  };
  for (const auto& c : cases) {
    auto got = ParseDescription(c.xml, c.location);
    // Must stop the test on failure, because the next lines read through the result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->controlURL, c.wantURL) << c.name;
    // The type is compared with the constant, so the row with unusual capitals must give back the
    // usual spelling and not the router's own.
    EXPECT_EQ(got->service, c.wantService) << c.name;
  }
}

TEST(ParseDescription, RefusesDescriptionsWithoutAMappingService) {
  auto none = ParseDescription(root(device(service("urn:x:Layer3Forwarding:1", "/l3f"))), "http://h/d.xml");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "the gateway describes no service that can map a port");
  // Broken XML is refused as well, not read as far as it goes.
  EXPECT_FALSE(ParseDescription("<root><device>", "http://h/d.xml"));
}

// Parses the envelope back instead of comparing text, so layout may change but names, order and
// values may not. pugixml does not resolve namespaces, so prefixes such as "s:" are part of the
// names looked up.
TEST(SOAP, EnvelopeHoldsTheArgumentsInOrderEscaped) {
  SOAPArgs args = {{"NewExternalPort", "8600"}, {"NewPortMappingDescription", "Vistrel — <a&b>"}};
  std::string env = SOAPEnvelope(kWANIP2, "AddPortMapping", args);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(env.c_str()));
  auto e = doc.document_element();
  EXPECT_STREQ(e.name(), "s:Envelope");
  EXPECT_STREQ(e.attribute("xmlns:s").value(), "http://schemas.xmlsoap.org/soap/envelope/");
  EXPECT_STREQ(e.attribute("s:encodingStyle").value(), "http://schemas.xmlsoap.org/soap/encoding/");
  auto call = e.child("s:Body").first_child();
  EXPECT_STREQ(call.name(), "u:AddPortMapping");
  EXPECT_STREQ(call.attribute("xmlns:u").value(), kWANIP2);
  auto a = call.first_child();
  EXPECT_STREQ(a.name(), "NewExternalPort");
  EXPECT_STREQ(a.next_sibling().name(), "NewPortMappingDescription");
  // The reader undoes the escaping, so getting the original text back shows that the angle
  // brackets and the ampersand were escaped on the way in.
  EXPECT_STREQ(a.next_sibling().text().get(), "Vistrel — <a&b>");
}

TEST(SOAP, FailuresCarryTheRoutersCodeOrWhatThereIs) {
  // Puts the detail in unescaped, so a row can pass markup, nothing at all or a full UPnPError.
  auto fault = [](const std::string& detail) {
    return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault><faultcode>s:Client"
           "</faultcode><faultstring>UPnPError</faultstring><detail>" +
           detail + "</detail></s:Fault></s:Body></s:Envelope>";
  };
  auto upnp = [&](const std::string& code, const std::string& desc) {
    return fault("<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" + code +
                 "</errorCode><errorDescription>" + desc + "</errorDescription></UPnPError>");
  };
  // The rows go down a ladder: a numeric errorCode gives code and description, a missing or
  // non-numeric one falls back to the faultstring, and a body without a fault leaves only the HTTP
  // status. Blanks around a code are ignored, so " 725 " is still read as a number and a conflict.
  struct Case {
    int status;
    std::string body;
    std::string text;
    bool conflict;
  } cases[] = {
      {500, upnp("718", "ConflictInMappingEntry"),
       "AddPortMapping: the router refused with 718 (ConflictInMappingEntry)", true},
      {500, upnp(" 725 ", "OnlyPermanentLeasesSupported"),
       "AddPortMapping: the router refused with 725 (OnlyPermanentLeasesSupported)", true},
      {500, upnp("501", ""), "AddPortMapping: the router refused with 501 (no description)", false},
      {500, fault(""), "AddPortMapping: UPnPError", false},
      {500, upnp("x", "bad"), "AddPortMapping: UPnPError", false},
      {404, "<html>not found</html>", "AddPortMapping: HTTP 404", false},
      {500, "", "AddPortMapping: HTTP 500", false},
  };
  for (const auto& c : cases) {
    auto e = SOAPFailure("AddPortMapping", c.status, c.body);
    EXPECT_EQ(e.Text(), c.text);
    // Of these codes only 718 and 725 count as a conflict; a plain failure must not be reported as
    // a port taken by somebody else.
    EXPECT_EQ(Conflict(e), c.conflict) << c.text;
  }
  // The element is found at any depth and its text is trimmed, here of a leading space and a line
  // feed.
  EXPECT_EQ(
      SOAPValue("<a><b><NewExternalIPAddress> 45.77.0.1\n</NewExternalIPAddress></b></a>", "NewExternalIPAddress"),
      "45.77.0.1");
  EXPECT_EQ(SOAPValue("<a/>", "NewExternalIPAddress"), std::nullopt);
}

std::string hex(const std::vector<uint8_t>& v) {
  return core::HexEncode(v);
}

TEST(PMPMessages, RequestsAreTheRFCsBytes) {
  Nonce nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The address goes out in 16 bytes as IPv4 mapped into IPv6: ffff, then 0a4d0002 for 10.77.0.2.
  EXPECT_EQ(hex(PCPAnnounce("10.77.0.2")), "020000000000000000000000000000000000ffff0a4d0002");
  // Text that is no address leaves those 16 bytes zero, 32 hex digits, and the message keeps its
  // length.
  EXPECT_EQ(hex(PCPAnnounce("not an address")), "0200000000000000" + std::string(32, '0'));
  // The arguments can be found in the bytes: 3600 is 0e10, the nonce runs from 01 to 0c, and 8600
  // is 2198, written twice because the same port is wanted inside and outside.
  EXPECT_EQ(hex(PCPMapRequest("10.77.0.2", nonce, 8600, 3600)),
            "0201000000000e1000000000000000000000ffff0a4d0002"
            "0102030405060708090a0b0c"
            "06000000"
            "21982198"
            "00000000000000000000000000000000");
  EXPECT_EQ(hex(NATPMPAddressRequest()), "0000");
  EXPECT_EQ(hex(NATPMPMapRequest(8600, 3600)), "000200002198219800000e10");
  // A removal is the same message with lifetime 0; only the last four bytes differ from the
  // request above.
  EXPECT_EQ(hex(NATPMPMapRequest(8600, 0)), "000200002198219800000000");
}

TEST(PMPMessages, AnswersOfMiniupnpdReadBack) {
  // Reads two digits per byte, the first as the high half: "2d" is 2 * 16 + 13 = 45. A last digit
  // without a partner is dropped.
  auto bytes = [](const std::string& h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
      out.push_back(uint8_t(core::HexValue(h[i]) << 4 | core::HexValue(h[i + 1])));
    return out;
  };
  auto map = ReadPCPAnswer(
      bytes(
          "0281000000000e1000009abf000000000000000000000000780923137b23faeccd15fc220600000046a946a900000000000000000000"
          "ffff2d4d0001"),
      kPCPMap);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->result, 0);
  EXPECT_EQ(map->lifetime, 3600u);
  // Shows in the answer as 46a9, high byte first: 70 * 256 + 169 = 18089.
  EXPECT_EQ(map->externalPort, 18089);
  auto refused = ReadPCPAnswer(
      bytes(
          "028100080000001e00009ac6000000000000000000000000609dca43d5f8178ba92002d60600000046a946a900000000000000000000"
          "ffff64400001"),
      kPCPMap);
  // A refusal is still a readable answer; the code is carried in the result instead of making the
  // read fail.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result, 8);
  // A map answer cut short is no answer.
  EXPECT_FALSE(ReadPCPAnswer(bytes("0281000000000e1000009abf000000000000000000000000780923"), kPCPMap));
  // The 24 bytes here are enough for an announce, although a map answer of about that length was
  // just turned down: the length needed depends on the request.
  EXPECT_TRUE(ReadPCPAnswer(bytes("028000000000000000009abf000000000000000000000000"), kPCPAnnounce));

  auto addr = ReadNATPMPAnswer(bytes("0080000000009ac02d4d0001"), 0);
  ASSERT_TRUE(addr);
  // The last four bytes, 2d4d0001, are the address.
  EXPECT_EQ(addr->address, (std::array<uint8_t, 4>{45, 77, 0, 1}));
  auto m = ReadNATPMPAnswer(bytes("0082000000009ac046aa46aa00000e10"), kNATPMPMapTCP);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->externalPort, 18090);
  EXPECT_EQ(m->lifetime, 3600u);
  // Here too an error code comes back as part of a valid answer, with the address left at zero.
  EXPECT_EQ(ReadNATPMPAnswer(bytes("0080000300009ac600000000"), 0)->result, 3);
  // Ends after the two ports, without the four bytes of lifetime, so it does not count.
  EXPECT_FALSE(ReadNATPMPAnswer(bytes("0082000000009ac046aa46aa"), kNATPMPMapTCP));
}

// An answer is read by its length and the fields it must hold; routers
// that leave out the response bit or the nonce still count.
TEST(PMPMessages, OutcomesReadOnlyTheFieldsThatMatter) {
  // Builds an answer with only the fields the outcome may look at, the rest zero. The given port
  // sits in bytes 42 and 43, high byte first, and is written only if the answer is long enough to
  // hold them; size must be at least 4 for the header bytes.
  auto pcpMap = [](uint8_t version, uint8_t opcode, uint8_t result, uint16_t given, size_t size = 60) {
    std::vector<uint8_t> a(size, 0);
    a[0] = version, a[1] = opcode, a[3] = result;
    if (size >= 44) a[42] = uint8_t(given >> 8), a[43] = uint8_t(given);
    return a;
  };
  // Eight bytes of header followed by whatever the case needs, so the total is 8 plus the size of
  // rest: eight more for a map answer, four for an address.
  auto natpmp = [](uint8_t opcode, uint16_t result, std::vector<uint8_t> rest) {
    std::vector<uint8_t> a(8 + rest.size(), 0);
    a[1] = opcode, a[2] = uint8_t(result >> 8), a[3] = uint8_t(result), a[7] = 7;
    std::copy(rest.begin(), rest.end(), a.begin() + 8);
    return a;
  };
  // Turns success into "ok", so one table can compare outcomes and error texts alike.
  auto text = [](const core::Result<void>& r) { return r ? std::string("ok") : r.error().Text(); };
  struct Case {
    // got is worked out while the table is built. The rows fix that 0x01 counts like 0x81, that
    // the given port is not checked when lifetime is 0, and that the version is judged before the
    // result code: version 0 with code 1 is reported as a version.
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"pcp map", text(PCPMapOutcome(pcpMap(2, 0x81, 0, 8600), 8600, 3600)), "ok"},
      {"pcp map without response bit", text(PCPMapOutcome(pcpMap(2, 0x01, 0, 8600), 8600, 3600)), "ok"},
      {"pcp other port", text(PCPMapOutcome(pcpMap(2, 0x81, 0, 8601), 8600, 3600)),
       "pcp: asked for 8600 and was given 8601"},
      {"pcp other port on removal", text(PCPMapOutcome(pcpMap(2, 0x81, 0, 0), 8600, 0)), "ok"},
      {"pcp refused", text(PCPMapOutcome(pcpMap(2, 0x81, 9, 0), 8600, 3600)),
       "pcp: that external port is already taken (code 9)"},
      {"pcp version", text(PCPMapOutcome(pcpMap(0, 0x81, 1, 0), 8600, 3600)), "pcp: router answered version 0"},
      {"pcp announce", text(PCPAnnounceOutcome(pcpMap(2, 0x80, 0, 0, 24))), "ok"},
      {"pcp announce refused", text(PCPAnnounceOutcome(pcpMap(2, 0x80, 2, 0, 24))),
       "pcp: the router is not configured to hand out mappings (code 2)"},
      {"nat-pmp map", text(NATPMPMapOutcome(natpmp(0x82, 0, {0x21, 0x98, 0x21, 0x98, 0, 0, 0x0e, 0x10}), 8600, 3600)),
       "ok"},
      {"nat-pmp map without response bit",
       text(NATPMPMapOutcome(natpmp(0x02, 0, {0x21, 0x98, 0x21, 0x98, 0, 0, 0x0e, 0x10}), 8600, 3600)), "ok"},
      {"nat-pmp other port",
       text(NATPMPMapOutcome(natpmp(0x82, 0, {0x21, 0x98, 0x21, 0x99, 0, 0, 0x0e, 0x10}), 8600, 3600)),
       "nat-pmp: asked for 8600 and was given 8601"},
      {"nat-pmp refused", text(NATPMPMapOutcome(natpmp(0x82, 4, {0, 0, 0, 0, 0, 0, 0, 0}), 8600, 3600)),
       "nat-pmp: the router is out of mappings, or that port is taken (code 4)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // One byte short of the 60 a map answer needs.
  EXPECT_FALSE(PCPAnswers(pcpMap(2, 0x81, 0, 8600, 59), kPCPMap));
  // Passes on length alone: the opcode byte still says map, yet 24 bytes are enough for an
  // announce.
  EXPECT_TRUE(PCPAnswers(pcpMap(2, 0x81, 0, 8600, 24), kPCPAnnounce));
  // 8 + 7 = 15 bytes, one short of a full map answer.
  EXPECT_FALSE(NATPMPAnswers(natpmp(0x82, 0, {0, 0, 0, 0, 0, 0, 0}), kNATPMPMapTCP));
  // 8 + 3 = 11 bytes, one short of an answer with an address.
  EXPECT_FALSE(NATPMPAnswers(natpmp(0x80, 0, {45, 77, 0}), 0));
  // The opcode lacks the response bit and the address is still read.
  EXPECT_EQ(NATPMPAddressOutcome(natpmp(0x00, 0, {45, 77, 0, 1})).value_or(""), "45.77.0.1");
  EXPECT_EQ(NATPMPAddressOutcome(natpmp(0x80, 3, {0, 0, 0, 0})).error().Text(),
            "nat-pmp: the router has no external network (code 3)");
}

TEST(RouterErrors, TextsAndConflicts) {
  // The same code means different things in the two protocols, so the name has to travel with it:
  // 9 is a taken port in PCP and has no text of its own in NAT-PMP, where 4 is the conflict. Codes
  // without a text fall back to "refused" and the number.
  struct Case {
    PMPError e;
    std::string text;
    bool conflict;
  } cases[] = {
      {{2, "pcp"}, "pcp: the router is not configured to hand out mappings (code 2)", false},
      {{3, "pcp"}, "pcp: the router refused this request (code 3)", false},
      {{9, "pcp"}, "pcp: that external port is already taken (code 9)", true},
      {{13, "pcp"}, "pcp: the router says it is not the edge of this network (code 13)", false},
      {{8, "pcp"}, "pcp: refused (code 8)", false},
      {{1, "nat-pmp"}, "nat-pmp: the router does not speak this version (code 1)", false},
      {{2, "nat-pmp"}, "nat-pmp: port mapping is switched off on the router (code 2)", false},
      {{3, "nat-pmp"}, "nat-pmp: the router has no external network (code 3)", false},
      {{4, "nat-pmp"}, "nat-pmp: the router is out of mappings, or that port is taken (code 4)", true},
      {{5, "nat-pmp"}, "nat-pmp: the router does not support this request (code 5)", false},
      {{9, "nat-pmp"}, "nat-pmp: refused (code 9)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.AsError().Text(), c.text);
    // Asked of the converted error, so the conversion must keep enough for Conflict to tell
    // protocol and code apart.
    EXPECT_EQ(Conflict(c.e.AsError()), c.conflict) << c.text;
  }
  // With code 0 the text stands alone after the action, without the "refused with" wording that a
  // router's own code gets.
  EXPECT_EQ(Error({"DeletePortMapping", 0, "HTTP 500"}).Text(), "DeletePortMapping: HTTP 500");
}

}  // namespace
}  // namespace vistrel::portmap
