/*
 * Checks the text side of the SOAP code without a camera or a network: what is written into
 * requests and what is read out of answers. Literal values and documents go into free functions
 * and the results are compared exactly, down to namespaces and element order. Faults are followed
 * a step further: the text and codes read from an answer fill an Error, which decides whether the
 * credentials were refused and becomes the core::Error that callers test. The tests share one
 * constant and no changing state, so they can run in any order.
 */
#include "onvif/soap.hpp"

#include "core/encoding.hpp"

#include <gtest/gtest.h>

#include "fixtures/xml_check.hpp"
#include "onvif/answers.hpp"
#include "onvif/onvif.hpp"

namespace vistrel::onvif {
namespace {

// The shortest digits that read back as the same double, never with an exponent. 0.1 stays short,
// while 0.30000000000000004 needs all its digits to differ from 0.3. Negative zero loses its sign.
TEST(FormatNumber, ShortestDecimalWithoutExponent) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0.5, "0.5"},
      {1, "1"},
      {-0.25, "-0.25"},
      {0.1, "0.1"},
      {-1, "-1"},
      {1e-5, "0.00001"},
      {-1.5e-7, "-0.00000015"},
      {123456789012.0, "123456789012"},
      {1e21, "1000000000000000000000"},
      {0.30000000000000004, "0.30000000000000004"},
      {-0.0, "0"},
      {0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.in), c.want) << c.in;
}

// Scheme, host and port come from the device address, path and query from the reported one. In the
// first case port 8080 disappears with the host it belonged to; in the second http becomes https.
TEST(Rehost, KeepsTheDeviceAddressSchemeAndHost) {
  struct Case {
    const char *device, *reported, *want;
  } cases[] = {
      {"http://192.168.1.20/onvif/device_service", "http://10.0.0.1:8080/onvif/Media?x=1",
       "http://192.168.1.20/onvif/Media?x=1"},
      {"https://cam.lan:8443/onvif/device_service", "http://192.168.1.20/onvif/ptz", "https://cam.lan:8443/onvif/ptz"},
      {"http://[fe80::1]:8000/onvif/device_service", "http://169.254.1.1/onvif/imaging",
       "http://[fe80::1]:8000/onvif/imaging"},
      {"http://10.0.0.5/device", "/relative/media", "http://10.0.0.5/relative/media"},
      // The device address does not parse: the reported one as it is.
      {"not a url", "http://10.0.0.1/onvif/media", "http://10.0.0.1/onvif/media"},
      // The reported one does not parse: the device address.
      {"http://10.0.0.5/onvif/device_service", "http://[bad/x", "http://10.0.0.5/onvif/device_service"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rehost(c.device, c.reported), c.want) << c.device << " " << c.reported;
}

TEST(Envelope, HeaderOnlyWithAUserAndADigestOverTheRawPassword) {
  // Without a user there is no Header element, even though a password was given.
  EXPECT_EQ(Envelope("", "pw", "<X/>"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope "
            "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><X/></s:Body></s:Envelope>");

  // The nonce is passed as raw bytes. It enters the digest in that form and the document as
  // Base64.
  std::string nonce = "0123456789abcdef";
  std::string h = SecurityHeader("a<d>&min", "p&ss<w\xC3\xB6rd>", nonce, "2026-03-04T05:06:07.089Z");
  // The wrapper declares the s prefix alone, so the header must bring the other namespace
  // declarations itself.
  std::string doc = "<s:Envelope xmlns:s=\"" + std::string(ns::kSOAP) + "\">" + h + "</s:Envelope>";
  pugi::xml_document d;
  ASSERT_TRUE(d.load_string(doc.c_str()));
  // From the envelope down through the header and the security element to the user name token.
  auto token = d.document_element().first_child().first_child().first_child();
  namespace x = testing::xml;
  // Checks names, namespaces and order together; prefixes do not matter.
  EXPECT_EQ(x::shapeOf(token),
            (std::vector<std::string>{
                "{" + std::string(ns::kSecext) + "}Username", "{" + std::string(ns::kSecext) + "}Password",
                "{" + std::string(ns::kSecext) + "}Nonce", "{" + std::string(ns::kUtility) + "}Created"}));
  auto kids = x::kids(token);
  // Parsing undoes the escaping, so the name must come back exactly as it was given.
  EXPECT_EQ(x::Text(kids[0]), "a<d>&min");
  EXPECT_EQ(x::Text(kids[2]), "MDEyMzQ1Njc4OWFiY2RlZg==");
  EXPECT_EQ(x::Text(kids[3]), "2026-03-04T05:06:07.089Z");
  // Base64(SHA-1(nonce + created + password)) over the bytes as given.
  EXPECT_EQ(x::Text(kids[1]), core::Base64Encode(SHA1(nonce + "2026-03-04T05:06:07.089Z" + "p&ss<w\xC3\xB6rd>")));
  // With the other parts empty the digest is the hash of the first argument alone, a published
  // value.
  EXPECT_EQ(PasswordDigest("abc", "", ""), "qZs+LnfWnPs2YfGwvWKTgQeC5O4=");  // SHA-1("abc")
  // The time is in UTC with three digits of milliseconds: the last 123 of the number becomes .123.
  EXPECT_EQ(CreatedText(std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600123))),
            "2026-01-01T00:00:00.123Z");
}

