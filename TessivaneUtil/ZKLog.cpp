#include "ZKLog.h"

#include "platform/named_mutex.h"
#include "platform/paths.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

ZKLogConfig zkLog;

namespace {

constexpr const char* kSection = "ULVQUIBTessivane";
constexpr const char* kMutexName = "Global\\ZKLog";
constexpr const char* kDefaultLogFile = "/tmp/ZKLog.log";
// The tmp folder of the home drive, the last place of the bare-name search.
constexpr const char* kHomeDriveTmpFolder = "/tmp/";
constexpr size_t kPathCapacity = 260;
constexpr int kIniLineCapacity = 256;  // lines of up to 255 characters

constexpr char kLevelTags[6][10] = {"", "[FATAL]", "[ERROR]", "[WARN ]", "[INFO ]", "[DEBUG]"};

// Levels outside the table get the empty tag of level 0.
const char* levelTag(int32_t level) { return (level >= 0 && level <= 5) ? kLevelTags[level] : kLevelTags[0]; }

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

void copyBounded(char* out, size_t capacity, const char* text) {
  std::snprintf(out, capacity, "%s", text);
}

// A folder that others can write, or that belongs to another user, such as
// /tmp; an unreadable folder counts as one. Others are judged by the
// platform's one rule, so the 0775 folders of a private group are the user's.
bool isSharedFolder(const std::string& folder) {
  const std::string path = folder.empty() ? "/" : folder;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return true;
  return platform::othersCanWrite(path, st) || (st.st_uid != geteuid() && st.st_uid != 0);
}

bool isSharedFolderOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return isSharedFolder(slash ? std::string(path, static_cast<size_t>(slash - path)) : std::string("."));
}

// An ini is a regular file, never a followed link, and never waited for (a
// pipe under its name must not hold the program). Anyone may have put a file
// into a shared folder under the ini's name: there only a file of the user or
// of root that nobody else can write is read.
File openIniFile(const char* path) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  const bool trusted = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                       (!isSharedFolderOf(path) || ((st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & 022) == 0));
  FILE* file = trusted ? fdopen(fd, "r") : nullptr;
  if (!file) close(fd);
  return File(file);
}

// Said once per process on standard error: the log has no other place to say it.
std::atomic<bool> logFileRefusalSaid{false};

void sayLogFileRefused(const char* name, const char* why) {
  if (logFileRefusalSaid.exchange(true)) return;
  std::fprintf(stderr, "ZKLog: %s %s; its log lines are dropped\n", name, why);
}

// The log file may lie in a folder that others can write (the default does):
// a link there is not followed, a new file is the user's alone, and a file
// that another user prepared is never written to. A file that cannot be
// opened for other reasons drops the line silently. Returns the descriptor,
// opened for appending, or -1.
int openLogFile(const char* name) {
  const int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) sayLogFileRefused(name, "is a link");
    return -1;
  }
  struct stat st {};
  const char* refusal = nullptr;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    refusal = "is no regular file";
  else if (st.st_uid != geteuid())
    refusal = "belongs to another user";
  if (!refusal) return fd;
  sayLogFileRefused(name, refusal);
  close(fd);
  return -1;
}

