/*
 * Gathers the helpers that the programs share: text copies and conversions, Base64, JSON and
 * version parsing, files, locks, processes and the port probe. Texts returned as plain character
 * pointers are heap blocks that pass to the caller, and NULL mostly stands for failure, though
 * some path functions return an empty text instead. Shared state is small: the code page of the
 * conversions, the last conversion error, the last copy path and the held data folder. A
 * conversion error must be asked for right after its conversion, and holdDataFolder must succeed
 * before the port probe can work.
 */
#include "Tool.h"

#include "Log.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "platform/wide.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cwchar>
#include <string>
#include <sys/random.h>
#include <thread>

namespace {

// 260 characters and the NUL; the callers refuse a path whose length alone reaches this value.
constexpr size_t kPathBufferLength = 261;

wchar_t* newPathBuffer() { return static_cast<wchar_t*>(std::calloc(kPathBufferLength, sizeof(wchar_t))); }

}  // namespace

// ---- Memory, string conversion and folders --------------------------------

void* allocZero(uint32_t n) {
  // A refused size returns NULL without a log line, a failed calloc with one. The upper bound
  // keeps sizes within 31 bits.
  if (n == 0 || n >= 0x80000000u) return nullptr;
  void* block = std::calloc(n, 1);
  if (!block) LOG_ALLOCATION_FAILURE();
  return block;
}

char* duplicateString(const char* text) {
  if (!text) return nullptr;
  const size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  if (!copy) {
    LOG_ALLOCATION_FAILURE();
    return nullptr;
  }
  return static_cast<char*>(std::memcpy(copy, text, size));
}

wchar_t* duplicateWideString(const wchar_t* text) {
  if (!text) {
    LOG_NULL_PARAMETER("input");
    return nullptr;
  }
  const size_t size = (std::wcslen(text) + 1) * sizeof(wchar_t);
  wchar_t* copy = static_cast<wchar_t*>(std::malloc(size));
  if (!copy) {
    LOG_ALLOCATION_FAILURE();
    return nullptr;
  }
  return static_cast<wchar_t*>(std::memcpy(copy, text, size));
}

// An empty BSTR gives NULL, the same as a failed conversion, so a caller cannot tell the two
// apart. The length comes from SysStringLen and not from a search for a NUL.
char* bstrToString(const _bstr_t& text) {
  BSTR wide = text.GetBSTR();
  const unsigned int length = SysStringLen(wide);
  if (length == 0) return nullptr;
  std::string narrow;
  if (!platform::wideToCodePage(processCodePage, std::wstring_view(wide, length), narrow) || narrow.empty())
    return nullptr;
  char* result = static_cast<char*>(std::malloc(narrow.size() + 1));
  if (!result) return nullptr;
  return static_cast<char*>(std::memcpy(result, narrow.c_str(), narrow.size() + 1));
}

_bstr_t stringToBstr(const char* text) {
  if (!text) return _bstr_t();
  std::wstring wide;
  if (!platform::codePageToWide(processCodePage, text, wide)) return _bstr_t();
  // The texts converted here include PINs: the working copy is wiped.
  struct Wipe {
    std::wstring& text;
    ~Wipe() { explicit_bzero(text.data(), text.size() * sizeof(wchar_t)); }
  } wipe{wide};
  // The result is built before the guard's destructor runs, so the text is still intact when it is
  // taken, and the wipe also happens if building the result throws.
  return _bstr_t(wide.c_str());
}

// NULL means no memory. A folder that is refused or too long gives an allocated but empty text, so
// callers must check the first character as well as the pointer, and free the buffer in both
// cases.
wchar_t* getUserTempPath() {
  wchar_t* buffer = newPathBuffer();
  if (!buffer) {
    LOG_ALLOCATION_FAILURE();
    return nullptr;
  }
  // Empty when the user has no private temporary folder (see platform/paths.h).
  std::string why;
  const std::wstring folder = platform::utf8ToWideReplacing(platform::tempDir(why));
  if (folder.empty() || folder.size() >= kPathBufferLength) {
    std::printf("[ERROR] %s extract user temp folder fail at line %d in %s\n", "getUserTempPath", __LINE__,
                __FILE__);
    // Without the reason the user cannot tell a refused folder from a broken program.
    if (!why.empty()) logError("Temporary folder refused: ", why.c_str());
    return buffer;
  }
  std::wmemcpy(buffer, folder.c_str(), folder.size() + 1);
  return buffer;
}

// Unlike getUserTempPath, a missing or overlong folder gives NULL here and not an empty buffer,
// and nothing is logged.
wchar_t* getModulePath() {
  const std::string folder = platform::executableDir();
  if (folder.empty()) return nullptr;
  const std::wstring wide = platform::utf8ToWideReplacing(folder);
  if (wide.size() >= kPathBufferLength) return nullptr;
  wchar_t* buffer = newPathBuffer();
  if (!buffer) return nullptr;
  std::wmemcpy(buffer, wide.c_str(), wide.size() + 1);
  return buffer;
}

bool isFileExist(const wchar_t* path) {
  if (!path) {
    LOG_NULL_PARAMETER("inputFileName");
    return false;
  }
  std::string narrow;
  if (!platform::wideToUtf8(path, narrow)) return false;
  return platform::pathExists(narrow);
}

// ---- Text, numbers and encodings ------------------------------------------

#define JSMN_STATIC
#include <jsmn.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <memory>
#include <vector>

namespace {

// 61003 and 61004 are stored in conversionError, while 61001 and 61005 are returned by
// compareVersion. They lie far outside its ordinary results of -1 to 3, so one return value can
// carry both.
constexpr int32_t kNotANumber = 61003;
constexpr int32_t kNullNumber = 61004;
constexpr int32_t kVersionFailure = 61001;
constexpr int32_t kEmptyVersionComponent = 61005;
constexpr size_t kVersionBufferLength = 512;
// An object takes one token for itself and two for each simple pair: 31 pairs need 63 tokens and
// fit, 32 need 65 and make the parser report an error, which getJsonValue turns into NULL.
constexpr int kJsonTokenCount = 64;
constexpr size_t kLargestBlock = 0x7FFFFFFF;  // allocZero's limit

// Atomic so that conversions on two threads race on the value only, not on
// the memory; the value itself stays process-wide as callers expect.
std::atomic<int32_t> conversionError{0};

using CharBlock = std::unique_ptr<char, decltype(&std::free)>;
CharBlock ownText(char* text) { return CharBlock(text, &std::free); }

// Walks to the NULL that ends the array, so an array given to it must have that terminator.
// unique_ptr does not call it for a NULL array.
struct StringArrayFree {
  void operator()(char** array) const {
    for (char** element = array; *element; ++element) std::free(*element);
    std::free(array);
  }
};
using OwnedStringArray = std::unique_ptr<char*, StringArrayFree>;

template <typename Char>
void copyBounded(Char* destination, size_t capacity, const Char* source, size_t length) {
  // A capacity of 0 leaves no room even for the NUL: nothing is written.
  if (!destination || !source || capacity == 0) return;
  // Copying "abcdef" into a capacity of 4 first puts "abcd" there, then the last element is
  // overwritten and "abc" remains. That last element is cleared for short texts too, so capacity
  // must not exceed the real size of the destination.
  std::memcpy(destination, source, std::min(capacity, length + 1) * sizeof(Char));
  destination[capacity - 1] = 0;
}

// Sizes are computed in 64 bits so that a huge text is refused, not wrapped.
char* newZeroBlock(uint64_t size) {
  if (size == 0 || size > kLargestBlock) {
    LOG_ALLOCATION_FAILURE();
    return nullptr;
  }
  return static_cast<char*>(allocZero(static_cast<uint32_t>(size)));
}

// The same limits, for a block its caller writes whole: not cleared.
char* newBlock(uint64_t size) {
  char* block = size == 0 || size > kLargestBlock ? nullptr : static_cast<char*>(std::malloc(size));
  if (!block) LOG_ALLOCATION_FAILURE();
  return block;
}

// strtol stops at the first character it cannot use, so "12abc" gives 12 without an error, while a
// text with no digits at the start fails because end has not moved. The explicit range test is
// needed where long has 64 bits. conversionError is set here on failure but not cleared: the
// callers do that first.
int32_t convert(const char* text, int base) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, base);
  if (end == text || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
    conversionError = kNotANumber;
    return 0;
  }
  return static_cast<int32_t>(value);
}

