// Device descriptions and SOAP answers from the router: a control URL found
// is absolute and belongs to a service that maps ports; a fault we write is
// read back with its code and text; an envelope we write reads back to the
// same action and arguments.
#include <string>

#include <pugixml.hpp>

#include "core/markup.hpp"
#include "core/text.hpp"
#include "core/uri.hpp"
#include "core/xml.hpp"
#include "fuzz_input.hpp"
#include "portmap/messages.hpp"
#include "portmap/router.hpp"

using namespace vistrel;

namespace {

// Text that XML 1.0 can carry as it is, and that trimming leaves alone.
bool plainText(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return core::Trim(s) == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::string_view location = in.Text(in.Byte());
  std::string_view desc = in.Text(in.U16() % 2048);
  std::string_view name = in.Text(in.Byte() % 32);
  int status = in.U16();
  std::string_view body = in.RestText();

  // The description: the control URL is absolute and of a known service.
  if (auto cp = portmap::ParseDescription(body, location)) {
    auto u = core::ParseURI(cp->controlURL);
    FUZZ_CHECK(u.has_value());
    bool known = false;
    for (auto t : portmap::kServiceTypes) known = known || cp->service == t;
    FUZZ_CHECK(known);
  }

  // Any answer as a failure: its action first, a code only with its text.
  core::Error e = portmap::SOAPFailure("AddPortMapping", status, body);
  FUZZ_CHECK(e.Text().starts_with("AddPortMapping: "));
  if (auto code = e.Status()) {
    FUZZ_CHECK(e.Text().starts_with("AddPortMapping: the router refused with " + std::to_string(*code) + " ("));
    FUZZ_CHECK(portmap::Conflict(e) == (*code == 718 || *code == 725));
  } else {
    FUZZ_CHECK(!portmap::Conflict(e));
  }
  if (auto v = portmap::SOAPValue(body, "NewExternalIPAddress")) FUZZ_CHECK(core::Trim(*v) == *v);

  // A fault of our own reads back with its code and description.
  if (plainText(desc)) {
    int code = int(status % 1000);
    std::string fault =
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault><faultcode>s:Client"
        "</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError><errorCode>" +
        std::to_string(code) + "</errorCode><errorDescription>" + core::EscapeMarkup(desc, core::Markup::HTML) +
        "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
    portmap::Error want{"DeletePortMapping", code, desc.empty() ? "no description" : std::string(desc)};
    FUZZ_CHECK(portmap::SOAPFailure("DeletePortMapping", 500, fault).Text() == want.Text());
  }

  // The envelope we send: the action and every argument, in order and intact.
  portmap::SOAPArgs args = {{"NewExternalPort", std::to_string(status)},
                            {"NewPortMappingDescription", std::string(desc)},
                            {"NewInternalClient", std::string(name)}};
  std::string env = portmap::SOAPEnvelope(portmap::kServiceTypes[status % 3], "AddPortMapping", args);
  pugi::xml_document doc;
  FUZZ_CHECK(doc.load_buffer(env.data(), env.size(), pugi::parse_default | pugi::parse_eol, pugi::encoding_utf8));
  auto call = core::xml::Find(doc, {"Envelope", "Body", "AddPortMapping"});
  FUZZ_CHECK(call);
  FUZZ_CHECK(std::string_view(call.attribute("xmlns:u").value()) == portmap::kServiceTypes[status % 3]);
  size_t i = 0;
  for (auto a = call.first_child(); a; a = a.next_sibling(), ++i) {
    FUZZ_CHECK(i < args.size() && a.name() == args[i].first);
    if (plainText(args[i].second)) FUZZ_CHECK(core::xml::Text(a) == args[i].second);
  }
  FUZZ_CHECK(i == args.size());
  return 0;
}
