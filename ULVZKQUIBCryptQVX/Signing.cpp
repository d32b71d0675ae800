/*
 * Signs bytes with a caller's private key, as a raw signature or a DER SignedData, and reads a
 * signer's digest OID back out of such a structure. The digest that both signing calls take can
 * come from hashFromFlag. GnuTLS allocates the output buffers, so each is copied into the caller's
 * string and then freed; on failure that string keeps its old content.
 */
#include "Signing.h"

#include <gnutls/pkcs7.h>

#include <memory>

namespace quib {
namespace {

// Borrows the string's bytes without copying, so the string must outlive the datum.
gnutls_datum_t datumOf(const std::string& bytes) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())), static_cast<unsigned>(bytes.size())};
}

struct Pkcs7Deleter {
  void operator()(gnutls_pkcs7_t p) const { gnutls_pkcs7_deinit(p); }
};
using Pkcs7 = std::unique_ptr<std::remove_pointer_t<gnutls_pkcs7_t>, Pkcs7Deleter>;

Pkcs7 newPkcs7() {
  gnutls_pkcs7_t p = nullptr;
  return Pkcs7(gnutls_pkcs7_init(&p) < 0 ? nullptr : p);
}

// Token and device errors stay apart as kNoToken, so a caller can tell a card problem from a
// failed signature.
Code fromGnutls(int rc) { return rc == GNUTLS_E_PKCS11_TOKEN_ERROR || rc == GNUTLS_E_PKCS11_DEVICE_ERROR ? kNoToken : kCryptoFailed; }

}  // namespace

Code hashFromFlag(int32_t flag, gnutls_digest_algorithm_t& hash) {
  switch (flag) {
    case 0:
    case 2:
      hash = GNUTLS_DIG_SHA256;
      return kOk;
    case 1:
      hash = GNUTLS_DIG_SHA1;
      return kOk;
    case 3:
      hash = GNUTLS_DIG_SHA384;
      return kOk;
    case 4:
      hash = GNUTLS_DIG_SHA512;
      return kOk;
    default:
      return kUnsupported;
  }
}

Code signRaw(gnutls_privkey_t key, gnutls_digest_algorithm_t hash, const std::string& data, std::string& signature) {
  const gnutls_pk_algorithm_t algorithm = static_cast<gnutls_pk_algorithm_t>(gnutls_privkey_get_pk_algorithm(key, nullptr));
  // A negative error from the query matches neither value, so it also ends as kUnsupported before
  // the token is asked to sign.
  if (algorithm != GNUTLS_PK_RSA && algorithm != GNUTLS_PK_ECDSA) return kUnsupported;
  const gnutls_datum_t in = datumOf(data);
  gnutls_datum_t out{nullptr, 0};
  const int rc = gnutls_privkey_sign_data(key, hash, 0, &in, &out);
  if (rc < 0) return fromGnutls(rc);
  signature.assign(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return kOk;
}

Code signPkcs7(gnutls_privkey_t key, gnutls_x509_crt_t signer, gnutls_digest_algorithm_t hash, const std::string& data,
               bool embed, std::string& signedData) {
  Pkcs7 pkcs7 = newPkcs7();
  if (!pkcs7) return kCryptoFailed;
  const gnutls_datum_t in = datumOf(data);
  // Without the embed flag the SignedData is detached, and a verifier must be given the data
  // separately.
  const unsigned flags = GNUTLS_PKCS7_INCLUDE_TIME | GNUTLS_PKCS7_INCLUDE_CERT | (embed ? GNUTLS_PKCS7_EMBED_DATA : 0);
  int rc = gnutls_pkcs7_sign(pkcs7.get(), signer, key, &in, nullptr, nullptr, hash, flags);
  if (rc < 0) return fromGnutls(rc);
  gnutls_datum_t der{nullptr, 0};
  rc = gnutls_pkcs7_export2(pkcs7.get(), GNUTLS_X509_FMT_DER, &der);
  if (rc < 0) return kCryptoFailed;
  signedData.assign(reinterpret_cast<char*>(der.data), der.size);
  gnutls_free(der.data);
  return kOk;
}

Code signerDigestOid(const std::string& signedData, bool pem, uint32_t index, std::string& oid) {
  Pkcs7 pkcs7 = newPkcs7();
  if (!pkcs7) return kCryptoFailed;
  const gnutls_datum_t in = datumOf(signedData);
  if (gnutls_pkcs7_import(pkcs7.get(), &in, pem ? GNUTLS_X509_FMT_PEM : GNUTLS_X509_FMT_DER) < 0) return kBadArgument;
  gnutls_pkcs7_signature_info_st info;
  // Signers count from 0; an index past the last one gives kBadArgument, as unreadable input does.
  if (gnutls_pkcs7_get_signature_info(pkcs7.get(), index, &info) < 0) return kBadArgument;
  // The OID is a constant string inside GnuTLS, so it stays valid after info is released.
  const char* found = gnutls_digest_get_oid(static_cast<gnutls_digest_algorithm_t>(gnutls_sign_get_hash_algorithm(info.algo)));
  gnutls_pkcs7_signature_info_deinit(&info);
  if (!found) return kUnsupported;
  oid = found;
  return kOk;
}

}  // namespace quib
