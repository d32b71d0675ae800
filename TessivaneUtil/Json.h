#pragma once
// Json: a flat JSON object (one level of keys, text values) as a fixed block
// of entries sorted by key without regard to case, so that keys are found by
// binary search. Requests are parsed into maps; replies are built with the
// setters and serialised with Base64 values. The server hands maps to its
// adapter libraries, so the record layout below is an interface: change no
// field, order or width.
//
// Every text returned is new heap memory that the caller frees with free().
#include <cstddef>
#include <cstdint>
#include <memory>

constexpr int32_t kJsonMapCapacity = 128;

struct JsonMapEntry {
  char* key;           // as it came: not trimmed, not un-escaped
  char* value;         // NULL for an entry without value
  uint8_t* raw;        // optional binary value, or NULL
  uint32_t rawLength;  // bytes at raw
};

struct JsonMap {
  JsonMapEntry entries[kJsonMapCapacity];  // [0, count) in use and sorted; the rest all zero
  char* sourceText;                        // the text it was parsed from; NULL when built here
  int32_t count;
};

// ---- The map ---------------------------------------------------------------

// An empty map (zero-filled block), or NULL when it cannot be allocated.
JsonMap* newJsonMap();
// Frees every entry's key, value and raw block, the source text and the map;
// requests carry PINs, so every text and block is wiped first.
void freeJsonMap(JsonMap* map);
struct JsonMapDeleter {
  void operator()(JsonMap* map) const { freeJsonMap(map); }
};
using JsonMapPtr = std::unique_ptr<JsonMap, JsonMapDeleter>;

// qsort comparator over JsonMapEntry: -1, 0 or 1 by key, ASCII letters folded
// to lower case, then byte order; 100 when either pointer is NULL.
int compareJsonMapEntry(const void* a, const void* b);

// Looks up probe->key in entries [low, high] (clipped to the entries in use):
// a copy of its value, else of its raw bytes with a NUL after them; NULL when
// absent. Which of
// several equal keys a parsed map holds is found is not defined.
char* BinarySearchTessivaneJsonMap(const JsonMap* map, int32_t low, int32_t high, const JsonMapEntry* probe);

// Parses a flat JSON object of at most 128 pairs; values are un-escaped, keys
// kept as written, a pair with an empty key is dropped. NULL for "{}", for a
// text jsmn refuses and for more than 128 pairs.
JsonMap* parseJsonMap(const char* text);
// The same for a heap text, which the map takes over as its source text
// instead of a copy; wiped and freed here when no map is made or the map is
// incomplete.
JsonMap* parseJsonMapTakingText(char* text);

// Replaces the value of the first entry whose key matches (keeping its key
// text, the old value wiped), else adds the pair; a full map stays unchanged.
// value may be NULL. Always 0.
int32_t setJsonMapValue(JsonMap* map, const char* key, const char* value);
// Sets "result" to the decimal code.
void setJsonMapResult(JsonMap* map, int32_t code);

// {"key": "Base64 of value", ...} in index order; entries without value are
// left out. NULL when a part cannot be allocated.
char* jsonMapToText(const JsonMap* map);

// ---- Values decoded by their companion keys --------------------------------

// The CBC vector under which pages encrypt values for "%s_TessivaneEncryptFlag".
void getShareSecretIV(uint8_t iv[16]);

// The value text of `key` decoded by the first of its companions
// "%s_TessivaneEncryptFlag", "%s_TessivaneFlag", "%s_TessivaneSlashFlag",
// "%s_TessivaneBase64Flag" that holds "true". A decoding that cannot be done
// gives the text as it is. NULL only for a NULL text or no memory.
char* decodeJsonMapValue(const JsonMap* map, const char* key, const char* text);
// The decoded value of `key`, or NULL when absent.
char* getJsonMapValue(const JsonMap* map, const char* key);
// The decoded value of `key` cut to `capacity` bytes with a NUL in `buffer`;
// empty when absent. Bytes after the NUL are left as they are.
void readJsonMapValue(const JsonMap* map, const char* key, char* buffer, size_t capacity);
// True when `key` is present and its decoded value is "true" in any case.
bool getJsonMapBool(const JsonMap* map, const char* key);

// Writes every entry to the log (when logging is on), masking secrets: the
// shared key, keys naming a PIN or password, and keys whose
// "%s_TessivaneHide" companion is "true".
void displayJsonMap(const JsonMap* map);
