/*
 * Subscribes to the Lock, Unlock and PropertiesChanged signals of one logind session and turns
 * them into session-change codes. watch() opens the system bus, finds the session and registers
 * the handlers with a raw pointer to a shared Bus. The caller then polls with fd(), events() and
 * timeoutMs() and calls process(), which runs the handlers; they append their codes through
 * Bus::report to the list given to that call.
 */
#include "platform/logind_session.h"

#include "platform/channel.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <time.h>
#include <unistd.h>

namespace platform {

// Shared with the signal handlers, which get its address as their data pointer, so it must stay in
// place while a slot is registered; moving the unique_ptr that owns it is fine.
struct LogindSession::Bus {
  sd_bus* bus = nullptr;
  sd_bus_slot* slots[3] = {};
  bool remote = false;
  std::vector<std::uint64_t>* changes = nullptr;  // set while process() runs

  // The slots go before the connection they are registered on. watch() can fail halfway, so these
  // pointers may still be null, which sd-bus accepts.
  ~Bus() {
    for (sd_bus_slot* slot : slots) sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }
  void report(std::uint64_t change) {
    if (changes) changes->push_back(change);
  }
};

namespace {

constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kSessionInterface[] = "org.freedesktop.login1.Session";

int onLock(sd_bus_message*, void* data, sd_bus_error*) {
  static_cast<LogindSession::Bus*>(data)->report(kSessionLock);
  return 0;
}

int onUnlock(sd_bus_message*, void* data, sd_bus_error*) {
  static_cast<LogindSession::Bus*>(data)->report(kSessionUnlock);
  return 0;
}

// PropertiesChanged(s interface, a{sv} changed, as invalidated): only the
// session's "Active" matters; a session that becomes active was connected.
int onPropertiesChanged(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* bus = static_cast<LogindSession::Bus*>(data);
  const char* interface = nullptr;
  if (sd_bus_message_read(m, "s", &interface) < 0 || std::strcmp(interface, kSessionInterface) != 0) return 0;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
  // Each entry's value must be read or skipped before the entry is left, or the cursor could not
  // move on. A malformed entry ends the walk; a change reported before it stands.
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) < 0) return 0;
    int active = 0;
    if (std::strcmp(name, "Active") == 0 && sd_bus_message_read(m, "v", "b", &active) >= 0) {
      if (bus->remote)
        bus->report(active ? kRemoteConnect : kRemoteDisconnect);
      else
        bus->report(active ? kConsoleConnect : kConsoleDisconnect);
    } else if (sd_bus_message_skip(m, "v") < 0) {
      return 0;
    }
    if (sd_bus_message_exit_container(m) < 0) return 0;
  }
  return 0;
}

// The session of this process, else the user's graphical session.
bool findSessionId(std::string& id) {
  char* found = nullptr;
  // Process id 0 means the calling process; one that runs outside a login session has none of its
  // own, hence the second lookup by user.
  if (sd_pid_get_session(0, &found) < 0 && sd_uid_get_display(geteuid(), &found) < 0) return false;
  id = found;
  std::free(found);
  return true;
}

bool sessionObjectPath(sd_bus* bus, const std::string& id, std::string& path) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const char* object = nullptr;
  int rc = sd_bus_call_method(bus, kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                              "GetSession", &error, &reply, "s", id.c_str());
  if (rc >= 0) rc = sd_bus_message_read(reply, "o", &object);
  // The path points into the reply, so it is copied before the reply is released.
  if (rc >= 0) path = object;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return rc >= 0;
}

}  // namespace

LogindSession::LogindSession(std::unique_ptr<Bus> bus) : bus_(std::move(bus)) {}
LogindSession::~LogindSession() = default;

std::unique_ptr<LogindSession> LogindSession::watch(std::string& why) {
  auto b = std::make_unique<Bus>();
  if (sd_bus_open_system(&b->bus) < 0) {
    why = "no system bus";
    return nullptr;
  }
  std::string id, path;
  if (!findSessionId(id) || !sessionObjectPath(b->bus, id, path)) {
    why = "no logind session";
    return nullptr;
  }
  // Read once, and decides between remote and console codes for the whole watch; an error is
  // negative and counts as console.
  b->remote = sd_session_is_remote(id.c_str()) > 0;
  Bus* raw = b.get();
  if (sd_bus_match_signal(b->bus, &b->slots[0], kLogind, path.c_str(), kSessionInterface, "Lock", onLock, raw) < 0 ||
      sd_bus_match_signal(b->bus, &b->slots[1], kLogind, path.c_str(), kSessionInterface, "Unlock", onUnlock, raw) <
          0 ||
      sd_bus_match_signal(b->bus, &b->slots[2], kLogind, path.c_str(), "org.freedesktop.DBus.Properties",
                          "PropertiesChanged", onPropertiesChanged, raw) < 0) {
    why = "logind signals cannot be watched";
    return nullptr;
  }
  return std::unique_ptr<LogindSession>(new LogindSession(std::move(b)));
}

int LogindSession::fd() const { return sd_bus_get_fd(bus_->bus); }

short LogindSession::events() const {
  int events = sd_bus_get_events(bus_->bus);
  return static_cast<short>(events < 0 ? POLLIN : events);
}

// sd-bus gives an absolute CLOCK_MONOTONIC time in microseconds.
int LogindSession::timeoutMs() const {
  std::uint64_t until = 0;
  if (sd_bus_get_timeout(bus_->bus, &until) < 0 || until == UINT64_MAX) return -1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000u + now.tv_nsec / 1000;
  // Rounded up, so that a poll does not end just before the deadline and spin: 1500 us left gives
  // (1500 + 999) / 1000 = 2 ms.
  return until <= nowUs ? 0 : static_cast<int>((until - nowUs + 999) / 1000);
}

void LogindSession::process(std::vector<std::uint64_t>& changes) {
  bus_->changes = &changes;
  // One call handles at most one message, so it repeats until nothing is left or an error comes
  // back.
  while (sd_bus_process(bus_->bus, nullptr) > 0) {
  }
  bus_->changes = nullptr;
}

}  // namespace platform
