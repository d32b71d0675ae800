#pragma once
// The token key's private steps in the shapes that the cryptographic core
// asks for, and the keys with which the token opens what is sent to it.
#include "CoreTypes.h"
#include "ResultCodes.h"
#include "Token.h"

#include <gnutls/x509.h>

#include <string>
#include <vector>

namespace quib {

// RSA PKCS#1 v1.5 decryption with the key.
cryptcore::KeyOperation tokenDecryption(gnutls_privkey_t key);
// An XML signature step: RSA PKCS#1 v1.5 over the DigestInfo it is given, or
// ECDSA over the bare digest, answered as r‖s, each half as long as the
// order of the certificate's curve.
cryptcore::KeyOperation tokenXmlSigning(gnutls_privkey_t key, gnutls_x509_crt_t certificate);

struct DecryptionKey {
  std::string certificate;  // Base64 DER
  PrivateKey key;
};
// The RSA keys of the logged-in token that have their certificate there,
// those whose certificate allows encryption first. kNoKey when there is none.
Code decryptionKeys(const Token& token, PinOffer& offer, std::vector<DecryptionKey>& keys);

}  // namespace quib
