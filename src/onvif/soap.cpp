/*
 * Builds the SOAP text sent to a camera and turns its answers, addresses and values into plain
 * ones. On the way out, Envelope draws a nonce and a timestamp, SecurityHeader writes them beside
 * the digest computed from them, and the finished body is wrapped last. On the way in, ParseXML
 * yields a tree, BodyOf steps past the envelope and ReadFault collects the error. The functions
 * share no state, so what is learnt of a camera, such as its clock offset, has to come in as an
 * argument.
 */
#include "onvif/soap.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/encoding.hpp"
#include "core/markup.hpp"
#include "core/text.hpp"
#include "core/uri.hpp"
#include "core/xml.hpp"

namespace vistrel::onvif {

using core::xml::Find;
using core::xml::LocalName;
using core::xml::Text;

std::string Escape(std::string_view s) {
  return core::EscapeMarkup(s, core::Markup::XML);
}

// Returns the raw digest bytes, not hex text; PasswordDigest depends on that when it encodes them.
std::string SHA1(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 unavailable");
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) {
    throw std::runtime_error("the random source failed");
  }
  return out;
}

// The order nonce, created, password is fixed by WS-Security. The nonce goes in as raw bytes, not
// in the Base64 form the header shows.
std::string PasswordDigest(std::string_view nonce, std::string_view created, std::string_view password) {
  std::string in;
  in.reserve(nonce.size() + created.size() + password.size());
  in.append(nonce).append(created).append(password);
  return core::Base64Encode(SHA1(in));
}

std::string CreatedText(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = std::time_t(ms / 1000);
  int frac = int(ms % 1000);
  // Division truncates towards zero, so a time before the epoch leaves a negative remainder. At -1
  // ms, secs is 0 and frac is -1; borrowing a second gives -1 and 999, printed as
  // 1969-12-31T23:59:59.999Z.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

// The s: prefix is bound only by the element Envelope opens, so this fragment doesn't parse alone.
// The nonce and created passed here must be the ones hashed, since the camera repeats the digest
// from the header's values.
std::string SecurityHeader(std::string_view user, std::string_view password, std::string_view nonce,
                           std::string_view created) {
  std::string h = "<s:Header><Security xmlns=\"";
  h.append(ns::kSecext).append("\" s:mustUnderstand=\"1\"><UsernameToken><Username>");
  h.append(Escape(user)).append("</Username><Password Type=\"");
  h.append(ns::kUsernameToken).append("#PasswordDigest\">");
  h.append(PasswordDigest(nonce, created, password)).append("</Password><Nonce EncodingType=\"");
  h.append(ns::kUsernameToken).append("#Base64Binary\">");
  h.append(core::Base64Encode(nonce)).append("</Nonce><Created xmlns=\"");
  h.append(ns::kUtility).append("\">").append(Escape(created));
  h.append("</Created></UsernameToken></Security></s:Header>");
  return h;
}

// The body is inserted as markup, so callers escape values in it beforehand. An empty user gives
// an envelope with no security header.
std::string Envelope(std::string_view user, std::string_view password, std::string_view body,
                     std::chrono::system_clock::duration clockOffset) {
  std::string e = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"";
  e.append(ns::kSOAP).append("\">");
  if (!user.empty()) {
    e.append(
        SecurityHeader(user, password, RandomBytes(16), CreatedText(std::chrono::system_clock::now() + clockOffset)));
  }
  e.append("<s:Body>").append(body).append("</s:Body></s:Envelope>");
  return e;
}

// ---- reading ----

std::unique_ptr<pugi::xml_document> ParseXML(std::string_view text) {
  auto doc = std::make_unique<pugi::xml_document>();
  auto res = doc->load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!res || !doc->document_element()) return nullptr;
  return doc;
}

// The node points into doc and is usable only while doc lives.
pugi::xml_node BodyOf(const pugi::xml_document& doc) {
  pugi::xml_node root = doc.document_element();
  if (LocalName(root.name()) != "Envelope") return {};
  return Find(root, {"Body"});
}

std::optional<Fault> ReadFault(std::string_view body) {
  auto doc = ParseXML(body);
  if (!doc) return std::nullopt;
  pugi::xml_node fault = Find(BodyOf(*doc), {"Fault"});
  if (!fault) return std::nullopt;
  Fault f;
  // The first non-empty text wins: the SOAP 1.2 reason, then the subcode with its prefix, then the
  // SOAP 1.1 faultstring. A fault with none of them is still returned, with empty text.
  for (std::string t : {std::string(core::Trim(Text(Find(fault, {"Reason", "Text"})))),
                        std::string(core::Trim(Text(Find(fault, {"Code", "Subcode", "Value"})))),
                        std::string(core::Trim(Text(Find(fault, {"faultstring"}))))}) {
    if (!t.empty()) {
      f.text = std::move(t);
      break;
    }
  }
  // Subcodes nest; a hostile depth only costs a walk down the tree.
  for (pugi::xml_node sub = Find(fault, {"Code", "Subcode"}); sub; sub = Find(sub, {"Subcode"})) {
    // Prefixes vary between cameras, so only the local name is kept: ter:NotAuthorized becomes
    // NotAuthorized.
    std::string v(core::Trim(LocalName(core::Trim(Text(Find(sub, {"Value"}))))));
    if (!v.empty()) f.codes.push_back(std::move(v));
  }
  return f;
}

std::optional<std::string> FaultText(std::string_view body) {
  auto f = ReadFault(body);
  if (!f) return std::nullopt;
  return std::move(f->text);
}

// Keeps the scheme, host and port that already reach the camera and takes only path and query from
// the address it reported. If one of the two can't be parsed, the other is returned as it stands.
std::string Rehost(std::string_view device, std::string_view reported) {
  auto dev = core::ParseURI(device);
  if (!dev) return std::string(reported);
  auto rep = core::ParseURIReference(reported);
  if (!rep) return std::string(device);
  boost::urls::url u(*dev);
  u.set_encoded_path(rep->encoded_path());
  if (rep->has_query()) {
    u.set_encoded_query(rep->encoded_query());
  } else {
    u.remove_query();
  }
  u.remove_fragment();
  return std::string(u.buffer());
}

std::string FormatNumber(double v) {
  // Negative zero also equals 0 here, so "-0" is never written.
  if (std::isnan(v) || v == 0) return "0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return "0";
  std::string_view sci(buf, size_t(end - buf));
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  // from_chars rejects a leading plus sign, which to_chars writes for exponents of zero and above.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // The decimal point goes after `point` digits.
  int point = exp + 1;
  std::string out = neg ? "-" : "";
  // 0.05 arrives as 5e-02: digits 5, point -1, so one zero is put in front. 150 arrives as
  // 1.5e+02: digits 15, point 3, so one zero is added behind.
  if (point <= 0) {
    out += "0." + std::string(size_t(-point), '0') + digits;
  } else if (size_t(point) >= digits.size()) {
    out += digits + std::string(size_t(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, size_t(point)) + "." + digits.substr(size_t(point));
  }
  return out;
}

// ON means the filter blocks infrared, hence day. An unknown value gives an empty string.
std::string FromIrCut(std::string_view value) {
  std::string v = core::ToUpper(core::Trim(value));
  if (v == "ON") return "day";
  if (v == "OFF") return "night";
  if (v == "AUTO") return "auto";
  return {};
}

}  // namespace vistrel::onvif
