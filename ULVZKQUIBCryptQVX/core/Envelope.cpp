// The token's key cannot leave the token, so OpenSSL's RSA private step is
// replaced through an RSA_METHOD; that interface is marked deprecated in
// OpenSSL 3 but remains the supported way to plug in such a key without an
// engine or provider of our own.
#define OPENSSL_API_COMPAT 0x10101000L

#include "Envelope.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "Base64.h"
#include "Certificate.h"

namespace cryptcore {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using RsaPtr = std::unique_ptr<RSA, Deleter<RSA, RSA_free>>;
using RsaMethodPtr = std::unique_ptr<RSA_METHOD, Deleter<RSA_METHOD, RSA_meth_free>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

// Frees the stack but not the certificates in it: sk_X509_push takes no reference, and the
// CertificateKey still owns the one pushed.
struct X509StackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

struct CertificateKey {
  X509Ptr cert;
  EVP_PKEY* key = nullptr;  // owned by cert
};

// kOk with the certificate and its RSA key; the codes of a bad or non-RSA certificate otherwise.
int32_t loadRsaCertificate(const std::string& text, CertificateKey& loaded) {
  loaded.cert = parseCertificate(text);
  if (!loaded.cert) return kErrInvalidArgument;
  loaded.key = X509_get0_pubkey(loaded.cert.get());
  if (!loaded.key) return kErrInvalidArgument;
  // RSA-PSS keys have a type id of their own, so they end as kErrUnsupported like any other
  // non-RSA key.
  return EVP_PKEY_get_base_id(loaded.key) == EVP_PKEY_RSA ? kOk : kErrUnsupported;
}

// Copies the bytes out, since the memory behind the pointer stays with the BIO and goes when it is
// freed.
Bytes drainBio(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? Bytes(data, data + size) : Bytes();
}

int tokenPrivateDecrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  auto* operation = static_cast<const KeyOperation*>(RSA_meth_get0_app_data(RSA_get_method(rsa)));
  if (padding != RSA_PKCS1_PADDING || length < 0 || !operation) return -1;
  Bytes plaintext;
  if (!(*operation)(Bytes(from, from + length), plaintext)) return -1;
  // An RSA plaintext never exceeds the modulus size, 256 bytes for a 2048-bit key, so a longer
  // answer is refused before it can run past the output buffer.
  if (plaintext.size() > static_cast<size_t>(RSA_size(rsa))) return -1;
  std::copy(plaintext.begin(), plaintext.end(), to);
  // During envelopeDecrypt these bytes are the content key, so the local copy is wiped before its
  // memory is released.
  OPENSSL_cleanse(plaintext.data(), plaintext.size());
  return static_cast<int>(plaintext.size());
}

// An RSA key with the certificate's public half whose private decryption is
// the token's. The method must outlive the key.
PKeyPtr tokenKey(EVP_PKEY* publicKey, RSA_METHOD* method) {
  // The public half is copied into a new RSA object, so the token's method is not set on the key
  // that the certificate owns.
  const RSA* source = EVP_PKEY_get0_RSA(publicKey);
  RsaPtr rsa(RSA_new());
  if (!source || !rsa) return nullptr;
  BIGNUM* n = BN_dup(RSA_get0_n(source));
  BIGNUM* e = BN_dup(RSA_get0_e(source));
  // RSA_set0_key takes over n and e only when it succeeds, so on failure they are still freed
  // here. The null private exponent is intended: the token holds it.
  if (!n || !e || RSA_set0_key(rsa.get(), n, e, nullptr) != 1) {
    BN_free(n);
    BN_free(e);
    return nullptr;
  }
  if (RSA_set_method(rsa.get(), method) != 1) return nullptr;
  PKeyPtr key(EVP_PKEY_new());
  if (!key || EVP_PKEY_assign_RSA(key.get(), rsa.get()) != 1) return nullptr;
  // The EVP_PKEY owns the RSA object once the assignment succeeds; without the release it would be
  // freed twice.
  rsa.release();
  return key;
}

// Duplicates OpenSSL's default method and replaces only its private decryption. The app data is
// the address of tokenDecrypt, not a copy, so the callback must live as long as the method is in
// use.
RsaMethodPtr tokenMethod(const KeyOperation& tokenDecrypt) {
  RsaMethodPtr method(RSA_meth_dup(RSA_PKCS1_OpenSSL()));
  if (!method || RSA_meth_set1_name(method.get(), "token key") != 1 ||
      RSA_meth_set_priv_dec(method.get(), tokenPrivateDecrypt) != 1 ||
      RSA_meth_set0_app_data(method.get(), const_cast<KeyOperation*>(&tokenDecrypt)) != 1)
    return nullptr;
  return method;
}

int32_t parseEnvelope(const std::string& text, CmsPtr& cms) {
  Bytes der;
  if (!base64Decode(text, der) || der.empty()) return kErrInvalidArgument;
  const unsigned char* cursor = der.data();
  cms.reset(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
  // Well-formed CMS of another content type, such as signed data, is refused here as well.
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_enveloped) return kErrInvalidArgument;
  return kOk;
}

