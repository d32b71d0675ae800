#pragma once
// Helpers shared by the test suites: a temporary folder that is removed
// afterwards, environment overrides that are undone, file reading, and a
// clean log state.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Log.h"
#include "ZKLog.h"
#include "platform/process_list.h"

namespace testenv {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ulvquib-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or with nullopt unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      setenv(name_.c_str(), value->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every file in the folder, sorted by name.
inline std::vector<std::string> listFiles(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Logging off and the writer unconfigured, as at process start.
inline void resetLogState() {
  logEnabled = false;
  logPrefix[0] = '\0';
  zkLog.level = 0;
  zkLog.maxSize = 0;
  zkLog.rotationIndex = 0;
  zkLog.filePath[0] = '\0';
  zkLog.initialised = 0;
}

// A hermetic world: every folder the platform resolves points into one
// temporary folder, and the log state is reset.
class Sandbox {
 public:
  Sandbox()
      : appData_("ULVQUIB_APPDATA_DIR", mk("appdata")),
        temp_("ULVQUIB_TEMP_DIR", mk("temp")),
        system_("ULVQUIB_SYSTEM_DIR", mk("system")),
        home_("HOME", mk("home")),
        dump_("ULVQUIB_DUMP_DIR", mk("dump")),
        desktop_("ULVQUIB_DESKTOP_DIR", mk("desktop")),
        runtime_("ULVQUIB_RUNTIME_DIR", dir_ / "runtime"),
        lock_("ULVQUIB_LOCK_DIR", mk("lock")),
        // The root import writes these system folders when run as root.
        trust_("ULVQUIB_TRUST_DIR", dir_ / "trust"),
        firefoxPolicy_("ULVQUIB_FIREFOX_POLICY_DIR", dir_ / "firefox-policies") {
    resetLogState();
  }
  ~Sandbox() {
    endProcessesStartedHere();
    resetLogState();
  }

  const TempDir& dir() const { return dir_; }
  std::string operator/(const std::string& name) const { return dir_ / name; }

  // Switches logging on into <sandbox>/logs/log.txt (dated by the writer)
  // through an ini in the system folder; returns setLog's answer.
  bool enableLog(const char* prefix, const std::string& extraKeys = "") const {
    std::filesystem::create_directories(dir_ / "logs");
    writeIni(dir_ / "system", "Log File=" + logDir() + "/log.txt\nLog Level=5\n" + extraKeys);
    return setLog(prefix);
  }
  std::string logDir() const { return dir_ / "logs"; }
  // All lines of every log file in the log folder, files in name order.
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(logDir())) return lines;
    for (const std::string& name : listFiles(logDir())) {
      auto more = readLines(logDir() + "/" + name);
      lines.insert(lines.end(), more.begin(), more.end());
    }
    return lines;
  }

  // Writes an ini file with the product's section and the given key lines.
  std::string writeIni(const std::string& folder, const std::string& keys) const {
    const std::string path = folder + "/ULVQUIBTessivane.ini";
    writeFile(path, "[ULVQUIBTessivane]\n" + keys);
    return path;
  }

 private:
  // What a test started under these folders and left running (a watchdog
  // restarted by the programs it watched, say) would otherwise poll the
  // removed folders for the rest of the machine's life. While the folder of
  // named objects points here, the process list holds exactly those; a few
  // rounds catch what an ended process started on its way out.
  static void endProcessesStartedHere() {
    for (int round = 0; round < 5; ++round) {
      std::vector<platform::ProcessEntry> processes;
      if (!platform::listUserProcesses(processes)) return;
      bool ended = false;
      for (const platform::ProcessEntry& process : processes)
        if (process.pid != getpid()) ended = platform::killProcessNow(process) || ended;
      if (!ended) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  TempDir dir_;  // first: the overrides below point into it

  std::string mk(const std::string& name) {
    std::filesystem::create_directories(dir_ / name);
    return dir_ / name;
  }

  ScopedEnv appData_, temp_, system_, home_, dump_, desktop_, runtime_, lock_, trust_, firefoxPolicy_;
};

}  // namespace testenv
