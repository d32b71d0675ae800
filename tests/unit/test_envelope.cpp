// CMS EnvelopedData and raw RSA encryption against the openssl tool: our
// envelopes open with `openssl cms -decrypt`, its envelopes open with ours
// through the token callback, and RSA PKCS#1 v1.5 agrees with `openssl
// pkeyutl` both ways; bad input gets the component's error codes.
#include "Base64.h"
#include "Envelope.h"
#include "support/SoftKey.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using cryptcore::Bytes;
using softkey::KeyType;
using softkey::run;
using softkey::SoftKey;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
// Built from the iterators and not as a C string, so zero bytes in DER or binary data are kept.
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Holds one RSA key whose files lie in a temporary directory, for use by the openssl tool, and a
// callback that decrypts with the same key, as a token would.
class EnvelopeTest : public ::testing::Test {
 protected:
  testenv::TempDir dir;
  // Declared after dir, because its initializer needs the path.
  SoftKey key{KeyType::Rsa, dir.path()};
  // The library never gets the private key, only this callback. It returns false when the key
  // operation fails.
  cryptcore::KeyOperation token = [this](const Bytes& in, Bytes& out) { return key.decrypt(in, out); };

  // Binary data with every byte value, so that no text conversion can pass unnoticed.
  Bytes sample() const {
    Bytes data;
    // 7 shares no factor with 256, so the first 256 steps already give each byte value once; i =
    // 37, for example, gives 259, stored as 3. The length of 1000 is no multiple of the 16-byte
    // AES block, so the last block is part data, part padding.
    for (int i = 0; i < 1000; ++i) data.push_back(static_cast<unsigned char>(i * 7));
    return data;
  }

  // Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper, not
  // the test that called it.
  void writeBase64(const std::string& path, const std::string& base64) const {
    Bytes der;
    ASSERT_TRUE(cryptcore::base64Decode(base64, der));
    testenv::writeFile(path, textOf(der));
  }
  std::string readBase64(const std::string& path) const { return cryptcore::base64Encode(bytesOf(testenv::readFile(path))); }
};

TEST_F(EnvelopeTest, OurEnvelopeOpensWithOpensslCms) {
  std::string envelope;
  ASSERT_EQ(cryptcore::envelopeEncrypt(key.certPem(), sample(), envelope), cryptcore::kOk);
  writeBase64(dir / "env.der", envelope);
  // The -binary option keeps openssl from treating the data as text and changing line ends.
  ASSERT_TRUE(run("openssl cms -decrypt -binary -inform DER -in " + (dir / "env.der") + " -recip " + key.certPath() +
                  " -inkey " + key.keyPath() + " -out " + (dir / "plain")));
  EXPECT_EQ(bytesOf(testenv::readFile(dir / "plain")), sample());
  // The exit status of a pipe is that of its last command, so this holds only if grep finds the
  // cipher's name in the printed structure.
  EXPECT_TRUE(run("openssl cms -cmsout -print -inform DER -in " + (dir / "env.der") + " | grep -q aes-256-cbc"));
}

// Empty data is data too: its envelope opens, here and with openssl, to nothing.
TEST_F(EnvelopeTest, EmptyDataMakesAnEnvelopeThatOpensToNothing) {
  std::string envelope;
  ASSERT_EQ(cryptcore::envelopeEncrypt(key.certPem(), Bytes(), envelope), cryptcore::kOk);
  // Starts out non-empty, so the check below proves that decryption replaced the old content.
  Bytes plaintext{'x'};
  ASSERT_EQ(cryptcore::envelopeDecrypt(envelope, key.certPem(), token, plaintext), cryptcore::kOk);
  EXPECT_TRUE(plaintext.empty());
  writeBase64(dir / "env.der", envelope);
  ASSERT_TRUE(run("openssl cms -decrypt -binary -inform DER -in " + (dir / "env.der") + " -recip " + key.certPath() +
                  " -inkey " + key.keyPath() + " -out " + (dir / "plain")));
  EXPECT_EQ(testenv::readFile(dir / "plain"), "");
}