// An empty text and a lone "-" pass this test; convert then refuses them, as strtol finds no
// digits. A plus sign or a leading blank is refused here.
bool isDecimalNumberText(const char* text) {
  for (const char* c = text; *c; ++c) {
    if (!(std::isdigit(static_cast<unsigned char>(*c)) || (c == text && *c == '-'))) return false;
  }
  return true;
}

// A character that is no hex digit counts as 0, so hexToBytes does not fail on it: "G1" becomes
// the byte 0x01.
unsigned char hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return 0;
}

// Counts matches that do not overlap, the way replaceAll later walks them, so "aaa" holds "aa"
// once and the size computed from the count is exact. findLength must not be 0, or the search
// would stay in place for ever.
size_t countOccurrences(const char* text, const char* find, size_t findLength) {
  size_t count = 0;
  for (const char* at = std::strstr(text, find); at; at = std::strstr(at + findLength, find)) ++count;
  return count;
}

// Changes A to Z and nothing else, whatever the locale, so the bytes of multi-byte UTF-8
// characters stay intact.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every request's parameter is decoded character by character: a table
// indexed by the byte, -1 outside the alphabet.
struct Base64Values {
  int8_t of[256];
  constexpr Base64Values() : of() {
    for (int i = 0; i < 256; ++i) of[i] = -1;
    for (int i = 0; i < 64; ++i) of[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  }
};
constexpr Base64Values kBase64Values;

int base64Value(char c) { return kBase64Values.of[static_cast<unsigned char>(c)]; }

// Escapes that stand for one character. No replacement character starts or
// completes another escape, so undoing them all in one pass gives what
// undoing them one kind after another would.
struct SingleCharEscape {
  const char* text;
  size_t length;
  char plain;
};

constexpr SingleCharEscape kJsonEscapes[] = {
    {"\\r", 2, '\r'},         {"\\n", 2, '\n'},         {"\\t", 2, '\t'},  {"\\u000f", 6, '\x0f'},
    {"\\u000e", 6, '\x0e'}, {"\\u001b", 6, '\x1b'}, {"\\\"", 2, '"'},
};

// %2B, %2F and %3D are what a browser's URL encoding makes of "+", "/" and "=".
constexpr SingleCharEscape kUrlEscapes[] = {{"%2B", 3, '+'}, {"%2F", 3, '/'}, {"%3D", 3, '='}};

// The escape that `at` starts with among the `available` characters there, or NULL.
template <size_t N>
const SingleCharEscape* findEscape(const SingleCharEscape (&escapes)[N], const char* at, size_t available) {
  // The length is tested before the comparison, so an escape cut off by the end of the input is
  // not read past that end.
  for (const SingleCharEscape& escape : escapes) {
    if (escape.length <= available && std::memcmp(at, escape.text, escape.length) == 0) return &escape;
  }
  return nullptr;
}

// The Base64 value of the character at `in` once a URL escape there is undone
// (-1 outside the alphabet), and how many characters it took.
int urlBase64Value(const char* in, size_t available, size_t& taken) {
  const SingleCharEscape* escape = *in == '%' ? findEscape(kUrlEscapes, in, available) : nullptr;
  // At least 1, also for a character outside the alphabet, so a loop that advances by it makes
  // progress.
  taken = escape ? escape->length : 1;
  return base64Value(escape ? escape->plain : *in);
}

bool tokenEqualsLowerKey(const char* json, const jsmntok_t& token, const char* lowerKey, size_t keyLength) {
  // Equal length is required first, so a key that merely begins with the wanted one does not
  // match. lowerKey must already be in lower case, as just the JSON side is folded here.
  if (static_cast<size_t>(token.end - token.start) != keyLength) return false;
  for (size_t i = 0; i < keyLength; ++i) {
    if (lowerAscii(json[token.start + static_cast<int>(i)]) != lowerKey[i]) return false;
  }
  return true;
}

char* jsonTokenValue(const char* json, const jsmntok_t& token) {
  // An empty value gives NULL, the same answer as a missing key. Of the escapes, the quote alone
  // is undone below; the others are left for jsonUnescape.
  if (token.end <= token.start) return nullptr;
  CharBlock raw = ownText(subString(json, static_cast<uint32_t>(token.start), static_cast<uint32_t>(token.end)));
  if (!raw) return nullptr;
  return replaceAll(raw.get(), "\\\"", "\"");
}

size_t stringArrayLength(const char* const* array) {
  size_t length = 0;
  while (array[length]) ++length;
  return length;
}

// Blanks removed, "." turned into ",", split on ",".
char** versionComponents(const char* version) {
  char buffer[kVersionBufferLength];
  // copyString leaves its destination untouched for a NULL source, so without this the loop could
  // run over uninitialized memory.
  buffer[0] = '\0';
  copyString(buffer, sizeof buffer, version);
  char* out = buffer;
  // Rewriting in place works because out does not get ahead of in. "1. 2,3" becomes "1,2,3" and is
  // split into "1", "2" and "3".
  for (const char* in = buffer; *in; ++in) {
    if (*in != ' ') *out++ = (*in == '.') ? ',' : *in;
  }
  *out = '\0';
  return splitText(buffer, ",");
}

bool hasEmptyComponent(const char* const* components) {
  for (const char* const* c = components; *c; ++c) {
    if (**c == '\0') return true;
  }
  return false;
}

void logStringCompareMode(const char* componentA, const char* componentB) {
  logWarning("Version check: ", "String compare mode");
  logWarning(" - Version A: ", componentA);
  logWarning(" - Version B: ", componentB);
}

// -1, 0 or 1 by number, 2 when they differ as texts; 0 when equal either way.
int32_t compareVersionComponent(const char* a, const char* b) {
  // The failure flag must be read before the next textToLong, which clears it. "01" and "1" are
  // equal as numbers; "1a" against "1b" is compared as text and gives 2, and so is a number too
  // large for 32 bits.
  const int32_t numberA = textToLong(a, true);
  if (isConversionFailed()) {
    logStringCompareMode(a, b);
    return std::strcmp(a, b) == 0 ? 0 : 2;
  }
  const int32_t numberB = textToLong(b, true);
  if (isConversionFailed()) {
    if (std::strcmp(a, b) == 0) return 0;
    logStringCompareMode(a, b);
    return 2;
  }
  return numberA < numberB ? -1 : (numberA > numberB ? 1 : 0);
}

}  // namespace

// A NULL source leaves the destination as it was, so a caller that needs an empty text then must
// clear it beforehand.
void copyString(char* destination, size_t capacity, const char* source) {
  if (source) copyBounded(destination, capacity, source, std::strlen(source));
}

void freeWipedText(char* text) {
  if (!text) return;
  // explicit_bzero is used because a plain memset just before free may be optimized away. It
  // clears up to the first NUL.
  explicit_bzero(text, std::strlen(text));
  std::free(text);
}

// Takes over the source: it is wiped and freed even when the copy was cut or the destination is
// NULL, so the caller must not touch it afterwards.
void copyStringAndWipe(char* destination, size_t capacity, char* source) {
  if (!source) return;
  copyString(destination, capacity, source);
  freeWipedText(source);
}

void copyWideString(wchar_t* destination, size_t capacity, const wchar_t* source) {
  if (source) copyBounded(destination, capacity, source, std::wcslen(source));
}

// Takes over the source like copyStringAndWipe, but frees it without wiping.
void copyWideStringAndFree(wchar_t* destination, size_t capacity, wchar_t* source) {
  if (!source) return;
  copyBounded(destination, capacity, source, std::wcslen(source));
  std::free(source);
}

// Since 0 is also a valid number, the caller learns of a failure from isConversionFailed. "12abc"
// gives 12 when digitsOnly is false and fails when it is true.
int32_t textToLong(const char* text, bool digitsOnly) {
  conversionError = 0;
  if (!text) {
    conversionError = kNullNumber;
    return 0;
  }
  if (digitsOnly && !isDecimalNumberText(text)) {
    conversionError = kNotANumber;
    return 0;
  }
  return convert(text, 10);
}

// strtol accepts an optional "0x" in base 16. The limit is that of a signed 32-bit number, so
// "7FFFFFFF" converts while "FFFFFFFF" is an error and not -1.
int32_t hexTextToLong(const char* text) {
  conversionError = 0;
  if (!text) {
    conversionError = kNullNumber;
    return 0;
  }
  return convert(text, 16);
}

