#include "Json.h"

#include "AES.h"
#include "Log.h"
#include "Tool.h"
#include "ZKLog.h"

#define JSMN_STATIC
#include <jsmn.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string.h>

#if defined(__SANITIZE_ADDRESS__)
#define ULVQUIB_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ULVQUIB_ASAN 1
#endif
#endif
#ifdef ULVQUIB_ASAN
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

namespace {

// A flat object of 128 pairs is 257 tokens: the object and two per pair.
constexpr int kTokenCount = 2 * kJsonMapCapacity + 1;
constexpr const char* kShareSecretKey = "Tessivane_share_secret";
constexpr const char* kHideSuffix = "_TessivaneHide";
constexpr size_t kAesKeyLength = 32;

using Text = HeapText;

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Like stricmp, against first followed by second: ASCII letters folded to
// lower case, then unsigned byte order. Companions are looked up four times
// per argument of every request, so their names are not joined.
int compareKeyParts(const char* a, const char* first, const char* second) {
  if (!a) a = "";
  const char* b = first;
  for (;; ++a, ++b) {
    auto x = static_cast<unsigned char>(*a);
    auto y = static_cast<unsigned char>(*b);
    if (y == 0 && second) {
      b = second;
      second = nullptr;
      y = static_cast<unsigned char>(*b);
    }
    // Equal bytes, the usual case along a matching key, need no folding.
    if (x == y) {
      if (x == 0) return 0;
      continue;
    }
    x = static_cast<unsigned char>(lowerAscii(static_cast<char>(x)));
    y = static_cast<unsigned char>(lowerAscii(static_cast<char>(y)));
    if (x != y) return x < y ? -1 : 1;
  }
}

int compareKeys(const char* a, const char* b) { return compareKeyParts(a, b ? b : "", nullptr); }

bool isTrueText(const char* text) { return text && compareKeys(text, "true") == 0; }

int32_t usedCount(const JsonMap* map) {
  if (map->count < 0) return 0;
  return map->count > kJsonMapCapacity ? kJsonMapCapacity : map->count;
}

// Callers read a found value as a text, so raw bytes get a terminator too.
char* copyBytes(const uint8_t* bytes, uint32_t length) {
  char* copy = static_cast<char*>(std::malloc(size_t{length} + 1));
  if (!copy) {
    LOG_ALLOCATION_FAILURE();
    return nullptr;
  }
  if (length) std::memcpy(copy, bytes, length);
  copy[length] = '\0';
  return copy;
}

char* copyOfEntry(const JsonMapEntry& entry) {
  if (entry.value) return duplicateString(entry.value);
  if (entry.raw) return copyBytes(entry.raw, entry.rawLength);
  return nullptr;
}

// The undecoded value of `key` over the whole map.
char* lookUp(const JsonMap* map, const char* key) {
  JsonMapEntry probe{};
  probe.key = const_cast<char*>(key);
  return BinarySearchTessivaneJsonMap(map, 0, map->count - 1, &probe);
}

// key followed by suffix, in a block of exactly its size.
Text companionName(const char* key, const char* suffix) {
  const size_t keyLength = std::strlen(key), suffixLength = std::strlen(suffix);
  Text name(static_cast<char*>(std::malloc(keyLength + suffixLength + 1)));
  if (!name) {
    LOG_ALLOCATION_FAILURE();
    return name;
  }
  std::memcpy(name.get(), key, keyLength);
  std::memcpy(name.get() + keyLength, suffix, suffixLength + 1);
  return name;
}

// The entry that the binary search over the whole map finds for key followed
// by suffix; NULL when absent.
const JsonMapEntry* findEntry(const JsonMap* map, const char* key, const char* suffix) {
  int32_t low = 0;
  int32_t high = usedCount(map) - 1;
  while (low <= high) {
    const int32_t mid = low + (high - low) / 2;
    const int order = compareKeyParts(map->entries[mid].key, key, suffix);
    if (order == 0) return &map->entries[mid];
    if (order < 0)
      low = mid + 1;
    else
      high = mid - 1;
  }
  return nullptr;
}

// Raw bytes read as a text end at their first NUL.
bool isTrueEntry(const JsonMapEntry& entry) {
  if (entry.value) return isTrueText(entry.value);
  if (!entry.raw || entry.rawLength < 4 || (entry.rawLength > 4 && entry.raw[4] != 0)) return false;
  for (int i = 0; i < 4; ++i) {
    if (lowerAscii(static_cast<char>(entry.raw[i])) != "true"[i]) return false;
  }
  return true;
}

// A companion counts only when it is present and its undecoded text is "true".
bool isCompanionTrue(const JsonMap* map, const char* key, const char* suffix) {
  const JsonMapEntry* companion = findEntry(map, key, suffix);
  return companion && isTrueEntry(*companion);
}

// The decoding companions of a key K are K + "_Tessivane" + a tail; in the
// order that decides.
constexpr const char* kCompanionStem = "_Tessivane";
enum Companion { kEncrypt, kBackslash, kSlash, kBase64, kCompanionCount };
constexpr const char* kCompanionTails[kCompanionCount] = {"EncryptFlag", "Flag", "SlashFlag", "Base64Flag"};

// What follows key + stem in `text` (compared without regard to case), or
// NULL when the text does not begin with them.
const char* afterPrefix(const char* text, const char* key, const char* stem) {
  if (!text) return nullptr;
  for (const char* part : {key, stem}) {
    for (; *part; ++part, ++text)
      if (lowerAscii(*text) != lowerAscii(*part)) return nullptr;
  }
  return text;
}

// Index of the first entry in [low, count) that does not sort before key + stem.
int32_t lowerBound(const JsonMap* map, int32_t low, const char* key, const char* stem) {
  int32_t high = usedCount(map);
  while (low < high) {
    const int32_t mid = low + (high - low) / 2;
    if (compareKeyParts(map->entries[mid].key, key, stem) < 0)
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

// The first decoding companion of `key` that holds "true", found in one
// search: keys that begin with key + "_Tessivane" lie side by side in the
// sorted map. kCompanionCount when none does. Companions sort after the key
// itself, so the search starts at `from`: just past the key's own entry, or 0.
Companion firstTrueCompanion(const JsonMap* map, const char* key, int32_t from) {
  bool isTrue[kCompanionCount] = {};
  bool seen[kCompanionCount] = {};
  const int32_t count = usedCount(map);
  for (int32_t i = lowerBound(map, from, key, kCompanionStem); i < count; ++i) {
    const char* tail = afterPrefix(map->entries[i].key, key, kCompanionStem);
    if (!tail) break;
    for (int c = 0; c < kCompanionCount; ++c) {
      if (seen[c] || compareKeys(tail, kCompanionTails[c]) != 0) continue;
      seen[c] = true;
      isTrue[c] = isTrueEntry(map->entries[i]);
    }
  }
  for (int c = 0; c < kCompanionCount; ++c)
    if (isTrue[c]) return static_cast<Companion>(c);
  return kCompanionCount;
}

// Freed map blocks, zero-filled again over the entries they held, kept for
// the next maps: every request needs two, and clearing a whole block of 128
// entries for each would cost more than the few entries a request holds.
// Kept blocks are poisoned for AddressSanitizer, so a map used after it was
// freed is still caught.
class SpareMapBlocks {
 public:
  SpareMapBlocks() = default;
  SpareMapBlocks(const SpareMapBlocks&) = delete;
  SpareMapBlocks& operator=(const SpareMapBlocks&) = delete;
  // Maps freed after this (by other destructors at exit or unload) are freed
  // at once.
  ~SpareMapBlocks() {
    std::lock_guard<std::mutex> hold(lock_);
    while (count_ > 0) std::free(unpoisoned(blocks_[--count_]));
    closed_ = true;
  }

  // A zero-filled block, or NULL when none is kept.
  JsonMap* take() {
    std::lock_guard<std::mutex> hold(lock_);
    return count_ > 0 ? unpoisoned(blocks_[--count_]) : nullptr;
  }

  // Keeps a zero-filled block; false when it is to be freed instead.
  bool keep(JsonMap* map) {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_ || count_ == kKept) return false;
    ASAN_POISON_MEMORY_REGION(map, sizeof(JsonMap));
    blocks_[count_++] = map;
    return true;
  }

 private:
  static JsonMap* unpoisoned(JsonMap* map) {
    ASAN_UNPOISON_MEMORY_REGION(map, sizeof(JsonMap));
    return map;
  }
  // Enough for the request and reply maps of the six daemons.
  static constexpr int kKept = 12;
  std::mutex lock_;
  JsonMap* blocks_[kKept] = {};
  int count_ = 0;
  bool closed_ = false;
};

SpareMapBlocks spareMapBlocks;

// Moves entry `index` down to its place among the sorted entries before it,
// after any of equal key.
void sinkEntry(JsonMap* map, int32_t index) {
  const JsonMapEntry moving = map->entries[index];
  for (; index > 0 && compareKeys(map->entries[index - 1].key, moving.key) > 0; --index)
    map->entries[index] = map->entries[index - 1];
  map->entries[index] = moving;
}

// A request holds a few pairs: sorting them by insertion costs less than
// the C library's merge sort, and keeps equal keys in the same order.
constexpr int32_t kInsertionSortLimit = 16;

void sortEntries(JsonMap* map) {
  const int32_t count = usedCount(map);
  if (count > kInsertionSortLimit) {
    std::qsort(map->entries, static_cast<size_t>(count), sizeof(JsonMapEntry), compareJsonMapEntry);
    return;
  }
  for (int32_t i = 1; i < count; ++i) sinkEntry(map, i);
}

// ---- Parsing ----------------------------------------------------------------

bool validToken(const jsmntok_t& token, size_t length) {
  return token.start >= 0 && token.end >= token.start && static_cast<size_t>(token.end) <= length;
}

size_t tokenLength(const jsmntok_t& token) { return static_cast<size_t>(token.end - token.start); }

// The token's text as it stands, in a block of its size.
char* tokenText(const char* text, const jsmntok_t& token) {
  const size_t length = tokenLength(token);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (!copy) {
    LOG_ALLOCATION_FAILURE();
    return nullptr;
  }
  std::memcpy(copy, text + token.start, length);
  copy[length] = '\0';
  return copy;
}

// The value as stored: un-escaped straight from the request text, and ""
// rather than NULL when empty.
char* tokenValue(const char* text, const jsmntok_t& token) {
  const size_t length = tokenLength(token);
  char* value = static_cast<char*>(std::malloc(length + 1));
  if (value) jsonUnescapeInto(value, text + token.start, length);
  return value;
}

enum class PairResult { stored, skipped, noMemory };

PairResult storePair(JsonMap* map, const char* text, const jsmntok_t& keyToken, const jsmntok_t& valueToken) {
  if (tokenLength(keyToken) == 0) {
    logWarning("Json pair without key is dropped", "");
    return PairResult::skipped;
  }
  WipedText key(tokenText(text, keyToken));
  char* value = key ? tokenValue(text, valueToken) : nullptr;
  if (!value) {
    LOG_ALLOCATION_FAILURE();
    return PairResult::noMemory;
  }
  JsonMapEntry& entry = map->entries[map->count++];
  entry.key = key.release();
  entry.value = value;
  return PairResult::stored;
}

// Pairs are taken from the end, two tokens at a time, without looking at the
// token types: a nested value is stored as its whole text.
bool storeTokens(JsonMap* map, const char* text, size_t length, const jsmntok_t* tokens, int count) {
  for (int i = count - 2; i > 0 && map->count < kJsonMapCapacity; i -= 2) {
    if (!validToken(tokens[i], length) || !validToken(tokens[i + 1], length)) continue;
    if (storePair(map, text, tokens[i], tokens[i + 1]) == PairResult::noMemory) return false;
  }
  return true;
}

// ---- Serialising ------------------------------------------------------------

constexpr size_t kOpenClose = 2;        // { }
constexpr size_t kPairFrame = 6;        // " " : blank " "
constexpr size_t kPairSeparator = 2;    // comma and blank

char* appendText(char* out, const char* text) {
  const size_t length = std::strlen(text);
  std::memcpy(out, text, length);
  return out + length;
}

size_t base64Length(size_t length) { return (length + 2) / 3 * 4; }

bool isWritten(const JsonMapEntry& entry) { return entry.key && entry.value; }

// The value is encoded straight into the text: no copy per value.
char* appendPair(char* out, bool first, const char* key, const char* value, size_t valueLength) {
  if (!first) out = appendText(out, ", ");
  out = appendText(out, "\"");
  out = appendText(out, key);
  out = appendText(out, "\": \"");
  out += base64EncodeBlock(out, reinterpret_cast<const unsigned char*>(value), static_cast<uint32_t>(valueLength)) - 1;
  return appendText(out, "\"");
}

// ---- Decoding ---------------------------------------------------------------

char* copyUndecoded(const char* text) {
  LOG_ALLOCATION_FAILURE();
  return duplicateString(text);
}

// Hexadecimal ciphertext under the first 32 bytes of the map's shared key.
char* decryptWithShareSecret(const JsonMap* map, const char* text) {
  displayJsonMap(map);
  logNormal("find key: ", kShareSecretKey);
  WipedText secret(lookUp(map, kShareSecretKey));
  if (!secret) return copyUndecoded(text);
  if (std::strlen(secret.get()) < kAesKeyLength) {
    logWarning("Shared key is shorter than 32 bytes: ", kShareSecretKey);
    return duplicateString(text);
  }
  std::unique_ptr<unsigned char, FreeDeleter> cipher(hexToBytes(text));
  if (!cipher) return copyUndecoded(text);
  uint8_t iv[16];
  getShareSecretIV(iv);
  const auto length = static_cast<uint32_t>(std::strlen(text) / 2);
  char* plain = decryptAES(cipher.get(), length, reinterpret_cast<const uint8_t*>(secret.get()), iv);
  if (!plain) return copyUndecoded(text);
  return plain;
}

char* decodedOrUndecoded(char* decoded, const char* text) {
  return decoded ? decoded : copyUndecoded(text);
}

// decodeJsonMapValue with its arguments checked; `from` as for firstTrueCompanion.
char* decodeByCompanions(const JsonMap* map, const char* key, const char* text, int32_t from) {
  switch (firstTrueCompanion(map, key, from)) {
    case kEncrypt: return decryptWithShareSecret(map, text);
    case kBackslash: return decodedOrUndecoded(replaceAll(text, "*", "\\"), text);
    case kSlash: return decodedOrUndecoded(replaceAll(text, "==TessivaneSlash==", "\\"), text);
    case kBase64: return decodedOrUndecoded(base64UrlDecode(text), text);
    case kCompanionCount: break;
  }
  return duplicateString(text);
}

// ---- Dump -------------------------------------------------------------------

bool containsAny(const char* text, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (std::strstr(text, word)) return true;
  }
  return false;
}

// The Hide companion is read undecoded: decoding it could ask for an
// encrypted value, whose decoding dumps the map again, without end.
bool isMasked(const JsonMap* map, const char* key, const char* lowerLabel) {
  if (compareKeys(key, kShareSecretKey) == 0) return true;
  if (std::strstr(lowerLabel, "tessivane")) return false;
  if (containsAny(lowerLabel, {"pin", "pw", "pass"})) return true;
  return isCompanionTrue(map, key, kHideSuffix);
}

// What the dump shows of an entry; NULL when it cannot be allocated.
char* shownValue(const JsonMap* map, const JsonMapEntry& entry, const char* lowerLabel) {
  if (!entry.value) return duplicateString(entry.raw ? "[binary_value]" : "[empty]");
  if (!isMasked(map, entry.key, lowerLabel)) return duplicateString(entry.value);
  const size_t length = std::strlen(entry.value);
  char* stars = static_cast<char*>(std::malloc(length + 1));
  if (!stars) return nullptr;
  std::memset(stars, '*', length);
  stars[length] = '\0';
  return stars;
}

bool displayEntry(const JsonMap* map, const JsonMapEntry& entry) {
  Text label = companionName(entry.key, ": ");
  Text lowerLabel(label ? toLowerCopy(label.get()) : nullptr);
  if (!lowerLabel) return false;
  Text shown(shownValue(map, entry, lowerLabel.get()));
  if (!shown) {
    LOG_ALLOCATION_FAILURE();
    return false;
  }
  // The key comes from the request: its tabs must not reach the log raw.
  logNormal(escapeLogText(label.get()).c_str(), shown.get());
  return true;
}

}  // namespace

