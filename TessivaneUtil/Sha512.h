#pragma once
// Sha512: SHA-512 (FIPS 180-4) and the upper-case hex form of its digest that
// the instruction messages carry.
#include <cstdint>

// Caller-owned, usually on the stack: zero it before sha512Init and again
// after sha512Final.
struct Sha512Context {
  uint64_t byteCount[2];  // low, high: 128-bit count of bytes hashed
  uint64_t state[8];
  uint8_t buffer[128];    // input not yet forming a whole block
};

void sha512Init(Sha512Context* context);
void sha512Update(Sha512Context* context, const void* data, uint32_t length);
// The compression function on one 128-byte block.
void sha512Transform(Sha512Context* context, const uint8_t* block);
void sha512Final(Sha512Context* context, uint8_t digest[64]);

// New text of 128 upper-case hex digits; NULL for a NULL digest or no memory.
char* digestToHex(const uint8_t* digest);
