#pragma once
// Tool: the C-style basics of the utility library. Every function that
// returns a text or a buffer returns heap memory that the caller frees with
// free(). Narrow texts are UTF-8; wide texts are wchar_t.
#include "platform/com/bstr.h"

#include <cstdint>

// ---- Memory, string conversion and folders --------------------------------

// Zero-filled block of n bytes; NULL for n == 0 or n >= 2^31 (silently) and
// on allocation failure (reported).
void* allocZero(uint32_t n);
char* duplicateString(const char* text);
wchar_t* duplicateWideString(const wchar_t* text);

// UTF-8 copy of the whole COM string; NULL when it is NULL or empty or does not convert.
char* bstrToString(const _bstr_t& text);
// COM string of the UTF-8 text; NULL gives an empty one. Throws
// _com_error(E_OUTOFMEMORY) when the holder cannot be allocated.
_bstr_t stringToBstr(const char* text);

// 261-character buffer with the user's temporary folder, ending in "/"
// (empty when it cannot be had); NULL when the buffer cannot be allocated.
wchar_t* getUserTempPath();
// 261-character buffer with the folder of the running executable, without a
// final "/"; NULL when it cannot be had.
wchar_t* getModulePath();
// True when a file or folder exists there (also when access is denied).
bool isFileExist(const wchar_t* path);

// ---- Text, numbers and encodings ------------------------------------------

// True when `text` begins with `prefix` (case-sensitive); a NULL prefix is
// everyone's prefix, a NULL text is reported and gives false.
bool startsWith(const char* prefix, const char* text);



// ---- Processes, paths and files -------------------------------------------

// Fills the buffer with random bytes from the kernel; false when it could not.
bool genRandom(void* buffer, uint32_t length);



// ---- End of Tool -----------------------------------------------------------
