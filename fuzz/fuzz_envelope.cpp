// Feeds arbitrary envelopes to the decrypt members' work up to the token's
// private step and past it: Base64, the CMS EnvelopedData, its recipients,
// the key transport and the content decryption. The token's key is a copy of
// the test token's RSA key in software, so that what it opens is read on.
//
// An input is "<mode byte><bytes>". Mode bit 0: the bytes are DER (Base64-
// encoded here) rather than the page's text; bit 1: raw RSA ciphertext
// (QUIB_RSADecrypt) rather than an envelope; bit 2: the bytes are instead
// plaintext that is encrypted to the certificate and must open to itself.
#include "Envelope.h"
#include "Base64.h"
#include "FuzzSupport.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

std::string certificate;
EVP_PKEY* tokenKey;

// What the token does with RSA PKCS#1 v1.5 ciphertext.
bool tokenDecrypt(const cryptcore::Bytes& in, cryptcore::Bytes& out) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(tokenKey, nullptr),
                                                                       &EVP_PKEY_CTX_free);
  size_t length = 0;
  if (!context || EVP_PKEY_decrypt_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(context.get(), nullptr, &length, in.data(), in.size()) != 1)
    return false;
  out.resize(length);
  if (EVP_PKEY_decrypt(context.get(), out.data(), &length, in.data(), in.size()) != 1) return false;
  out.resize(length);
  return true;
}

void roundTrip(const cryptcore::Bytes& plaintext) {
  std::string envelope;
  if (cryptcore::envelopeEncrypt(certificate, plaintext, envelope) != cryptcore::kOk) std::abort();
  cryptcore::Bytes opened;
  if (cryptcore::envelopeDecrypt(envelope, certificate, tokenDecrypt, opened) != cryptcore::kOk || opened != plaintext) {
    std::fprintf(stderr, "an envelope of %zu bytes does not open to itself\n", plaintext.size());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::sandbox();
  certificate = fuzzsupport::fixture("rsa.pem");
  const std::string key = fuzzsupport::fixture("rsa.key");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())), &BIO_free);
  tokenKey = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!tokenKey) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned mode = data[0];
  const cryptcore::Bytes bytes(data + 1, data + size);
  if (mode & 4) {
    roundTrip(bytes);
  } else {
    const std::string text = (mode & 1) ? cryptcore::base64Encode(bytes) : std::string(bytes.begin(), bytes.end());
    cryptcore::Bytes plaintext;
    if (mode & 2)
      cryptcore::rsaDecrypt(text, tokenDecrypt, plaintext);
    else
      cryptcore::envelopeDecrypt(text, certificate, tokenDecrypt, plaintext);
  }
  // OpenSSL's error queue keeps what failed until it is read; left there, it
  // looks like memory that each input leaves behind.
  ERR_clear_error();
  return 0;
}