bool hasRecipient(CMS_ContentInfo* cms, X509* cert) {
  STACK_OF(CMS_RecipientInfo)* recipients = CMS_get0_RecipientInfos(cms);
  for (int i = 0; i < sk_CMS_RecipientInfo_num(recipients); ++i) {
    CMS_RecipientInfo* recipient = sk_CMS_RecipientInfo_value(recipients, i);
    // The type is tested first because the comparison works only on key transport recipients; 0
    // means that the recipient names this certificate.
    if (CMS_RecipientInfo_type(recipient) == CMS_RECIPINFO_TRANS && CMS_RecipientInfo_ktri_cert_cmp(recipient, cert) == 0)
      return true;
  }
  return false;
}

}  // namespace

int32_t envelopeEncrypt(const std::string& certificate, const Bytes& data, std::string& envelope) {
  CertificateKey recipient;
  if (int32_t code = loadRsaCertificate(certificate, recipient)) return code;
  if (data.size() > static_cast<size_t>(INT32_MAX)) return kErrInvalidArgument;
  std::unique_ptr<STACK_OF(X509), X509StackFree> recipients(sk_X509_new_null());
  // An empty vector may have no buffer at all, which a memory BIO refuses.
  static const unsigned char kNoData = 0;
  BioPtr input(BIO_new_mem_buf(data.empty() ? &kNoData : data.data(), static_cast<int>(data.size())));
  if (!recipients || !input || !sk_X509_push(recipients.get(), recipient.cert.get())) return kErrCryptoFailed;
  // CMS_BINARY keeps the data byte for byte, without the line-end conversion meant for MIME text.
  CmsPtr cms(CMS_encrypt(recipients.get(), input.get(), EVP_aes_256_cbc(), CMS_BINARY));
  unsigned char* der = nullptr;
  // The -1 for a failed CMS_encrypt lets one check below cover both encryption and encoding.
  int length = cms ? i2d_CMS_ContentInfo(cms.get(), &der) : -1;
  if (length <= 0) return kErrCryptoFailed;
  envelope = base64Encode(Bytes(der, der + length));
  OPENSSL_free(der);
  return kOk;
}

// Gives CMS_decrypt a key whose private step is the token's: OpenSSL reaches tokenDecrypt through
// tokenPrivateDecrypt to recover the content key, then decrypts the content itself. plaintext is
// set only on success.
int32_t envelopeDecrypt(const std::string& envelope, const std::string& certificate, const KeyOperation& tokenDecrypt,
                        Bytes& plaintext) {
  CertificateKey recipient;
  if (int32_t code = loadRsaCertificate(certificate, recipient)) return code;
  // Declared before the key so that it is destroyed after it, as tokenKey requires.
  RsaMethodPtr method = tokenMethod(tokenDecrypt);
  PKeyPtr key = method ? tokenKey(recipient.key, method.get()) : nullptr;
  if (!key) return kErrCryptoFailed;
  CmsPtr cms;
  if (int32_t code = parseEnvelope(envelope, cms)) return code;
  // Without a matching recipient OpenSSL would go on with a random key, and
  // that can end in garbage that happens to pass the padding check.
  if (!hasRecipient(cms.get(), recipient.cert.get())) return kErrNoKey;
  BioPtr output(BIO_new(BIO_s_mem()));
  if (!output || CMS_decrypt(cms.get(), key.get(), recipient.cert.get(), nullptr, output.get(), CMS_BINARY) != 1)
    return kErrCryptoFailed;
  plaintext = drainBio(output.get());
  return kOk;
}

// The data must fit in one RSA block: a 2048-bit key takes up to 256 - 11 = 245 bytes, and 246
// give kErrInvalidArgument.
int32_t rsaEncryptByCert(const std::string& certificate, const Bytes& data, std::string& ciphertext) {
  CertificateKey recipient;
  if (int32_t code = loadRsaCertificate(certificate, recipient)) return code;
  // PKCS#1 v1.5 needs 11 bytes of padding.
  if (data.size() + 11 > static_cast<size_t>(EVP_PKEY_get_size(recipient.key))) return kErrInvalidArgument;
  PKeyCtxPtr context(EVP_PKEY_CTX_new(recipient.key, nullptr));
  // The first EVP_PKEY_encrypt call has no output buffer and only reports the size to allocate;
  // the second encrypts and sets the length really used.
  size_t length = 0;
  if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(context.get(), nullptr, &length, data.data(), data.size()) != 1)
    return kErrCryptoFailed;
  Bytes out(length);
  if (EVP_PKEY_encrypt(context.get(), out.data(), &length, data.data(), data.size()) != 1) return kErrCryptoFailed;
  out.resize(length);
  ciphertext = base64Encode(out);
  return kOk;
}

// No certificate takes part, so a ciphertext made for another key is not recognised as such: when
// the token fails on it, the result is kErrCryptoFailed, not kErrNoKey.
int32_t rsaDecrypt(const std::string& ciphertext, const KeyOperation& tokenDecrypt, Bytes& plaintext) {
  Bytes cipher;
  if (!base64Decode(ciphertext, cipher) || cipher.empty()) return kErrInvalidArgument;
  return tokenDecrypt(cipher, plaintext) ? kOk : kErrCryptoFailed;
}

}  // namespace cryptcore
