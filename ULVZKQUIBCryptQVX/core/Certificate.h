#pragma once
// A certificate as the component receives it: Base64 DER, or PEM.
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "CoreTypes.h"

namespace cryptcore {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// NULL when the text is neither Base64 DER nor PEM of one certificate.
X509Ptr parseCertificate(const std::string& text);
Bytes certificateDer(X509* cert);

}  // namespace cryptcore