TEST(Fault, ReadByLocalNamesOnlyWhereAFaultBelongs) {
  // Puts a fragment inside a SOAP 1.2 envelope and body, the place where a fault is recognised.
  auto env = [](const std::string& inner) {
    return "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body>" + inner +
           "</e:Body></e:Envelope>";
  };
  // When a reason is present it is preferred to the subcode, and the spaces around it are trimmed.
  EXPECT_EQ(FaultText(env("<e:Fault><e:Code><e:Value>e:Sender</e:Value><e:Subcode><e:Value>ter:NotAuthorized</e:Value>"
                          "</e:Subcode></e:Code><e:Reason><e:Text xml:lang=\"en\"> Sender not Authorized "
                          "</e:Text></e:Reason></e:Fault>")),
            "Sender not Authorized");
  // Without a reason the subcode stands in, with its prefix kept, and no namespace is needed on
  // the elements.
  EXPECT_EQ(FaultText(env("<Fault><Code><Subcode><Value> ter:ActionNotSupported</Value></Subcode></Code></Fault>")),
            "ter:ActionNotSupported");
  // The older SOAP 1.1 form, where the text is in faultstring.
  EXPECT_EQ(FaultText(env("<soap:Fault xmlns:soap=\"x\"><faultcode>Client</faultcode><faultstring>Bad "
                          "thing</faultstring></soap:Fault>")),
            "Bad thing");
  // Subcodes nest; each is read by its local name, empty ones are skipped.
  auto nested = ReadFault(
      env("<e:Fault><e:Code><e:Value>e:Sender</e:Value><e:Subcode><e:Value> ter:InvalidArgVal </e:Value><e:Subcode>"
          "<e:Value/><e:Subcode><e:Value>ter:NoSuchService</e:Value></e:Subcode></e:Subcode></e:Subcode></e:Code>"
          "</e:Fault>"));
  ASSERT_TRUE(nested);
  // The outer e:Sender is not a subcode and is left out. Prefixes and spaces are removed, and the
  // order goes from the outside in.
  EXPECT_EQ(nested->codes, (std::vector<std::string>{"InvalidArgVal", "NoSuchService"}));
  Error absent{"a/GetCapabilities", 400, nested->text, nested->codes};
  // Codes are compared without regard to case.
  EXPECT_TRUE(absent.HasCode("nosuchservice"));
  EXPECT_FALSE(absent.Unauthorised());
  // A refusal that is known by its WS-Security code.
  EXPECT_TRUE(
      (Error{"a/Op", 400, "The security token could not be authenticated or authorized", {"InvalidSecurityToken"}}
           .Unauthorised()));
  // An empty fault is still a fault and gives an empty text, which differs from the empty result
  // below that means there was no fault at all.
  EXPECT_EQ(FaultText(env("<e:Fault/>")), "");
  // Faults in odd places are not faults.
  EXPECT_FALSE(
      FaultText(env("<r:GetProfilesResponse xmlns:r=\"y\"><Fault><Reason><Text>no</Text></Reason></Fault>"
                    "</r:GetProfilesResponse>")));
  EXPECT_FALSE(
      FaultText("<e:Envelope xmlns:e=\"x\"><e:Header><e:Fault><e:Reason><e:Text>no</e:Text></e:Reason>"
                "</e:Fault></e:Header><e:Body/></e:Envelope>"));
  // A body outside an envelope does not count, even with a well-formed fault in it.
  EXPECT_FALSE(FaultText("<Body><Fault><Reason><Text>no</Text></Reason></Fault></Body>"));
  EXPECT_FALSE(FaultText("<html><body>401 Unauthorized</body></html>"));
  // A document that breaks off is rejected as a whole, although the fault element has been opened.
  EXPECT_FALSE(FaultText("<e:Envelope><e:Body><e:Fault>"));
  EXPECT_FALSE(FaultText(""));
}

