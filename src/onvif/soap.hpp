// The SOAP pieces of the ONVIF client, apart so that tests (and the fake
// camera) can reach them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "core/error.hpp"

namespace vistrel::onvif {

namespace ns {
inline constexpr std::string_view kSOAP = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kDevice = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr std::string_view kMedia = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr std::string_view kPTZ = "http://www.onvif.org/ver20/ptz/wsdl";
inline constexpr std::string_view kImaging = "http://www.onvif.org/ver20/imaging/wsdl";
inline constexpr std::string_view kSchema = "http://www.onvif.org/ver10/schema";
inline constexpr std::string_view kSecext =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr std::string_view kUtility =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr std::string_view kUsernameToken =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0";
}  // namespace ns

// Answers are read up to this size.
inline constexpr size_t kMaxAnswer = 1 << 20;

// XML text escaping: markup characters, quotes and the white-space
// controls as references.
std::string Escape(std::string_view s);

std::string SHA1(std::string_view bytes);
std::string RandomBytes(size_t n);

// Base64(SHA-1(nonce + created + password)).
std::string PasswordDigest(std::string_view nonce, std::string_view created, std::string_view password);
// "2026-01-02T15:04:05.123Z".
std::string CreatedText(std::chrono::system_clock::time_point t);

// The WS-Security header for a user (nonce as raw bytes).
std::string SecurityHeader(std::string_view user, std::string_view password, std::string_view nonce,
                           std::string_view created);
// The whole request: declaration, envelope, the header when user is not
// empty, and the body. Created is taken on our clock moved by clockOffset
// (a camera whose clock is off refuses a token it thinks stale).
std::string Envelope(std::string_view user, std::string_view password, std::string_view body,
                     std::chrono::system_clock::duration clockOffset = {});

// A SOAP fault answer: its text, and the local names of its subcode
// values, outermost first ("FailedAuthentication", "ActionNotSupported").
struct Fault {
  std::string text;
  std::vector<std::string> codes;
};
std::optional<Fault> ReadFault(std::string_view body);
// The fault text of a SOAP fault answer, or nothing when the document is
// not a fault.
std::optional<std::string> FaultText(std::string_view body);

// The reported address on the device address's scheme and host.
std::string Rehost(std::string_view device, std::string_view reported);

// Shortest decimal that reads back to the same number, never with an
// exponent: 0.5, 1, -0.25, 0.00001.
std::string FormatNumber(double v);

// "ON" → day, "OFF" → night, "AUTO" → auto; anything else: empty.
std::string FromIrCut(std::string_view value);

// The content of ImagingSettings from a GetImagingSettings answer, with
// the IR-cut filter set to value.
core::Result<std::string> WithIrCut(std::string_view response, std::string_view value);

// ---- reading answers (by local names, with core/xml.hpp) ----

// Parses an answer; null when it is not well-formed XML.
std::unique_ptr<pugi::xml_document> ParseXML(std::string_view text);
// Envelope>Body of a SOAP document; empty when the root is no Envelope.
pugi::xml_node BodyOf(const pugi::xml_document& doc);

}  // namespace vistrel::onvif