int32_t lastConversionError() { return conversionError; }

bool isConversionFailed() {
  // Read once into a local, so that both comparisons see the same value even if another thread
  // converts meanwhile.
  const int32_t error = conversionError;
  return error == kNotANumber || error == kNullNumber;
}

unsigned char* hexToBytes(const char* hex) {
  if (!hex) {
    LOG_NULL_PARAMETER("input");
    return nullptr;
  }
  // An odd last digit is dropped: "0A1" gives the single byte 0x0A. The count is not returned, and
  // as the bytes may include zeros the caller must derive it from the length of the hex text.
  const size_t count = std::strlen(hex) / 2;
  // The extra byte is a zero terminator and also keeps the size above 0, which newZeroBlock would
  // refuse for an empty input.
  auto* bytes = reinterpret_cast<unsigned char*>(newZeroBlock(count + 1));
  if (!bytes) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<unsigned char>(hexDigitValue(hex[2 * i]) * 16 + hexDigitValue(hex[2 * i + 1]));
  }
  return bytes;
}

char* replaceAll(const char* text, const char* find, const char* replacement) {
  if (!text) return nullptr;
  if (!find) find = "";
  if (!replacement) replacement = "";
  const size_t length = std::strlen(text);
  const size_t findLength = std::strlen(find);
  const size_t replacementLength = std::strlen(replacement);
  // An empty find text matches nowhere: the result is a copy of the text.
  const size_t count = findLength == 0 ? 0 : countOccurrences(text, find, findLength);
  // For "a.b.c" with "." replaced by "--" this is 5 - 2 + 4 + 1 = 8, the seven characters of
  // "a--b--c" and the NUL. The matches lie side by side in the text, so the subtraction cannot go
  // below zero.
  const uint64_t size = uint64_t{length} - uint64_t{count} * findLength + uint64_t{count} * replacementLength + 1;
  char* result = newZeroBlock(size);
  // With no match the text is copied without its NUL, which the zeroed block supplies.
  if (!result || count == 0) {
    if (result) std::memcpy(result, text, length);
    return result;
  }
  char* out = result;
  const char* in = text;
  for (const char* at = std::strstr(in, find); at; at = std::strstr(in, find)) {
    std::memcpy(out, in, static_cast<size_t>(at - in));
    out += at - in;
    std::memcpy(out, replacement, replacementLength);
    out += replacementLength;
    in = at + findLength;
  }
  // Copies what follows the last match together with the NUL, which fills the computed size
  // exactly.
  std::strcpy(out, in);
  return result;
}

wchar_t* removeExeExtension(const wchar_t* text) {
  CharBlock narrow = ownText(nullptr);
  // bstrToString gives NULL for an empty text too, and replaceAll passes a NULL on, so an empty
  // name ends in the failure branch below just as a lack of memory does.
  try {
    narrow.reset(bstrToString(_bstr_t(text)));
  } catch (const _com_error&) {
    // No memory for the COM string: handled as the failed replace below.
  }
  CharBlock removed = ownText(replaceAll(narrow.get(), ".exe", ""));
  if (!removed) {
    LOG_ALLOCATION_FAILURE();
    return nullptr;
  }
  return duplicateWideString(platform::utf8ToWideReplacing(removed.get()).c_str());
}

char* padLeft(const char* text, uint32_t width, char fill) {
  if (!text) {
    LOG_NULL_PARAMETER("MainText");
    return nullptr;
  }
  const size_t length = std::strlen(text);
  // A text longer than the width is returned whole: cutting it would change
  // the value it stands for.
  if (length >= width) return duplicateString(text);
  // The number 7 as text, with width 2 and fill '0', becomes "07": one fill character, then the
  // text at offset 1, then the NUL of the zeroed block.
  char* result = newZeroBlock(uint64_t{width} + 1);
  if (!result) return nullptr;
  std::memset(result, fill, width - length);
  std::memcpy(result + (width - length), text, length);
  return result;
}

