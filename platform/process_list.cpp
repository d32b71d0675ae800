#include "platform/process_list.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <limits.h>
#include <memory>
#include <sstream>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr char kDeletedSuffix[] = " (deleted)";

std::string procPath(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The executable a process runs; a program replaced on disk while it runs
// still counts under its name.
std::string executableName(pid_t pid) {
  char target[PATH_MAX];
  const ssize_t n = readlink(procPath(pid, "exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string path(target, static_cast<size_t>(n));
  if (endsWith(path, kDeletedSuffix)) path.resize(path.size() - (sizeof kDeletedSuffix - 1));
  return baseName(path);
}

// The first word of the command line, for processes whose executable link we
// may not read (those that made themselves undumpable).
std::string commandName(pid_t pid) {
  std::ifstream in(procPath(pid, "cmdline"), std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return baseName(first);
}

std::string processName(pid_t pid) {
  std::string name = executableName(pid);
  return name.empty() ? commandName(pid) : name;
}

// The real user id from /proc/PID/status; false when the process is gone.
bool realUserOf(pid_t pid, uid_t& uid) {
  std::ifstream in(procPath(pid, "status"));
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 4, "Uid:") != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long value;
    if (!(fields >> value)) return false;
    uid = static_cast<uid_t>(value);
    return true;
  }
  return false;
}

// A redirected folder of named objects (ULVQUIB_RUNTIME_DIR, or the root of
// the users' runtime folders, ULVQUIB_USER_RUNTIME_ROOT) makes a world of its
// own, as a second logon session would: only the processes that run with the
// same redirection belong to it, so that parallel installations (the tests')
// never end each other's programs. Without one, every process of the user.
bool sharesRuntimeFolder(pid_t pid) {
  std::vector<std::string> wanted;
  for (const char* name : {"ULVQUIB_RUNTIME_DIR", "ULVQUIB_USER_RUNTIME_ROOT"})
    if (const char* folder = std::getenv(name); folder && *folder) wanted.push_back(std::string(name) + "=" + folder);
  if (wanted.empty()) return true;
  std::ifstream in(procPath(pid, "environ"), std::ios::binary);
  for (std::string entry; !wanted.empty() && std::getline(in, entry, '\0');)
    wanted.erase(std::remove(wanted.begin(), wanted.end(), entry), wanted.end());
  return wanted.empty();
}

bool isOwnProcess(pid_t pid) {
  uid_t uid;
  return realUserOf(pid, uid) && uid == geteuid() && sharesRuntimeFolder(pid);
}

pid_t pidOfEntry(const char* name) {
  if (!std::isdigit(static_cast<unsigned char>(name[0]))) return 0;
  char* end = nullptr;
  const long value = std::strtol(name, &end, 10);
  return (*end == '\0' && value > 0 && value <= INT_MAX) ? static_cast<pid_t>(value) : 0;
}

bool equalText(const std::string& a, const std::string& b, bool ignoreCase) {
  return a.size() == b.size() && (ignoreCase ? strcasecmp(a.c_str(), b.c_str()) == 0 : a == b);
}

// The process is held by a pid file descriptor while it is checked again, so
// that the signal cannot reach another process that took over its pid.
// (The system calls are made directly: this C library's header for them
// lacks C linkage.)
bool signalIfStillSame(const ProcessEntry& process, int signal) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, process.pid, 0));
  if (pidfd < 0) return false;
  const bool same = isOwnProcess(process.pid) && processName(process.pid) == process.name;
  const bool sent = same && syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
  close(pidfd);
  return sent;
}

}  // namespace

bool listUserProcesses(std::vector<ProcessEntry>& processes) {
  processes.clear();
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), &closedir);
  if (!proc) return false;
  while (const dirent* entry = readdir(proc.get())) {
    const pid_t pid = pidOfEntry(entry->d_name);
    if (pid == 0 || !isOwnProcess(pid)) continue;
    std::string name = processName(pid);
    if (!name.empty()) processes.push_back({pid, std::move(name)});
  }
  return true;
}

bool processNameMatches(const std::string& wanted, const std::string& name, bool ignoreCase) {
  if (equalText(wanted, name, ignoreCase)) return true;
  const std::string exe = ".exe";
  if (wanted.size() <= exe.size()) return false;
  const std::string suffix = wanted.substr(wanted.size() - exe.size());
  if (!equalText(suffix, exe, ignoreCase)) return false;
  return equalText(wanted.substr(0, wanted.size() - exe.size()), name, ignoreCase);
}

bool terminateProcess(const ProcessEntry& process) { return signalIfStillSame(process, SIGTERM); }

bool killProcessNow(const ProcessEntry& process) { return signalIfStillSame(process, SIGKILL); }

}  // namespace platform
