/*
 * Encrypts and decrypts C strings with AES-256 in CBC mode with padding, on a table-driven block
 * cipher whose tables are computed at compile time. Both directions take the same path: a context
 * on the stack is wiped, given its key schedule and chain block, fed the whole input by updateStep
 * and closed by a final step that adds or checks the padding. encryptAES puts a fixed prefix
 * before the text and uses the process key and IV; decryptAES takes key and IV from its caller and
 * strips the prefix when it finds it.
 */
#include "AES.h"

#include "Log.h"
#include "Tool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

uint8_t aesProcessKey[32];
// startContext copies just the first 16 bytes, one AES block, into the chain.
uint8_t aesProcessIV[32];

namespace {

// ---- Tables (FIPS-197), built at compile time ------------------------------

constexpr uint8_t mul(uint8_t a, uint8_t b) {
  // Shift-and-add multiplication in GF(2^8): each doubling of a that overflows 8 bits is reduced
  // with 0x1b. For mul(0x80, 2), bit 0 of b is clear, a becomes 0x1b, and the next bit adds it,
  // giving 0x1b.
  uint8_t product = 0;
  for (; b; b >>= 1) {
    if (b & 1) product ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
  }
  return product;
}

constexpr uint8_t rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }
// A shift by 32 bits is undefined in C++, so the zero rotation that makeTables asks for with r = 0
// is handled apart.
constexpr uint32_t rotr32(uint32_t x, int n) { return n == 0 ? x : (x >> n) | (x << (32 - n)); }
constexpr uint32_t word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return (uint32_t{b0} << 24) | (uint32_t{b1} << 16) | (uint32_t{b2} << 8) | b3;
}

// te/td are the round tables: SubBytes (or its inverse) combined with
// MixColumns (or InvMixColumns), one table per byte rotation.
struct Tables {
  uint8_t sbox[256];
  uint8_t invSbox[256];
  uint32_t te[4][256];
  uint32_t td[4][256];
};

constexpr Tables makeTables() {
  Tables t{};
  // Walk the multiplicative group with generator 3 and its inverse in step,
  // so that q is always 1/p; the affine map of q gives the S-box entry.
  uint8_t p = 1, q = 1;
  do {
    p = static_cast<uint8_t>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1b : 0));
    // These four steps divide q by 3 while the line above multiplies p by 3. In the first turn p
    // becomes 3 and q goes 0x03, 0x0f, 0xff, then 0xf6, the inverse of 3; the affine map turns
    // that into sbox[3] = 0x7b.
    q ^= static_cast<uint8_t>(q << 1);
    q ^= static_cast<uint8_t>(q << 2);
    q ^= static_cast<uint8_t>(q << 4);
    if (q & 0x80) q ^= 0x09;
    t.sbox[p] = static_cast<uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
  } while (p != 1);
  // Zero has no inverse and the walk never reaches it, so its entry is set by hand: the affine map
  // of 0 is the constant 0x63.
  t.sbox[0] = 0x63;
  for (int i = 0; i < 256; ++i) t.invSbox[t.sbox[i]] = static_cast<uint8_t>(i);
  // Runs after invSbox is complete, since td is built from it. For i = 0, s is 0x63, its double
  // 0xc6 and its triple 0xa5, so te[0][0] is 0xc66363a5 and te[1][0] is that word rotated by a
  // byte, 0xa5c66363.
  for (int i = 0; i < 256; ++i) {
    const uint8_t s = t.sbox[i], v = t.invSbox[i];
    const uint32_t e = word(mul(s, 2), s, s, mul(s, 3));
    const uint32_t d = word(mul(v, 14), mul(v, 9), mul(v, 13), mul(v, 11));
    for (int r = 0; r < 4; ++r) {
      t.te[r][i] = rotr32(e, 8 * r);
      t.td[r][i] = rotr32(d, 8 * r);
    }
  }
  return t;
}

constexpr Tables kTables = makeTables();
// Seven are enough: expandAESKey uses one at each multiple of 8 from 8 to 56, which gives indexes
// 0 to 6.
constexpr uint8_t kRoundConstants[7] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40};

// ---- Block cipher ----------------------------------------------------------

