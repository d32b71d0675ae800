#pragma once
// The installed worker in a sandbox of its own: a copy of the installation's
// programs in a private folder (its name has a blank, as installations often
// do), every folder, mutex and channel of the platform redirected, a log at
// level 5, and a stand-in monitor that records what reaches the monitor's
// channel, unless the real monitor is asked for.
//
// Every process that runs a program of the private folder is ended when the
// world goes, also those the worker started in sessions of their own.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Tool.h"
#include "platform/named_mutex.h"
#include "platform/wide.h"
#include "support/TestEnv.h"

namespace workertest {

namespace fs = std::filesystem;

constexpr const char* kWorker = "ULVQUIBTessivaneWorker";
constexpr const char* kMonitor = "ULVQUIBTessivaneMonitor";
constexpr const char* kServer = "ULVQUIBTessivane";

// Polls until the condition holds, for at most timeoutMs.
template <typename Condition>
bool eventually(Condition done, int timeoutMs = 15000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline bool isRunning(pid_t pid) {
  if (pid <= 0) return false;
  if (waitpid(pid, nullptr, WNOHANG) == pid) return false;  // our child, now reaped
  if (kill(pid, 0) != 0) return false;
  // A zombie that another parent has not reaped yet has ended too.
  const std::string stat = testenv::readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// The executable a process runs; empty when it is gone or not readable.
inline std::string executableOf(pid_t pid) {
  char target[4096];
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  return std::string(target, static_cast<size_t>(n));
}

class World {
 public:
  enum class Monitor { StandIn, Real, Absent };

  explicit World(Monitor monitor = Monitor::StandIn) {
    fs::create_directories(install_);
    copyProgram(std::string(INSTALLATION) + "/" + kWorker, kWorker);
    if (monitor == Monitor::StandIn) copyProgram(STAND_IN_MONITOR, kMonitor);
    if (monitor == Monitor::Real) {
      copyProgram(std::string(INSTALLATION) + "/" + kMonitor, kMonitor);
      copyProgram(std::string(INSTALLATION) + "/" + kServer, kServer);
      fs::copy(std::string(INSTALLATION) + "/ULV", install_ + "/ULV", fs::copy_options::recursive);
      if (fs::exists(std::string(INSTALLATION) + "/com"))
        fs::copy(std::string(INSTALLATION) + "/com", install_ + "/com", fs::copy_options::recursive);
    }
    fs::create_directories(sandbox.logDir());
    sandbox.writeIni(sandbox / "system", "Log File=" + sandbox.logDir() + "/log.txt\nLog Level=5\n");
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  testenv::Sandbox sandbox;  // ends what the test left running
  const std::string& install() const { return install_; }
  std::string program(const std::string& name) const { return install_ + "/" + name; }

  void copyProgram(const std::string& from, const std::string& name) const {
    fs::copy_file(from, program(name), fs::copy_options::overwrite_existing);
    fs::permissions(program(name), fs::perms::owner_all);
  }

  // How a program is started beyond its arguments: the folder it runs in,
  // where its standard error goes, and variables set (or, without a value,
  // removed) in its environment alone.
  struct Launch {
    std::string cwd;
    std::string errorFile = "/dev/null";
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  };

  // Starts a program of the private folder with the arguments, in a session
  // of its own, standard streams on /dev/null unless `launch` says otherwise.
  pid_t start(const std::string& name, const std::vector<std::string>& args, const Launch& launch) {
    std::vector<std::string> argv{program(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& word : argv) raw.push_back(word.data());
    raw.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      setsid();
      const int devNull = open("/dev/null", O_RDWR);
      const int errors = open(launch.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(devNull, 0);
      dup2(devNull, 1);
      dup2(errors, 2);
      for (const auto& [variable, value] : launch.environment) {
        if (value) setenv(variable.c_str(), value->c_str(), 1);
        else unsetenv(variable.c_str());
      }
      if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(126);
      execv(raw[0], raw.data());
      _exit(127);
    }
    return pid;
  }
  pid_t start(const std::string& name, const std::vector<std::string>& args, const std::string& cwd = "") {
    Launch launch;
    launch.cwd = cwd;
    return start(name, args, launch);
  }
  pid_t startWorker(const std::vector<std::string>& args, const std::string& cwd = "") {
    return start(kWorker, args, cwd);
  }

  // The exit code of our child, -signal when a signal ended it, and
  // kStillRunning when it did not end in time.
  static constexpr int kStillRunning = -1000;
  static int exitCode(pid_t pid, int timeoutMs = 60000) {
    int status = 0;
    const bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
    if (!ended) return kStillRunning;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  int runWorker(const std::vector<std::string>& args, const std::string& cwd = "") {
    return exitCode(startWorker(args, cwd));
  }

  // ---- What happened ----------------------------------------------------------

  std::vector<std::string> logLines() const { return sandbox.logLines(); }
  size_t logCount(const std::string& text) const {
    size_t n = 0;
    for (const std::string& line : logLines()) n += line.find(text) != std::string::npos;
    return n;
  }

  // The stand-in's lines: "<pid> started", "<pid> <instruction> <from>".
  std::vector<std::string> records() const { return testenv::readLines(recordPath_); }
  size_t recordCount(const std::string& text) const {
    size_t n = 0;
    for (const std::string& line : records()) n += line.find(text) != std::string::npos;
    return n;
  }
  // Pids of the stand-ins that started, in order.
  std::vector<pid_t> standInsStarted() const {
    std::vector<pid_t> pids;
    for (const std::string& line : records())
      if (line.size() > 8 && line.compare(line.size() - 8, 8, " started") == 0) pids.push_back(std::stoi(line));
    return pids;
  }

  // The processes that run a program of the private folder, by program name.
  std::multimap<std::string, pid_t> ourProcesses() const {
    std::multimap<std::string, pid_t> found;
    const std::string prefix = install_ + "/";
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      const std::string exe = executableOf(pid);
      if (exe.compare(0, prefix.size(), prefix) != 0 || !isRunning(pid)) continue;
      std::string program = exe.substr(prefix.size());
      if (const size_t deleted = program.find(" (deleted)"); deleted != std::string::npos) program.resize(deleted);
      found.emplace(program, pid);
    }
    return found;
  }
  size_t countRunning(const std::string& program) const { return ourProcesses().count(program); }

  // True while a living process holds the per-user mutex of that name. A
  // holder that died leaves it abandoned, which the first probe clears.
  static bool isMutexHeld(const std::string& name) {
    const std::wstring wide = platform::utf8ToWideReplacing(name);
    for (int probe = 0; probe < 2; ++probe) {
      std::unique_ptr<platform::NamedMutex> mutex(getMutexLock(wide.c_str(), 0));
      if (!mutex) continue;
      mutex->release();
      return false;
    }
    return true;
  }

  void endOurProcesses() const {
    for (int round = 0; round < 5; ++round) {
      const auto processes = ourProcesses();
      if (processes.empty()) return;
      for (const auto& [name, pid] : processes) kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

 private:
  std::string install_ = sandbox / "my install";
  std::string recordPath_ = sandbox / "record.txt";
  testenv::ScopedEnv record_{"STAND_IN_RECORD", recordPath_};
  testenv::ScopedEnv bus_{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (sandbox / "no-bus")};
};

}  // namespace workertest
