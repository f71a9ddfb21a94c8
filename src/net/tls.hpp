// TLS settings shared by the API server and the relay ports.
#pragma once

#include <memory>
#include <string>

#include "core/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace vistrel::net {

using TLSContext = std::shared_ptr<boost::asio::ssl::context>;

// Loads a PEM certificate chain and its private key into server settings
// that refuse anything older than TLS 1.2. Errors name the file or the
// mismatch: "open <path>: ...", "tls: failed to find any PEM data in
// certificate input", "tls: private key does not match public key".
core::Result<TLSContext> LoadServerTLS(const std::string& certPath, const std::string& keyPath);

}  // namespace vistrel::net