constexpr uint32_t kAES256Words = 60;
// The schedule's 60 words are four for each of the 14 rounds plus four for the initial key
// addition.
constexpr int kAES256Rounds = 14;

uint32_t loadWord(const uint8_t* in) { return word(in[0], in[1], in[2], in[3]); }

void storeWord(uint32_t w, uint8_t* out) {
  out[0] = static_cast<uint8_t>(w >> 24);
  out[1] = static_cast<uint8_t>(w >> 16);
  out[2] = static_cast<uint8_t>(w >> 8);
  out[3] = static_cast<uint8_t>(w);
}

// Index 0 is the most significant byte, matching word(): byteOf(0x11223344, 1) is 0x22.
uint8_t byteOf(uint32_t w, int index) { return static_cast<uint8_t>(w >> (24 - 8 * index)); }

uint32_t subWord(uint32_t w) {
  const uint8_t* s = kTables.sbox;
  return word(s[byteOf(w, 0)], s[byteOf(w, 1)], s[byteOf(w, 2)], s[byteOf(w, 3)]);
}

void expandAESKey(const uint8_t* key, uint32_t* schedule, uint32_t* wordCount) {
  *wordCount = kAES256Words;
  // Reads exactly 32 key bytes; schedule must have room for 60 words.
  for (int i = 0; i < 8; ++i) schedule[i] = loadWord(key + 4 * i);
  for (uint32_t i = 8; i < kAES256Words; ++i) {
    uint32_t temp = schedule[i - 1];
    // Each new word mixes the one before it with the one eight back. Every eighth word first gets
    // a rotation (24 bits right is one byte left), the S-box and a round constant; the word
    // halfway between gets the S-box alone, a step particular to 256-bit keys.
    if (i % 8 == 0)
      temp = subWord(rotr32(temp, 24)) ^ (uint32_t{kRoundConstants[i / 8 - 1]} << 24);
    else if (i % 8 == 4)
      temp = subWord(temp);
    schedule[i] = schedule[i - 8] ^ temp;
  }
}

// The equivalent inverse cipher needs the middle round keys passed through
// InvMixColumns; td[r][sbox[x]] is exactly InvMixColumns of a lone byte x.
void invertAESKey(uint32_t* schedule) {
  const auto& td = kTables.td;
  const uint8_t* s = kTables.sbox;
  // Words 0 to 3 and 56 to 59 stay as they are: they are added at the two ends of the cipher,
  // where no InvMixColumns takes place. This must run once per expanded key, since a second pass
  // would transform the middle keys again.
  for (uint32_t i = 4; i < kAES256Words - 4; ++i) {
    const uint32_t w = schedule[i];
    schedule[i] = td[0][s[byteOf(w, 0)]] ^ td[1][s[byteOf(w, 1)]] ^ td[2][s[byteOf(w, 2)]] ^ td[3][s[byteOf(w, 3)]];
  }
}

