#pragma once
// A TLS client session to the service over a connected socket, checking the
// server's certificate for "localhost" against the caller's trusted roots,
// as a browser that trusts our root does.
#include <gnutls/gnutls.h>

#include <cstring>

namespace testenv {

// Initialises `session` with `flags` (GNUTLS_CLIENT and more) on `fd` and
// runs the handshake; true when it completed.
inline bool localhostHandshake(gnutls_session_t& session, unsigned flags, gnutls_certificate_credentials_t roots,
                               int fd) {
  gnutls_init(&session, flags);
  gnutls_set_default_priority(session);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, roots);
  gnutls_server_name_set(session, GNUTLS_NAME_DNS, "localhost", std::strlen("localhost"));
  gnutls_session_set_verify_cert(session, "localhost", 0);
  gnutls_transport_set_int(session, fd);
  int rc;
  do rc = gnutls_handshake(session);
  while (rc < 0 && !gnutls_error_is_fatal(rc));
  return rc == 0;
}

}  // namespace testenv