TEST_F(EnvelopeTest, OpensslEnvelopeOpensThroughTheTokenCallback) {
  testenv::writeFile(dir / "plain", textOf(sample()));
  // The option -aes256 means AES-256 in CBC mode, the cipher our own envelopes use.
  ASSERT_TRUE(run("openssl cms -encrypt -aes256 -binary -outform DER -in " + (dir / "plain") + " -out " +
                  (dir / "env.der") + " " + key.certPath()));
  Bytes plaintext;
  ASSERT_EQ(cryptcore::envelopeDecrypt(readBase64(dir / "env.der"), key.certPem(), token, plaintext), cryptcore::kOk);
  EXPECT_EQ(plaintext, sample());
  // One call is enough: the token only unwraps the content key, and the 1000 bytes are decrypted
  // with that key outside it.
  EXPECT_EQ(key.decryptCalls, 1);
}

TEST_F(EnvelopeTest, EnvelopeForAnotherKeyIsRefusedWithoutAskingTheToken) {
  // The name "other" keeps its files apart from those of the fixture's key in the same directory.
  SoftKey other(KeyType::Rsa, dir.path(), "other");
  std::string envelope;
  ASSERT_EQ(cryptcore::envelopeEncrypt(other.certPem(), sample(), envelope), cryptcore::kOk);
  Bytes plaintext;
  // The envelope names its recipient, so the mismatch shows before any key operation; the call
  // count below confirms it.
  EXPECT_EQ(cryptcore::envelopeDecrypt(envelope, key.certPem(), token, plaintext), cryptcore::kErrNoKey);
  EXPECT_EQ(key.decryptCalls, 0);
}

TEST_F(EnvelopeTest, FailuresGiveTheComponentCodes) {
  std::string envelope;
  ASSERT_EQ(cryptcore::envelopeEncrypt(key.certPem(), sample(), envelope), cryptcore::kOk);
  Bytes der;
  ASSERT_TRUE(cryptcore::base64Decode(envelope, der));
  // Works on a copy, since the intact envelope is needed again below.
  Bytes damaged = der;
  damaged[damaged.size() - 5] ^= 0x55;  // inside the encrypted content
  const std::string damagedEnvelope = cryptcore::base64Encode(damaged);

  // A valid certificate of the wrong key type: it must give kErrUnsupported, not the invalid
  // argument of an unreadable one.
  SoftKey ec(KeyType::Ec, dir.path(), "ec");
  // Plays a token that declines the operation, which is reported as a crypto failure although the
  // envelope is intact.
  cryptcore::KeyOperation refusing = [](const Bytes&, Bytes&) { return false; };
  Bytes plaintext;
  std::string out;
  // CBC carries no integrity check: a damaged last block fails the padding
  // check except by chance, and never gives back the original.
  int32_t damagedCode = cryptcore::envelopeDecrypt(damagedEnvelope, key.certPem(), token, plaintext);
  EXPECT_TRUE(damagedCode == cryptcore::kErrCryptoFailed || plaintext != sample());
  EXPECT_EQ(cryptcore::envelopeDecrypt(envelope, key.certPem(), refusing, plaintext), cryptcore::kErrCryptoFailed);
  EXPECT_EQ(cryptcore::envelopeDecrypt("not base64!", key.certPem(), token, plaintext), cryptcore::kErrInvalidArgument);
  // The first text fails as Base64; this one decodes well but is no CMS structure. Both count as
  // invalid arguments.
  EXPECT_EQ(cryptcore::envelopeDecrypt(cryptcore::base64Encode(bytesOf("plain bytes")), key.certPem(), token, plaintext),
            cryptcore::kErrInvalidArgument);
  EXPECT_EQ(cryptcore::envelopeDecrypt(envelope, "", token, plaintext), cryptcore::kErrInvalidArgument);
  // Well-formed Base64 whose content is no certificate.
  EXPECT_EQ(cryptcore::envelopeEncrypt("TUlJQg==", sample(), out), cryptcore::kErrInvalidArgument);
  EXPECT_EQ(cryptcore::envelopeEncrypt(ec.certPem(), sample(), out), cryptcore::kErrUnsupported);
  EXPECT_EQ(cryptcore::rsaEncryptByCert(ec.certPem(), bytesOf("x"), out), cryptcore::kErrUnsupported);
}

