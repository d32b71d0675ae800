#include "platform/process.h"

#include "platform/paths.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool endsWithExe(const std::string& name) {
  return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0;
}

bool isExecutableFile(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// The file to run for `name` in `dir`: the name as written, else without ".exe".
std::string executableIn(const std::string& dir, const std::string& name) {
  const std::string prefix = dir.empty() ? std::string() : dir + "/";
  if (isExecutableFile(prefix + name)) return prefix + name;
  if (endsWithExe(name) && isExecutableFile(prefix + name.substr(0, name.size() - 4)))
    return prefix + name.substr(0, name.size() - 4);
  return {};
}

std::vector<std::string> searchFolders() {
  std::vector<std::string> dirs;
  if (std::string own = executableDir(); !own.empty()) dirs.push_back(own);
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (size_t end; (end = list.find(':', start)) != std::string::npos; start = end + 1)
    dirs.push_back(list.substr(start, end - start));
  dirs.push_back(list.substr(start));
  return dirs;
}

std::string resolveProgram(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return executableIn("", name);
  for (const std::string& dir : searchFolders()) {
    if (dir.empty()) continue;  // an empty PATH entry would mean the current folder
    if (std::string found = executableIn(dir, name); !found.empty()) return found;
  }
  return {};
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool ready = false;

  SpawnSetup() {
    if (posix_spawnattr_init(&attr) != 0) return;
    if (posix_spawn_file_actions_init(&actions) != 0) {
      posix_spawnattr_destroy(&attr);
      return;
    }
    ready = configure();
  }
  ~SpawnSetup() {
    if (!ready) return;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool configure() {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    const bool ok = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                        POSIX_SPAWN_SETSIGDEF) == 0 &&
                    posix_spawnattr_setsigmask(&attr, &none) == 0 &&
                    posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
                    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
                    posix_spawn_file_actions_adddup2(&actions, 1, 2) == 0 &&
                    posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    if (!ok) {
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
    }
    return ok;
  }
};

}  // namespace

std::vector<std::string> splitCommandLine(const std::string& commandLine) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (char c : commandLine) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (isBlank(c) && !quoted) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

bool raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

pid_t spawnHidden(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  const std::string program = resolveProgram(argv[0]);
  if (program.empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);

  SpawnSetup setup;
  if (!setup.ready) return -1;
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), environ) != 0) return -1;
  return pid;
}

int waitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void reapWhenDone(pid_t pid) {
  try {
    std::thread([pid] { waitForExit(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: reap it now if it has already ended.
    waitpid(pid, nullptr, WNOHANG);
  }
}

}  // namespace platform