// ---- The map ---------------------------------------------------------------

JsonMap* newJsonMap() {
  if (JsonMap* spare = spareMapBlocks.take()) return spare;
  return static_cast<JsonMap*>(allocZero(sizeof(JsonMap)));
}

void freeJsonMap(JsonMap* map) {
  if (!map) return;
  // Entries from count on are all zero: only those in use hold anything.
  // Requests carry PINs: every text is wiped before it is freed.
  const int32_t count = usedCount(map);
  for (int32_t i = 0; i < count; ++i) {
    JsonMapEntry& entry = map->entries[i];
    freeWipedText(entry.key);
    freeWipedText(entry.value);
    if (entry.raw) explicit_bzero(entry.raw, entry.rawLength);
    std::free(entry.raw);
  }
  freeWipedText(map->sourceText);
  std::memset(map->entries, 0, sizeof(JsonMapEntry) * static_cast<size_t>(count));
  map->sourceText = nullptr;
  map->count = 0;
  if (!spareMapBlocks.keep(map)) std::free(map);
}

int compareJsonMapEntry(const void* a, const void* b) {
  if (!a) {
    LOG_NULL_PARAMETER("inputA");
    return 100;
  }
  if (!b) {
    LOG_NULL_PARAMETER("inputB");
    return 100;
  }
  return compareKeys(static_cast<const JsonMapEntry*>(a)->key, static_cast<const JsonMapEntry*>(b)->key);
}