void encryptAESBlock(const uint32_t* rk, const uint8_t* in, uint8_t* out) {
  const auto& te = kTables.te;
  uint32_t s0 = loadWord(in) ^ rk[0], s1 = loadWord(in + 4) ^ rk[1];
  uint32_t s2 = loadWord(in + 8) ^ rk[2], s3 = loadWord(in + 12) ^ rk[3];
  // Thirteen table rounds. Taking each byte of a column from a different state word performs
  // ShiftRows, and the table lookup does SubBytes and MixColumns together. All four new words are
  // computed before any old one is replaced, because each depends on all four.
  for (int round = 1; round < kAES256Rounds; ++round) {
    rk += 4;
    const uint32_t t0 = te[0][s0 >> 24] ^ te[1][(s1 >> 16) & 0xff] ^ te[2][(s2 >> 8) & 0xff] ^ te[3][s3 & 0xff] ^ rk[0];
    const uint32_t t1 = te[0][s1 >> 24] ^ te[1][(s2 >> 16) & 0xff] ^ te[2][(s3 >> 8) & 0xff] ^ te[3][s0 & 0xff] ^ rk[1];
    const uint32_t t2 = te[0][s2 >> 24] ^ te[1][(s3 >> 16) & 0xff] ^ te[2][(s0 >> 8) & 0xff] ^ te[3][s1 & 0xff] ^ rk[2];
    const uint32_t t3 = te[0][s3 >> 24] ^ te[1][(s0 >> 16) & 0xff] ^ te[2][(s1 >> 8) & 0xff] ^ te[3][s2 & 0xff] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  const uint8_t* s = kTables.sbox;
  // The last round has no MixColumns, so it uses the plain S-box instead of the te tables.
  storeWord(word(s[s0 >> 24], s[(s1 >> 16) & 0xff], s[(s2 >> 8) & 0xff], s[s3 & 0xff]) ^ rk[0], out);
  storeWord(word(s[s1 >> 24], s[(s2 >> 16) & 0xff], s[(s3 >> 8) & 0xff], s[s0 & 0xff]) ^ rk[1], out + 4);
  storeWord(word(s[s2 >> 24], s[(s3 >> 16) & 0xff], s[(s0 >> 8) & 0xff], s[s1 & 0xff]) ^ rk[2], out + 8);
  storeWord(word(s[s3 >> 24], s[(s0 >> 16) & 0xff], s[(s1 >> 8) & 0xff], s[s2 & 0xff]) ^ rk[3], out + 12);
}

// Expects a schedule that went through invertAESKey; runs its rounds backwards.
void decryptAESBlock(const uint32_t* schedule, const uint8_t* in, uint8_t* out) {
  const auto& td = kTables.td;
  // Starts at words 56 to 59 and steps back by four; after thirteen rounds and the last step, rk
  // is at word 0. The state words are picked in the opposite direction from encryption, which
  // undoes ShiftRows.
  const uint32_t* rk = schedule + kAES256Words - 4;
  uint32_t s0 = loadWord(in) ^ rk[0], s1 = loadWord(in + 4) ^ rk[1];
  uint32_t s2 = loadWord(in + 8) ^ rk[2], s3 = loadWord(in + 12) ^ rk[3];
  for (int round = 1; round < kAES256Rounds; ++round) {
    rk -= 4;
    const uint32_t t0 = td[0][s0 >> 24] ^ td[1][(s3 >> 16) & 0xff] ^ td[2][(s2 >> 8) & 0xff] ^ td[3][s1 & 0xff] ^ rk[0];
    const uint32_t t1 = td[0][s1 >> 24] ^ td[1][(s0 >> 16) & 0xff] ^ td[2][(s3 >> 8) & 0xff] ^ td[3][s2 & 0xff] ^ rk[1];
    const uint32_t t2 = td[0][s2 >> 24] ^ td[1][(s1 >> 16) & 0xff] ^ td[2][(s0 >> 8) & 0xff] ^ td[3][s3 & 0xff] ^ rk[2];
    const uint32_t t3 = td[0][s3 >> 24] ^ td[1][(s2 >> 16) & 0xff] ^ td[2][(s1 >> 8) & 0xff] ^ td[3][s0 & 0xff] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk -= 4;
  const uint8_t* v = kTables.invSbox;
  storeWord(word(v[s0 >> 24], v[(s3 >> 16) & 0xff], v[(s2 >> 8) & 0xff], v[s1 & 0xff]) ^ rk[0], out);
  storeWord(word(v[s1 >> 24], v[(s0 >> 16) & 0xff], v[(s3 >> 8) & 0xff], v[s2 & 0xff]) ^ rk[1], out + 4);
  storeWord(word(v[s2 >> 24], v[(s1 >> 16) & 0xff], v[(s0 >> 8) & 0xff], v[s3 & 0xff]) ^ rk[2], out + 8);
  storeWord(word(v[s3 >> 24], v[(s2 >> 16) & 0xff], v[(s1 >> 8) & 0xff], v[s0 & 0xff]) ^ rk[3], out + 12);
}

// ---- Cipher engine ---------------------------------------------------------

// PKCS#11 numbers: the engine speaks them so that its codes read like a
// token's. Only AES-CBC with padding is built; other mechanisms are refused.
constexpr uint32_t CKM_AES_CBC_PAD = 0x1085;
constexpr uint32_t CKR_OK = 0;
constexpr uint32_t CKR_ENCRYPTED_DATA_INVALID = 0x40;
constexpr uint32_t CKR_ENCRYPTED_DATA_LEN_RANGE = 0x41;
constexpr uint32_t CKR_OPERATION_NOT_INITIALIZED = 0x91;
constexpr uint32_t CKR_BUFFER_TOO_SMALL = 0x150;

constexpr uint32_t kAESBlock = 16;
constexpr char kPrefix[] = "TessivaneAESCBC";
// Without the terminating NUL the prefix is 15 bytes long.
constexpr uint32_t kPrefixLength = sizeof kPrefix - 1;

// State of one CBC run. A zeroed context is unusable by design: block size 0 and mechanism 0 make
// the steps answer CKR_OPERATION_NOT_INITIALIZED. Between updates, pending holds 0 to 15 bytes
// when encrypting and, once input has arrived, 1 to 16 when decrypting.
struct CipherContext {
  uint32_t mechanism;
  uint32_t keySchedule[96];
  uint32_t keyWordCount;
  uint8_t pending[16];
  uint32_t blockSize;
  uint32_t pendingCount;
  uint32_t holdBack;  // 1: decrypting with padding, the last block waits for the final step
  uint8_t chain[16];
};

// Wipes the context, key schedule included, whichever way the call leaves.
class ContextGuard {
 public:
  // Clears the context on entry as well, so the guard must be made before startContext, which
  // relies on pendingCount being zero already and does not set it.
  explicit ContextGuard(CipherContext& context) : context_(context) { explicit_bzero(&context_, sizeof context_); }
  ~ContextGuard() { explicit_bzero(&context_, sizeof context_); }
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;

 private:
  CipherContext& context_;
};

void startContext(CipherContext& context, const uint8_t* key, const uint8_t* iv, bool decrypting) {
  context.mechanism = CKM_AES_CBC_PAD;
  context.blockSize = kAESBlock;
  context.holdBack = decrypting ? 1 : 0;
  expandAESKey(key, context.keySchedule, &context.keyWordCount);
  if (decrypting) invertAESKey(context.keySchedule);
  std::memcpy(context.chain, iv, kAESBlock);
}

void xorBytes(const uint8_t* src, uint8_t* dst, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) dst[i] ^= src[i];
}

uint32_t encryptBlockStep(CipherContext& context, const uint8_t* in, uint8_t* out) {
  if (context.mechanism != CKM_AES_CBC_PAD) return CKR_OPERATION_NOT_INITIALIZED;
  // CBC: the plaintext is mixed into the previous ciphertext block, and the result of encrypting
  // that becomes the chain for the next block.
  xorBytes(in, context.chain, kAESBlock);
  encryptAESBlock(context.keySchedule, context.chain, out);
  std::memcpy(context.chain, out, kAESBlock);
  return CKR_OK;
}

uint32_t decryptBlockStep(CipherContext& context, const uint8_t* in, uint8_t* out) {
  if (context.mechanism != CKM_AES_CBC_PAD) return CKR_OPERATION_NOT_INITIALIZED;
  uint8_t next[kAESBlock];
  std::memcpy(next, in, kAESBlock);  // in and out may be the same block
  decryptAESBlock(context.keySchedule, next, out);
  xorBytes(context.chain, out, kAESBlock);
  std::memcpy(context.chain, next, kAESBlock);
  return CKR_OK;
}

using BlockStep = uint32_t (*)(CipherContext&, const uint8_t*, uint8_t*);

// Runs whole blocks through `step` and keeps the rest (and, with holdBack, the
// last whole block) pending; *written is set on success only.
uint32_t updateStep(CipherContext& context, BlockStep step, const uint8_t* in, uint32_t n, uint8_t* out,
                    uint32_t room, uint32_t* written) {
  if (n == 0) {
    *written = 0;
    return CKR_OK;
  }
  const uint32_t size = context.blockSize;
  if (size == 0) return CKR_OPERATION_NOT_INITIALIZED;
  // Summed in 64 bits so that pending bytes plus a large n cannot wrap.
  const uint64_t total = uint64_t{context.pendingCount} + n;
  const uint64_t blocks = context.holdBack ? (total > 1 ? (total - 1) / size : 0) : total / size;
  // Tested before anything is written or consumed, so a refused call leaves the context as it was.
  if (blocks > room / size) return CKR_BUFFER_TOO_SMALL;

  // With holdBack a block is processed only when at least one more byte follows it, because the
  // final step needs the last block for its padding check. Decrypting 48 bytes writes 32 and keeps
  // 16 pending; encrypting 48 bytes writes all 48.
  const uint64_t threshold = uint64_t{size} + context.holdBack;
  if (total < threshold) {
    std::memcpy(context.pending + context.pendingCount, in, n);
    context.pendingCount += n;
    *written = 0;
    return CKR_OK;
  }
  // Can be 0 when a held-back block already fills pending. The threshold test above guarantees
  // that n covers topUp.
  const uint32_t topUp = size - context.pendingCount;
  std::memcpy(context.pending + context.pendingCount, in, topUp);
  uint32_t code = step(context, context.pending, out);
  uint32_t used = topUp, done = size;
  for (; code == CKR_OK && n - used >= threshold; used += size, done += size)
    code = step(context, in + used, out + done);
  if (code != CKR_OK) return code;
  context.pendingCount = n - used;
  std::memcpy(context.pending, in + used, context.pendingCount);
  *written = done;
  return CKR_OK;
}

uint32_t encryptFinalStep(CipherContext& context, uint8_t* out, uint32_t room, uint32_t* written) {
  const uint32_t size = context.blockSize;
  if (size == 0) return CKR_OPERATION_NOT_INITIALIZED;
  if (room < size) return CKR_BUFFER_TOO_SMALL;
  // From 1 to 16, so padding is added even after a whole number of blocks: 3 pending bytes get 13
  // bytes of value 13, none get a full block of 16s.
  const uint32_t pad = size - context.pendingCount;
  std::memset(context.pending + context.pendingCount, static_cast<int>(pad), pad);
  const uint32_t code = encryptBlockStep(context, context.pending, out);
  if (code != CKR_OK) return code;
  *written = size;
  explicit_bzero(&context, sizeof context);
  return CKR_OK;
}

// Checks the padding but leaves it in the output: callers read a C string.
uint32_t decryptFinalStep(CipherContext& context, uint8_t* out, uint32_t room, uint32_t* written) {
  const uint32_t size = context.blockSize;
  if (size == 0) return CKR_OPERATION_NOT_INITIALIZED;
  if (room < size) return CKR_BUFFER_TOO_SMALL;
  // Exactly one held-back block must remain. An empty input leaves 0 bytes and a 20-byte one
  // leaves 4, so both are refused here.
  if (context.pendingCount != size) {
    std::printf("p->Buse: %d\n", static_cast<int>(context.pendingCount));
    std::printf("bufsize: %d\n", static_cast<int>(size));
    return CKR_ENCRYPTED_DATA_LEN_RANGE;
  }
  const uint32_t code = decryptBlockStep(context, context.pending, out);
  if (code != CKR_OK) return code;
  // The last byte gives the padding length and the bytes it covers must all repeat it: a 5
  // requires bytes 11 to 15 to be 5.
  const uint32_t pad = out[size - 1];
  if (pad > size) return CKR_ENCRYPTED_DATA_INVALID;
  for (uint32_t i = size - pad; i < size; ++i)
    if (out[i] != pad) return CKR_ENCRYPTED_DATA_INVALID;
  *written = size;
  explicit_bzero(&context, sizeof context);
  return CKR_OK;
}

void logEngineError(uint32_t code, int line) {
  // Skips the formatting when logging is off. The line number comes from the caller, since
  // __LINE__ taken here would name this function instead.
  if (!logEnabled) return;
  char text[512];
  std::snprintf(text, sizeof text, "Error code %d = 0x%X at %d line in %s", static_cast<int>(code), code, line,
                __FILE__);
  logWarning("", text);
}

// Above this length the ciphertext size would not fit the int32 outLength.
constexpr size_t kMaxTextLength = 0x7FFFFFFFu - 2 * kAESBlock;

// The prefix-free copy replaces the full plaintext, which is scrambled before
// it goes back to the heap.
char* removePrefix(char* plain, uint32_t size) {
  logNormal("AES: ", "Remove prefix");
  char* text = duplicateString(plain + kPrefixLength);
  if (!text) return plain;
  // If no random bytes can be had, the plaintext is zeroed instead; explicit_bzero is used because
  // an ordinary memset before free may be optimised away.
  if (!genRandom(plain, size)) explicit_bzero(plain, size);
  std::free(plain);
  return text;
}

}  // namespace

