#pragma once
// AES: AES-256-CBC with PKCS#7 padding, for texts the server keeps only in
// memory and for values a web page encrypted under its shared key.
#include <cstdint>

// The process key and IV of encryptAES. The session module fills both with
// random bytes at start-up, before any thread encrypts; they are read-only
// afterwards. Only the first 16 bytes of the IV area are used.
extern uint8_t aesProcessKey[32];
extern uint8_t aesProcessIV[32];

// Encrypts "TessivaneAESCBC" + text + its NUL under the process key and IV.
// Returns a new buffer of (strlen(text) & ~15) + 32 bytes, stored in
// *outLength when outLength is not NULL; NULL for a NULL text or no memory.
uint8_t* encryptAES(const char* text, int32_t* outLength);

// Decrypts length bytes under the 32-byte key and 16-byte iv. Returns a new
// NUL-terminated buffer: the text after a leading "TessivaneAESCBC", or else
// every decrypted byte (padding included) with a NUL at index length. NULL on
// a NULL argument, a bad length or padding, or no memory.
char* decryptAES(const uint8_t* cipher, uint32_t length, const uint8_t* key, const uint8_t* iv);