bool startsWith(const char* prefix, const char* text) {
  // Tested before the text, so a NULL prefix matches even a NULL text.
  if (!prefix) return true;
  if (!text) {
    LOG_NULL_PARAMETER("inputMainString");
    return false;
  }
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

char* subString(const char* text, uint32_t start, uint32_t end) {
  if (!text || end <= start) return nullptr;
  // The range is clipped to the text: beyond its end the result is shorter,
  // or empty, instead of reading outside it.
  const size_t available = strnlen(text, end);
  // For "abcde" with start 3 and end 10, five characters are available and the result is "de";
  // with start 7 first is clipped to 5 and the result is an empty text, not NULL.
  const size_t first = std::min<size_t>(start, available);
  char* result = newZeroBlock(available - first + 1);
  if (result) std::memcpy(result, text + first, available - first);
  return result;
}

char* toLowerCopy(const char* text) {
  if (!text) {
    LOG_NULL_PARAMETER("input");
    return nullptr;
  }
  char* copy = duplicateString(text);
  if (!copy) {
    LOG_ALLOCATION_FAILURE();
    return nullptr;
  }
  for (char* c = copy; *c; ++c) *c = lowerAscii(*c);
  return copy;
}

void splitStdString(const std::string& text, std::vector<std::string>& pieces, const std::string& delimiter) {
  // An empty delimiter would be found at every position without advancing:
  // the whole text is then one piece.
  if (delimiter.empty()) {
    if (!text.empty()) pieces.push_back(text);
    return;
  }
  size_t position = 0;
  for (size_t found = text.find(delimiter); found != std::string::npos; found = text.find(delimiter, position)) {
    // Two delimiters in a row give an empty piece between them: "a,,b" makes "a", "" and "b".
    pieces.push_back(text.substr(position, found - position));
    position = found + delimiter.size();
  }
  // A delimiter at the very end leaves nothing here, so "a," gives the single piece "a"; splitText
  // adds the empty last piece itself.
  if (position < text.size()) pieces.push_back(text.substr(position));
}

StringArray splitText(const char* text, const char* delimiter) {
  std::vector<std::string> pieces;
  if (text && *text && delimiter && *delimiter) {
    const std::string whole(text);
    const std::string separator(delimiter);
    splitStdString(whole, pieces, separator);
    // Text after the last delimiter counts as a piece even when it is empty: "a," gives "a" and
    // "", and "," gives two empty pieces. compareVersion depends on this to notice a version such
    // as "1." as having an empty component.
    if (whole.size() >= separator.size() &&
        whole.compare(whole.size() - separator.size(), separator.size(), separator) == 0) {
      pieces.emplace_back();
    }
  }
  // One slot more than there are pieces. The block is zeroed, so the array ends in NULL from the
  // start, also when the copying below breaks off early, and an empty input gives an array holding
  // just that NULL.
  const uint64_t size = (uint64_t{pieces.size()} + 1) * sizeof(char*);
  auto* array = reinterpret_cast<StringArray>(newZeroBlock(size));
  if (!array) return nullptr;
  // A piece that cannot be copied ends the array there; the pieces after it
  // are not copied, as no reader could reach them to free them.
  for (size_t i = 0; i < pieces.size(); ++i) {
    array[i] = duplicateString(pieces[i].c_str());
    if (!array[i]) break;
  }
  return array;
}

// The returned length includes the NUL: a single byte makes four characters and returns 5. The
// output must have room for four characters per started group of three bytes, plus one.
uint32_t base64EncodeBlock(char* output, const unsigned char* bytes, uint32_t count) {
  if (!output || (!bytes && count > 0)) {
    LOG_NULL_PARAMETER(output ? "input" : "output");
    return 0;
  }
  char* out = output;
  for (uint32_t i = 0; i < count; i += 3) {
    const uint32_t left = count - i;
    // Bytes missing from the last group count as zero bits. The single byte "M" is 0x4D, so group
    // is 0x4D0000 and its top two digits are 19 and 16, "T" and "Q"; the other two places become
    // "=", giving "TQ==".
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (left > 1 ? uint32_t{bytes[i + 1]} << 8 : 0) |
                           (left > 2 ? uint32_t{bytes[i + 2]} : 0);
    *out++ = kBase64Alphabet[(group >> 18) & 0x3F];
    *out++ = kBase64Alphabet[(group >> 12) & 0x3F];
    *out++ = left > 1 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
    *out++ = left > 2 ? kBase64Alphabet[group & 0x3F] : '=';
  }
  *out = '\0';
  return static_cast<uint32_t>(out - output) + 1;
}

char* base64Encode(const char* text) {
  if (!text) {
    LOG_NULL_PARAMETER("input");
    return nullptr;
  }
  const uint64_t length = std::strlen(text);
  // Adding 2 before the division rounds up to whole groups: 4 bytes need 8 characters. The 2 at
  // the end leave room for the NUL and one spare byte.
  char* output = newZeroBlock((length + 2) / 3 * 4 + 2);
  if (output) base64EncodeBlock(output, reinterpret_cast<const unsigned char*>(text), static_cast<uint32_t>(length));
  return output;
}

namespace {

// One pass: escapes undone and characters decoded as they come, four
// characters making three bytes; a last group of two or three characters
// makes one or two. Writes the bytes and a terminator to `out`, which may be
// `text` itself: no byte is written before the characters it comes from
// have been read. Returns the bytes written.
size_t decodeUrlBase64(const char* text, size_t length, unsigned char* out) {
  size_t written = 0;
  size_t at = 0;
  // Groups of four plain characters, the whole of a parameter without
  // escapes, are decoded without looking for escapes one by one.
  for (; at + 4 <= length; at += 4) {
    const int a = base64Value(text[at]), b = base64Value(text[at + 1]);
    const int c = base64Value(text[at + 2]), d = base64Value(text[at + 3]);
    // A value outside the alphabet is -1, whose sign bit survives the OR, so one test covers the
    // four. After the break, at still points to the start of this group, and the loop below reads
    // it again with escapes in mind.
    if ((a | b | c | d) < 0) break;
    const auto group = static_cast<uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
    out[written++] = static_cast<unsigned char>(group >> 16);
    out[written++] = static_cast<unsigned char>(group >> 8);
    out[written++] = static_cast<unsigned char>(group);
  }
  uint32_t bits = 0;
  int held = 0;
  for (size_t taken = 0; at < length; at += taken) {
    const int value = urlBase64Value(text + at, length - at, taken);
    // The first character outside the alphabet ends the decoding without an error. This is how
    // padding is handled, as "=" is not in the table, whether it comes plain or as "%3D".
    if (value < 0) break;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    if (++held == 4) {
      out[written++] = static_cast<unsigned char>(bits >> 16);
      out[written++] = static_cast<unsigned char>(bits >> 8);
      out[written++] = static_cast<unsigned char>(bits);
      bits = 0;
      held = 0;
    }
  }
  // Two characters hold 12 bits, so a shift by 4 gives one byte; three hold 18, so shifts by 10
  // and by 2 give two. A single left-over character has 6 bits, too few for a byte, and is
  // dropped.
  if (held >= 2) out[written++] = static_cast<unsigned char>(bits >> (6 * held - 8));
  if (held == 3) out[written++] = static_cast<unsigned char>(bits >> 2);
  out[written] = '\0';
  return written;
}

}  // namespace

// The number of bytes is not returned, so a zero byte among them ends the text for its reader.
// base64UrlDecodeInPlace reports the count.
char* base64UrlDecode(const char* text) {
  if (!text) return nullptr;
  // The block holds what the whole text could make; only the terminator is
  // written after the bytes, as it is read as a text.
  const size_t length = std::strlen(text);
  // Enough for the longest result: 7 characters make at most 5 bytes and the NUL, and 7 / 4 * 3 +
  // 5 is 8.
  auto* out = reinterpret_cast<unsigned char*>(newBlock(uint64_t{length} / 4 * 3 + 5));
  if (!out) return nullptr;
  decodeUrlBase64(text, length, out);
  return reinterpret_cast<char*>(out);
}

// Overwrites the encoded text. The terminator is written even for a length of 0, so text must have
// room for at least one character.
size_t base64UrlDecodeInPlace(char* text, size_t length) {
  return text ? decodeUrlBase64(text, length, reinterpret_cast<unsigned char*>(text)) : 0;
}

// out needs length + 1 characters for the case that nothing is shortened. It may be text itself,
// provided the NUL fits there, because writing does not get ahead of reading. The length returned
// leaves out the NUL.
size_t jsonUnescapeInto(char* out, const char* text, size_t length) {
  char* next = out;
  for (size_t at = 0; at < length;) {
    const SingleCharEscape* escape = text[at] == '\\' ? findEscape(kJsonEscapes, text + at, length - at) : nullptr;
    *next++ = escape ? escape->plain : text[at];
    at += escape ? escape->length : 1;
  }
  *next = '\0';
  return static_cast<size_t>(next - out);
}

char* jsonUnescape(const char* text) {
  if (!text) {
    LOG_NULL_PARAMETER("inputData");
    return nullptr;
  }
  // Nothing grows: every escape is longer than what it stands for.
  const size_t length = std::strlen(text);
  char* result = newBlock(uint64_t{length} + 1);
  if (result) jsonUnescapeInto(result, text, length);
  return result;
}

char* getJsonValue(const char* jsonObject, const char* key) {
  if (!jsonObject) {
    LOG_NULL_PARAMETER("inputJSONObj");
    return nullptr;
  }
  // A NULL key also ends here, as toLowerCopy returns NULL for it. Keys are compared without
  // regard to ASCII case, and the first match wins.
  CharBlock lowerKey = ownText(toLowerCopy(key));
  if (!lowerKey) {
    LOG_ALLOCATION_FAILURE();
    return nullptr;
  }
  // The parser and its token table live on this call's stack, so that two
  // threads reading messages cannot spoil each other's tokens.
  jsmn_parser parser;
  jsmn_init(&parser);
  jsmntok_t tokens[kJsonTokenCount];
  const int count = jsmn_parse(&parser, jsonObject, std::strlen(jsonObject), tokens, kJsonTokenCount);
  // Parser errors are negative, and a count of 1 is an object or value on its own, so in neither
  // case is there a pair to look at.
  if (count < 2) return nullptr;
  const size_t keyLength = std::strlen(lowerKey.get());
  // Token 0 is the object itself; from there the tokens are read as key and value in turn, which
  // fits a flat object. The bound i + 1 keeps the value's token inside the parsed ones.
  for (int i = 1; i + 1 < count; i += 2) {
    if (tokens[i].end <= tokens[i].start) continue;
    if (tokenEqualsLowerKey(jsonObject, tokens[i], lowerKey.get(), keyLength))
      return jsonTokenValue(jsonObject, tokens[i + 1]);
  }
  return nullptr;
}

// Gives -1, 0 or 1 for the order of A to B, 2 when a component differs as text, 3 when the numbers
// of components differ, and otherwise a failure code. "1.2.10" against "1.2.9" is 1, since 10 and
// 9 compare as numbers, while "1.2" against "1.2.0" is 3. Callers must not read a result above 1
// as "newer".
int32_t compareVersion(const char* versionA, const char* versionB) {
  if (!versionA || !versionB) {
    LOG_NULL_PARAMETER(versionA ? "inputVersionB" : "inputVersionA");
    return kVersionFailure;
  }
  const OwnedStringArray a(versionComponents(versionA));
  const OwnedStringArray b(versionComponents(versionB));
  if (!a || !b) {
    LOG_ALLOCATION_FAILURE();
    return kVersionFailure;
  }
  if (stringArrayLength(a.get()) != stringArrayLength(b.get())) return 3;
  if (hasEmptyComponent(a.get()) || hasEmptyComponent(b.get())) return kEmptyVersionComponent;
  for (size_t i = 0; a.get()[i]; ++i) {
    // The first component that differs decides, and those after it are not looked at.
    const int32_t order = compareVersionComponent(a.get()[i], b.get()[i]);
    if (order != 0) return order;
  }
  return 0;
}



// ---- Processes, paths and files -------------------------------------------

#include "platform/files.h"
#include "platform/named_mutex.h"
#include "platform/os_version.h"
#include "platform/port_probe.h"
#include "platform/process.h"
#include "platform/user.h"

#include <fcntl.h>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// Holds the path made by the latest getCopyPath call that got as far as building one; a call that
// fails leaves the old value. Its size must stay equal to kCopyPathLength, which getCopyPath uses
// as its capacity.
wchar_t lastCopyPath[260];

namespace {

// The product data folder that the start judged, held beside lastCopyPath;
// -1 while none is held.
std::atomic<int> heldDataFolder{-1};

constexpr const char* kScratchFolder = "Tempfile";
constexpr const char* kProbeFileName = "TessivaneTemp";

constexpr size_t kCopyPathLength = 260;
constexpr size_t kMutexNameLength = 512;
constexpr size_t kReadPieceLength = 511;
constexpr size_t kProbeWordLength = 511;

// Copies `text` into the wide buffer of `capacity` characters, cut so that
// the last element stays NUL.
void copyBounded(wchar_t* buffer, size_t capacity, const std::wstring& text) {
  // capacity must be at least 1, as capacity - 1 would otherwise wrap to a huge number.
  const size_t length = std::min(text.size(), capacity - 1);
  std::wmemcpy(buffer, text.c_str(), length);
  buffer[length] = L'\0';
}

// The user's name goes in front, so programs of different users do not share a lock by using the
// same name. mutexLockPath and openMutexLock both get their name from here by way of
// fullMutexName, so they refer to the same lock.
std::wstring wideMutexName(const wchar_t* name) {
  std::wstring full = platform::utf8ToWideReplacing(platform::userName()) + L"_" + name;
  if (full.size() > kMutexNameLength - 1) full.resize(kMutexNameLength - 1);
  return full;
}

// "<user>_<name>" in UTF-8; empty when it cannot be made.
std::string fullMutexName(const wchar_t* name) {
  std::string fullName;
  if (!name || !platform::wideToUtf8(wideMutexName(name), fullName)) return {};
  return fullName;
}

// Text mode as the programs expect it: CR LF reads as LF.
std::string withLineFeeds(const std::string& raw) {
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // Just the CR of a CR LF pair is dropped, and a CR standing alone is kept.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  return text;
}

enum class ReadResult { Read, CannotOpen, NotRegular, TooLarge };

// Opened without blocking and looked at before any read: opening a FIFO with
// no writer, or a device, waits for ever otherwise.
ReadResult openRegularFile(const std::string& path, std::unique_ptr<std::FILE, int (*)(std::FILE*)>& file) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return ReadResult::CannotOpen;
  struct stat info {};
  // Asks the open descriptor and not the path, so what is checked is the very file that is read
  // later, even if the path is replaced meanwhile.
  if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(descriptor);
    return ReadResult::NotRegular;
  }
  // From here the stream owns the descriptor and fclose closes it. It is closed by hand below
  // because a failed fdopen does not take it over.
  file.reset(::fdopen(descriptor, "rb"));
  if (file) return ReadResult::Read;
  ::close(descriptor);
  return ReadResult::CannotOpen;
}