char* BinarySearchTessivaneJsonMap(const JsonMap* map, int32_t low, int32_t high, const JsonMapEntry* probe) {
  if (!map) {
    LOG_NULL_PARAMETER("inputTessivaneJson");
    return nullptr;
  }
  if (!probe || !probe->key) {
    LOG_NULL_PARAMETER("inputKey");
    return nullptr;
  }
  const int32_t count = usedCount(map);
  if (low < 0) low = 0;
  if (high > count - 1) high = count - 1;
  while (low <= high) {
    const int32_t mid = low + (high - low) / 2;
    const int order = compareKeys(map->entries[mid].key, probe->key);
    if (order == 0) return copyOfEntry(map->entries[mid]);
    if (order < 0)
      low = mid + 1;
    else
      high = mid - 1;
  }
  return nullptr;
}

namespace {

// The map of `text`; `source` is what becomes its source text, taken over
// (and wiped and freed when no map is made), or NULL to have the text copied.
JsonMap* parseInto(const char* text, WipedText source) {
  const size_t length = std::strlen(text);
  jsmn_parser parser;
  jsmn_init(&parser);
  jsmntok_t tokens[kTokenCount];
  const int count = jsmn_parse(&parser, text, length, tokens, kTokenCount);
  if (count < 2) {
    // The text is not shown: a request that fails to parse may still hold a
    // PIN or the shared key, which the parameter dump would have masked.
    logError("jsmn parse error", "");
    logErrorInt("Error json: characters ", static_cast<int32_t>(length > INT32_MAX ? INT32_MAX : length));
    return nullptr;
  }
  JsonMapPtr map(newJsonMap());
  if (!map) return nullptr;
  const bool complete = storeTokens(map.get(), text, length, tokens, count);
  sortEntries(map.get());
  if (complete) map->sourceText = source ? source.release() : duplicateString(text);
  return map.release();
}

}  // namespace

