#pragma once
// ZKLog: the shared, leveled text log of every program of the system.
//
// Each line opens the log file, appends and closes it again, under the
// machine-wide mutex "Global\ZKLog". The writer is off until initLog has read
// "Log Level" from the section [ULVQUIBTessivane] of the ini file. The file
// name carries the date and, once the file grew past "Log MaxSize", a
// rotation index.
//
// Each line is one line of the file, appended with one write() so that no
// other writer's bytes can fall inside it: control characters (C0, DEL, C1),
// line and paragraph separators and bytes that are no valid UTF-8 in what a
// line carries (texts from pages, requests, paths) are written escaped, as
// \n, \r, \t or \xNN; only the program's own texts keep their tabs. A
// "Log File" too long to take its next rotation index switches the writer
// off. An ini or log file is a regular file, opened without following a link
// and without waiting (a pipe under its name is refused). Files in folders
// that others can write (/tmp) are taken with more care: an ini there is read
// only when it is a file of the user or root that nobody else can write; a
// log file is made 0600 and is not written to when another user owns it.
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

namespace platform { class NamedMutex; }

typedef platform::NamedMutex* LogMutexHandle;

struct ZKLogConfig {
  int32_t level;          // highest level written; 0 until configured
  int32_t maxSize;        // rotate above this size in bytes; <= 0: never
  int32_t rotationIndex;  // only ever grows, for the life of the process
  char filePath[128];     // configured "Log File"
  LogMutexHandle mutex;   // "Global\ZKLog"
  int32_t initialised;    // 1 once "Log Level" was read
};

extern ZKLogConfig zkLog;

// readIniValue codes.
enum {
  INI_FOUND = 0,
  INI_NO_FILE = 101,
  INI_NO_SECTION = 102,
  INI_NO_KEY = 103,
  INI_TOO_LONG = 104,
};

// Opens "Global\ZKLog" for every user of the machine, creating it when missing; NULL on failure.
LogMutexHandle createLogMutex();
// Opens "Global\ZKLog" when it exists (the SYNCHRONIZE open); NULL otherwise.
LogMutexHandle openLogMutex();
// Opens the mutex again for a writer that is being switched off. The old
// handle is closed once no thread waits on it or holds it any more.
void reopenLogMutex();

// Closes the handle of the mutex that this copy of the writer opened. For
// code that is unloaded (the adapter library): its handle would outlive it.
void closeLogMutexes();

// Holds "Global\ZKLog" while one line is written. Every user's programs can
// open the lock, so another user may hold it for as long as they like: a line
// waits for it at most 200 ms and is then written without it, and while the
// lock stays taken the lines that follow do not wait at all.
class LogLineLock {
 public:
  LogLineLock();
  ~LogLineLock();
  LogLineLock(const LogLineLock&) = delete;
  LogLineLock& operator=(const LogLineLock&) = delete;

 private:
  std::shared_ptr<platform::NamedMutex> mutex_;
  bool locked_ = false;
};

// -1 when already initialised; 0 when "Log Level" was read; else the
// readIniValue code of that read. A bare file name is searched for.
int32_t initLog(const char* iniPath);

// -2 when the level is above the configured one (nothing is formatted); else 0.
int32_t printLog(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// printLog of the program's own `head` followed by `value`, a text from
// outside, whose tabs are escaped as well. A value in another code page than
// UTF-8 (utf8Value false) has only its control bytes escaped.
int32_t printLogValue(int32_t level, const char* head, const char* value, bool utf8Value = true);
// printLogValue for a signal handler: no lock, no allocation, nothing
// escaped (both texts are the program's own); the line is cut to 511 bytes.
int32_t printLogFromSignal(int32_t level, const char* head, const char* value);
// `text` in the log's escaped form, tabs included: for a text from outside
// that becomes part of the program's own head (a request's key, say).
std::string escapeLogText(const char* text);
// Writes one line without the level test; the caller holds the mutex.
void writeLogLine(int32_t level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
// Fills two caller buffers of 128 characters with the current file name and
// time stamp, taking the next rotation index while the file is too large.
void getLogFileName(char* name, char* stamp);

int32_t readIniValue(const char* key, char* out, int32_t capacity, const char* iniPath);
bool isIniSection(const char* line, const char* section);
const char* matchIniKey(const char* line, const char* key);
void trimIniValue(char* value);
