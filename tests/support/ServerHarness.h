#pragma once
// The server's daemons in a sandbox, real clients against them, and the
// dispatcher that the server library leaves to its program: here a fake that
// answers with what it was given.
//
// The TLS credentials are made once per test run by the ctest fixture
// "server_credentials" (ULVQUIB_TEST_CREDENTIALS names its folder); a suite
// run on its own makes them once per process.
#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Json.h"
#include "Key.h"
#include "Tessivane.h"
#include "Tool.h"
#include "platform/wide.h"
#include "support/JsonText.h"
#include "support/Daemons.h"
#include "support/Loopback.h"
#include "support/TestEnv.h"

// ---- The fake dispatcher -------------------------------------------------------

namespace fakedispatch {
inline std::atomic<int> calls{0};
inline std::mutex lastMutex;
inline std::string lastOrigin;
inline pthread_t lastThread{};  // the daemon thread that called last
}  // namespace fakedispatch

// Replies "result" = the request's "FunctionName" and "Origin" = the origin it
// got; "NoReply" gives none, "Empty" an empty map.
JsonMap* dispatchRequest(const JsonMap* request, const char* origin) {
  ++fakedispatch::calls;
  {
    std::lock_guard<std::mutex> lock(fakedispatch::lastMutex);
    fakedispatch::lastOrigin = origin ? origin : "(null)";
    fakedispatch::lastThread = pthread_self();
  }
  std::unique_ptr<char, decltype(&std::free)> name(getJsonMapValue(request, "FunctionName"), &std::free);
  const std::string function = name ? name.get() : "";
  if (function == "NoReply") return nullptr;
  JsonMap* reply = newJsonMap();
  if (function == "Empty") return reply;
  setJsonMapValue(reply, "result", function.c_str());
  setJsonMapValue(reply, "Origin", origin);
  return reply;
}

namespace servertest {

// ---- Processes and clients -------------------------------------------------------

struct Run {
  int exitCode = -1;
  std::string output;
};

// Runs the program with standard input and error on /dev/null; its standard output.
inline Run runProgram(const std::vector<std::string>& argv) {
  Run run;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return run;
  // Built before the fork: the daemons' threads may hold the allocator's lock.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    const int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDERR_FILENO);
    close(pipeFds[0]);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipeFds[1]);
  char buffer[4096];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    run.output.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

struct Reply {
  int curlExit = -1;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;

  bool hasHeader(const std::string& name) const { return header(name) != nullptr; }
  const std::string* header(const std::string& name) const {
    for (const auto& [key, value] : headers)
      if (strcasecmp(key.c_str(), name.c_str()) == 0) return &value;
    return nullptr;
  }
  // The body's JSON with every value Base64-decoded.
  std::map<std::string, std::string> values() const {
    std::map<std::string, std::string> decoded;
    JsonMapPtr map(parseJsonMap(body.c_str()));
    for (int32_t i = 0; map && i < map->count; ++i) {
      std::unique_ptr<char, decltype(&std::free)> value(base64UrlDecode(map->entries[i].value), &std::free);
      decoded[map->entries[i].key] = value ? value.get() : "";
    }
    return decoded;
  }
};

// The last response of curl's "-D -" output (headers, blank line, body).
inline Reply parseCurlOutput(const Run& run) {
  Reply reply;
  reply.curlExit = run.exitCode;
  size_t start = run.output.rfind("HTTP/");
  if (start == std::string::npos) return reply;
  const size_t end = run.output.find("\r\n\r\n", start);
  const std::string head = run.output.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (end != std::string::npos) reply.body = run.output.substr(end + 4);
  size_t lineStart = 0;
  for (bool first = true; lineStart < head.size(); first = false) {
    size_t lineEnd = head.find("\r\n", lineStart);
    if (lineEnd == std::string::npos) lineEnd = head.size();
    const std::string line = head.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 2;
    if (first) {
      const size_t blank = line.find(' ');
      reply.status = blank == std::string::npos ? 0 : std::atoi(line.c_str() + blank + 1);
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t valueStart = colon + 1;
    while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
    reply.headers.emplace_back(line.substr(0, colon), line.substr(valueStart));
  }
  return reply;
}

// ---- Credentials and ports ----------------------------------------------------------

inline bool hasCredentials(const std::string& folder) {
  for (const char* name : {"server-ec.crt", "server-ec.key", "server-rsa.crt", "server-rsa.key", "root-ec.crt",
                           "root-rsa.crt"})
    if (!std::filesystem::exists(folder + "/tls/" + name)) return false;
  return true;
}

// A folder whose tls/ holds a complete set of credentials.
inline std::string credentialsSource() {
  const char* shared = std::getenv("ULVQUIB_TEST_CREDENTIALS");
  if (shared && hasCredentials(shared)) return shared;
  static testenv::TempDir ownFolder;
  static const bool made =
      runProgram({ULVQUIB_SCRIPTS_DIR "/make-credentials", ownFolder.path()}).exitCode == 0;
  return made ? ownFolder.path() : std::string();
}

// Copies the credentials into the sandbox's product data folder, makes its
// "Tempfile" folder, where the port probe writes, and holds the folder, as
// the server's start does; false while that folder is refused, when its path
// would name the root.
inline bool installCredentials() {
  const std::string source = credentialsSource();
  std::unique_ptr<wchar_t, decltype(&std::free)> folder(getCopyPath("ULVQUIBTessivane"), &std::free);
  std::string target;
  if (source.empty() || !folder || !platform::wideToUtf8(folder.get(), target) || target.empty()) return false;
  std::filesystem::create_directories(target + "/tls");
  std::filesystem::create_directories(target + "/Tempfile");
  std::filesystem::copy(source + "/tls", target + "/tls", std::filesystem::copy_options::overwrite_existing |
                                                                  std::filesystem::copy_options::recursive);
  return holdDataFolder();
}

inline std::string rootCertificate(const char* kind) {
  return credentialsSource() + "/tls/root-" + kind + ".crt";
}

using testenv::freePort;
using testenv::parameterOf;

// ---- The daemons in a sandbox -------------------------------------------------------------

class Server {
 public:
  // Starts the six daemons on free ports with the credentials that the
  // current Windows version chooses; retries when another process took a port.
  bool start() {
    if (!installCredentials()) return false;
    certificate_.reset(copyTlsCertificate());
    key_.reset(loadTlsKey());
    if (!certificate_ || !key_) return false;
    return testenv::startDaemonsOnFreePorts(ports, certificate_.get(), key_.get(), daemons);
  }
  ~Server() { stopDaemons(daemons); }

  int32_t ports[kPortCount] = {};
  MHD_Daemon* daemons[kDaemonCount] = {};

 private:
  struct KeyDeleter {
    void operator()(char* key) const { freeTlsKey(key); }
  };
  std::unique_ptr<char, decltype(&std::free)> certificate_{nullptr, &std::free};
  std::unique_ptr<char, KeyDeleter> key_;
};

}  // namespace servertest
