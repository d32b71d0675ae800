#pragma once
// The log front end: what the programs call to log. Every line is the
// program's prefix in brackets, a kind tag, the message and a value, handed to
// the writer (ZKLog.h) at level 5. While logging is off the functions return
// at once and build nothing.
#include <cstdint>
#include <string>

extern bool logEnabled;
extern char logPrefix[64];

// Stores the prefix, finds "ULVQUIBTessivane.ini" (next to the executable, in
// the system folder, in the user's temporary folder) and starts the writer.
// Returns the new state of logEnabled; already on: true, nothing changes.
bool setLog(const char* prefix);

// Writes "Log state: Disable", then switches the front end and the writer
// off; the next setLog reads the ini file anew.
void switchLogOff();

void logNormal(const char* message, const char* value);
void logNormalInt(const char* message, int32_t value);
void logNormalWide(const char* message, const wchar_t* value);
void logError(const char* message, const char* value);
void logErrorInt(const char* message, int32_t value);
void logWarning(const char* message, const char* value);
void logWarningInt(const char* message, int32_t value);
// logError for a signal handler (a crash): the line is built without the heap
// and written without the lock, cut to 511 bytes.
void logErrorFromSignal(const char* message, const char* value);

// Says why the programs have no folder of named objects, when they have
// none: on standard error and as a warning line. Each program calls it once
// at start and, when it returns false (no folder), ends with
// kNoRuntimeDirExit: its locks and channels would have no place, or one that
// another user chose.
bool logRuntimeDirChoice();
// The same, with `message` set to the line said ("Runtime folder: …"), empty
// when nothing was said.
bool logRuntimeDirChoice(std::string& message);
constexpr int32_t kNoRuntimeDirExit = 1;

// False when the product data folder is refused (another user could change
// it or a folder on its way), after saying why on standard error and as an
// error line. Each program calls it once at start and then ends with
// kNoDataDirExit: the server would load its adapters from that folder.
bool checkDataFolder();
// The same, with `message` set to the line said ("Data folder: …").
bool checkDataFolder(std::string& message);
constexpr int32_t kNoDataDirExit = 1;

// Appends `text` to the 512-character wide buffer as far as it fits; the last
// element always stays NUL.
void appendWideString(wchar_t* buffer, const wchar_t* text);

// The library's two standard reports: a NULL argument a function cannot work
// with, and a failed allocation.
void logNullParameter(const char* name, const char* file, int line);
void logAllocationFailure(const char* file, int line);
#define LOG_NULL_PARAMETER(name) logNullParameter((name), __FILE__, __LINE__)
#define LOG_ALLOCATION_FAILURE() logAllocationFailure(__FILE__, __LINE__)
