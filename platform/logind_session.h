#pragma once
// Internal to the channel: the changes of the user's session as systemd-logind
// reports them on the system bus, turned into session-change codes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class LogindSession {
 public:
  // NULL when no system bus runs or the process belongs to no session;
  // `why` then says which, for the log.
  static std::unique_ptr<LogindSession> watch(std::string& why);
  ~LogindSession();
  LogindSession(const LogindSession&) = delete;
  LogindSession& operator=(const LogindSession&) = delete;

  // What to poll for, and for how long at most (-1: no limit).
  int fd() const;
  short events() const;
  int timeoutMs() const;
  // Handles what the bus has; appends the session changes it reported.
  void process(std::vector<std::uint64_t>& changes);

  struct Bus;

 private:
  explicit LogindSession(std::unique_ptr<Bus> bus);
  std::unique_ptr<Bus> bus_;
};

}  // namespace platform
