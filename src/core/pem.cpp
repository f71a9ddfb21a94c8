/*
 * Decodes the first PEM block of a text with OpenSSL and returns its label and contents as owned
 * strings, or nothing when the read fails.
 */
#include "core/pem.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

namespace vistrel::core {

std::optional<PemBlock> FirstPEMBlock(std::string_view text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    // The failed read leaves entries in the thread's error queue, where later OpenSSL calls would
    // find them.
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock b{name, std::string(reinterpret_cast<char*>(data), size_t(len))};
  // b holds its own copies by now, so OpenSSL's three buffers can be freed.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return b;
}

}  // namespace vistrel::core