// Appends a whole line to the file with one write(): on a descriptor opened
// for appending the kernel puts it at the end in one piece, so no other
// writer's bytes fall inside it, whether or not the machine-wide lock is held.
void appendToLogFile(const char* name, const char* line, size_t size) {
  const int fd = openLogFile(name);
  if (fd < 0) return;
  while (size > 0) {
    const ssize_t written = write(fd, line, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    line += written;
    size -= static_cast<size_t>(written);
  }
  close(fd);
}

// Length of the UTF-8 sequence at `at` when it may stand in a line as it is;
// 0 when its first byte is to be escaped: no valid UTF-8 (overlong forms and
// surrogates included), a control character (C0, DEL, C1) or a line or
// paragraph separator, which some readers take for a line break.
size_t plainSequenceLength(const unsigned char* at, const unsigned char* end) {
  const unsigned char lead = *at;
  if (lead < 0x80) return lead >= 0x20 && lead != 0x7f ? 1 : 0;
  size_t length;
  uint32_t code;
  uint32_t smallest;
  if ((lead & 0xe0) == 0xc0) {
    length = 2, code = lead & 0x1fu, smallest = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, code = lead & 0x0fu, smallest = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, code = lead & 0x07u, smallest = 0x10000;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - at) < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((at[i] & 0xc0) != 0x80) return 0;
    code = code << 6 | (at[i] & 0x3fu);
  }
  if (code < smallest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  if (code <= 0x9f || code == 0x2028 || code == 0x2029) return 0;
  return length;
}

// Every text of a line goes through here: the texts come from pages,
// requests and files, and nothing among them may start a line of its own or
// pass for something else. Line feeds, carriage returns and tabs become \n,
// \r and \t, every other byte that plainSequenceLength refuses becomes \xNN.
// The program's own texts may keep their tabs ("\tComponent api: ").
//
// A text in another code page than UTF-8 (a wide text that the monitor
// converted while it works in code page 950) is not checked as UTF-8: its
// bytes from 0x80 on belong to its characters; its control bytes are escaped.
void appendEscaped(std::string& out, const char* text, bool keepTabs, bool utf8 = true) {
  const auto* at = reinterpret_cast<const unsigned char*>(text);
  const auto* const end = at + std::strlen(text);
  auto plainLength = [utf8, end](const unsigned char* from) -> size_t {
    if (utf8) return plainSequenceLength(from, end);
    return *from >= 0x20 && *from != 0x7f ? 1 : 0;
  };
  while (at < end) {
    const unsigned char* run = at;
    for (size_t length; at < end && (length = plainLength(at)) > 0;) at += length;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(at - run));
    if (at == end) break;
    const unsigned char c = *at++;
    if (c == '\t' && keepTabs)
      out += '\t';
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else
      out += {'\\', 'x', "0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 0xf]};
  }
}

// The thread and process numbers of a line's head, five digits each.
unsigned long shortPid() { return static_cast<unsigned long>(getpid()) % 100000; }
unsigned long shortTid() { return static_cast<unsigned long>(gettid()) % 100000; }

// A line being built: the file it goes to and its text, the head first.
struct PendingLine {
  char name[128] = {0};
  std::string text;
};

// False when the line has no file to go to.
bool beginLine(int32_t level, PendingLine& line) {
  char stamp[128] = {0};
  getLogFileName(line.name, stamp);
  if (!line.name[0]) return false;
  char head[200];
  std::snprintf(head, sizeof head, "%s %s [%05lu-%05lu] ", stamp, levelTag(level), shortPid(), shortTid());
  line.text = head;
  return true;
}

void finishLine(PendingLine& line) {
  line.text += '\n';
  appendToLogFile(line.name, line.text.data(), line.text.size());
}

std::string formatText(const char* format, va_list args) {
  va_list measuring;
  va_copy(measuring, args);
  const int length = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

bool readIniText(const char* iniPath, const char* key, char* out, int32_t capacity) {
  return readIniValue(key, out, capacity, iniPath) == INI_FOUND;
}

// The candidate folders for a bare ini name: the system folder, the home
// folder, the tmp folder. The first that yields "Log File" wins; else the last.
std::string chooseIniPath(const char* name) {
  const size_t nameLength = std::strlen(name);
  const std::string folders[] = {platform::systemDir() + "/", platform::homeDir() + "/", std::string(kHomeDriveTmpFolder)};
  std::string candidate;
  for (const std::string& folder : folders) {
    const size_t room = kPathCapacity - 1 > nameLength ? kPathCapacity - 1 - nameLength : 0;
    candidate = folder.substr(0, room) + name;
    char probe[128] = {0};
    if (readIniText(candidate.c_str(), "Log File", probe, sizeof probe)) break;
  }
  return candidate;
}

bool isBareName(const char* path) { return !std::strchr(path, '/') && !std::strchr(path, '\\'); }

// False when the name had to be cut to fit its 127 characters.
bool buildDatedName(char* name, const struct tm& now) {
  const char* path = zkLog.filePath;
  const char* dot = std::strrchr(path, '.');
  char date[40];
  std::snprintf(date, sizeof date, "%04d%02d%02d", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
  char index[16] = "";
  if (zkLog.rotationIndex > 0) std::snprintf(index, sizeof index, "_%d", zkLog.rotationIndex);
  const int length = dot ? std::snprintf(name, 128, "%.*s_%s%s%s", static_cast<int>(dot - path), path, date, index, dot)
                         : std::snprintf(name, 128, "%s_%s%s", path, date, index);
  return length >= 0 && length < 128;
}

bool isLargerThanMaxSize(const char* name) {
  struct stat st {};
  return zkLog.maxSize > 0 && stat(name, &st) == 0 && st.st_size > zkLog.maxSize;
}

// A name that cannot take its next rotation index (cut to 127 characters,
// every index would name the same full file) switches the writer off, said
// once, rather than looking for a free index for ever.
void refuseRotation(char* name) {
  sayLogFileRefused(name, "cannot take its rotation index within 127 characters");
  zkLog.level = 0;
  name[0] = '\0';
}

// The dated name of the current rotation index, after taking the next index
// for as long as the file is too large; false (name empty) when refused.
bool chooseRotatedName(char* name, const struct tm& now) {
  buildDatedName(name, now);
  while (isLargerThanMaxSize(name)) {
    if (zkLog.rotationIndex == INT32_MAX) break;
    ++zkLog.rotationIndex;
    if (!buildDatedName(name, now)) {
      --zkLog.rotationIndex;
      break;
    }
  }
  if (!isLargerThanMaxSize(name)) return true;
  refuseRotation(name);
  return false;
}

constexpr int kLineWaitMs = 200;

// The handle in use (zkLog.mutex shows it). Each line holds a reference of
// its own, so a handle that is replaced while a line waits on it is closed
// when that line is done, and reopening never adds up descriptors. On the
// heap, so that lines written while the program ends still find it.
std::mutex handleGuard;
std::shared_ptr<platform::NamedMutex>* currentHandle;

// Set when a line gave up waiting; cleared by the next line that gets the lock.
std::atomic<bool> lockStalled{false};

void storeMutexHandle(LogMutexHandle handle) {
  std::shared_ptr<platform::NamedMutex> replaced(handle);
  std::lock_guard<std::mutex> hold(handleGuard);
  if (!currentHandle) currentHandle = new std::shared_ptr<platform::NamedMutex>();
  currentHandle->swap(replaced);
  zkLog.mutex = handle;
}

std::shared_ptr<platform::NamedMutex> currentMutex() {
  std::lock_guard<std::mutex> hold(handleGuard);
  return currentHandle ? *currentHandle : nullptr;
}

}  // namespace

LogMutexHandle createLogMutex() {
  // Every user's programs write the same log, so the lock file is open to all.
  return platform::NamedMutex::create(platform::machineMutexPath(kMutexName), 0666).release();
}

LogMutexHandle openLogMutex() {
  return platform::NamedMutex::open(platform::machineMutexPath(kMutexName)).release();
}

void reopenLogMutex() {
  LogMutexHandle handle = openLogMutex();
  storeMutexHandle(handle ? handle : createLogMutex());
}

void closeLogMutexes() {
  std::lock_guard<std::mutex> hold(handleGuard);
  zkLog.mutex = nullptr;
  delete currentHandle;
  currentHandle = nullptr;
}

LogLineLock::LogLineLock() : mutex_(currentMutex()) {
  if (!mutex_) return;  // without a mutex the line is written unguarded
  // An abandoned mutex is simply taken over.
  const platform::WaitResult result = mutex_->wait(lockStalled ? 0 : kLineWaitMs);
  locked_ = result == platform::WaitResult::Acquired || result == platform::WaitResult::Abandoned;
  lockStalled = result == platform::WaitResult::TimedOut;
}

LogLineLock::~LogLineLock() {
  if (locked_) mutex_->release();
}

int32_t initLog(const char* iniPath) {
  if (zkLog.initialised == 1) return -1;
  std::string path = iniPath ? iniPath : "";
  if (iniPath && isBareName(iniPath)) path = chooseIniPath(iniPath);
  const char* ini = iniPath ? path.c_str() : nullptr;

  if (!readIniText(ini, "Log File", zkLog.filePath, sizeof zkLog.filePath))
    copyBounded(zkLog.filePath, sizeof zkLog.filePath, kDefaultLogFile);

  char number[64] = {0};
  zkLog.maxSize = readIniText(ini, "Log MaxSize", number, sizeof number) ? std::atoi(number) : 0;

  char levelText[16] = {0};
  const int32_t code = readIniValue("Log Level", levelText, sizeof levelText, ini);
  if (code == INI_FOUND) {
    zkLog.level = std::atoi(levelText);
    zkLog.initialised = 1;
  } else {
    zkLog.level = 0;
  }

  reopenLogMutex();
  if (code == INI_FOUND) printLog(zkLog.level, "Log Enable '%s'", path.c_str());
  return code;
}

int32_t printLog(int32_t level, const char* format, ...) {
  if (level > zkLog.level) return -2;
  LogLineLock lock;
  va_list args;
  va_start(args, format);
  writeLogLine(level, format, args);
  va_end(args);
  return 0;
}

void writeLogLine(int32_t level, const char* format, va_list args) {
  PendingLine line;
  if (!beginLine(level, line)) return;
  appendEscaped(line.text, formatText(format, args).c_str(), false);
  finishLine(line);
}

int32_t printLogValue(int32_t level, const char* head, const char* value, bool utf8Value) {
  if (level > zkLog.level) return -2;
  LogLineLock lock;
  PendingLine line;
  if (!beginLine(level, line)) return 0;
  appendEscaped(line.text, head ? head : "", true);
  appendEscaped(line.text, value ? value : "", false, utf8Value);
  finishLine(line);
  return 0;
}

int32_t printLogFromSignal(int32_t level, const char* head, const char* value) {
  if (level > zkLog.level) return -2;
  char name[128] = {0};
  char stamp[128] = {0};
  getLogFileName(name, stamp);
  if (!name[0]) return 0;
  char line[512];
  const int length = std::snprintf(line, sizeof line, "%s %s [%05lu-%05lu] %s%s\n", stamp, levelTag(level),
                                   shortPid(), shortTid(), head, value);
  if (length <= 0) return 0;
  const size_t size = std::min(static_cast<size_t>(length), sizeof line - 1);
  line[size - 1] = '\n';
  appendToLogFile(name, line, size);
  return 0;
}

std::string escapeLogText(const char* text) {
  std::string escaped;
  appendEscaped(escaped, text ? text : "", false);
  return escaped;
}

void getLogFileName(char* name, char* stamp) {
  struct timespec now {};
  struct tm local {};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return;
  const time_t seconds = now.tv_sec;
  if (!localtime_r(&seconds, &local)) return;
  if (!chooseRotatedName(name, local)) return;
  std::snprintf(stamp, 128, "%d-%02d-%02d %02d:%02d:%02d.%03lu", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<unsigned long>(now.tv_nsec / 1000000));
}

int32_t readIniValue(const char* key, char* out, int32_t capacity, const char* iniPath) {
  if (!iniPath) return INI_NO_FILE;
  File file(openIniFile(iniPath));
  if (!file) return INI_NO_FILE;
  std::unique_ptr<char, decltype(&std::free)> line(static_cast<char*>(std::calloc(kIniLineCapacity, 1)),
                                                   &std::free);
  bool inSection = false;
  while (line && std::fgets(line.get(), kIniLineCapacity, file.get())) {
    if (isIniSection(line.get(), kSection)) {
      inSection = true;
      break;
    }
  }
  if (!inSection) return line ? INI_NO_SECTION : INI_NO_KEY;
  if (!key || !out || capacity <= 0) return INI_NO_KEY;
  out[0] = '\0';
  while (std::fgets(line.get(), kIniLineCapacity, file.get())) {
    if (isIniSection(line.get(), nullptr)) return INI_NO_KEY;
    const char* found = matchIniKey(line.get(), key);
    if (!found) continue;
    char* value = line.get() + (found - line.get());
    trimIniValue(value);
    const size_t length = std::strlen(value);
    if (length > static_cast<size_t>(capacity) - 1) return INI_TOO_LONG;
    std::memcpy(out, value, length + 1);
    return INI_FOUND;
  }
  return INI_NO_KEY;
}

bool isIniSection(const char* line, const char* section) {
  if (!line) return false;
  const char* begin = line;
  while (std::isspace(static_cast<unsigned char>(*begin))) ++begin;
  if (*begin != '[') return false;
  const char* end = line + std::strlen(line);
  while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
  if (end - begin < 2 || end[-1] != ']') return false;
  if (!section) return true;
  const char* first = begin + 1;
  const char* last = end - 1;  // the closing bracket
  while (first < last && std::isspace(static_cast<unsigned char>(*first))) ++first;
  if (first == last) return false;
  while (last > first && std::isspace(static_cast<unsigned char>(last[-1]))) --last;
  const size_t length = static_cast<size_t>(last - first);
  return length == std::strlen(section) && strncasecmp(first, section, length) == 0;
}

const char* matchIniKey(const char* line, const char* key) {
  if (!line || !key || line[0] == ';') return nullptr;
  const char* equals = std::strchr(line, '=');
  if (!equals) return nullptr;
  const size_t length = static_cast<size_t>(equals - line);
  if (length != std::strlen(key) || strncasecmp(line, key, length) != 0) return nullptr;
  return equals + 1;
}

void trimIniValue(char* value) {
  if (!value) return;
  size_t length = std::strlen(value);
  while (length > 0 && (value[length - 1] == '\r' || value[length - 1] == '\n')) value[--length] = '\0';
  const char* first = value;
  while (*first == ' ' || *first == '\t') ++first;
  if (*first != '"' && *first != '\'') return;
  const char* closing = std::strrchr(first + 1, *first);
  if (!closing) return;
  const size_t inner = static_cast<size_t>(closing - first - 1);
  std::memmove(value, first + 1, inner);
  value[inner] = '\0';
}
