#pragma once
// A private X server for the suites that watch windows, and client windows
// made as a toolkit and a window manager leave them. Include after gtest:
// Xlib's macros (None, Bool) clash with it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

extern char** environ;

namespace testenv {

inline bool xvfbInstalled() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((dir + "/Xvfb").c_str(), X_OK) == 0) return true;
  return false;
}

// Xvfb on a display number it picks itself, so parallel suites never meet.
class XvfbServer {
 public:
  XvfbServer() = default;
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  ~XvfbServer() { end(SIGTERM); }

  bool start(const std::string& screen = "320x240x24") {
    int fds[2];
    if (pipe(fds) != 0) return false;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset",
                          "-screen", "0", screen.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) pid_ = -1;
    const bool ready = rc == 0 && readDisplayNumber(fds[0]);
    close(fds[0]);
    return ready;
  }
  const std::string& name() const { return name_; }
  // Ends the X server at once, as a crash or a logout does.
  void stop() { end(SIGKILL); }

 private:
  void end(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool readDisplayNumber(int fd) {
    std::string number;
    for (char c = 0; c != '\n';) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1 || read(fd, &c, 1) != 1) return false;
      if (c != '\n') number += c;
    }
    name_ = ":" + number;
    return !number.empty();
  }

  pid_t pid_ = -1;
  std::string name_;
};

inline Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// A client window as a toolkit and a window manager leave it: the process id,
// the title (_NET_WM_NAME, or only the old WM_NAME) and the manager's WM_STATE.
inline Window makeWindow(Display* display, const std::string& title, pid_t pid, bool modernTitle = true) {
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
  unsigned long processId = static_cast<unsigned long>(pid);
  XChangeProperty(display, window, atom(display, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&processId), 1);
  if (modernTitle)
    XChangeProperty(display, window, atom(display, "_NET_WM_NAME"), atom(display, "UTF8_STRING"), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
  else
    XStoreName(display, window, title.c_str());
  long state[2] = {NormalState, None};
  const Atom wmState = atom(display, "WM_STATE");
  XChangeProperty(display, window, wmState, wmState, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state), 2);
  XSync(display, False);
  return window;
}

inline bool isAbove(Display* display, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(display, window, atom(display, "_NET_WM_STATE"), 0, 64, False, XA_ATOM, &type, &format,
                     &count, &after, &data);
  bool above = false;
  for (unsigned long i = 0; data && i < count; ++i)
    above = above || reinterpret_cast<unsigned long*>(data)[i] == atom(display, "_NET_WM_STATE_ABOVE");
  if (data) XFree(data);
  return above;
}

}  // namespace testenv
