// Our AES-256-CBC and SHA-512 on 1 KB, each beside the same work done by
// GnuTLS. encryptAES and decryptAES include their buffer allocation and the
// prefix handling, as callers see them.
#include "AES.h"
#include "Sha512.h"

#include <benchmark/benchmark.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kTextLength = 1024;

// Built once on the first call, then shared by the benchmarks. It holds no NUL, so a callee that
// takes it as a C string still sees all 1,024 characters.
const std::string& text() {
  static const std::string t(kTextLength, 'x');
  return t;
}

// Must run before any cipher call here, since both sides read these globals. The largest key byte
// is 31 * 7 + 1 = 218, so none wraps; GnuTLS gets only the first 16 IV bytes.
void setKey() {
  for (int i = 0; i < 32; ++i) aesProcessKey[i] = static_cast<uint8_t>(i * 7 + 1), aesProcessIV[i] = static_cast<uint8_t>(i);
}

// The same bytes encryptAES sends through the cipher: prefix, text, NUL, padding.
std::vector<uint8_t> paddedPlain() {
  std::string plain = "TessivaneAESCBC" + text();
  plain.push_back('\0');
  // Always 1 to 16, never 0. Here 15 + 1,024 + 1 = 1,040 bytes is already a multiple of 16, so a
  // whole block of 16s is added, giving 1,056.
  const size_t pad = 16 - plain.size() % 16;
  plain.append(pad, static_cast<char>(pad));
  return std::vector<uint8_t>(plain.begin(), plain.end());
}

// Decryption is fed the plain bytes too: CBC without a padding check accepts any whole number of
// blocks, and the result is discarded.
void gnutlsCbc(benchmark::State& state, bool encrypt) {
  setKey();
  gnutls_datum_t key{aesProcessKey, 32}, iv{aesProcessIV, 16};
  const std::vector<uint8_t> plain = paddedPlain();
  std::vector<uint8_t> out(plain.size());
  for (auto _ : state) {
    gnutls_cipher_hd_t handle;
    // Inside the loop, so that key setup is timed and each pass starts again from the same IV.
    gnutls_cipher_init(&handle, GNUTLS_CIPHER_AES_256_CBC, &key, &iv);
    if (encrypt)
      gnutls_cipher_encrypt2(handle, plain.data(), plain.size(), out.data(), out.size());
    else
      gnutls_cipher_decrypt2(handle, plain.data(), plain.size(), out.data(), out.size());
    gnutls_cipher_deinit(handle);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the 1,024 text bytes, not the 1,056 ciphered, as the encryptAES and decryptAES
  // benchmarks do, so the rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTextLength));
}

void BM_EncryptAES(benchmark::State& state) {
  setKey();
  for (auto _ : state) {
    int32_t length = 0;
    uint8_t* cipher = encryptAES(text().c_str(), &length);
    benchmark::DoNotOptimize(cipher);
    // The caller owns the returned buffer; freeing it in the loop keeps memory flat and counts
    // towards the time.
    std::free(cipher);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTextLength));
}

void BM_GnutlsEncrypt(benchmark::State& state) { gnutlsCbc(state, true); }

void BM_DecryptAES(benchmark::State& state) {
  setKey();
  int32_t length = 0;
  // Encrypted once before the loop, so only decryption is timed.
  uint8_t* cipher = encryptAES(text().c_str(), &length);
  for (auto _ : state) {
    char* plain = decryptAES(cipher, static_cast<uint32_t>(length), aesProcessKey, aesProcessIV);
    benchmark::DoNotOptimize(plain);
    std::free(plain);
  }
  std::free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTextLength));
}

void BM_GnutlsDecrypt(benchmark::State& state) { gnutlsCbc(state, false); }

void BM_Sha512(benchmark::State& state) {
  uint8_t digest[64];
  for (auto _ : state) {
    // A fresh context for each pass, so that every digest covers just one text.
    Sha512Context context{};
    sha512Init(&context);
    sha512Update(&context, text().data(), kTextLength);
    sha512Final(&context, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTextLength));
}

void BM_GnutlsSha512(benchmark::State& state) {
  uint8_t digest[64];
  for (auto _ : state) {
    // One call does the setup, hashing and output that take three calls in BM_Sha512.
    gnutls_hash_fast(GNUTLS_DIG_SHA512, text().data(), kTextLength, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTextLength));
}

}  // namespace

BENCHMARK(BM_EncryptAES);
BENCHMARK(BM_GnutlsEncrypt);
BENCHMARK(BM_DecryptAES);
BENCHMARK(BM_GnutlsDecrypt);
BENCHMARK(BM_Sha512);
BENCHMARK(BM_GnutlsSha512);

BENCHMARK_MAIN();
