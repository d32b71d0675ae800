#include "ZKLog.h"

#include "platform/named_mutex.h"
#include "platform/paths.h"

#include <atomic>
#include <cctype>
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
// /tmp; an unreadable folder counts as one.
bool isSharedFolder(const std::string& folder) {
  struct stat st {};
  if (stat(folder.empty() ? "/" : folder.c_str(), &st) != 0) return true;
  return (st.st_mode & 022) != 0 || (st.st_uid != geteuid() && st.st_uid != 0);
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
// opened for other reasons drops the line silently.
File openLogFile(const char* name) {
  const int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) sayLogFileRefused(name, "is a link");
    return nullptr;
  }
  struct stat st {};
  const char* refusal = nullptr;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    refusal = "is no regular file";
  else if (st.st_uid != geteuid())
    refusal = "belongs to another user";
  FILE* file = refusal ? nullptr : fdopen(fd, "a");
  if (refusal) sayLogFileRefused(name, refusal);
  if (!file) close(fd);
  return File(file);
}

// Every text of a line goes through here: the texts come from pages,
// requests and files, and a control character among them must not start a
// line of its own. Line feeds, carriage returns and tabs become \n, \r and
// \t, any other byte below 0x20 becomes \xNN. The program's own texts may
// keep their tabs ("\tComponent api: ").
struct EscapingSink {
  FILE* out;
  bool keepTabs;
};

ssize_t writeEscaped(void* cookie, const char* data, size_t size) {
  const EscapingSink& sink = *static_cast<EscapingSink*>(cookie);
  FILE* out = sink.out;
  const char* run = data;
  const char* const end = data + size;
  for (const char* at = data; at < end; ++at) {
    const unsigned char c = static_cast<unsigned char>(*at);
    if (c >= 0x20 || (c == '\t' && sink.keepTabs)) continue;
    std::fwrite(run, 1, static_cast<size_t>(at - run), out);
    run = at + 1;
    if (c == '\n')
      std::fputs("\\n", out);
    else if (c == '\r')
      std::fputs("\\r", out);
    else if (c == '\t')
      std::fputs("\\t", out);
    else
      std::fprintf(out, "\\x%02x", c);
  }
  std::fwrite(run, 1, static_cast<size_t>(end - run), out);
  return static_cast<ssize_t>(size);
}

void writeEscapedText(FILE* out, const char* text, bool keepTabs) {
  EscapingSink sink{out, keepTabs};
  writeEscaped(&sink, text, std::strlen(text));
}

// The file of the line, opened for appending, with the line's head written.
File beginLine(int32_t level) {
  char name[128] = {0};
  char stamp[128] = {0};
  getLogFileName(name, stamp);
  File file(openLogFile(name));
  if (!file) return nullptr;
  const unsigned long pid = static_cast<unsigned long>(getpid()) % 100000;
  const unsigned long tid = static_cast<unsigned long>(gettid()) % 100000;
  std::fprintf(file.get(), "%s %s [%05lu-%05lu] ", stamp, levelTag(level), pid, tid);
  return file;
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

void buildDatedName(char* name, const struct tm& now) {
  const char* path = zkLog.filePath;
  const char* dot = std::strrchr(path, '.');
  char date[40];
  std::snprintf(date, sizeof date, "%04d%02d%02d", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
  char index[16] = "";
  if (zkLog.rotationIndex > 0) std::snprintf(index, sizeof index, "_%d", zkLog.rotationIndex);
  if (dot) {
    std::snprintf(name, 128, "%.*s_%s%s%s", static_cast<int>(dot - path), path, date, index, dot);
  } else {
    std::snprintf(name, 128, "%s_%s%s", path, date, index);
  }
}

bool isLargerThanMaxSize(const char* name) {
  struct stat st {};
  return zkLog.maxSize > 0 && stat(name, &st) == 0 && st.st_size > zkLog.maxSize;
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
  File file(beginLine(level));
  if (!file) return;
  {
    EscapingSink sink{file.get(), true};
    File filter(fopencookie(&sink, "w", cookie_io_functions_t{nullptr, writeEscaped, nullptr, nullptr}));
    if (filter) std::vfprintf(filter.get(), format, args);
  }
  std::fputc('\n', file.get());
}

int32_t printLogValue(int32_t level, const char* head, const char* value) {
  if (level > zkLog.level) return -2;
  LogLineLock lock;
  File file(beginLine(level));
  if (!file) return 0;
  writeEscapedText(file.get(), head ? head : "", true);
  writeEscapedText(file.get(), value ? value : "", false);
  std::fputc('\n', file.get());
  return 0;
}

void getLogFileName(char* name, char* stamp) {
  struct timespec now {};
  struct tm local {};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return;
  const time_t seconds = now.tv_sec;
  if (!localtime_r(&seconds, &local)) return;
  for (;;) {
    buildDatedName(name, local);
    if (!isLargerThanMaxSize(name)) break;
    ++zkLog.rotationIndex;
  }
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