// Reads at most one chunk past `limit`, so that a file that never ends is no
// reason to stop.
ReadResult readWholeFile(const std::string& path, size_t limit, bool regularOnly, std::string& raw) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, &std::fclose);
  if (regularOnly) {
    const ReadResult opened = openRegularFile(path, file);
    if (opened != ReadResult::Read) return opened;
  } else {
    file.reset(std::fopen(path.c_str(), "rbe"));
  }
  if (!file) return ReadResult::CannotOpen;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;) {
    raw.append(chunk, n);
    // A file of exactly limit bytes is accepted. Past it raw already holds data, so the caller
    // must go by the result and not by the text.
    if (raw.size() > limit) return ReadResult::TooLarge;
  }
  return ReadResult::Read;
}

// The text is taken line by line in pieces of at most 511 characters, each
// appended as a C text, so a NUL byte ends the rest of its piece.
std::string joinedPieces(const std::string& text) {
  std::string joined;
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.size(), start + kReadPieceLength);
    const size_t lineEnd = text.find('\n', start);
    if (lineEnd != std::string::npos && lineEnd < end) end = lineEnd + 1;
    // In "ab", NUL, "cd", line feed, "ef" the first piece runs up to the line feed but contributes
    // just "ab", so the result is "abef": the line feed is lost with the rest of its piece.
    joined.append(text.c_str() + start, strnlen(text.c_str() + start, end - start));
    start = end;
  }
  return joined;
}

bool writeAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    // write may take less than it was given, so the loop goes on from done; an interrupted call is
    // simply repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes the socket lines that contain `filter` into the probe file of the
// scratch folder open at `scratch`; false when the file cannot be written or
// no line contains the filter.
bool writeProbeFile(int scratch, const std::string& filter) {
  // Lets isPortInUse pass on the descriptor from openProbeFolder without testing it first.
  if (scratch < 0) return false;
  const platform::Descriptor file(platform::openOwnFileAt(scratch, kProbeFileName, O_WRONLY | O_CREAT, 0600));
  // The open does not truncate, so the old content is dropped here; otherwise the end of a longer
  // earlier list would stay behind the new lines.
  if (file.get() < 0 || ::ftruncate(file.get(), 0) != 0) return false;
  std::string lines;
  for (const std::string& line : platform::tcpSocketLines())
    if (line.find(filter) != std::string::npos) lines += line + "\n";
  return !lines.empty() && writeAll(file.get(), lines);
}

std::string readAll(int fd) {
  std::string raw;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return raw;
    raw.append(chunk, static_cast<size_t>(n));
  }
}

std::vector<std::string> blankSeparatedWords(const char* line) {
  std::vector<std::string> words;
  const char* blanks = " \t\r\n\v\f";
  // Runs of blanks are skipped as a whole, so blanks at either end or in a row produce no empty
  // words.
  for (const char* p = line + std::strspn(line, blanks); *p; p += std::strspn(p, blanks)) {
    const size_t length = std::strcspn(p, blanks);
    words.emplace_back(p, length);
    p += length;
  }
  return words;
}

// A socket line takes the port when it has exactly the four words protocol,
// local address, foreign address and state, its state is LISTENING or
// ESTABLISHED, and one of its addresses is `address`.
bool lineTakesAddress(const char* line, const char* address) {
  const std::vector<std::string> words = blankSeparatedWords(line);
  if (words.size() != 4) return false;
  for (const std::string& word : words)
    if (word.size() > kProbeWordLength) return false;
  const char* state = words[3].c_str();
  if (strcasecmp(state, "LISTENING") != 0 && strcasecmp(state, "ESTABLISHED") != 0) return false;
  return strcasecmp(words[1].c_str(), address) == 0 || strcasecmp(words[2].c_str(), address) == 0;
}

}  // namespace

// Blocks until the command ends and gives its exit code. A NULL command gives 1; a text that
// cannot be converted, a process that cannot be started and a negative wait result give 0, so 0
// alone does not prove that the command ran.
int32_t hideWaitCommand(const wchar_t* command, bool useCmd) {
  if (!command) return 1;
  std::string narrow;
  if (!platform::wideToUtf8(command, narrow)) {
    logWarning("hideWaitCommand: ", "Command is no valid text");
    return 0;
  }
  // With useCmd a shell interprets the whole text, including pipes and variables; without it the
  // text is merely split into arguments and the program is started directly.
  const std::vector<std::string> argv =
      useCmd ? std::vector<std::string>{"/bin/sh", "-c", narrow} : platform::splitCommandLine(narrow);
  const pid_t pid = platform::spawnHidden(argv);
  if (pid < 0) return 0;
  const int exitCode = platform::waitForExit(pid);
  return exitCode < 0 ? 0 : exitCode;
}

void hideNOWaitCommand(const wchar_t* command) {
  if (!command) {
    LOG_NULL_PARAMETER("inputCommand");
    return;
  }
  std::string narrow;
  if (!platform::wideToUtf8(command, narrow)) {
    logWarning("hideNOWaitCommand: ", "Command is no valid text");
    return;
  }
  logNormal("hideNOWaitCommand: ", narrow.c_str());
  const pid_t pid = platform::spawnHidden(platform::splitCommandLine(narrow));
  // Nobody waits for this process, so its end must be collected elsewhere, or it would remain in
  // the process table as a zombie.
  if (pid > 0) platform::reapWhenDone(pid);
}

