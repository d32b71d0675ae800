// SHA-512: the FIPS 180-4 vectors, agreement with GnuTLS on random inputs fed
// in random pieces, and the hex form of a digest.
#include "Sha512.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Text = std::unique_ptr<char, decltype(&std::free)>;

// Feeds the input in the given piece sizes (the last piece takes the rest).
Bytes digestInPieces(const Bytes& input, const std::vector<size_t>& pieces) {
  Sha512Context context{};
  sha512Init(&context);
  // An empty input never enters the loop, so final follows init with no update between them.
  size_t at = 0;
  for (size_t i = 0; at < input.size(); ++i) {
    // Once the list runs out, the rest goes in one update, so an empty list hashes the whole input
    // in a single call. With 10 bytes and pieces {4} the updates take 4 and 6 bytes. A listed
    // piece of 0 makes an empty update, and the loop still moves on because i advances.
    const size_t take = i < pieces.size() ? std::min(pieces[i], input.size() - at) : input.size() - at;
    sha512Update(&context, input.data() + at, static_cast<uint32_t>(take));
    at += take;
  }
  Bytes digest(64);
  sha512Final(&context, digest.data());
  return digest;
}

Bytes digestOf(const Bytes& input) { return digestInPieces(input, {}); }

std::string hexOf(const Bytes& digest) {
  // The returned text is owned here and released with free; the result is copied into a
  // std::string before that happens.
  Text hex(digestToHex(digest.data()), &std::free);
  return hex ? hex.get() : "";
}

Bytes gnutlsDigest(const Bytes& input) {
  Bytes digest(64);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns Bytes.
  EXPECT_EQ(gnutls_hash_fast(GNUTLS_DIG_SHA512, input.data(), input.size(), digest.data()), 0);
  return digest;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(Sha512, FipsVectors) {
  const struct {
    std::string input;
    std::string digest;
  } cases[] = {
      {"abc",
       "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A2192992A274FC1A836BA3C23A3FEEBBD454D4423643CE80E2A"
       "9AC94FA54CA49F"},
      {"",
       "CF83E1357EEFB8BDF1542850D66D8007D620E4050B5715DC83F4A921D36CE9CE47D0D13C5D85F2B0FF8318D2877EEC2F63B931BD47417A81A5"
       "38327AF927DA3E"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "8E959B75DAE313DA8CF4F72814FC143F8F7779C6EB9F7FA17299AEADB6889018501D289E4900F7E4331B99DEC4B5433AC7D329EEB6DD26545"
       "E96E55B874BE909"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexOf(digestOf(bytesOf(c.input))), c.digest) << c.input;
}

TEST(Sha512, OneMillionA) {
  const Bytes input(1000000, 'a');
  const std::string expected =
      "E718483D0CE769644E2E42C7BC15B4638E1F98B13B2044285632A803AFA973EBDE0FF244877EA60A4CB0432CE577C31BEB009C5C2C49AA2E4"
      "EADB217AD8CC09B";
  EXPECT_EQ(hexOf(digestOf(input)), expected);
  // 1000 is not a multiple of the 128-byte block (7 * 128 + 104), so the updates end at changing
  // offsets within a block.
  EXPECT_EQ(hexOf(digestInPieces(input, std::vector<size_t>(1000000 / 1000, 1000))), expected);
}

TEST(Sha512, PiecesAroundTheBlockSizeGiveTheSameDigest) {
  // The fixed seed gives the same input on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  Bytes input(1000);
  for (auto& b : input) b = static_cast<uint8_t>(rng());
  const Bytes whole = digestOf(input);
  EXPECT_EQ(whole, gnutlsDigest(input));
  // Pieces of 127 and 129 bytes move the block boundary by one byte with each update, 128 keeps to
  // it, and 1 fills every block byte by byte.
  for (size_t piece : {1u, 127u, 128u, 129u}) {
    EXPECT_EQ(digestInPieces(input, std::vector<size_t>(input.size(), piece)), whole) << piece;
  }
}

TEST(Sha512, AgreesWithGnutlsOnRandomInputsInRandomPieces) {
  std::mt19937 rng(512);
  std::uniform_int_distribution<size_t> length(0, 1200), piece(0, 300);
  for (int round = 0; round < 300; ++round) {
    // The first 260 rounds use the lengths 0 to 259 in turn, which covers two full blocks and the
    // step from 111 to 112 bytes, where the padding starts to need another block.
    Bytes input(round < 260 ? static_cast<size_t>(round) : length(rng));
    for (auto& b : input) b = static_cast<uint8_t>(rng());
    std::vector<size_t> pieces;
    // The last piece may overshoot the input; digestInPieces cuts it to what is left.
    for (size_t sum = 0; sum < input.size(); sum += pieces.back()) pieces.push_back(piece(rng));
    ASSERT_EQ(digestInPieces(input, pieces), gnutlsDigest(input)) << "length " << input.size();
  }
}

TEST(Sha512, EmptyUpdatesChangeNothing) {
  Sha512Context context{};
  sha512Init(&context);
  sha512Update(&context, "ab", 2);
  sha512Update(&context, nullptr, 0);
  // The pointer is valid but the length is 0: reading the "c" here would give the digest of
  // "abcc".
  sha512Update(&context, "c", 0);
  sha512Update(&context, "c", 1);
  Bytes digest(64);
  sha512Final(&context, digest.data());
  EXPECT_EQ(digest, digestOf(bytesOf("abc")));
}

TEST(Sha512, DigestToHexIsUpperCase) {
  EXPECT_EQ(hexOf(Bytes(64, 0)), std::string(128, '0'));
  std::string ab;
  for (int i = 0; i < 64; ++i) ab += "AB";
  EXPECT_EQ(hexOf(Bytes(64, 0xAB)), ab);
  Bytes mixed(64, 0);
  // 0x0F shows that a leading zero is kept; byte 63 lands in characters 126 and 127.
  mixed[0] = 0x0F, mixed[63] = 0xF0;
  const std::string hex = hexOf(mixed);
  EXPECT_EQ(hex.substr(0, 2), "0F");
  EXPECT_EQ(hex.substr(126), "F0");
  EXPECT_EQ(digestToHex(nullptr), nullptr);
}

}  // namespace
