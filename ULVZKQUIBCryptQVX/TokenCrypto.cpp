/*
 * Wraps a token's private key in callbacks that the cryptographic core runs, and pairs the token's
 * certificates with their RSA keys for decryption. A callback holds only the raw key handle, so
 * whoever owns the key must keep it open as long as the callback may run. Bytes go to GnuTLS as
 * borrowed views; what GnuTLS allocates is copied out and then wiped. A callback answers false on
 * failure, and its output buffer is then not to be used.
 */
#include "TokenCrypto.h"

#include "CertFields.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <memory>

namespace quib {
namespace {

// Frees a datum that GnuTLS allocated, wiping it first: it may hold plaintext.
struct DatumHolder {
  gnutls_datum_t datum{nullptr, 0};
  ~DatumHolder() {
    if (datum.data) gnutls_memset(datum.data, 0, datum.size);
    gnutls_free(datum.data);
  }
};

// Borrows the bytes without copying, so the vector must outlive the datum and stay unchanged. The
// cast only fits GnuTLS's non-const field; the datum serves as input.
gnutls_datum_t datumOf(const cryptcore::Bytes& bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

void copyOut(const gnutls_datum_t& datum, cryptcore::Bytes& out) { out.assign(datum.data, datum.data + datum.size); }

// GnuTLS wants the hash that made an ECDSA digest; the core hands over SHA-1/2 digests only.
gnutls_digest_algorithm_t hashOfSize(size_t size) {
  // A digest of another length, such as the 28 bytes of SHA-224, gives GNUTLS_DIG_UNKNOWN, which
  // signEcdsaDigest refuses.
  switch (size) {
    case 20: return GNUTLS_DIG_SHA1;
    case 32: return GNUTLS_DIG_SHA256;
    case 48: return GNUTLS_DIG_SHA384;
    case 64: return GNUTLS_DIG_SHA512;
    default: return GNUTLS_DIG_UNKNOWN;
  }
}

// An unsigned DER integer, without its sign byte, left-padded to `size`.
bool appendFixed(const gnutls_datum_t& integer, size_t size, cryptcore::Bytes& out) {
  const unsigned char* begin = integer.data;
  const unsigned char* end = integer.data + integer.size;
  while (begin != end && *begin == 0) ++begin;
  const size_t length = static_cast<size_t>(end - begin);
  // With size 32, a 33-byte integer that starts with a zero byte shrinks to 32 and fits, while a
  // 31-byte one gets one zero in front. A longer value is refused, never cut.
  if (length > size) return false;
  out.insert(out.end(), size - length, 0);
  out.insert(out.end(), begin, end);
  return true;
}

bool signRsaDigestInfo(gnutls_privkey_t key, const cryptcore::Bytes& digestInfo, cryptcore::Bytes& signature) {
  const gnutls_datum_t in = datumOf(digestInfo);
  DatumHolder out;
  // The input is already a DigestInfo, so this flag makes GnuTLS pad and sign it as it stands
  // instead of wrapping it in another one.
  if (gnutls_privkey_sign_hash(key, GNUTLS_DIG_UNKNOWN, GNUTLS_PRIVKEY_SIGN_FLAG_TLS1_RSA, &in, &out.datum) < 0) return false;
  copyOut(out.datum, signature);
  return true;
}

bool signEcdsaDigest(gnutls_privkey_t key, size_t half, const cryptcore::Bytes& digest, cryptcore::Bytes& signature) {
  const gnutls_digest_algorithm_t hash = hashOfSize(digest.size());
  if (hash == GNUTLS_DIG_UNKNOWN || half == 0) return false;
  const gnutls_datum_t in = datumOf(digest);
  DatumHolder der, r, s;
  if (gnutls_privkey_sign_hash(key, hash, 0, &in, &der.datum) < 0) return false;
  // GnuTLS returns a DER sequence of two integers of varying length; the caller needs them at
  // fixed width.
  if (gnutls_decode_rs_value(&der.datum, &r.datum, &s.datum) < 0) return false;
  signature.clear();
  return appendFixed(r.datum, half, signature) && appendFixed(s.datum, half, signature);
}

int keyAlgorithm(gnutls_privkey_t key) { return gnutls_privkey_get_pk_algorithm(key, nullptr); }

}  // namespace

cryptcore::KeyOperation tokenDecryption(gnutls_privkey_t key) {
  return [key](const cryptcore::Bytes& ciphertext, cryptcore::Bytes& plaintext) {
    const gnutls_datum_t in = datumOf(ciphertext);
    DatumHolder out;
    if (keyAlgorithm(key) != GNUTLS_PK_RSA || gnutls_privkey_decrypt_data(key, 0, &in, &out.datum) < 0) return false;
    copyOut(out.datum, plaintext);
    return true;
  };
}

cryptcore::KeyOperation tokenXmlSigning(gnutls_privkey_t key, gnutls_x509_crt_t certificate) {
  unsigned bits = 0;
  gnutls_x509_crt_get_pk_algorithm(certificate, &bits);
  // Rounds up to whole bytes: 256 bits give 32, 521 bits give 66. If the size can't be read it is
  // 0, and ECDSA signing then fails.
  const size_t half = (bits + 7) / 8;
  return [key, half](const cryptcore::Bytes& in, cryptcore::Bytes& signature) {
    switch (keyAlgorithm(key)) {
      case GNUTLS_PK_RSA: return signRsaDigestInfo(key, in, signature);
      case GNUTLS_PK_ECDSA: return signEcdsaDigest(key, half, in, signature);
      default: return false;
    }
  };
}

Code decryptionKeys(const Token& token, PinOffer& offer, std::vector<DecryptionKey>& keys) {
  keys.clear();
  std::vector<TokenObject> certificates, privateKeys;
  Code code = tokenCertificates(token, Objects::withPrivate, certificates);
  if (code == kOk) code = tokenPrivateKeys(token, Objects::withPrivate, privateKeys);
  if (code != kOk) return code;
  std::vector<DecryptionKey> others;
  for (const TokenObject& certificate : certificates) {
    // An empty id is no match, or a key and a certificate that both lack one would be paired.
    auto key = std::find_if(privateKeys.begin(), privateKeys.end(),
                            [&](const TokenObject& k) { return !k.id.empty() && k.id == certificate.id; });
    Certificate parsed;
    if (key == privateKeys.end() || certificateFromDer(certificate.der, parsed) != kOk ||
        gnutls_x509_crt_get_pk_algorithm(parsed.get(), nullptr) != GNUTLS_PK_RSA)
      continue;
    DecryptionKey found{base64Encode(certificate.der), nullptr};
    code = openPrivateKey(key->url, offer, found.key);
    // One key that fails to open ends the whole search; `keys` may already hold some entries by
    // then.
    if (code != kOk) return code;
    (certificateType(parsed.get()) & 2 ? keys : others).push_back(std::move(found));
  }
  for (DecryptionKey& other : others) keys.push_back(std::move(other));
  return keys.empty() ? kNoKey : kOk;
}

}  // namespace quib