wchar_t* getCopyPath(const char* subFolder) {
  auto* buffer = static_cast<wchar_t*>(allocZero(kCopyPathLength * sizeof(wchar_t)));
  if (!buffer) return nullptr;
  std::wstring path = platform::utf8ToWideReplacing(platform::appDataDir());
  // The failure is reported as an allocated, empty text, which the caller still has to free; NULL
  // means no memory. The length tested is that of the folder without subFolder.
  if (path.empty() || path.size() >= kCopyPathLength) {
    logError("Get copy path: ", "Fail");
    return buffer;
  }
  if (subFolder) {
    if (path.back() != L'/') path += L'/';
    path += platform::utf8ToWideReplacing(subFolder);
  }
  copyBounded(buffer, kCopyPathLength, path);
  copyBounded(lastCopyPath, kCopyPathLength, buffer);
  return buffer;
}

std::string mutexLockPath(const wchar_t* name) {
  const std::string fullName = fullMutexName(name);
  return fullName.empty() ? std::string() : platform::userMutexPath(fullName);
}

// Opens the mutex object without taking it. NULL also stands for a name that is NULL or cannot be
// converted.
std::unique_ptr<platform::NamedMutex> openMutexLock(const wchar_t* name) {
  const std::string fullName = fullMutexName(name);
  return fullName.empty() ? nullptr : platform::NamedMutex::createUser(fullName);
}

platform::NamedMutex* getMutexLock(const wchar_t* name, int32_t waitMs) {
  if (!name) {
    LOG_NULL_PARAMETER("inputMutexLock");
    return nullptr;
  }
  std::unique_ptr<platform::NamedMutex> mutex = openMutexLock(name);
  if (!mutex) {
    LOG_ALLOCATION_FAILURE();
    return nullptr;
  }
  // Only a clean take counts: an abandoned mutex is given back, so that the
  // next attempt finds it free.
  const platform::WaitResult result = mutex->wait(waitMs);
  // Two different releases: mutex.release() hands the object, still locked, to the caller, who
  // ends it with releaseMutexLock, while mutex->release() in the next line unlocks it and leaves
  // the object to be destroyed here.
  if (result == platform::WaitResult::Acquired) return mutex.release();
  if (result == platform::WaitResult::Abandoned) mutex->release();
  return nullptr;
}

platform::NamedMutex* takeMutexLock(const wchar_t* name, int32_t waitMs) {
  if (platform::NamedMutex* mutex = getMutexLock(name, waitMs)) return mutex;
  // The first attempt may have met an abandoned mutex, which getMutexLock gives back and reports
  // as not taken. This second attempt, without waiting, can then take it cleanly.
  return getMutexLock(name, 0);
}

namespace {

char* readTextFileOf(const wchar_t* path, size_t limit, bool regularOnly) {
  if (!path) {
    logWarning("inputPath is null", "");
    return nullptr;
  }
  std::string narrowPath, raw;
  const ReadResult read = platform::wideToUtf8(path, narrowPath) ? readWholeFile(narrowPath, limit, regularOnly, raw)
                                                                 : ReadResult::CannotOpen;
  if (read == ReadResult::CannotOpen) {
    logWarning("Read file pointer is null", "");
    return nullptr;
  }
  if (read == ReadResult::NotRegular) {
    logWarning("Not a regular file, not read: ", narrowPath.c_str());
    return nullptr;
  }
  if (read == ReadResult::TooLarge) {
    logWarningInt("File larger than its limit, not read: ", static_cast<int32_t>(std::min<size_t>(limit, INT32_MAX)));
    return nullptr;
  }
  // An empty file gives NULL like an unreadable one, but without a log line.
  if (raw.empty()) return nullptr;
  const std::string text = joinedPieces(withLineFeeds(raw));
  return duplicateString(text.c_str());
}

}  // namespace

// Has no size limit and opens whatever the path names, so it can block on a FIFO;
// readTextFileAtMost refuses what is not a regular file.
char* readTextFile(const wchar_t* path) { return readTextFileOf(path, SIZE_MAX, false); }

char* readTextFileAtMost(const wchar_t* path, size_t limit) { return readTextFileOf(path, limit, true); }

std::string whyNotOwnFile(int error) {
  if (error == ELOOP) return "a link";
  if (error == EPERM) return "not a regular file of the user";
  return std::strerror(error);
}

char* readTextFileAt(int folder, const char* name) {
  if (!name) return nullptr;
  const platform::Descriptor file(platform::openOwnFileAt(folder, name, O_RDONLY, 0));
  if (file.get() < 0) {
    // A missing file is an ordinary case and stays silent; other reasons are logged, though the
    // caller gets NULL either way. errno must be used before another call can change it.
    if (errno != ENOENT) logWarning("Taken as missing, not read: ", (name + (", " + whyNotOwnFile(errno))).c_str());
    return nullptr;
  }
  const std::string raw = readAll(file.get());
  if (raw.empty()) return nullptr;
  return duplicateString(joinedPieces(withLineFeeds(raw)).c_str());
}

bool holdDataFolder() {
  std::string why;
  const int fd = platform::openDataFolder(why);
  if (fd < 0) logError("Hold data folder: ", why.c_str());
  // The new descriptor is stored before the old one is closed, so a later load does not get a
  // closed number. A failed open stores -1, which means the folder held earlier is given up as
  // well.
  const int earlier = heldDataFolder.exchange(fd);
  if (earlier >= 0) ::close(earlier);
  return fd >= 0;
}

// Says just that a descriptor is stored. dataFolderFor also checks that it still stands for the
// data folder, and that is the call to use before working in it.
bool isDataFolderHeld() { return heldDataFolder.load() >= 0; }

// The descriptor is lent: it stays with heldDataFolder, so the caller must not close it. On
// failure the result is -1, why holds the reason, and a warning headed by use is logged.
int dataFolderFor(const char* use, std::string& why) {
  const int fd = heldDataFolder.load();
  if (fd < 0)
    why = "no data folder is held";
  else if (platform::dataFolderStillHeld(fd, why))
    return fd;
  logWarning((std::string(use ? use : "Data folder") + ": ").c_str(), (why + "; the data folder is not used").c_str());
  return -1;
}

int dataFolderFor(const char* use) {
  std::string unused;
  return dataFolderFor(use, unused);
}

namespace {

// The held data folder's scratch folder, where the probe file lies; -1, with
// `why` set, when it cannot be had now.
platform::Descriptor openProbeFolder(std::string& why) {
  const int data = dataFolderFor("Port probe", why);
  if (data < 0) return platform::Descriptor();
  platform::Descriptor scratch(platform::openOwnFolderAt(data, kScratchFolder, false));
  if (scratch.get() < 0)
    why = std::string("the scratch folder ") + kScratchFolder + " cannot be opened: " + std::strerror(errno);
  return scratch;
}

}  // namespace

bool canProbePorts(std::string& why) { return openProbeFolder(why).get() >= 0; }

// The socket list takes a detour through the probe file: lines with the loopback address are
// written to the scratch folder, read back, split and compared one by one. A false result also
// covers a probe that could not be made, so canProbePorts has to be asked when the difference
// matters.
bool isPortInUse(int32_t port, bool ipv6) {
  std::string why;
  const platform::Descriptor scratch = openProbeFolder(why);
  // The filter is coarse, the address without a port; lineTakesAddress later makes the exact
  // comparison.
  if (!writeProbeFile(scratch.get(), ipv6 ? "[::1]" : "127.0.0.1")) return false;

  HeapText text(readTextFileAt(scratch.get(), kProbeFileName));
  if (!text) return false;
  HeapStringArray lines(splitText(text.get(), "\n"));
  if (!lines) {
    LOG_ALLOCATION_FAILURE();
    return false;
  }
  char address[32];
  std::snprintf(address, sizeof address, ipv6 ? "[::1]:%d" : "127.0.0.1:%d", port);
  for (StringArray line = lines.get(); *line; ++line)
    if (lineTakesAddress(*line, address)) return true;
  return false;
}

bool genRandom(void* buffer, uint32_t length) {
  if (!buffer) return false;
  auto* out = static_cast<unsigned char*>(buffer);
  for (uint32_t done = 0; done < length;) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, hence the
    // loop. After a false result the buffer may be partly filled.
    const ssize_t n = getrandom(out + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<uint32_t>(n);
  }
  return true;
}

