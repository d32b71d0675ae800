#pragma once
// Tool: the C-style basics of the utility library. Every function that
// returns a text or a buffer returns heap memory that the caller frees with
// free(). Narrow texts are UTF-8; wide texts are wchar_t.
#include "platform/com/bstr.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

// ---- Memory, string conversion and folders --------------------------------

// Owners for what these functions return, freed on every way out.
struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;
using HeapWideText = std::unique_ptr<wchar_t, FreeDeleter>;

// Zeroes the text's characters, then frees it: for texts that held a PIN or
// other page data, which must not stay behind in freed memory. NULL is fine.
void freeWipedText(char* text);
struct WipedFreeDeleter {
  void operator()(char* text) const { freeWipedText(text); }
};
using WipedText = std::unique_ptr<char, WipedFreeDeleter>;

// Zero-filled block of n bytes; NULL for n == 0 or n >= 2^31 (silently) and
// on allocation failure (reported).
void* allocZero(uint32_t n);
char* duplicateString(const char* text);
wchar_t* duplicateWideString(const wchar_t* text);

// Narrow copy of the whole COM string in processCodePage (UTF-8 unless the
// monitor chose another); NULL when it is NULL or empty or does not convert.
char* bstrToString(const _bstr_t& text);
// COM string of the narrow text in processCodePage; NULL gives an empty one.
// Throws _com_error(E_OUTOFMEMORY) when the holder cannot be allocated.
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

#include <string>
#include <vector>

// A heap array of heap texts ended by a NULL element; the caller frees every
// element, then the array.
typedef char** StringArray;

// Frees a StringArray: every element, then the array.
struct StringArrayDeleter {
  void operator()(StringArray array) const {
    for (StringArray element = array; *element; ++element) std::free(*element);
    std::free(array);
  }
};
using HeapStringArray = std::unique_ptr<char*, StringArrayDeleter>;

// Bounded copies: at most capacity - 1 characters; the element at index
// capacity - 1 is always NUL. A NULL source leaves the destination as it is.
void copyString(char* destination, size_t capacity, const char* source);
// Then zeroes the source's characters and frees it.
void copyStringAndWipe(char* destination, size_t capacity, char* source);
void copyWideString(wchar_t* destination, size_t capacity, const wchar_t* source);
// Then frees the source.
void copyWideStringAndFree(wchar_t* destination, size_t capacity, wchar_t* source);

// Decimal text to int32; 0 on error. With digitsOnly every character must be
// a digit, except a leading "-". Sets the last conversion error.
int32_t textToLong(const char* text, bool digitsOnly);
// Hexadecimal text ("0x" allowed) to int32; 0 on error (also above 7FFFFFFF).
int32_t hexTextToLong(const char* text);
// The last conversion error of the process (0, 61003 or 61004); read it on
// the converting thread right after the conversion.
int32_t lastConversionError();
bool isConversionFailed();
// length / 2 bytes plus a NUL; characters that are no hex digit count as 0.
unsigned char* hexToBytes(const char* hex);

// Every non-overlapping occurrence of `find` replaced; NULL find or
// replacement count as "".
char* replaceAll(const char* text, const char* find, const char* replacement);
// Every ".exe" removed (case-sensitive).
wchar_t* removeExeExtension(const wchar_t* text);
// The text right-aligned in `width` characters, `fill` in front.
char* padLeft(const char* text, uint32_t width, char fill);
// True when `text` begins with `prefix` (case-sensitive); a NULL prefix is
// everyone's prefix, a NULL text is reported and gives false.
bool startsWith(const char* prefix, const char* text);
// Characters [start, end) of the text; NULL when end <= start.
char* subString(const char* text, uint32_t start, uint32_t end);
// Copy with A to Z in lower case.
char* toLowerCopy(const char* text);
// Every piece, also empty leading, inner and trailing ones.
StringArray splitText(const char* text, const char* delimiter);
// Appends the pieces; a trailing empty piece is not appended.
void splitStdString(const std::string& text, std::vector<std::string>& pieces, const std::string& delimiter);

