#pragma once
// A forked helper process for the cross-process suites: it runs a set-up
// body, says it is ready, and then lives until it ends itself or the test
// kills it.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testproc {

class Child {
 public:
  explicit Child(const std::function<void()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      body();
      const char ready = 1;
      (void)!write(fds[1], &ready, 1);
      for (;;) pause();
    }
    close(fds[1]);
    readyFd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (readyFd_ >= 0) close(readyFd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool waitReady(int timeoutMs = 10000) const {
    pollfd p{readyFd_, POLLIN, 0};
    char byte;
    return poll(&p, 1, timeoutMs) == 1 && read(readyFd_, &byte, 1) == 1;
  }
  bool running() const { return !ended_ && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Its exit code; -1 when it did not end within the time or was killed by a signal.
  int exitCode(int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int readyFd_ = -1;
  bool ended_ = false;
};

// Polls until the condition holds, for at most timeoutMs.
inline bool eventually(const std::function<bool()>& condition, int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The processes whose program (/proc/PID/exe) is `exe`, or lies below it
// when it ends in "/".
inline std::vector<pid_t> processesOf(const std::string& exe) {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const std::string program = std::filesystem::read_symlink(entry.path() / "exe", ec).string();
    if (exe.back() == '/' ? program.rfind(exe, 0) == 0 : program == exe) pids.push_back(std::stoi(name));
  }
  return pids;
}

}  // namespace testproc
