#pragma once
// AdapterUtil: what the adapter needs beyond the JSON map to call a COM
// component: arguments fetched as numbers or COM strings (recording the keys a
// request lacks) and the component's outputs turned into result texts. Every
// char* returned is heap memory that the caller frees with free().
#include "Json.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"

#include <cstdint>

constexpr int32_t kMissingKeyCode = 61016;

// While armed, a lookup that misses its key records kMissingKeyCode in
// missingKeyCode (keys containing "Tessivane" or "topui" excepted).
extern bool keyCheckArmed;
extern int32_t missingKeyCode;

// "true" / "false" (any case) give 1 / 0, other text its leading decimal
// number clamped to 32 bits; a missing key gives 0.
int32_t getJsonMapInt(const JsonMap* map, const char* key);
// The decoded value as a COM string; NULL BSTR for a missing key. Throws
// _com_error(E_OUTOFMEMORY) when the holder cannot be made.
_bstr_t getJsonMapBstr(const JsonMap* map, const char* key);

char* intToText(int32_t value);
char* longToText(int32_t value);
// UTF-8 of the whole string; NULL for a NULL or empty one.
char* bstrToText(_bstr_t text);
// Array elements each followed by ";", booleans as "1" / "0", anything else
// "". Takes `value` over and clears it; throws _com_error on COM failures.
_bstr_t variantToText(VARIANT value);