// Standard Base64 with padding. `output` must hold (count + 2) / 3 * 4 + 1
// bytes; returns the characters written plus 1 (0 for a NULL argument).
uint32_t base64EncodeBlock(char* output, const unsigned char* bytes, uint32_t count);
// Base64 of the text's bytes, without its NUL.
char* base64Encode(const char* text);
// Undoes %2B, %2F and %3D, then decodes up to the first character outside
// the alphabet; the result is NUL-terminated, its length is not returned.
char* base64UrlDecode(const char* text);
// The same decoding over the first `length` characters of `text`, written
// over them (a very long parameter is not held twice); the bytes are
// NUL-terminated. Returns their count.
size_t base64UrlDecodeInPlace(char* text, size_t length);
// Undoes \r \n \t \u000f \u000e \u001b and \" only.
char* jsonUnescape(const char* text);
// The same over `length` characters at `text` (an escape must end within
// them), written NUL-terminated into `out`, which holds length + 1 bytes.
// Returns the characters written.
size_t jsonUnescapeInto(char* out, const char* text, size_t length);
// Value of the first key of a flat JSON object that matches without regard
// to case; NULL when absent or empty.
char* getJsonValue(const char* jsonObject, const char* key);
// Dotted versions: 0 equal, -1 A older, 1 A newer, 2 different and not
// numbers, 3 different component counts, 61001 NULL or no memory, 61005 an
// empty component.
int32_t compareVersion(const char* versionA, const char* versionB);



// ---- Processes, paths and files -------------------------------------------

namespace platform {
class NamedMutex;
}

// Runs the command line hidden (no terminal, standard streams on /dev/null)
// and waits for it; with useCmd through "/bin/sh -c". Returns its exit code,
// 1 for a NULL command and 0 when it could not be started.
int32_t hideWaitCommand(const wchar_t* command, bool useCmd);
// Starts the command line hidden and returns at once; the child is reaped
// when it ends.
void hideNOWaitCommand(const wchar_t* command);

// The path that getCopyPath returned last; element 259 stays NUL.
extern wchar_t lastCopyPath[260];
// 260-character buffer: the common application-data folder, "/" and the
// UTF-8 sub-folder (NULL: the folder alone); empty when the folder cannot be
// had or is refused (platform/paths.h). NULL when the buffer cannot be
// allocated.
wchar_t* getCopyPath(const char* subFolder);

// The lock file of the per-user mutex "<user>_<name>"; empty when the
// runtime folder is not usable.
std::string mutexLockPath(const wchar_t* name);
// The per-user mutex "<user>_<name>", not taken, its lock file made when
// missing; NULL when the runtime folder is not usable or the file there is
// not the user's own.
std::unique_ptr<platform::NamedMutex> openMutexLock(const wchar_t* name);
// Takes the per-user mutex "<user>_<name>", waiting up to waitMs. NULL when it
// is held, was abandoned by a holder that died (the next attempt takes it) or
// cannot be had. The caller releases it (release()) and deletes it.
platform::NamedMutex* getMutexLock(const wchar_t* name, int32_t waitMs = 0);
// getMutexLock, and once more at once when that only cleared a mutex whose
// holder died: a program that was killed stops no successor. NULL while
// another process holds it.
platform::NamedMutex* takeMutexLock(const wchar_t* name, int32_t waitMs);

// The whole file as text, CR LF read as LF; NULL for a missing or empty file.
char* readTextFile(const wchar_t* path);
// readTextFile of a regular file of at most `limit` bytes; a longer one is
// read no further than just past the limit, logged, and gives NULL. Anything
// else (a FIFO, a device, a folder) is refused, logged, without blocking.
char* readTextFileAtMost(const wchar_t* path, size_t limit);

// readTextFile of the file `name` in the folder open at `folder`, taken
// only when it is a regular file of the user: opened without following a
// link and without waiting on a FIFO. Anything else is taken as missing,
// and logged.
char* readTextFileAt(int folder, const char* name);
// Why platform::openOwnFileAt refused a file, from its errno, for the log.
std::string whyNotOwnFile(int error);

// What was judged is what is used: the program holds the product data
// folder that the walk accepted (platform::openDataFolder), in place of one
// held before; false, logged with the reason, when it is refused.
bool holdDataFolder();
// Whether a data folder is held (the server's; the monitor and the worker
// hold none).
bool isDataFolderHeld();
// The held data folder's descriptor for one use, named by `use` in the log,
// when its way, judged again now, still leads to it; -1 otherwise, logged
// with the reason (also given in `why`), and the use is skipped. The
// descriptor stays held: the caller does not close it.
int dataFolderFor(const char* use, std::string& why);
int dataFolderFor(const char* use);

