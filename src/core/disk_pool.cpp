#include "core/disk_pool.hpp"

#include <openssl/ssl.h>

namespace vistrel::core {

namespace {

// OpenSSL is set up before the pool's threads exist, so that its clean-up at
// exit comes after they have ended and freed their per-thread state.
struct OpenSSLFirst {
  OpenSSLFirst() { OPENSSL_init_ssl(0, nullptr); }
};
// A few threads let several cameras sync at once without one slow disk
// holding up the rest.
struct Pool : OpenSSLFirst {
  boost::asio::thread_pool threads{4};
};

}  // namespace

boost::asio::thread_pool& DiskPool() {
  static Pool pool;
  return pool.threads;
}

}  // namespace vistrel::core
