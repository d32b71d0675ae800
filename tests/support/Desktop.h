#pragma once
// A private desktop for the suites that meet the programs as a user does: an
// X server (Xvfb), a tray host that embeds XEmbed icons (trayer), a private
// session bus with a real notification server (dunst), and a capture of
// every Notify call on that bus (dbus-monitor). While a Desktop lives, DISPLAY
// and DBUS_SESSION_BUS_ADDRESS name it, so every program the test starts
// uses it. Include after gtest (Xlib's macros clash with it).
#include "support/Loopback.h"
#include "support/Processes.h"
#include "support/TestEnv.h"
#include "support/Xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace testdesk {

inline bool installed(const char* program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

inline bool desktopToolsInstalled() {
  for (const char* tool : {"Xvfb", "trayer", "dunst", "dbus-daemon", "dbus-monitor", "xdotool"})
    if (!installed(tool)) return false;
  return true;
}

// A program started with the current environment, its output in a file.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { kill(SIGKILL); }

  // The program ends with the test process, also when that one is killed.
  bool start(const std::vector<std::string>& argv, const std::string& output = "/dev/null") {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (in < 0 || out < 0) _exit(126);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      execvp(args[0], args.data());
      _exit(127);
    }
    ended_ = pid_ <= 0;
    return pid_ > 0;
  }
  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0 || ended_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    ended_ = true;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return false;
  }
  // Exit code, -signal when a signal ended it; nullopt while it still runs.
  std::optional<int> waitExit(int timeoutMs) {
    if (!testproc::eventually([&] { return !running(); }, timeoutMs)) return std::nullopt;
    return exitCode_;
  }
  void kill(int signal) {
    if (!running()) return;
    ::kill(pid_, signal);
    if (signal == SIGKILL || signal == SIGTERM) waitExit(10000);
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = true;
  int exitCode_ = 0;
};

// A command's standard output, run to its end.
inline std::string outputOf(const std::vector<std::string>& argv, const std::string& scratch) {
  std::remove(scratch.c_str());
  Process process;
  if (!process.start(argv, scratch) || !process.waitExit(20000)) return {};
  return testenv::readFile(scratch);
}

// The real server of the installation that scripts/install made (`from`),
// copied into `folder` beside what is there, with the test credentials in the
// sandbox's product data folder, on free ports (set in `ports` and by
// `portsEnv`). False without the credentials that ctest names.
inline bool installRealServer(const testenv::Sandbox& sandbox, const std::string& from, const std::string& folder,
                              int (&ports)[3], std::optional<testenv::ScopedEnv>& portsEnv) {
  const char* credentials = std::getenv("ULVQUIB_TEST_CREDENTIALS");
  if (!credentials) return false;
  namespace fs = std::filesystem;
  fs::copy(from, folder, fs::copy_options::recursive | fs::copy_options::skip_existing);
  const std::string data = sandbox / "appdata/ULVQUIBTessivane";
  fs::create_directories(data + "/Tempfile");
  fs::copy(std::string(credentials) + "/tls", data + "/tls", fs::copy_options::recursive);
  for (int& port : ports) port = testenv::freePort();
  portsEnv.emplace("ULVQUIB_PORTS", "port=" + std::to_string(ports[0]) + " " + std::to_string(ports[1]) + " " +
                                        std::to_string(ports[2]));
  return true;
}

class Desktop {
 public:
  // Starts everything in `folder` (logs and captures lie there).
  bool start(const std::string& folder) {
    folder_ = folder;
    if (!xvfb_.start("640x480x24")) return false;
    display_.emplace("DISPLAY", xvfb_.name());
    if (!startBus()) return false;
    bus_.emplace("DBUS_SESSION_BUS_ADDRESS", busAddress_);
    if (!capture_.start({"dbus-monitor", "--address", busAddress_,
                         "interface='org.freedesktop.Notifications',member='Notify'"},
                        capturePath()))
      return false;
    // dbus-monitor says it listens by the bus's NameAcquired signal.
    if (!testproc::eventually([&] { return !testenv::readFile(capturePath()).empty(); }, 10000)) return false;
    if (!notifications_.start({"dunst"}, folder_ + "/dunst.log")) return false;
    if (!testproc::eventually([&] { return notificationServerRuns(); }, 10000)) return false;
    return startTrayHost();
  }
  ~Desktop() {
    trayHost_.kill(SIGKILL);
    notifications_.kill(SIGKILL);
    capture_.kill(SIGKILL);
    busDaemon_.kill(SIGKILL);
  }

  const std::string& display() const { return xvfb_.name(); }
  const std::string& busAddress() const { return busAddress_; }

  // Ends the X server at once (a crash, a logout).
  void stopXServer() { xvfb_.stop(); }
  // Stops and continues the notification server: stopped, it takes calls
  // on the bus but answers none.
  void pauseNotifications() { ::kill(notifications_.pid(), SIGSTOP); }
  void resumeNotifications() { ::kill(notifications_.pid(), SIGCONT); }