TEST(Error, TextAndUnauthorised) {
  // The operation in the text is what follows the last slash of the action.
  Error e{"http://www.onvif.org/ver10/media/wsdl/GetProfiles", 400, "Sender not Authorized"};
  EXPECT_EQ(e.Text(), "onvif GetProfiles: Sender not Authorized (HTTP 400)");
  // The wording of the fault decides, in any case and with or without a prefix. The status is 400
  // in every row and so has no influence, and "Access denied" is not among the recognised phrases.
  struct Case {
    const char* fault;
    bool unauthorised;
  } cases[] = {
      {"SENDER NOT AUTHORIZED", true},    {"ter:NotAuthorized", true},           {"Authentication failed", true},
      {"ter:FailedAuthentication", true}, {"Authority failure", true},           {"401 Unauthorized", true},
      {"ter:ActionNotSupported", false},  {"<html>Access denied</html>", false}, {"", false},
  };
  for (const auto& c : cases) {
    Error f{"a/Op", 400, c.fault};
    EXPECT_EQ(f.Unauthorised(), c.unauthorised) << c.fault;
    core::Error ce = f.ToError();
    EXPECT_EQ(ce.Is(ErrUnauthorised), c.unauthorised);
    // An error matches one of the two kinds and not both, so callers may test them in either
    // order.
    EXPECT_EQ(ce.Is(ErrFault), !c.unauthorised);
    EXPECT_TRUE(IsCameraError(ce));
    EXPECT_EQ(ce.Status(), 400);
  }
}

// Spaces and case are ignored, but the whole value must match: ON_DAY is not taken for ON. An
// unknown value gives an empty mode.
TEST(FromIrCut, MapsFilterValuesToModes) {
  EXPECT_EQ(FromIrCut(" on "), "day");
  EXPECT_EQ(FromIrCut("OFF"), "night");
  EXPECT_EQ(FromIrCut("Auto"), "auto");
  EXPECT_EQ(FromIrCut("ON_DAY"), "");
}

// The namespace written as "S" in the expected texts further down.
const std::string kSchema = "http://www.onvif.org/ver10/schema";

