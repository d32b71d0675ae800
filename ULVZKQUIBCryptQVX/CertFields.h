#pragma once
// Reading certificates that pages pass in (Base64 DER, or PEM) and the fields
// the component answers about them.
#include "ResultCodes.h"

#include <gnutls/x509.h>

#include <memory>
#include <string>

namespace quib {

struct CrtDeleter {
  void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
using Certificate = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;

// kBadArgument when the text is neither.
Code parseCertificate(const std::string& text, Certificate& out);
Code certificateFromDer(const std::string& der, Certificate& out);
std::string certificateDer(gnutls_x509_crt_t crt);

// Upper-case hexadecimal, without the sign byte DER adds for a high first bit.
std::string serialNumberHex(gnutls_x509_crt_t crt);
// RFC 4514 texts.
std::string issuerName(gnutls_x509_crt_t crt);
std::string subjectName(gnutls_x509_crt_t crt);
// The first value of the subject attribute with that OID as UTF-8; "" when
// absent or not a string.
std::string subjectAttribute(gnutls_x509_crt_t crt, const char* oid);
// The last `count` characters (not bytes) of UTF-8 text.
std::string lastCharacters(const std::string& text, size_t count);
// 1 signing, 2 encryption, 3 both, 0 no key usage extension.
int32_t certificateType(gnutls_x509_crt_t crt);
bool allowsSigning(gnutls_x509_crt_t crt);
// The certificate policy OIDs, each followed by ";"; `firstOnly` stops after one, without ";".
std::string policyOids(gnutls_x509_crt_t crt, bool firstOnly);
std::string publicKeyInfoDer(gnutls_x509_crt_t crt);
// "YYYY-MM-DDTHH:MM:SSZ"; "" when the certificate holds no valid time.
std::string validFrom(gnutls_x509_crt_t crt);
std::string validUntil(gnutls_x509_crt_t crt);
std::string versionText(gnutls_x509_crt_t crt);
std::string signatureAlgorithmOid(gnutls_x509_crt_t crt);

}  // namespace quib
