/*
 * Makes an RSA or P-256 key pair on disk through the shell, loads the private key into memory, and
 * then signs and decrypts with it through OpenSSL's EVP calls. The constructor throws if any step
 * fails, so a constructed object has a usable key. Signing and decrypting both ask OpenSSL for a
 * buffer size first, then run the operation and trim the result. The files stay in the caller's
 * folder, which the caller must remove.
 */
#pragma once
// A software key and self-signed certificate, made with the openssl tool in a
// temporary folder, that stands in for the token: its private-key steps have
// the shape of the core's KeyOperation callbacks.
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestEnv.h"

namespace softkey {

using Bytes = std::vector<unsigned char>;

// Runs a shell command line built from our own fixed texts and temporary
// paths; true when it exits with 0.
inline bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

enum class KeyType { Rsa, Ec };

class SoftKey {
 public:
  // Writes key.pem and cert.pem into `folder`.
  SoftKey(KeyType type, const std::string& folder, const std::string& name = "key")
      : keyPath_(folder + "/" + name + ".pem"), certPath_(folder + "/" + name + "-cert.pem") {
    const std::string algorithm = type == KeyType::Rsa ? "-newkey rsa:2048" : "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
    // With -nodes the key is written without a passphrase, so the PEM read below needs no prompt.
    // Folder and name enter the command unquoted and must hold no spaces or shell characters.
    if (!run("openssl req -x509 " + algorithm + " -nodes -days 2 -subj /CN=" + name + " -keyout " + keyPath_ +
             " -out " + certPath_))
      throw std::runtime_error("openssl req failed");
    std::unique_ptr<FILE, decltype(&fclose)> file(fopen(keyPath_.c_str(), "r"), fclose);
    if (!file) throw std::runtime_error("no key file");
    key_.reset(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    if (!key_) throw std::runtime_error("unreadable key");
  }

  const std::string& keyPath() const { return keyPath_; }
  const std::string& certPath() const { return certPath_; }
  std::string certPem() const { return testenv::readFile(certPath_); }

  // RSA PKCS#1 v1.5 over the given DigestInfo, or ECDSA over the given digest as r‖s.
  bool sign(const Bytes& in, Bytes& out) const {
    // No digest is set on the context, so the input is signed as it stands: the caller hashes
    // first and, for RSA, adds the DigestInfo wrapping.
    Context context(EVP_PKEY_CTX_new(key_.get(), nullptr));
    size_t length = 0;
    if (!context || EVP_PKEY_sign_init(context.get()) != 1) return false;
    if (isRsa() && EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1) return false;
    if (EVP_PKEY_sign(context.get(), nullptr, &length, in.data(), in.size()) != 1) return false;
    out.assign(length, 0);
    if (EVP_PKEY_sign(context.get(), out.data(), &length, in.data(), in.size()) != 1) return false;
    // The size query gives an upper bound; a DER-encoded ECDSA signature is often shorter.
    out.resize(length);
    return isRsa() || toRawEcdsa(out);
  }

  // Takes RSA ciphertext only; with an EC key it returns false. Failed calls are counted too.
  bool decrypt(const Bytes& in, Bytes& out) const {
    ++decryptCalls;
    Context context(EVP_PKEY_CTX_new(key_.get(), nullptr));
    size_t length = 0;
    if (!context || EVP_PKEY_decrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(context.get(), nullptr, &length, in.data(), in.size()) != 1)
      return false;
    out.assign(length, 0);
    if (EVP_PKEY_decrypt(context.get(), out.data(), &length, in.data(), in.size()) != 1) return false;
    // For RSA-2048 the query gives 256 bytes, while a 48-byte secret leaves length at 48.
    out.resize(length);
    return true;
  }

  mutable int decryptCalls = 0;

 private:
  struct PKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  struct ContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
  };
  using Context = std::unique_ptr<EVP_PKEY_CTX, ContextFree>;

  bool isRsa() const { return EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_RSA; }

  // Replaces the DER signature with fixed-width halves; on failure the DER bytes stay in place.
  bool toRawEcdsa(Bytes& signature) const {
    const unsigned char* cursor = signature.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> parsed(
        d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(signature.size())), ECDSA_SIG_free);
    if (!parsed) return false;
    // Rounds up to whole bytes: 256 bits give 32, so raw is 64 bytes.
    const int half = (EVP_PKEY_get_bits(key_.get()) + 7) / 8;
    Bytes raw(2 * static_cast<size_t>(half));
    // Pads with leading zeros, so a short r or s cannot shift the boundary between the halves.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), raw.data(), half) != half ||
        BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), raw.data() + half, half) != half)
      return false;
    signature = raw;
    return true;
  }

  std::string keyPath_;
  std::string certPath_;
  std::unique_ptr<EVP_PKEY, PKeyFree> key_;
};

}  // namespace softkey
