/*
 * Turns certificate text into an owned X509, and an X509 back into DER bytes. A "-----BEGIN"
 * marker sends the text to the PEM reader; otherwise it is decoded as Base64 and parsed as DER.
 * Text that fails on either way gives a null pointer.
 */
#include "Certificate.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "Base64.h"

namespace cryptcore {

static X509Ptr parsePem(const std::string& text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

static X509Ptr parseDer(const Bytes& der) {
  const unsigned char* cursor = der.data();
  X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  // Trailing bytes mean the text was something else that merely starts with a certificate.
  if (cert && cursor != der.data() + der.size()) return nullptr;
  return cert;
}

X509Ptr parseCertificate(const std::string& text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  // A dash is outside the Base64 alphabet, so valid Base64 cannot contain the marker.
  if (text.find("-----BEGIN") != std::string::npos) return parsePem(text);
  Bytes der;
  if (!base64Decode(text, der) || der.empty()) return nullptr;
  return parseDer(der);
}

Bytes certificateDer(X509* cert) {
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, so it has to be freed here after the
  // copy.
  int length = i2d_X509(cert, &der);
  if (length <= 0) return {};
  Bytes bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

}  // namespace cryptcore
