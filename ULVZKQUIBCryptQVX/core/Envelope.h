#pragma once
// CMS EnvelopedData (AES-256-CBC, RSA key transport) and raw RSA PKCS#1 v1.5
// encryption to a certificate. The private-key step is the caller's: the
// KeyOperation gets RSA PKCS#1 v1.5 ciphertext and returns the plaintext that
// the token's key recovers from it. Certificates are Base64 DER or PEM.
#include <string>

#include "CoreTypes.h"

namespace cryptcore {

// Base64 DER EnvelopedData of `data` for the certificate's RSA key.
int32_t envelopeEncrypt(const std::string& certificate, const Bytes& data, std::string& envelope);
// Opens a Base64 EnvelopedData addressed to `certificate`, whose private key
// the callback uses. kErrNoKey when no recipient is that certificate.
int32_t envelopeDecrypt(const std::string& envelope, const std::string& certificate, const KeyOperation& tokenDecrypt,
                        Bytes& plaintext);

// Base64 RSA PKCS#1 v1.5 ciphertext of `data` under the certificate's key.
int32_t rsaEncryptByCert(const std::string& certificate, const Bytes& data, std::string& ciphertext);
// Decodes the Base64 ciphertext and has the callback decrypt it.
int32_t rsaDecrypt(const std::string& ciphertext, const KeyOperation& tokenDecrypt, Bytes& plaintext);

}  // namespace cryptcore
