// AES-256-CBC: the published CBC-AES256 vectors, agreement with GnuTLS on
// random keys, IVs and texts, the size rules of encryptAES, and how
// decryptAES treats bad lengths, bad padding and the prefix.
#include "AES.h"
#include "support/TestEnv.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Text = std::unique_ptr<char, decltype(&std::free)>;
using Cipher = std::unique_ptr<uint8_t, decltype(&std::free)>;

// Fifteen bytes, one short of an AES block, so the first byte of a text completes block one. The
// vector and size tests below count on this length.
const std::string kPrefix = "TessivaneAESCBC";

// Each pair of digits gives one byte, and the loop bound leaves out an unpaired last digit. A pair
// that does not start as a number makes std::stoi throw.
Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The pad is 1 to 16 bytes and never 0: 15 bytes gain a single 0x01, while 16 bytes gain a whole
// block of 0x10.
Bytes pkcs7(Bytes plain) {
  const size_t pad = 16 - plain.size() % 16;
  plain.insert(plain.end(), pad, static_cast<uint8_t>(pad));
  return plain;
}

// GnuTLS AES-256-CBC over whole blocks; the padding is the caller's.
Bytes gnutlsCbc(bool encrypt, const Bytes& key, const Bytes& iv, Bytes data) {
  // The datum fields are non-const pointers, hence the casts. Both sizes are fixed, so key must
  // hold at least 32 bytes and iv at least 16.
  gnutls_datum_t k{const_cast<uint8_t*>(key.data()), 32};
  gnutls_datum_t v{const_cast<uint8_t*>(iv.data()), 16};
  gnutls_cipher_hd_t handle;
  EXPECT_EQ(gnutls_cipher_init(&handle, GNUTLS_CIPHER_AES_256_CBC, &k, &v), 0);
  // Input and output are the same buffer. It is this function's own copy, so the caller's vector
  // keeps its content.
  const int rc = encrypt ? gnutls_cipher_encrypt2(handle, data.data(), data.size(), data.data(), data.size())
                         : gnutls_cipher_decrypt2(handle, data.data(), data.size(), data.data(), data.size());
  EXPECT_EQ(rc, 0);
  gnutls_cipher_deinit(handle);
  return data;
}

// The result is owned and released with free. A rejected ciphertext gives an empty Text, which the
// tests check as false.
Text decrypt(const Bytes& cipher, const Bytes& key, const Bytes& iv) {
  return Text(decryptAES(cipher.data(), static_cast<uint32_t>(cipher.size()), key.data(), iv.data()), &std::free);
}

// encryptAES takes no key; it works with the process-wide aesProcessKey and aesProcessIV. SetUp
// therefore installs fresh values before each test, which also replaces what an earlier test such
// as the NIST one left there, and keeps copies in key_ and iv_ for the GnuTLS side.
class AesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = randomBytes(32);
    iv_ = randomBytes(16);
    setProcessKey(key_, iv_);
  }

  // Pass low = 1 for data that travels as a C string: a zero byte inside would end the text early.
  Bytes randomBytes(size_t n, int low = 0) {
    std::uniform_int_distribution<int> byte(low, 255);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(byte(rng_));
    return out;
  }

  static void setProcessKey(const Bytes& key, const Bytes& iv) {
    std::memcpy(aesProcessKey, key.data(), 32);
    std::memcpy(aesProcessIV, iv.data(), 16);
  }

  // The seed is fixed and GoogleTest builds a new fixture for each test, so a failing test meets
  // the same bytes when it is run again.
  std::mt19937 rng_{20240611};
  Bytes key_, iv_;
};

// NIST SP 800-38A, F.2.5 and F.2.6 (CBC-AES256).
const Bytes kNistKey = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kNistIV = fromHex("000102030405060708090a0b0c0d0e0f");
const Bytes kNistPlain = fromHex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const Bytes kNistCipher = fromHex(
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");

TEST_F(AesTest, EncryptMatchesNistVector) {
  // encryptAES always leads with the prefix, so the IV is chosen to turn
  // prefix + "X" into the vector's first block: E(P1 ^ IV) is unchanged.
  const std::string first = kPrefix + "X";
  // CBC encrypts P ^ IV for the first block. With iv = kNistIV ^ P1 ^ first, the cipher input
  // first ^ iv is again kNistIV ^ P1, so the first ciphertext block and all that chain from it
  // match the vector.
  Bytes iv(16);
  for (int i = 0; i < 16; ++i) iv[i] = kNistIV[i] ^ kNistPlain[i] ^ static_cast<uint8_t>(first[i]);
  setProcessKey(kNistKey, iv);
  const std::string text = "X" + std::string(kNistPlain.begin() + 16, kNistPlain.end());

  int32_t length = 0;
  Cipher cipher(encryptAES(text.c_str(), &length), &std::free);
  ASSERT_TRUE(cipher);
  // 15 prefix bytes, 49 text bytes and the NUL make 65, padded to 80. The first 64 are the
  // vector's blocks; the fifth holds only the NUL and the padding, so it is not compared.
  ASSERT_EQ(length, 80);
  EXPECT_EQ(Bytes(cipher.get(), cipher.get() + 64), kNistCipher);
}

TEST_F(AesTest, DecryptMatchesNistVector) {
  // The vector carries no padding; one more block holding a whole pad block
  // makes it a valid padded ciphertext without touching its four blocks.
  const Bytes cipher =
      kNistCipher + gnutlsCbc(true, kNistKey, Bytes(kNistCipher.end() - 16, kNistCipher.end()), Bytes(16, 16));

  Text plain = decrypt(cipher, kNistKey, kNistIV);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Bytes(plain.get(), plain.get() + 64), kNistPlain);
  EXPECT_EQ(Bytes(plain.get() + 64, plain.get() + 81), Bytes(16, 16) + Bytes{0}) << "padding kept, then the NUL";

  // Alone, the vector's last plaintext byte (0x10) reads as a pad its block does not have.
  EXPECT_FALSE(decrypt(kNistCipher, kNistKey, kNistIV));
}