TEST(Profiles, LargestPictureFirstWhateverSizesTheCameraClaims) {
  // The sizes are strings so that values no camera should send can be given as well.
  auto profile = [](const char* token, const char* w, const char* h) {
    return std::string("<Profiles token=\"") + token + "\"><VideoEncoderConfiguration><Resolution><Width>" + w +
           "</Width><Height>" + h + "</Height></Resolution></VideoEncoderConfiguration></Profiles>";
  };
  // The product for "absurd" is 8.1e19, beyond 64 bits, and must not wrap round and lose first
  // place. A height of 1080.9 must not read as zero, which would put "main" behind "small". Read
  // as 1080 it ties with "same" at 2073600, and the camera's order has to hold. The negative size
  // goes last.
  auto read = ReadProfiles("<Envelope><Body><GetProfilesResponse>" + profile("small", "640", "360") +
                           profile("absurd", "9000000000", "9000000000") + profile("negative", "-5", "7") +
                           profile("main", "1920", "1080.9") + profile("same", "1080", "1920") +
                           "</GetProfilesResponse></Body></Envelope>");
  ASSERT_TRUE(read);
  SortProfiles(*read);
  std::vector<std::string> order;
  for (const auto& p : *read) order.push_back(p.Token);
  EXPECT_EQ(order, (std::vector<std::string>{"absurd", "main", "same", "small", "negative"}));
}