// True when a TCP socket listens on, or is connected from or to, the loopback
// address of that family at the port; false also when it cannot be probed.
// The probe file lies in the held data folder's scratch folder "Tempfile".
bool isPortInUse(int32_t port, bool ipv6);
// Whether isPortInUse can probe now; `why` says why not.
bool canProbePorts(std::string& why);

// Fills the buffer with random bytes from the kernel; false when it could not.
bool genRandom(void* buffer, uint32_t length);

// One Windows release bit (0x1 XP to 0x8000 Windows 11) and one architecture
// bit (0x100000 32-bit, 0x200000 64-bit); 0 when no release is recognised.
typedef uint32_t OSVersionFlags;
OSVersionFlags getOSVersion();
// New text with the name of the lowest release bit, "UnknowOS" for none.
char* getOSName(OSVersionFlags flags);
// Logs "Environment: " with that name and "64 bit" or "32 bit"; nothing when
// no release is recognised.
void logEnvironment();



// ---- Utilities of the monitor and the worker ---------------------------------

#include <atomic>
#include <ctime>

// The code page of the narrow side of bstrToString, stringToBstr,
// replaceAllWide and writeWideLogLine (and so of logNormalWide): 65001
// (UTF-8), except while the monitor reads texts in 950 (Big5).
extern std::atomic<int32_t> processCodePage;

// Appends the text to the 512-byte buffer as far as it fits; index 511 stays NUL.
void appendString(char* buffer, const char* text);

// New BSTR of `length` bytes of the text in the code page (a negative length:
// the whole text); malformed bytes become U+FFFD. NULL for a NULL text, an
// unknown code page, a non-empty text that yields nothing, or no memory.
BSTR multiByteToBstr(int32_t codePage, const char* text, int32_t length);
// Every occurrence of `find` replaced, worked on the narrow forms in
// processCodePage; NULL find or replacement count as "". NULL for a NULL text.
wchar_t* replaceAllWide(const wchar_t* text, const wchar_t* find, const wchar_t* replacement);
// Writes head and the text (in processCodePage) as one line at level 5,
// without looking at logEnabled.
void writeWideLogLine(const char* head, const wchar_t* text);

// True when the text ends with "DisplayName.txt" (case-sensitive).
bool isDisplayNameFile(const char* text);
// "YYYY-MM-DD hh-mm-ss" of the local time, "Unknow time" when there is none.
char* localTimeText();
// The same of a given calendar time; NULL gives "Unknow time".
char* formatLocalTime(const std::tm* time);
// The message clock getTimeValue() in lower-case hex ("%llx"), in 32 bytes.
char* timeValueText();
// 128 upper-case hex digits of the SHA-512 of the text's bytes.
char* sha512Hex(const char* text);

// New instance id: 8 characters of 0-9A-Z from random bytes, then "_SID".
char* genSessionId();
// The id of eight given bytes: character i is the alphabet's entry at byte i modulo 36.
char* sessionIdFromBytes(const uint8_t bytes[8]);

// True when a process of the user runs the executable `name` ("x.exe" also
// finds "x"), compared without regard to case.
bool isProcessRunning(const wchar_t* name);
// Ends every process of the user named `name`: the Suicide instruction from
// `senderName` ("ULVQUIBTessivaneMonitor.exe" in the monitor,
// "TessivaneWorker" in the worker), then SIGTERM to the processes of exactly
// that name, up to 3 s to end, then SIGKILL to those of that name in any
// case and up to 3 s more. True when none is left.
bool killProcess(const char* name, const char* senderName);
// Releases and closes a mutex that getMutexLock gave; NULL: nothing.
void releaseMutexLock(platform::NamedMutex* mutex);

// Creates or empties the file and writes the text; a symbolic link there is
// not followed. False for a NULL or empty path, a NULL text, or when the file
// cannot be written.
bool writeTextFile(const wchar_t* path, const char* text);
// The user's desktop folder (not created); NULL when there is none.
char* getDesktopPath();
wchar_t* getDesktopPathWide();
// Creates every folder along the path, the part after the last "/" excepted;
// failures (a folder already there) are ignored. Always true.
bool createPathFolders(const wchar_t* path);

// Re-opening the log mutex when logging is switched off is reopenLogMutex()
// of the log writer (ZKLog.h).

// ---- End of Tool -----------------------------------------------------------