TEST_F(AesTest, EncryptAgreesWithGnutlsForEveryLength) {
  for (size_t n = 0; n <= 300; ++n) {
    // The key change reaches both sides: encryptAES reads the globals, gnutlsCbc gets key_ and
    // iv_.
    SetUp();  // fresh process key and IV
    const Bytes raw = randomBytes(n, 1);
    const std::string text(raw.begin(), raw.end());
    Bytes plain(kPrefix.begin(), kPrefix.end());
    plain.insert(plain.end(), raw.begin(), raw.end());
    // The text's terminating NUL is encrypted too, ahead of the padding. Leaving it out would
    // shift the pad and, at some lengths, the block count.
    plain.push_back(0);

    int32_t length = -1;
    Cipher cipher(encryptAES(text.c_str(), &length), &std::free);
    ASSERT_TRUE(cipher) << n;
    const Bytes expected = gnutlsCbc(true, key_, iv_, pkcs7(plain));
    ASSERT_EQ(static_cast<size_t>(length), expected.size()) << n;
    ASSERT_EQ(Bytes(cipher.get(), cipher.get() + length), expected) << n;
  }
}

TEST_F(AesTest, DecryptAgreesWithGnutlsForEveryLength) {
  for (size_t n = 0; n <= 300; ++n) {
    const Bytes key = randomBytes(32), iv = randomBytes(16);
    // Zero bytes are allowed here, since the result is compared by size and not read as a C
    // string.
    const Bytes padded = pkcs7(randomBytes(n));
    Text plain = decrypt(gnutlsCbc(true, key, iv, padded), key, iv);
    ASSERT_TRUE(plain) << n;
    // Without the prefix every decrypted byte comes back, then the NUL.
    ASSERT_EQ(Bytes(plain.get(), plain.get() + padded.size() + 1), padded + Bytes{0}) << n;
  }
}

TEST_F(AesTest, RoundTripRemovesThePrefix) {
  // Steps of 7 still reach every remainder modulo 16, because 7 and 16 share no factor.
  for (size_t n = 0; n <= 300; n += 7) {
    const Bytes raw = randomBytes(n, 1);
    const std::string text(raw.begin(), raw.end());
    int32_t length = 0;
    Cipher cipher(encryptAES(text.c_str(), &length), &std::free);
    ASSERT_TRUE(cipher);
    Text back(decryptAES(cipher.get(), static_cast<uint32_t>(length), aesProcessKey, aesProcessIV), &std::free);
    ASSERT_TRUE(back) << n;
    // Reading back as a C string stops at the encrypted NUL, which hides the padding that
    // decryptAES leaves behind it.
    EXPECT_EQ(std::string(back.get()), text) << n;
  }
}

TEST_F(AesTest, CiphertextSizeFollowsTextLength) {
  const struct {
    size_t textLength;
    // The padded input is n + 16 bytes, prefix and NUL included, and padding adds at least one
    // more. So 15 gives 31 and fits in 32, while 16 gives exactly 32 and needs a third block.
    int32_t cipherLength;
  } cases[] = {{0, 32}, {1, 32}, {15, 32}, {16, 48}, {31, 48}, {32, 64}};
  for (const auto& c : cases) {
    int32_t length = -1;
    Cipher cipher(encryptAES(std::string(c.textLength, 'a').c_str(), &length), &std::free);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(length, c.cipherLength) << c.textLength;
  }
  EXPECT_TRUE(Cipher(encryptAES("abc", nullptr), &std::free)) << "outLength may be NULL";
}

