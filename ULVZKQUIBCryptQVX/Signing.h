#pragma once
// Signatures with a token's key: raw (RSA PKCS#1 v1.5, ECDSA in DER) and
// PKCS#7/CMS SignedData, and reading the digest of a SignedData's signer.
#include "ResultCodes.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <string>

namespace quib {

// iHashFlag: 0 or 2 SHA-256, 1 SHA-1, 3 SHA-384, 4 SHA-512; kUnsupported otherwise.
Code hashFromFlag(int32_t flag, gnutls_digest_algorithm_t& hash);

Code signRaw(gnutls_privkey_t key, gnutls_digest_algorithm_t hash, const std::string& data, std::string& signature);
// `embed` puts the data inside; the signer's certificate and the signing time are always included.
Code signPkcs7(gnutls_privkey_t key, gnutls_x509_crt_t signer, gnutls_digest_algorithm_t hash, const std::string& data,
               bool embed, std::string& signedData);
// The digest algorithm OID of signer `index` of a DER or PEM SignedData.
Code signerDigestOid(const std::string& signedData, bool pem, uint32_t index, std::string& oid);

}  // namespace quib