JsonMap* parseJsonMap(const char* text) {
  if (!text) {
    LOG_NULL_PARAMETER("inputJsonStr");
    return nullptr;
  }
  return parseInto(text, nullptr);
}

JsonMap* parseJsonMapTakingText(char* text) {
  if (!text) {
    LOG_NULL_PARAMETER("inputJsonStr");
    return nullptr;
  }
  return parseInto(text, WipedText(text));
}

int32_t setJsonMapValue(JsonMap* map, const char* key, const char* value) {
  if (!map) {
    LOG_NULL_PARAMETER("inputTessivaneJson");
    return 0;
  }
  if (!key) {
    LOG_NULL_PARAMETER("Key");
    return 0;
  }
  Text copy(value ? duplicateString(value) : nullptr);
  if (value && !copy) return 0;
  const int32_t count = usedCount(map);
  for (int32_t i = 0; i < count; ++i) {
    JsonMapEntry& entry = map->entries[i];
    if (entry.key && compareKeys(entry.key, key) == 0) {
      freeWipedText(entry.value);
      entry.value = copy.release();
      return 0;
    }
  }
  if (count >= kJsonMapCapacity) {
    logWarning("Json map is full, key dropped: ", key);
    return 0;
  }
  Text keyCopy(duplicateString(key));
  if (!keyCopy) return 0;
  map->entries[count].key = keyCopy.release();
  map->entries[count].value = copy.release();
  map->count = count + 1;
  // The entries before it are sorted and none has its key.
  sinkEntry(map, count);
  return 0;
}

