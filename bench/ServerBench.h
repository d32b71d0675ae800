#pragma once
// What the server benchmarks share: the server's world in a sandbox (TLS
// credentials, the real adapter installed next to a temporary executable
// folder, the session tables, the daemons on free ports), a GnuTLS client
// that speaks HTTP/1.1 as a page's fetch does, and a closing note that sets
// results side by side.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Json.h"
#include "Key.h"
#include "Tessivane.h"
#include "TessivaneSession.h"
#include "Tool.h"
#include "platform/wide.h"
#include "support/Daemons.h"
#include "support/JsonText.h"
#include "support/Loopback.h"
#include "support/TestEnv.h"
#include "support/TlsHandshake.h"

namespace serverbench {

constexpr const char* kPageOrigin = "https://app.tessivane.localhost";
constexpr const char* kComponentClass = "{6F1C2D7E-3B54-4C1A-9E2F-8A7B5C4D3E21}";

// The form body of a request: "Parameter=" and the JSON of the pairs in
// Base64, with the characters that the form encoding would change escaped.
inline std::string formBody(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return "Parameter=" + testenv::parameterOf(testenv::jsonObject(pairs));
}

// The value of `key` in a reply body, Base64-decoded; empty when absent.
inline std::string replyValue(const std::string& body, const char* key) {
  JsonMapPtr map(parseJsonMap(body.c_str()));
  std::unique_ptr<char, decltype(&std::free)> encoded(map ? getJsonMapValue(map.get(), key) : nullptr, &std::free);
  std::unique_ptr<char, decltype(&std::free)> value(encoded ? base64UrlDecode(encoded.get()) : nullptr, &std::free);
  return value ? value.get() : "";
}

using testenv::freePort;

// ---- The client ---------------------------------------------------------------------

// One kept-alive TLS connection to 127.0.0.1 that checks the server's
// certificate against our root, as a browser that trusts it does.
class TlsClient {
 public:
  TlsClient(int port, const std::string& rootFile) : port_(port) {
    gnutls_certificate_allocate_credentials(&credentials_);
    gnutls_certificate_set_x509_trust_file(credentials_, rootFile.c_str(), GNUTLS_X509_FMT_PEM);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address;
    const socklen_t length = testenv::loopbackAddress(false, port, address);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connected_ = testenv::localhostHandshake(session_, GNUTLS_CLIENT, credentials_, fd_);
  }
  ~TlsClient() {
    if (session_) gnutls_deinit(session_);
    if (fd_ >= 0) close(fd_);
    gnutls_certificate_free_credentials(credentials_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool connected() const { return connected_; }

  // Sends one form POST and reads its whole reply; false unless it came with status 200.
  bool post(const std::string& form, std::string& body) {
    if (!connected_) return false;
    char head[512];
    const int headLength = std::snprintf(head, sizeof head,
                                         "POST / HTTP/1.1\r\nHost: localhost:%d\r\nOrigin: %s\r\n"
                                         "Content-Type: application/x-www-form-urlencoded\r\n"
                                         "Connection: keep-alive\r\nContent-Length: %zu\r\n\r\n",
                                         port_, kPageOrigin, form.size());
    const std::string request = std::string(head, static_cast<size_t>(headLength)) + form;
    return sendAll(request) && readReply(body);
  }

 private:
  bool sendAll(const std::string& data) {
    for (size_t sent = 0; sent < data.size();) {
      const ssize_t n = gnutls_record_send(session_, data.data() + sent, data.size() - sent);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  bool readMore() {
    char chunk[16384];
    for (;;) {
      const ssize_t n = gnutls_record_recv(session_, chunk, sizeof chunk);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) return false;
      pending_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  bool readReply(std::string& body) {
    size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!readMore()) return false;
    const std::string head = pending_.substr(0, headEnd);
    const bool ok = head.compare(0, 12, "HTTP/1.1 200") == 0;
    size_t length = 0;
    for (size_t line = head.find("\r\n"); line != std::string::npos; line = head.find("\r\n", line + 2))
      if (strncasecmp(head.c_str() + line + 2, "Content-Length:", 15) == 0)
        length = std::strtoul(head.c_str() + line + 17, nullptr, 10);
    while (pending_.size() < headEnd + 4 + length)
      if (!readMore()) return false;
    body = pending_.substr(headEnd + 4, length);
    pending_.erase(0, headEnd + 4 + length);
    return ok;
  }

  int port_;
  int fd_ = -1;
  bool connected_ = false;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_session_t session_ = nullptr;
  std::string pending_;
};

// ---- The server's world ------------------------------------------------------------------

// The sandbox, the credentials made into its product data folder, the real
// adapter installed into a temporary executable folder with the signing
// component registered for the COM layer, the sessions initialised and the
// six daemons started on free ports.
class ServerWorld {
 public:
  ServerWorld() : comDir_("ULVQUIB_COM_DIR", sandbox_ / "com") {
    const std::string data = sandbox_ / "appdata/ULVQUIBTessivane";
    std::filesystem::create_directories(data + "/Tempfile");
    if (std::system(("'" ULVQUIB_SCRIPTS_DIR "/make-credentials' '" + data + "' >/dev/null").c_str()) != 0)
      throw std::runtime_error("make-credentials failed");
    root_ = data + "/tls/root-rsa.crt";
    std::filesystem::create_directories(sandbox_ / "exe/ULV");
    std::filesystem::copy_file(ADAPTER_LIB, sandbox_ / "exe/ULV/ULVZKQUIBCryptQVXAdapter.so");
    std::filesystem::create_directories(sandbox_ / "com");
    testenv::writeFile(sandbox_ / ("com/" + std::string(kComponentClass) + ".reg"), std::string(COMPONENT_LIB) + "\n");
    initSessions();
    setExecutableFolder(platform::utf8ToWideReplacing(sandbox_ / "exe").c_str());

    certificate_.reset(copyTlsCertificate());
    key_.reset(loadTlsKey());
    if (!certificate_ || !key_) throw std::runtime_error("no TLS identity");
    if (!testenv::startDaemonsOnFreePorts(ports_, certificate_.get(), key_.get(), daemons_))
      throw std::runtime_error("daemons did not start");
  }
  ~ServerWorld() {
    stopDaemons(daemons_);
    std::lock_guard<std::mutex> hold(sessionLock);
    for (int32_t index = findOldestSession(); index >= 0; index = findOldestSession()) {
      releaseSession(index);
      sessionAge[index] = kSessionAgeFree;
    }
  }
  ServerWorld(const ServerWorld&) = delete;
  ServerWorld& operator=(const ServerWorld&) = delete;

  int port() const { return ports_[0]; }
  const std::string& rootFile() const { return root_; }
  const char* certificate() const { return certificate_.get(); }
  const char* key() const { return key_.get(); }
  std::string path(const std::string& name) const { return sandbox_ / name; }

  // A new session of the installed adapter, opened with an echo; its id, or empty.
  std::string openSession(TlsClient& client) const {
    std::string body;
    if (!client.post(formBody({{"FunctionName", "TessivaneEcho"},
                               {"LibDir", "ULV"},
                               {"ComName", "ULVZKQUIBCryptQVXAdapter"},
                               {"minServerVersion", "1.0.0.0"}}),
                     body) ||
        replyValue(body, "result") != "0")
      return "";
    return replyValue(body, "SessionID");
  }

 private:
  struct KeyDeleter {
    void operator()(char* key) const { freeTlsKey(key); }
  };
  testenv::Sandbox sandbox_;
  testenv::ScopedEnv comDir_;
  std::string root_;
  std::unique_ptr<char, decltype(&std::free)> certificate_{nullptr, &std::free};
  std::unique_ptr<char, KeyDeleter> key_;
  int32_t ports_[kPortCount] = {};
  MHD_Daemon* daemons_[kDaemonCount] = {};
};

// ---- The bare echo server -------------------------------------------------------------

// The limit of the stack: a libmicrohttpd TLS server that answers a form POST
// with the headers our server sends (the page's origin allowed, Keep-Alive
// where the page keeps the connection, X-XSS-Protection) and with a given
// reply, our server's own for the same request, or else the "Parameter"
// value. It is started with our daemon flags and TLS options
// (kDaemonFlagsIPv4, kTlsPriorities), so that a change of either reaches both.
struct EchoRequest {
  MHD_PostProcessor* postProcessor = nullptr;
  std::string parameter;
  ~EchoRequest() {
    if (postProcessor) MHD_destroy_post_processor(postProcessor);
  }
};

inline MHD_Result keepParameter(void* context, MHD_ValueKind, const char* key, const char*, const char*,
                                const char*, const char* data, uint64_t, size_t size) {
  if (key && data && std::strcmp(key, "Parameter") == 0) static_cast<EchoRequest*>(context)->parameter.append(data, size);
  return MHD_YES;
}

inline void addEchoHeaders(MHD_Response* response, MHD_Connection* connection) {
  const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin");
  if (origin && std::strncmp(origin, "http", 4) == 0)
    MHD_add_response_header(response, "Access-Control-Allow-Origin", origin);
  const char* keepAlive = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Connection");
  if (keepAlive && strcasecmp(keepAlive, "keep-alive") == 0)
    MHD_add_response_header(response, "Keep-Alive", "timeout=15, max=100");
  MHD_add_response_header(response, "X-XSS-Protection", "1; mode=block");
}

// `fixedReply`, a std::string, is the reply to send; an empty one sends the
// "Parameter" value back.
inline MHD_Result echoHandler(void* fixedReply, MHD_Connection* connection, const char*, const char* method,
                              const char*, const char* uploadData, size_t* uploadDataSize, void** slot) {
  if (!*slot) {
    if (std::strcmp(method, "POST") != 0) return MHD_NO;
    auto request = std::make_unique<EchoRequest>();
    request->postProcessor = MHD_create_post_processor(connection, 8192, keepParameter, request.get());
    if (!request->postProcessor) return MHD_NO;
    *slot = request.release();
    return MHD_YES;
  }
  auto* request = static_cast<EchoRequest*>(*slot);
  if (*uploadDataSize) {
    MHD_post_process(request->postProcessor, uploadData, *uploadDataSize);
    *uploadDataSize = 0;
    return MHD_YES;
  }
  const auto* reply = static_cast<const std::string*>(fixedReply);
  const std::string& text = reply && !reply->empty() ? *reply : request->parameter;
  MHD_Response* response = MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()),
                                                           MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  addEchoHeaders(response, connection);
  const MHD_Result answer = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return answer;
}

inline void echoCompleted(void*, MHD_Connection*, void** slot, MHD_RequestTerminationCode) {
  delete static_cast<EchoRequest*>(*slot);
  *slot = nullptr;
}

// `fixedReply` (may be NULL) is read while the server answers: set it before
// the first request.
inline MHD_Daemon* startEchoServer(int port, const char* certificate, const char* key,
                                   const std::string* fixedReply = nullptr) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return MHD_start_daemon(kDaemonFlagsIPv4, static_cast<uint16_t>(port), nullptr, nullptr, echoHandler,
                          const_cast<std::string*>(fixedReply),
                          MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
                          MHD_OPTION_SOCK_ADDR, &address,
                          MHD_OPTION_HTTPS_MEM_CERT, certificate,
                          MHD_OPTION_HTTPS_MEM_KEY, key,
                          MHD_OPTION_HTTPS_PRIORITIES, kTlsPriorities,
                          MHD_OPTION_NOTIFY_COMPLETED, echoCompleted, nullptr,
                          MHD_OPTION_END);
}

// ---- The closing note ------------------------------------------------------------------

// The console's report, keeping each run's time per iteration, rate per
// second and other counters by name for the comparisons printed at the end;
// with repetitions, their medians.
class NoteReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      Samples& samples = results_[run.benchmark_name()];
      samples.seconds.push_back(run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit));
      const auto rate = run.counters.find("items_per_second");
      samples.perSecond.push_back(rate != run.counters.end() ? double(rate->second) : 0.0);
      for (const auto& [counter, value] : run.counters) samples.counters[counter].push_back(double(value));
    }
  }
  bool has(const std::string& name) const { return results_.count(name) != 0; }
  double seconds(const std::string& name) const { return median(results_.at(name).seconds); }
  double perSecond(const std::string& name) const { return median(results_.at(name).perSecond); }
  // A counter of the run by that name; 0 when the run did not set it.
  double counter(const std::string& name, const std::string& counter) const {
    const auto& counters = results_.at(name).counters;
    const auto found = counters.find(counter);
    return found != counters.end() ? median(found->second) : 0.0;
  }

 private:
  struct Samples {
    std::vector<double> seconds;
    std::vector<double> perSecond;
    std::map<std::string, std::vector<double>> counters;
  };
  static double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }
  std::map<std::string, Samples> results_;
};

}  // namespace serverbench