TEST_F(EnvelopeTest, CertificateAsBase64DerWorksLikePem) {
  ASSERT_TRUE(run("openssl x509 -outform DER -in " + key.certPath() + " -out " + (dir / "cert.der")));
  std::string envelope;
  Bytes plaintext;
  ASSERT_EQ(cryptcore::envelopeEncrypt(readBase64(dir / "cert.der"), sample(), envelope), cryptcore::kOk);
  // Decryption takes the certificate in the same form, since it has to match it with the recipient
  // in the envelope.
  ASSERT_EQ(cryptcore::envelopeDecrypt(envelope, readBase64(dir / "cert.der"), token, plaintext), cryptcore::kOk);
  EXPECT_EQ(plaintext, sample());
}

TEST_F(EnvelopeTest, RsaEncryptionAgreesWithPkeyutl) {
  const Bytes message = bytesOf("a short secret\x01\x00\xff");
  std::string ciphertext;
  ASSERT_EQ(cryptcore::rsaEncryptByCert(key.certPem(), message, ciphertext), cryptcore::kOk);
  writeBase64(dir / "ours.bin", ciphertext);
  // The padding is named outright on both openssl calls, so that the two sides agree on PKCS#1
  // v1.5.
  ASSERT_TRUE(run("openssl pkeyutl -decrypt -pkeyopt rsa_padding_mode:pkcs1 -inkey " + key.keyPath() + " -in " +
                  (dir / "ours.bin") + " -out " + (dir / "ours.txt")));
  EXPECT_EQ(bytesOf(testenv::readFile(dir / "ours.txt")), message);

  testenv::writeFile(dir / "theirs.txt", textOf(message));
  // With -certin the key input is a certificate, from which openssl takes the public key.
  ASSERT_TRUE(run("openssl pkeyutl -encrypt -pkeyopt rsa_padding_mode:pkcs1 -certin -inkey " + key.certPath() +
                  " -in " + (dir / "theirs.txt") + " -out " + (dir / "theirs.bin")));
  Bytes plaintext;
  ASSERT_EQ(cryptcore::rsaDecrypt(readBase64(dir / "theirs.bin"), token, plaintext), cryptcore::kOk);
  EXPECT_EQ(plaintext, message);
}

TEST_F(EnvelopeTest, RsaLimitsAndBadCiphertext) {
  std::string ciphertext;
  // PKCS#1 v1.5 needs at least 11 bytes of the block for padding: a 2048-bit key has 256-byte
  // blocks, so 256 - 11 = 245 bytes fit and 246 do not.
  EXPECT_EQ(cryptcore::rsaEncryptByCert(key.certPem(), Bytes(245, 'x'), ciphertext), cryptcore::kOk);
  EXPECT_EQ(cryptcore::rsaEncryptByCert(key.certPem(), Bytes(246, 'x'), ciphertext), cryptcore::kErrInvalidArgument);
  Bytes plaintext;
  // The length is right for the key, so the failure comes from the decryption itself. The two
  // inputs below already fail as arguments.
  EXPECT_EQ(cryptcore::rsaDecrypt(cryptcore::base64Encode(Bytes(256, 1)), token, plaintext), cryptcore::kErrCryptoFailed);
  EXPECT_EQ(cryptcore::rsaDecrypt("@@@@", token, plaintext), cryptcore::kErrInvalidArgument);
  EXPECT_EQ(cryptcore::rsaDecrypt("", token, plaintext), cryptcore::kErrInvalidArgument);
}

TEST(Base64Test, AcceptsOnlyTheStandardForm) {
  Bytes out;
  // A line break between groups is skipped: "YWJj" gives "abc" and "ZA==" gives "d".
  EXPECT_TRUE(cryptcore::base64Decode("YWJj\nZA==", out));
  EXPECT_EQ(textOf(out), "abcd");
  // In order: one padding sign short, padding inside the text, one sign too many, foreign
  // characters, padding alone, and no padding at all.
  for (const char* bad : {"YWJjZA=", "YW=jZA==", "YWJjZA===", "YWJj ZA=!", "====", "YQ"}) {
    EXPECT_FALSE(cryptcore::base64Decode(bad, out)) << bad;
  }
  EXPECT_EQ(cryptcore::base64Encode(bytesOf("abcd")), "YWJjZA==");
}

}  // namespace
