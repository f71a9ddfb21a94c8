// Which accept errors a listener outlives.
#pragma once

#include <cerrno>

#include <boost/system/error_code.hpp>

namespace vistrel::core {

// Errors that pass: descriptors or memory free up again, and Linux hands a
// new connection's pending network error to accept (ENETDOWN, EPROTO,
// ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, as
// accept(2) lists them). A listener backs off and retries after these
// instead of ending.
inline bool TemporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPERM:
    case EPROTO:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP: return true;
    default: return false;
  }
}

}  // namespace vistrel::core