uint8_t* encryptAES(const char* text, int32_t* outLength) {
  if (!text) {
    LOG_NULL_PARAMETER("inputText");
    return nullptr;
  }
  const size_t n = std::strlen(text);
  if (n > kMaxTextLength) {
    LOG_ALLOCATION_FAILURE();
    return nullptr;
  }
  // The terminating NUL is encrypted with the text, so the decrypted string ends before its
  // padding. For "abc" this is 3 + 15 + 1 = 19 bytes.
  const uint32_t plainSize = static_cast<uint32_t>(n) + kPrefixLength + 1;
  std::unique_ptr<char, decltype(&std::free)> plain(static_cast<char*>(allocZero(plainSize)), &std::free);
  if (!plain) return nullptr;
  std::snprintf(plain.get(), plainSize, "%s%s", kPrefix, text);

  // Prefix and NUL together fill exactly one block, so the size is the text rounded down to whole
  // blocks plus two: 32 for "abc", 48 for 16 characters. That is precisely what update and final
  // step write.
  const uint32_t cipherSize = (static_cast<uint32_t>(n) & ~(kAESBlock - 1)) + 2 * kAESBlock;
  auto* cipher = static_cast<uint8_t*>(allocZero(cipherSize));
  if (!cipher) return nullptr;

  CipherContext context;
  ContextGuard wipe(context);
  startContext(context, aesProcessKey, aesProcessIV, false);
  uint32_t updated = 0, finished = 0;
  uint32_t code = updateStep(context, encryptBlockStep, reinterpret_cast<const uint8_t*>(plain.get()), plainSize,
                             cipher, cipherSize, &updated);
  // The final block goes right behind the updated ones, with just the remaining room offered. For
  // "abc" the update writes 16 bytes and keeps 3, and this adds the other 16.
  if (code == CKR_OK) code = encryptFinalStep(context, cipher + updated, cipherSize - updated, &finished);
  if (code != CKR_OK) {
    logEngineError(code, __LINE__);
    return cipher;
  }
  if (outLength) *outLength = static_cast<int32_t>(updated + finished);
  return cipher;
}