void setJsonMapResult(JsonMap* map, int32_t code) {
  char text[16];
  *std::to_chars(text, text + sizeof text - 1, code).ptr = '\0';
  setJsonMapValue(map, "result", text);
}

char* jsonMapToText(const JsonMap* map) {
  if (!map) {
    LOG_NULL_PARAMETER("inputTessivaneJson");
    return nullptr;
  }
  const int32_t count = usedCount(map);
  size_t valueLengths[kJsonMapCapacity];
  uint64_t size = kOpenClose + 1;
  for (int32_t i = 0; i < count; ++i) {
    const JsonMapEntry& entry = map->entries[i];
    if (!isWritten(entry)) continue;
    valueLengths[i] = std::strlen(entry.value);
    size += kPairSeparator + kPairFrame + std::strlen(entry.key) + base64Length(valueLengths[i]);
  }
  if (size >= 0x80000000u) {
    LOG_ALLOCATION_FAILURE();
    return nullptr;
  }
  // The size is exact and every byte is written: nothing to clear first.
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
  if (!text) {
    LOG_ALLOCATION_FAILURE();
    return nullptr;
  }
  char* out = appendText(text, "{");
  bool first = true;
  for (int32_t i = 0; i < count; ++i) {
    const JsonMapEntry& entry = map->entries[i];
    if (!isWritten(entry)) continue;
    out = appendPair(out, first, entry.key, entry.value, valueLengths[i]);
    first = false;
  }
  out = appendText(out, "}");
  *out = '\0';
  return text;
}

