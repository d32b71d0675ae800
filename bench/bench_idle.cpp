// What the server costs while nobody calls it: the installed program runs in
// a sandbox on free ports, and after a settling second its CPU time
// (utime + stime of /proc/PID/stat, and the finer run time of the threads'
// schedstat) and its threads' wake-ups (context switches of
// /proc/PID/task/*/status) are taken over N seconds.
//
//   bench_idle [--seconds N] [--server PROGRAM]
//
// Without --server the program is installed from this build by
// scripts/install; --server measures another build's program the same way.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/Loopback.h"
#include "support/TestEnv.h"

namespace {

struct Options {
  int seconds = 20;
  std::string server;
};

bool readOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc)
      options.seconds = std::atoi(argv[++i]);
    else if (arg == "--server" && i + 1 < argc)
      options.server = argv[++i];
    else
      return false;
  }
  return options.seconds > 0;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// CPU time of every thread of the process, dead ones included, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Field 3 (state) comes first after the name; utime and stime are fields 14 and 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Time on the CPU of the live threads in seconds, to the nanosecond
// (/proc/PID/task/*/schedstat), where utime and stime count whole ticks.
double runSeconds(pid_t pid) {
  unsigned long long total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long nanoseconds = 0;
    if (in >> nanoseconds) total += nanoseconds;
  }
  return static_cast<double>(total) / 1e9;
}

// Context switches of the live threads: each one is a wake-up of an idle thread.
unsigned long long wakeUps(pid_t pid) {
  unsigned long long total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

bool listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address;
  const socklen_t length = testenv::loopbackAddress(false, port, address);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  close(fd);
  return connected;
}

pid_t startServer(const std::string& program, const std::string& output) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execl(program.c_str(), program.c_str(), "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!readOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: bench_idle [--seconds N] [--server PROGRAM]\n");
    return 2;
  }
  testenv::Sandbox sandbox;
  const std::string data = sandbox / "appdata/ULVQUIBTessivane";
  std::filesystem::create_directories(data + "/Tempfile");
  if (!run("'" ULVQUIB_SCRIPTS_DIR "/make-credentials' '" + data + "' >/dev/null")) return 1;
  std::string program = options.server;
  if (program.empty()) {
    if (!run("ULVQUIB_BUILD_DIR='" ULVQUIB_BUILD_DIR "' '" ULVQUIB_SCRIPTS_DIR "/install' '" + (sandbox / "install") +
             "' >/dev/null"))
      return 1;
    program = sandbox / "install/ULVQUIBTessivane";
  }
  const int port = testenv::freePort();
  const int more[2] = {testenv::freePort(), testenv::freePort()};
  testenv::ScopedEnv ports("ULVQUIB_PORTS", "port=" + std::to_string(port) + " " + std::to_string(more[0]) + " " +
                                                std::to_string(more[1]));

  const pid_t pid = startServer(program, sandbox / "output.txt");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!listening(port) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!listening(port)) {
    std::fprintf(stderr, "bench_idle: the server did not listen on %d\n", port);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up settles

  const double cpuBefore = cpuSeconds(pid);
  const double runBefore = runSeconds(pid);
  const unsigned long long wakeBefore = wakeUps(pid);
  std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
  const double cpu = cpuSeconds(pid) - cpuBefore;
  const double run = runSeconds(pid) - runBefore;
  const unsigned long long wakes = wakeUps(pid) - wakeBefore;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);

  std::printf("Idle server over %d s: CPU (utime+stime) %.2f ms per second, on CPU (schedstat) %.3f ms per second, "
              "%.1f wake-ups per second\n",
              options.seconds, cpu * 1e3 / options.seconds, run * 1e3 / options.seconds,
              static_cast<double>(wakes) / options.seconds);
  return 0;
}