namespace {

// The release bit of a Windows version; 0 when the table knows no such release.
OSVersionFlags releaseBit(uint32_t major, uint32_t minor, uint32_t build, const platform::OsVersionSource& source) {
  // Each release has its own bit, and the bit's position is the index of its name in getOSName. A
  // workstation reporting 10.0 with build 22000 gives 0x8000, bit 15, the last name there; build
  // 21999 gives 0x4000, the one before.
  const bool workstation = source.productType == 1;
  switch (major) {
    case 5:
      if (minor == 1) return 0x1;
      if (minor != 2) return 0;
      // Must come before the server tests below, which do not look at workstation again and would
      // otherwise claim this system.
      if (workstation && source.processorArchitecture == 9) return 0x2;
      if (source.serverR2Metric == 0) return 0x4;
      return (source.suiteMask & 0x8000) ? 0x8 : 0x10;
    case 6: {
      static const OSVersionFlags serverBits[] = {0x40, 0x80, 0x200, 0x800};
      static const OSVersionFlags workstationBits[] = {0x20, 0x100, 0x400, 0x1000};
      // Keeps the index inside the two four-element tables.
      if (minor > 3) return 0;
      return workstation ? workstationBits[minor] : serverBits[minor];
    }
    case 10:
      if (minor != 0) return 0;
      if (!workstation) return 0x2000;
      return build < 22000 ? 0x4000 : 0x8000;
    default:
      return 0;
  }
}

}  // namespace

OSVersionFlags getOSVersion() {
  const platform::OsVersionSource source = platform::osVersionSource();
  if (!source.hasVersionInfo) return 0;
  // The kernel library's version is the true one; newer systems report an
  // older version to programs that do not declare them.
  const bool kernel = source.hasKernelVersion;
  const OSVersionFlags release = releaseBit(kernel ? source.kernelMajor : source.major,
                                            kernel ? source.kernelMinor : source.minor,
                                            kernel ? source.kernelBuild : source.build, source);
  if (release == 0) return 0;
  const uint16_t architecture = source.processorArchitecture;
  // These high bits tell the word size and are added to the release bit; logEnvironment reads
  // 0x200000 as 64 bit and otherwise writes 32 bit.
  return release | (architecture == 9 || architecture == 6 ? 0x200000 : 0x100000);
}

char* getOSName(OSVersionFlags flags) {
  static const char* const names[] = {
      "WindowsXP",         "WindowsXPx64",        "WindowsServer2003", "WindowsHomeServer",
      "WindowsServer2003R2", "WindowsVista",      "WindowsServer2008", "WindowsServer2008R2",
      "Windows7",          "WindowsServer2012",   "Windows8",          "WindowsServer2012R2",
      "Windows8.1",        "WindowsServer2016",   "Windows10",         "Windows11"};
  // The lowest set bit with a name decides. The architecture bits 20 and 21 lie beyond the 16
  // names and do not disturb the search. The order of the names must follow the bits handed out by
  // releaseBit.
  for (unsigned bit = 0; bit < sizeof names / sizeof names[0]; ++bit)
    if (flags & (1u << bit)) return duplicateString(names[bit]);
  return duplicateString("UnknowOS");
}

void logEnvironment() {
  const OSVersionFlags flags = getOSVersion();
  if (flags == 0) return;
  HeapText name(getOSName(flags));
  const std::string text = std::string(name ? name.get() : "") + ((flags & 0x200000) ? " 64 bit" : " 32 bit");
  logNormal("Environment: ", text.c_str());
}



// ---- Utilities of the monitor and the worker ---------------------------------

#include "Instruction.h"
#include "Message.h"
#include "Sha512.h"
#include "ZKLog.h"
#include "platform/process_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::atomic<int32_t> processCodePage{platform::kCodePageUtf8};

namespace {

constexpr size_t kAppendBufferLength = 512;
constexpr size_t kCommandLength = 512;
constexpr size_t kTimeTextLength = 64;
constexpr size_t kTimeValueTextLength = 32;
constexpr size_t kSessionIdBufferLength = 512;
constexpr char kIdAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char kDisplayNameSuffix[] = "DisplayName.txt";
constexpr int kShutdownChecks = 30;
constexpr auto kShutdownPause = std::chrono::milliseconds(100);

// The narrow form of a wide text in processCodePage; a NULL text stays NULL.
// Unlike bstrToString, an empty text gives an empty one.
bool toProcessCodePage(const wchar_t* text, std::string& narrow) {
  // Cleared first, so a NULL text leaves an empty result; replaceAllWide relies on that for a NULL
  // find text or replacement.
  narrow.clear();
  return text && platform::wideToCodePage(processCodePage, text, narrow);
}

// Two-digit, zero-padded text of a calendar field; empty when padLeft fails.
std::string twoDigits(int value) {
  CharBlock padded = ownText(padLeft(std::to_string(value).c_str(), 2, '0'));
  if (!padded) {
    LOG_ALLOCATION_FAILURE();
    return {};
  }
  return padded.get();
}

// Checks up to 30 times, 100 ms apart, until no process of the name runs;
// with `logged`, each pause is logged with its count.
void waitForShutdown(const wchar_t* name, const std::string& message, bool logged) {
  // Returns the same way whether the processes ended or the 3 seconds ran out, so killProcess asks
  // isProcessRunning again afterwards.
  for (int check = 0; check < kShutdownChecks; ++check) {
    if (!isProcessRunning(name)) return;
    if (logged) logNormalInt(message.c_str(), check);
    std::this_thread::sleep_for(kShutdownPause);
  }
}

std::vector<platform::ProcessEntry> processesNamed(const std::string& name, bool ignoreCase) {
  std::vector<platform::ProcessEntry> all, named;
  platform::listUserProcesses(all);
  for (platform::ProcessEntry& process : all)
    if (platform::processNameMatches(name, process.name, ignoreCase)) named.push_back(std::move(process));
  return named;
}

// Asks every process of exactly that name to end, so that it can run its
// final routine.
void terminateNamed(const std::string& name) {
  for (const platform::ProcessEntry& process : processesNamed(name, false)) platform::terminateProcess(process);
}

// Ends every process of the name in any case at once, and logs what is done
// as the command it stands for.
void forceKillNamed(const std::string& name) {
  const std::vector<platform::ProcessEntry> processes = processesNamed(name, true);
  std::wstring command = L"kill -KILL";
  for (const platform::ProcessEntry& process : processes) command += L" " + std::to_wstring(process.pid);
  // Shortens the logged text and nothing more: the loop below works on the process list, so
  // processes missing from the line are ended too.
  if (command.size() > kCommandLength - 1) command.resize(kCommandLength - 1);
  logNormalWide("Command: ", command.c_str());
  for (const platform::ProcessEntry& process : processes) platform::killProcessNow(process);
}

// The processes outlived the request to end: they are ended by force.
void endByForce(const wchar_t* wideName, const std::string& name, const std::string& sender,
                const std::string& head) {
  logNormal(head.c_str(), (sender + " kill " + name + " fail").c_str());
  logNormal(head.c_str(), "Start command kill mode");
  forceKillNamed(name);
  waitForShutdown(wideName, head + "Wait for " + name + " shutdown: ", true);
}

}  // namespace

void appendString(char* buffer, const char* text) {
  if (!buffer || !text) return;
  // buffer must really be 512 characters long, even for a short text, because the bounded copy
  // also clears the last element. Text that does not fit is cut: with 510 characters in use, one
  // more and the NUL still go in.
  const size_t used = strnlen(buffer, kAppendBufferLength - 1);
  copyString(buffer + used, kAppendBufferLength - used, text);
}

BSTR multiByteToBstr(int32_t codePage, const char* text, int32_t length) {
  if (!text) return nullptr;
  // A negative length means up to the NUL. A length of 0 or more is taken as given, and NULs
  // inside that range are passed to the conversion.
  const size_t byteCount = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  std::wstring wide;
  if (!platform::codePageToWide(codePage, std::string_view(text, byteCount), wide)) return nullptr;
  // Nothing made from some input counts as a failure, while an empty input gives an empty BSTR and
  // not NULL. The caller releases the result with SysFreeString.
  if (wide.empty() && byteCount > 0) return nullptr;
  return SysAllocStringLen(wide.c_str(), static_cast<unsigned int>(wide.size()));
}