TEST(WithIrCut, RebuildsRealisticSettingsDocuments) {
  // Settings are written out again without prefixes: every element that has a namespace declares
  // it itself, so the result can be placed in another document. Space between elements and
  // comments are dropped, text is trimmed, CDATA becomes plain text and an empty element gets a
  // closing tag. Attributes with a prefix, such as x:unit, are left out and plain ones kept.
  struct Case {
    const char* name;
    std::string doc;
    // The filter is replaced where it stands. If there is none it is added at the end, and a
    // second one is dropped. A filter inside Extension is not the settings' own and keeps its
    // value. The new filter has the schema namespace even when the document uses none.
    std::string want;
  } cases[] = {
      {"prefixed, with extension and a filter",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope "
       "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
       "xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\" "
       "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><SOAP-ENV:Body><timg:GetImagingSettingsResponse>\n"
       "  <timg:ImagingSettings>\n    <tt:BacklightCompensation><tt:Mode>OFF</tt:Mode></tt:BacklightCompensation>\n"
       "    <tt:Brightness>50</tt:Brightness>\n    <tt:Exposure><tt:Mode>AUTO</tt:Mode><tt:Window bottom=\"1\" "
       "top=\"0\"/></tt:Exposure>\n    <tt:IrCutFilter>AUTO</tt:IrCutFilter>\n"
       "    <tt:WideDynamicRange><tt:Mode>ON</tt:Mode><tt:Level>50.5</tt:Level></tt:WideDynamicRange>\n"
       "    <tt:Extension><tt:ImageStabilization><tt:Mode>OFF</tt:Mode></tt:ImageStabilization>"
       "<tt:Extension><tt:IrCutFilterAutoAdjustment><tt:BoundaryType>Common</tt:BoundaryType>"
       "</tt:IrCutFilterAutoAdjustment></tt:Extension></tt:Extension>\n"
       "  </timg:ImagingSettings>\n</timg:GetImagingSettingsResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>",
       "<BacklightCompensation xmlns=\"S\"><Mode xmlns=\"S\">OFF</Mode></BacklightCompensation>"
       "<Brightness xmlns=\"S\">50</Brightness><Exposure xmlns=\"S\"><Mode xmlns=\"S\">AUTO</Mode>"
       "<Window xmlns=\"S\" bottom=\"1\" top=\"0\"></Window></Exposure>"
       "<IrCutFilter xmlns=\"S\">OFF</IrCutFilter>"
       "<WideDynamicRange xmlns=\"S\"><Mode xmlns=\"S\">ON</Mode><Level xmlns=\"S\">50.5</Level></WideDynamicRange>"
       "<Extension xmlns=\"S\"><ImageStabilization xmlns=\"S\"><Mode xmlns=\"S\">OFF</Mode></ImageStabilization>"
       "<Extension xmlns=\"S\"><IrCutFilterAutoAdjustment xmlns=\"S\"><BoundaryType xmlns=\"S\">Common</BoundaryType>"
       "</IrCutFilterAutoAdjustment></Extension></Extension>"},
      {"default namespaces, comments, no filter",
       "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\"><Body><GetImagingSettingsResponse "
       "xmlns=\"http://www.onvif.org/ver20/imaging/wsdl\"><ImagingSettings xmlns:x=\"urn:x\">"
       "<Brightness xmlns=\"http://www.onvif.org/ver10/schema\" x:unit=\"pct\" scale=\"a&amp;b\"> 40 </Brightness>"
       "<!-- vendor note --><Sharpness xmlns=\"http://www.onvif.org/ver10/schema\"><![CDATA[7]]></Sharpness>"
       "<x:Vendor>&lt;odd&gt;</x:Vendor></ImagingSettings></GetImagingSettingsResponse></Body></Envelope>",
       "<Brightness xmlns=\"S\" scale=\"a&amp;b\">40</Brightness><Sharpness xmlns=\"S\">7</Sharpness>"
       "<Vendor xmlns=\"urn:x\">&lt;odd&gt;</Vendor><IrCutFilter xmlns=\"S\">OFF</IrCutFilter>"},
      {"a filter deeper down is not the settings' own",
       "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><r:GetImagingSettingsResponse "
       "xmlns:r=\"http://www.onvif.org/ver20/imaging/wsdl\" xmlns:t=\"http://www.onvif.org/ver10/schema\">"
       "<r:ImagingSettings><t:Extension><t:IrCutFilter>ON</t:IrCutFilter></t:Extension></r:ImagingSettings>"
       "</r:GetImagingSettingsResponse></s:Body></s:Envelope>",
       "<Extension xmlns=\"S\"><IrCutFilter xmlns=\"S\">ON</IrCutFilter></Extension>"
       "<IrCutFilter xmlns=\"S\">OFF</IrCutFilter>"},
      {"a second filter is dropped",
       "<Envelope><Body><R><ImagingSettings><IrCutFilter>ON</IrCutFilter><Brightness>5</Brightness>"
       "<IrCutFilter>AUTO</IrCutFilter></ImagingSettings></R></Body></Envelope>",
       "<IrCutFilter xmlns=\"S\">OFF</IrCutFilter><Brightness>5</Brightness>"},
      {"empty settings",
       "<Envelope><Body><GetImagingSettingsResponse><ImagingSettings/></GetImagingSettingsResponse></Body></Envelope>",
       "<IrCutFilter xmlns=\"S\">OFF</IrCutFilter>"},
  };
  for (auto& c : cases) {
    std::string want = c.want;
    // Three characters, the letter and its quotes, are replaced at a time. The loop ends because
    // the replacement does not contain the quoted letter.
    for (size_t at; (at = want.find("\"S\"")) != std::string::npos;) want.replace(at, 3, "\"" + kSchema + "\"");
    auto got = WithIrCut(c.doc, "OFF");
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, want) << c.name;
  }
}

TEST(WithIrCut, RefusesWhatCannotBeRebuilt) {
  // An empty text, an answer without ImagingSettings, one that breaks off and one that is not XML.
  // Empty settings are different: they are accepted above and get just the filter.
  for (std::string doc : {
           std::string(""),
           std::string("<Envelope><Body><GetImagingSettingsResponse/></Body></Envelope>"),
           std::string("<Envelope><Body><GetImagingSettingsResponse><ImagingSettings><Brightness>5"),
           std::string("not xml at all"),
       }) {
    EXPECT_FALSE(WithIrCut(doc, "ON")) << doc;
  }
  // Deep nesting is walked without recursion.
  std::string deep = "<Envelope><Body><R><ImagingSettings>";
  // Properly closed, so depth is the one difficulty and the rebuild must succeed.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  deep += "</ImagingSettings></R></Body></Envelope>";
  auto got = WithIrCut(deep, "ON");
  ASSERT_TRUE(got);
  // The filter has to land after all the nested elements, at the level of the settings themselves.
  EXPECT_TRUE(got->ends_with("<IrCutFilter xmlns=\"" + kSchema + "\">ON</IrCutFilter>"));
}

}  // namespace
}  // namespace vistrel::onvif
