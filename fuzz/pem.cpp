// Key and certificate files as a person may paste them: the first block's
// contents are the Base64 between its markers, decoded; a block written
// out reads back the same; cut markers are no crash.
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/encoding.hpp"
#include "core/pem.hpp"
#include "fuzz_input.hpp"

using vistrel::core::FirstPEMBlock;
using vistrel::core::PemBlock;

namespace {

std::string writePEM(const PemBlock& b) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  FUZZ_CHECK(PEM_write_bio(bio.get(), b.type.c_str(), "", reinterpret_cast<const unsigned char*>(b.der.data()),
                           long(b.der.size())) > 0);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, size_t(n));
}

// The bytes the Base64 text between the markers stands for, white space
// ignored.
std::optional<std::string> between(std::string_view text, const std::string& type) {
  // Both markers begin a line.
  std::string lines = "\n" + std::string(text);
  size_t at = lines.find("\n-----BEGIN " + type + "-----");
  if (at == std::string::npos) return std::nullopt;
  size_t nl = lines.find('\n', at + 1);
  if (nl == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(lines).substr(nl);
  size_t end = rest.find("\n-----END " + type + "-----");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view body = rest.substr(1, end);
  // Lines before a blank one are headers ("Proc-Type: ..."), whatever
  // they hold.
  for (size_t i = 0; i < body.size();) {
    size_t eol = body.find('\n', i);
    if (eol == std::string_view::npos) break;
    std::string_view line = body.substr(i, eol - i);
    // OpenSSL drops what ends a line up to and including the spaces and
    // controls: a line of nothing else is blank.
    if (std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; })) {
      body.remove_prefix(eol + 1);
      break;
    }
    i = eol + 1;
  }
  std::string b64;
  for (char c : body) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') b64.push_back(c);
  }
  // Only plain Base64 is modelled; the decoder's leniency beyond it is its own.
  return vistrel::core::Base64Decode(b64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vistrel::fuzz::Input in(data, size);
  size_t cut = in.U16();
  std::string_view text = in.RestText();

  if (auto b = FirstPEMBlock(text)) {
    // OpenSSL reads each line as a C string: a NUL byte ends it early, so
    // the markers are checked only in text without one.
    if (text.find('\0') == std::string_view::npos) {
      FUZZ_CHECK(text.find("-----BEGIN " + b->type + "-----") != std::string_view::npos);
      FUZZ_CHECK(text.find("-----END " + b->type + "-----") != std::string_view::npos);
      if (auto model = between(text, b->type)) FUZZ_CHECK(*model == b->der);
    }
    auto again = FirstPEMBlock(writePEM(*b));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->type == b->type && again->der == b->der);
  }
  // Cut anywhere, and just inside each marker.
  (void)FirstPEMBlock(text.substr(0, std::min(cut, text.size())));
  size_t at = text.find("-----");
  for (int k = 0; k < 8 && at != std::string_view::npos; ++k, at = text.find("-----", at + 5)) {
    (void)FirstPEMBlock(text.substr(0, at + 3));
  }
  return 0;
}