wchar_t* replaceAllWide(const wchar_t* text, const wchar_t* find, const wchar_t* replacement) {
  std::string narrowText, narrowFind, narrowReplacement;
  // The results of these two conversions are not tested: an empty find text matches nowhere, and
  // an empty replacement deletes the matches.
  toProcessCodePage(replacement, narrowReplacement);
  toProcessCodePage(find, narrowFind);
  if (!toProcessCodePage(text, narrowText)) {
    LOG_NULL_PARAMETER("text");
    return nullptr;
  }
  CharBlock replaced = ownText(replaceAll(narrowText.c_str(), narrowFind.c_str(), narrowReplacement.c_str()));
  if (!replaced) {
    LOG_ALLOCATION_FAILURE();
    return nullptr;
  }
  std::wstring wide;
  platform::codePageToWide(processCodePage, replaced.get(), wide);
  auto* result = static_cast<wchar_t*>(allocZero(static_cast<uint32_t>((wide.size() + 1) * sizeof(wchar_t))));
  if (!result) {
    LOG_ALLOCATION_FAILURE();
    return nullptr;
  }
  std::wmemcpy(result, wide.c_str(), wide.size());
  return result;
}

void writeWideLogLine(const char* head, const wchar_t* text) {
  // Read once, so that the conversion and the UTF-8 flag given to the log agree even if the code
  // page is changed in between.
  const int32_t codePage = processCodePage;
  std::string narrow;
  if (!text || !platform::wideToCodePage(codePage, text, narrow)) narrow.clear();
  printLogValue(5, head, narrow.c_str(), codePage == platform::kCodePageUtf8);
}

bool isDisplayNameFile(const char* text) {
  if (!text) return false;
  const size_t length = std::strlen(text);
  const size_t suffixLength = sizeof kDisplayNameSuffix - 1;
  // The comparison respects case, and a name consisting of nothing but the suffix passes too.
  return length >= suffixLength && std::strcmp(text + length - suffixLength, kDisplayNameSuffix) == 0;
}

char* formatLocalTime(const std::tm* time) {
  auto* text = static_cast<char*>(allocZero(kTimeTextLength));
  if (!text) return nullptr;
  if (!time) {
    copyString(text, kTimeTextLength, "Unknow time");
    return text;
  }
  // tm_year counts from 1900 and tm_mon from 0, so a tm_mon of 4 is written as "05". The time uses
  // hyphens like the date, and the year alone is not padded.
  std::snprintf(text, kTimeTextLength, "%d-%s-%s %s-%s-%s", time->tm_year + 1900, twoDigits(time->tm_mon + 1).c_str(),
                twoDigits(time->tm_mday).c_str(), twoDigits(time->tm_hour).c_str(), twoDigits(time->tm_min).c_str(),
                twoDigits(time->tm_sec).c_str());
  return text;
}

char* localTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r returns NULL when it fails, and formatLocalTime turns that into its fixed text, so
  // NULL from here means no memory.
  return formatLocalTime(localtime_r(&now, &local));
}

char* timeValueText() {
  auto* text = static_cast<char*>(allocZero(kTimeValueTextLength));
  if (!text) return nullptr;
  // Lower-case hex without leading zeros. A negative value is written as its unsigned 64-bit form,
  // at most 16 digits, which fits the buffer.
  std::snprintf(text, kTimeValueTextLength, "%llx", static_cast<unsigned long long>(getTimeValue()));
  return text;
}

char* sha512Hex(const char* text) {
  if (!text) return nullptr;
  Sha512Context context;
  std::memset(&context, 0, sizeof context);
  uint8_t digest[64];
  sha512Init(&context);
  sha512Update(&context, text, static_cast<uint32_t>(std::strlen(text)));
  sha512Final(&context, digest);
  // The context may still hold the end of the text in its buffer, so it is cleared before the
  // stack is reused.
  explicit_bzero(&context, sizeof context);
  return digestToHex(digest);
}

char* sessionIdFromBytes(const uint8_t bytes[8]) {
  char letters[9];
  // The remainder picks one of 36 characters: 10 gives "A", 36 gives "0" again, and 255 gives "3".
  // Equal bytes therefore make equal ids, which lets the caller supply the bytes.
  for (int i = 0; i < 8; ++i) letters[i] = kIdAlphabet[bytes[i] % 36];
  letters[8] = '\0';
  char id[kSessionIdBufferLength];
  std::snprintf(id, sizeof id, "%s_SID", letters);
  return duplicateString(id);
}

char* genSessionId() {
  // A failed request leaves the bytes at zero: the id is then "00000000_SID".
  uint8_t bytes[8] = {0};
  genRandom(bytes, sizeof bytes);
  return sessionIdFromBytes(bytes);
}

// False also when the name cannot be converted or the processes cannot be listed, so it does not
// prove that nothing runs. Names are compared without regard to case.
bool isProcessRunning(const wchar_t* name) {
  if (!name) {
    LOG_NULL_PARAMETER("processName");
    return false;
  }
  std::string narrow;
  if (!platform::wideToUtf8(name, narrow)) return false;
  std::vector<platform::ProcessEntry> processes;
  if (!platform::listUserProcesses(processes)) {
    logError("", "EnumProcesses fail");
    return false;
  }
  for (const platform::ProcessEntry& process : processes)
    if (platform::processNameMatches(narrow, process.name, true)) return true;
  return false;
}

bool killProcess(const char* name, const char* senderName) {
  const std::string sender = senderName ? senderName : "";
  const std::string head = "[" + sender + "] ";
  std::wstring wideName;
  bool named = false;
  if (!name) {
    LOG_NULL_PARAMETER("inputTo");
  } else {
    // The means grow stronger step by step: first the signed message, then a request to end with
    // up to 3 seconds of waiting, then the forced end with up to 3 seconds more. A caller can thus
    // be held for about 6 seconds, besides the time the message takes.
    sendIPCMsgAs(sender.c_str(), name, TessivaneInstruction_Suicide);
    named = platform::utf8ToWide(name, wideName);
    if (!named) LOG_NULL_PARAMETER("filename");
  }
  if (named) {
    terminateNamed(name);
    waitForShutdown(wideName.c_str(), head, false);
    if (!isProcessRunning(wideName.c_str()))
      logNormal(head.c_str(), (sender + " kill " + name + " success").c_str());
    else
      endByForce(wideName.c_str(), name, sender, head);
  }
  const bool running = isProcessRunning(named ? wideName.c_str() : nullptr);
  const std::string state = head + "kill " + (name ? name : "") + " shutdown state: ";
  if (running)
    logError(state.c_str(), "Fail");
  else
    logNormal(state.c_str(), "Success");
  return !running;
}

void releaseMutexLock(platform::NamedMutex* mutex) {
  if (!mutex) return;
  // Unlocks before the object is destroyed. This is the counterpart of getMutexLock and
  // takeMutexLock, and the pointer is invalid afterwards.
  mutex->release();
  delete mutex;
}

bool writeTextFile(const wchar_t* path, const char* text) {
  std::string narrowPath;
  if (!path || !*path || !text || !platform::wideToUtf8(path, narrowPath)) return false;
  // Existing content is dropped at once, so a write that fails later leaves a shorter file and not
  // the old one. O_NOFOLLOW makes the open fail when the last part of the path is a link.
  const int fd = ::open(narrowPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  std::FILE* file = fdopen(fd, "w");
  if (!file) {
    ::close(fd);
    return false;
  }
  const bool written = std::fputs(text, file) >= 0;
  // Buffered text may reach the file just at the close, so its result counts as well. fclose
  // stands first so that the file is closed even when fputs failed.
  return std::fclose(file) == 0 && written;
}

char* getDesktopPath() {
  const std::string folder = platform::desktopDir();
  return folder.empty() ? nullptr : duplicateString(folder.c_str());
}

wchar_t* getDesktopPathWide() {
  const std::string folder = platform::desktopDir();
  return folder.empty() ? nullptr : duplicateWideString(platform::utf8ToWideReplacing(folder).c_str());
}

bool createPathFolders(const wchar_t* path) {
  if (!path) {
    LOG_NULL_PARAMETER("path");
    return true;
  }
  std::string narrow;
  if (!platform::wideToUtf8(path, narrow)) return true;
  // Makes the folder for each slash after the first character: "/a/b/c.txt" creates "/a" and then
  // "/a/b". What follows the last slash is taken as a file name, so a path meant as a folder must
  // end in a slash. Parents come first because mkdir makes a single level.
  for (size_t slash = narrow.find('/', 1); slash != std::string::npos; slash = narrow.find('/', slash + 1))
    ::mkdir(narrow.substr(0, slash).c_str(), 0777);
  return true;
}



// ---- End of Tool -----------------------------------------------------------