char* decryptAES(const uint8_t* cipher, uint32_t length, const uint8_t* key, const uint8_t* iv) {
  const char* missing = !cipher ? "inputText" : !key ? "inputKey" : !iv ? "inputIV" : nullptr;
  if (missing) {
    LOG_NULL_PARAMETER(missing);
    return nullptr;
  }
  // Keeps length + 1 within the int32 range, so the size below cannot wrap.
  if (length >= 0x7FFFFFFFu) {
    LOG_ALLOCATION_FAILURE();
    return nullptr;
  }
  // The extra byte stays zero, so the result is a terminated string even when the decrypted data
  // holds no NUL.
  const uint32_t size = length + 1;
  std::unique_ptr<uint8_t, decltype(&std::free)> plain(static_cast<uint8_t*>(allocZero(size)), &std::free);
  if (!plain) return nullptr;

  CipherContext context;
  ContextGuard wipe(context);
  startContext(context, key, iv, true);
  uint32_t updated = 0, finished = 0;
  uint32_t code = updateStep(context, decryptBlockStep, cipher, length, plain.get(), size, &updated);
  if (code == CKR_OK) code = decryptFinalStep(context, plain.get() + updated, size - updated, &finished);
  if (code != CKR_OK) {
    logEngineError(code, __LINE__);
    explicit_bzero(plain.get(), size);  // what was decrypted before the failure
    return nullptr;
  }
  char* text = reinterpret_cast<char*>(plain.release());
  // Text without the prefix is returned whole. In either case the caller owns the result and
  // releases it with free.
  return startsWith(kPrefix, text) ? removePrefix(text, size) : text;
}