// ---- Values decoded by their companion keys --------------------------------

void getShareSecretIV(uint8_t iv[16]) {
  // Pages that encrypt a value know this vector; it is a constant of the
  // page contract, not a secret.
  static constexpr uint32_t kWords[4] = {0x54657373, 0x6976616e, 0x65495621, 0x0c0ffee5};
  for (int word = 0; word < 4; ++word) {
    for (int byte = 0; byte < 4; ++byte) iv[word * 4 + byte] = static_cast<uint8_t>(kWords[word] >> (24 - 8 * byte));
  }
}

char* decodeJsonMapValue(const JsonMap* map, const char* key, const char* text) {
  if (!map || !key) {
    LOG_NULL_PARAMETER(!map ? "inputTessivaneJson" : "inputKey");
    return text ? duplicateString(text) : nullptr;
  }
  if (!text) {
    LOG_NULL_PARAMETER("inputValue");
    return nullptr;
  }
  return decodeByCompanions(map, key, text, 0);
}

char* getJsonMapValue(const JsonMap* map, const char* key) {
  if (!map || !key) {
    LOG_NULL_PARAMETER(!map ? "inputTessivaneJson" : "inputKey");
    return nullptr;
  }
  // A text value is decoded where it lies; raw bytes need a terminator first.
  const JsonMapEntry* entry = findEntry(map, key, "");
  if (!entry || (!entry->value && !entry->raw)) return nullptr;
  WipedText rawText(entry->value ? nullptr : copyBytes(entry->raw, entry->rawLength));
  if (!entry->value && !rawText) return nullptr;
  char* decoded = decodeByCompanions(map, key, entry->value ? entry->value : rawText.get(),
                                     static_cast<int32_t>(entry - map->entries) + 1);
  if (!decoded) LOG_ALLOCATION_FAILURE();
  return decoded;
}

void readJsonMapValue(const JsonMap* map, const char* key, char* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return;
  buffer[0] = '\0';
  if (!map || !key) {
    LOG_NULL_PARAMETER(!map ? "inputTessivaneJson" : "inputKey");
    return;
  }
  // A text value that no companion decodes is copied where it lies, without
  // a heap copy between.
  const JsonMapEntry* entry = findEntry(map, key, "");
  if (!entry || (!entry->value && !entry->raw)) return;
  if (entry->value &&
      firstTrueCompanion(map, key, static_cast<int32_t>(entry - map->entries) + 1) == kCompanionCount) {
    copyString(buffer, capacity, entry->value);
    return;
  }
  copyStringAndWipe(buffer, capacity, getJsonMapValue(map, key));
}

bool getJsonMapBool(const JsonMap* map, const char* key) {
  WipedText value(getJsonMapValue(map, key));
  return isTrueText(value.get());
}

void displayJsonMap(const JsonMap* map) {
  if (!logEnabled) return;
  logNormal("= DISPLAY PARAMETER", " ===== start =====");
  const int32_t count = map ? usedCount(map) : 0;
  for (int32_t i = 0; i < count; ++i) {
    if (!displayEntry(map, map->entries[i])) break;
  }
  logNormal("= DISPLAY PARAMETER", " ===== end =====");
}