  // Ends the tray host (as when the desktop's panel restarts) and starts a new one.
  void stopTrayHost() { trayHost_.kill(SIGKILL); }
  bool startTrayHost() {
    if (!trayHost_.start({"trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "32",
                          "--SetDockType", "false"},
                         folder_ + "/trayer.log"))
      return false;
    return testproc::eventually([&] { return trayHostWindow() != 0; }, 10000);
  }
  // The window of the tray host: the owner of _NET_SYSTEM_TRAY_S0.
  unsigned long trayHostWindow() const {
    Display* x = openDisplay();
    if (!x) return 0;
    const Window owner = XGetSelectionOwner(x, XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False));
    XCloseDisplay(x);
    return owner;
  }

  // Runs xdotool on this display; its output.
  std::string xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return outputOf(argv, folder_ + "/xdotool.out");
  }
  // The viewable windows of the WM_CLASS `name`, below the tray host or anywhere.
  std::vector<unsigned long> visibleWindows(const std::string& name) const {
    std::vector<unsigned long> windows;
    std::stringstream lines(xdotool({"search", "--onlyvisible", "--class", name}));
    for (std::string line; std::getline(lines, line);)  // xdotool's complaints are on the same output
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
        windows.push_back(std::stoul(line));
    return windows;
  }
  // The icon of the program in the tray host, embedded and shown; 0 when none.
  unsigned long trayIcon(const std::string& name) const {
    const unsigned long host = trayHostWindow();
    for (unsigned long window : visibleWindows(name))
      if (host && isBelow(window, host)) return window;
    return 0;
  }
  // A menu of the program is shown: a window of its class taller than the
  // tray icon and its tooltip.
  bool menuShown(const std::string& name) const {
    for (unsigned long window : visibleWindows(name))
      if (heightOf(window) > 80) return true;
    return false;
  }
  int heightOf(unsigned long window) const {
    Display* x = openDisplay();
    if (!x) return 0;
    XWindowAttributes attributes{};
    const int height = XGetWindowAttributes(x, window, &attributes) ? attributes.height : 0;
    XCloseDisplay(x);
    return height;
  }
  void rightClick(unsigned long window) const {
    xdotool({"mousemove", "--window", std::to_string(window), "8", "8", "click", "3"});
  }

  // The body of every Notify call so far, in order.
  std::vector<std::string> notificationBodies() const {
    std::vector<std::string> bodies;
    std::stringstream lines(testenv::readFile(capturePath()));
    int strings = -1;  // counts the string arguments of the current Notify call
    for (std::string line; std::getline(lines, line);) {
      if (line.find("member=Notify") != std::string::npos) {
        strings = 0;
        continue;
      }
      if (strings < 0 || line.rfind("   string \"", 0) != 0) continue;
      // app name, app icon, summary, body
      if (++strings == 4) {
        const size_t first = line.find('"');
        bodies.push_back(line.substr(first + 1, line.rfind('"') - first - 1));
        strings = -1;
      }
    }
    return bodies;
  }
  bool waitForNotification(const std::string& body, int timeoutMs = 30000) const {
    return testproc::eventually([&] { return countNotifications(body) > 0; }, timeoutMs);
  }
  size_t countNotifications(const std::string& body) const {
    size_t count = 0;
    for (const std::string& shown : notificationBodies()) count += shown == body;
    return count;
  }

 private:
  std::string capturePath() const { return folder_ + "/notify-capture.txt"; }

  // Windows come and go while a test looks at them (menus, tooltips, a tray
  // host that restarts): an error about a window that vanished is no reason
  // to end the test process, as Xlib's own handler would.
  static int ignoreXError(Display*, XErrorEvent*) { return 0; }
  Display* openDisplay() const {
    XSetErrorHandler(ignoreXError);
    return XOpenDisplay(xvfb_.name().c_str());
  }

  bool startBus() {
    const std::string addressFile = folder_ + "/bus-address.txt";
    if (!busDaemon_.start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, addressFile))
      return false;
    if (!testproc::eventually([&] { return testenv::readFile(addressFile).find('\n') != std::string::npos; }, 10000))
      return false;
    const std::string text = testenv::readFile(addressFile);
    busAddress_ = text.substr(0, text.find('\n'));
    return !busAddress_.empty();
  }

  bool notificationServerRuns() const {
    const std::string reply =
        outputOf({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"},
                 folder_ + "/dbus-send.out");
    return reply.find("boolean true") != std::string::npos;
  }

  // Below a top-level window of the tray host's X client: the owner of the
  // selection may be a hidden window beside the panel that holds the icons.
  bool isBelow(unsigned long window, unsigned long host) const {
    Display* x = openDisplay();
    if (!x) return false;
    const XID clientMask = ~static_cast<XID>(0x1FFFFF);  // the X server's client bits
    bool below = false;
    for (Window current = window; current && !below;) {
      Window root = 0, parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(x, current, &root, &parent, &children, &count)) break;
      if (children) XFree(children);
      below = parent != root && (parent & clientMask) == (host & clientMask);
      current = parent == root ? 0 : parent;
    }
    XCloseDisplay(x);
    return below;
  }

  std::string folder_;
  testenv::XvfbServer xvfb_;
  std::optional<testenv::ScopedEnv> display_, bus_;
  std::string busAddress_;
  Process busDaemon_, capture_, notifications_, trayHost_;
};

}  // namespace testdesk