TEST_F(AesTest, NullArgumentsGiveNull) {
  EXPECT_EQ(encryptAES(nullptr, nullptr), nullptr);
  const Bytes block(16, 0);
  EXPECT_EQ(decryptAES(nullptr, 16, key_.data(), iv_.data()), nullptr);
  EXPECT_EQ(decryptAES(block.data(), 16, nullptr, iv_.data()), nullptr);
  EXPECT_EQ(decryptAES(block.data(), 16, key_.data(), nullptr), nullptr);
}

TEST_F(AesTest, LengthsThatAreNoPositiveMultipleOf16AreRejected) {
  const Bytes cipher = gnutlsCbc(true, key_, iv_, pkcs7(randomBytes(40)));  // 48 bytes
  // Every length lies below the 48 bytes of the buffer, so even a wrongly accepted one would not
  // read past its end.
  for (uint32_t length : {0u, 1u, 15u, 17u, 20u, 31u, 33u, 47u}) {
    EXPECT_EQ(decryptAES(cipher.data(), length, key_.data(), iv_.data()), nullptr) << length;
  }
  // Capture starts after the loop, so only this one call's output is compared. The text is matched
  // exactly, line breaks included.
  testing::internal::CaptureStdout();
  EXPECT_EQ(decryptAES(cipher.data(), 15, key_.data(), iv_.data()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "p->Buse: 15\nbufsize: 16\n");
}

TEST_F(AesTest, PaddingIsCheckedAndKept) {
  Bytes block = randomBytes(16, 1);
  // Encrypts the block as given, without pkcs7, so the test alone decides what the last bytes look
  // like after decryption.
  const auto decryptBlock = [&](const Bytes& plain) { return decrypt(gnutlsCbc(true, key_, iv_, plain), key_, iv_); };

  block[15] = 0x11;
  EXPECT_FALSE(decryptBlock(block)) << "pad length above the block size";
  // The last byte claims three pad bytes, but the third from the end is 2.
  block[15] = 3, block[14] = 3, block[13] = 2;
  EXPECT_FALSE(decryptBlock(block)) << "pad bytes that disagree";

  block[13] = 3;
  Text valid = decryptBlock(block);
  ASSERT_TRUE(valid) << "a single block with valid padding";
  EXPECT_EQ(Bytes(valid.get(), valid.get() + 17), block + Bytes{0});

  // The zero at index 4 ends the string there; the bytes before it are nonzero because the block
  // was drawn with low = 1.
  block[15] = 0, block[4] = 0;
  Text zero = decryptBlock(block);
  ASSERT_TRUE(zero) << "a last byte of 0 passes";
  EXPECT_EQ(std::string(zero.get()), std::string(block.begin(), block.begin() + 4));
}

TEST_F(AesTest, PrefixedTextWithoutItsOwnNulKeepsThePadding) {
  const std::string plain = kPrefix + "abc";
  // 15 + 3 = 18 bytes take 14 pad bytes of 0x0e. With no NUL between text and pad, they show up as
  // part of the string.
  const Bytes padded = pkcs7(Bytes(plain.begin(), plain.end()));
  Text text = decrypt(gnutlsCbc(true, key_, iv_, padded), key_, iv_);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::string(text.get()), "abc" + std::string(14, '\x0e'));
}

TEST_F(AesTest, FailuresAndPrefixRemovalAreLogged) {
  testenv::Sandbox sandbox;
  sandbox.writeIni(sandbox / "system", "Log File=" + (sandbox / "aes.log") + "\nLog Level=5\n");
  ASSERT_TRUE(setLog("Test"));

  Bytes block = randomBytes(16, 1);
  // 0x20 is 32, more than a block can hold, so this call supplies the padding failure looked for
  // in the log.
  block[15] = 0x20;
  EXPECT_FALSE(decrypt(gnutlsCbc(true, key_, iv_, block), key_, iv_));
  EXPECT_EQ(decryptAES(block.data(), 16, nullptr, iv_.data()), nullptr);
  Cipher cipher(encryptAES("hello", nullptr), &std::free);
  // The size is written out because outLength was NULL: 15 + 5 + 1 = 21 bytes pad to 32.
  Text back(decryptAES(cipher.get(), 32, aesProcessKey, aesProcessIV), &std::free);
  ASSERT_TRUE(back);

  std::string log;
  // The log's file name is only known to begin with "aes_", so all files that do are joined before
  // the search.
  for (const auto& name : testenv::listFiles(sandbox.dir().path()))
    if (name.rfind("aes_", 0) == 0) log += testenv::readFile(sandbox / name);
  EXPECT_NE(log.find("[Test][Warning] Error code 64 = 0x40 at "), std::string::npos) << log;
  EXPECT_NE(log.find("[Test][Warning] Parameter inputKey is null at "), std::string::npos) << log;
  EXPECT_NE(log.find("[Test][Normal] AES: Remove prefix"), std::string::npos) << log;
}

}  // namespace
