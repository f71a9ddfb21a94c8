// TLS over any byte stream: the tunnel runs a TLS session of its own inside
// the TLS connection to the rendezvous, so the TLS layer cannot assume a
// socket beneath it.
#pragma once

#include <string>

#include "net/http_server.hpp"
#include "net/stream.hpp"
#include "net/tls.hpp"

namespace vistrel::net {

// The server side of a TLS session over `inner`. The handshake runs on
// AsyncHandshake, after the inner stream's own (a no-op for a stream whose
// handshake is done), and is a no-op once done; at least TLS 1.2; `choose` gives
// the certificate at each handshake from the server name the client asked
// for ("" without one); a null answer or a throw fails the handshake.
AnyStream MakeTLSServerOver(AnyStream inner, CertificateChooser choose);

// The client side of a TLS session over `inner` with the given client
// settings (NewClientTLS). `serverName` is sent as SNI (unless it is an IP
// address) and, when the settings verify the peer, checked against the
// certificate. The handshake runs on AsyncHandshake.
AnyStream MakeTLSClientOver(AnyStream inner, TLSContext clientCtx, std::string serverName);

// Client settings, at least TLS 1.2. With `verify`, peers must present a
// certificate chain to one of `caPEM`'s certificates (the system's roots
// when empty) that names the server name.
core::Result<TLSContext> NewClientTLS(bool verify, const std::string& caPEM = "");

}  // namespace vistrel::net
