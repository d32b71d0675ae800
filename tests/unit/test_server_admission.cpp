// The HTTPS daemons against real clients (curl, gnutls-cli): which peers,
// TLS versions, methods and headers are admitted, and what they are answered.
#include <gtest/gtest.h>

#include <set>

#include "support/ServerHarness.h"

namespace {

using servertest::parameterOf;
using servertest::Reply;

constexpr int kEmptyReply = 52;  // curl: the server closed without answering
const std::string kEcho = R"({"FunctionName":"Echo","SessionId":""})";
const std::string kPageOrigin = "https://page.example:8443";

class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    fakedispatch::calls = 0;
    ASSERT_TRUE(sandbox.enableLog("ULVQUIBTessivane"));
    ASSERT_TRUE(server.start()) << logText();
  }
  std::string logText() const {
    std::string text;
    for (const std::string& line : sandbox.logLines()) text += line + "\n";
    return text;
  }

  std::string port(int index = 0) const { return std::to_string(server.ports[index]); }
  std::string url(int index = 0) const { return "https://127.0.0.1:" + port(index) + "/"; }

  Reply curl(const std::vector<std::string>& options, const std::string& target = "") const {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "20", "--cacert", servertest::rootCertificate("rsa"),
                                     "-D", "-"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(target.empty() ? url() : target);
    return servertest::parseCurlOutput(servertest::runProgram(argv));
  }
  Reply post(const std::string& json, std::vector<std::string> options = {}) const {
    options.insert(options.end(), {"--data-raw", "Parameter=" + parameterOf(json)});
    return curl(options);
  }

  bool logged(const std::string& text) const {
    for (const std::string& line : sandbox.logLines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  testenv::Sandbox sandbox;
  servertest::Server server;
};

TEST_F(Admission, PostOverTls12And13GetsTheDispatchersReply) {
  const struct {
    const char* minimum;
    const char* maximum;
    const char* logName;
  } versions[] = {{"--tlsv1.2", "1.2", "TLS 1.2"}, {"--tlsv1.3", "1.3", "TLS 1.3"}};
  for (const auto& version : versions) {
    SCOPED_TRACE(version.logName);
    const Reply reply = post(kEcho, {version.minimum, "--tls-max", version.maximum, "-H", "Origin: " + kPageOrigin});
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.values(), (std::map<std::string, std::string>{{"Origin", kPageOrigin}, {"result", "Echo"}}));
    EXPECT_NE(reply.body.find("\"RWNobw==\""), std::string::npos) << reply.body;  // values go out in Base64
    ASSERT_TRUE(reply.hasHeader("X-XSS-Protection"));
    EXPECT_EQ(*reply.header("X-XSS-Protection"), "1; mode=block");
    ASSERT_TRUE(reply.hasHeader("Access-Control-Allow-Origin"));
    EXPECT_EQ(*reply.header("Access-Control-Allow-Origin"), kPageOrigin);
    EXPECT_FALSE(reply.hasHeader("Content-Type"));
    EXPECT_TRUE(logged(std::string("[Normal] TLS version: ") + version.logName));
  }
}

TEST_F(Admission, ClientsOfferingOnlyOldTlsFailTheHandshake) {
  auto handshake = [&](const char* versions) {
    return servertest::runProgram({"gnutls-cli", "--x509cafile", servertest::rootCertificate("rsa"), "--priority",
                                   std::string("NORMAL:-VERS-ALL:") + versions, "-p", port(1), "127.0.0.1"})
        .exitCode;
  };
  EXPECT_EQ(handshake("+VERS-TLS1.2"), 0);  // the client itself works
  EXPECT_NE(handshake("+VERS-TLS1.1"), 0);
  EXPECT_NE(handshake("+VERS-TLS1.0:+VERS-TLS1.1"), 0);
  EXPECT_EQ(fakedispatch::calls, 0);
}

TEST_F(Admission, OtherMethodsAndUnadmittedPreflightsAreClosedWithoutReply) {
  const std::vector<std::vector<std::string>> requests = {
      {"-X", "GET"},
      {"-X", "DELETE"},
      {"-X", "OPTIONS", "-H", "Access-Control-Request-Method: POST"},
      {"-X", "OPTIONS", "-H", "Access-Control-Request-Private-Network: true"},
      {"-X", "OPTIONS", "-H", "Access-Control-Request-Method: post", "-H", "Access-Control-Request-Private-Network: true"},
      {"-X", "OPTIONS", "-H", "Access-Control-Request-Method: POST", "-H", "Access-Control-Request-Private-Network: TRUE"},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request[1] + " " + (request.size() > 3 ? request[3] : ""));
    const Reply reply = curl(request);
    EXPECT_EQ(reply.curlExit, kEmptyReply);
    EXPECT_EQ(reply.status, 0);
  }
  EXPECT_TRUE(logged("[Error] Request method error: GET"));
  EXPECT_TRUE(logged("[Error] Request method error: OPTIONS"));
  EXPECT_EQ(fakedispatch::calls, 0);
}

TEST_F(Admission, AdmittedPreflightGets204WithExactlyItsHeaders) {
  const std::vector<std::string> preflight = {"-X", "OPTIONS", "-H", "Access-Control-Request-Method: POST", "-H",
                                              "Access-Control-Request-Private-Network: true"};
  auto withHeaders = [&](std::vector<std::string> headers) {
    std::vector<std::string> options = preflight;
    for (const std::string& header : headers) options.insert(options.end(), {"-H", header});
    return curl(options);
  };
  auto ownHeaders = [](const Reply& reply) {  // all but those that the library adds itself
    std::vector<std::pair<std::string, std::string>> own;
    for (const auto& header : reply.headers)
      if (header.first != "Date" && header.first != "Connection") own.push_back(header);
    return own;
  };

  const Reply full = withHeaders({"Origin: https://page.example", "Connection: Keep-Alive"});
  EXPECT_EQ(full.status, 204);
  EXPECT_EQ(full.body, "");
  EXPECT_EQ(ownHeaders(full), (std::vector<std::pair<std::string, std::string>>{
                                  {"Access-Control-Allow-Origin", "https://page.example"},
                                  {"Keep-Alive", "timeout=15, max=100"},
                                  {"Access-Control-Allow-Methods", "POST"},
                                  {"Access-Control-Allow-Private-Network", "true"},
                                  {"Access-Control-Max-Age", "30"}}));

  for (const char* origin : {"Origin: null", "Origin: chrome-extension://abc", "Origin;"}) {
    SCOPED_TRACE(origin);
    const Reply bare = withHeaders({origin, "Connection: close"});
    EXPECT_EQ(bare.status, 204);
    EXPECT_EQ(ownHeaders(bare), (std::vector<std::pair<std::string, std::string>>{
                                    {"Access-Control-Allow-Methods", "POST"},
                                    {"Access-Control-Allow-Private-Network", "true"},
                                    {"Access-Control-Max-Age", "30"}}));
  }
  EXPECT_EQ(fakedispatch::calls, 0);
}

// Host, Origin and Referer: "61904", "61012", or the origin the dispatcher got.
TEST_F(Admission, HostOriginAndRefererDecideTheAnswer) {
  const std::string p = port();
  const struct Case {
    std::string host;  // "default": curl's own; "": none at all (HTTP/1.0)
    std::optional<std::string> origin, referer;
    std::string expected;
  } cases[] = {
      {"localhost:" + p, kPageOrigin, std::nullopt, kPageOrigin},
      {"127.0.0.1:" + p, kPageOrigin, std::nullopt, kPageOrigin},
      {"localhost:1", kPageOrigin, std::nullopt, kPageOrigin},
      {"LOCALHOST:" + p, kPageOrigin, std::nullopt, "61904"},
      {"localhost", kPageOrigin, std::nullopt, "61904"},
      {"[::1]:" + p, kPageOrigin, std::nullopt, "61904"},
      {"evil.example:" + p, kPageOrigin, std::nullopt, "61904"},
      {"127.0.0.10:" + p, kPageOrigin, std::nullopt, "61904"},
      {"", kPageOrigin, std::nullopt, "61904"},
      {"default", "null", kPageOrigin + "/x/y", kPageOrigin},
      {"default", std::nullopt, "http://shop.example/pay?x=1", "http://shop.example"},
      {"default", "", kPageOrigin + "/", kPageOrigin},
      {"default", std::nullopt, "a/b", "61012"},
      {"default", std::nullopt, std::nullopt, "61012"},
      {"default", "null", "null", "61012"},
      {"default", "", "", "61012"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Host " + c.host + ", Origin " + c.origin.value_or("(none)") + ", Referer " +
                 c.referer.value_or("(none)"));
    std::vector<std::string> options;
    if (c.host.empty())
      options = {"--http1.0", "-H", "Host:"};
    else if (c.host != "default")
      options = {"-H", "Host: " + c.host};
    if (c.origin) options.insert(options.end(), {"-H", c.origin->empty() ? "Origin;" : "Origin: " + *c.origin});
    if (c.referer) options.insert(options.end(), {"-H", c.referer->empty() ? "Referer;" : "Referer: " + *c.referer});

    const int callsBefore = fakedispatch::calls;
    const Reply reply = post(kEcho, options);
    ASSERT_EQ(reply.status, 200);
    const auto values = reply.values();
    if (c.expected == "61904" || c.expected == "61012") {
      EXPECT_EQ(values, (std::map<std::string, std::string>{{"result", c.expected}}));
      EXPECT_EQ(fakedispatch::calls, callsBefore);
      EXPECT_FALSE(reply.hasHeader("Access-Control-Allow-Origin"));
    } else {
      EXPECT_EQ(values, (std::map<std::string, std::string>{{"Origin", c.expected}, {"result", "Echo"}}));
      ASSERT_TRUE(reply.hasHeader("Access-Control-Allow-Origin"));
      EXPECT_EQ(*reply.header("Access-Control-Allow-Origin"), c.expected);
    }
  }
  EXPECT_TRUE(logged("[Warning] This connection is NOT from localhost"));
  EXPECT_TRUE(logged("[Normal] UrlList[2]: page.example:8443"));
  EXPECT_TRUE(logged("[Normal] New Origin: " + kPageOrigin));
  EXPECT_TRUE(logged("[Warning] UrlList error: "));
}

TEST_F(Admission, OnlyLoopbackPeersAreServed) {
  const Reply foreign = post(kEcho, {"--interface", "127.0.0.2"});
  EXPECT_NE(foreign.curlExit, 0);
  EXPECT_EQ(foreign.status, 0);
  EXPECT_TRUE(logged("[Warning] Illegal connection ip: 127.0.0.2"));
  EXPECT_EQ(fakedispatch::calls, 0);

  for (int index = 0; index < kPortCount; ++index) {
    SCOPED_TRACE(index);
    const std::string viaIPv6 = "localhost:" + port(index) + ":[::1]";
    std::vector<std::string> options = {"--resolve", viaIPv6, "-H", "Origin: " + kPageOrigin, "--data-raw",
                                        "Parameter=" + parameterOf(kEcho)};
    EXPECT_EQ(curl(options, "https://localhost:" + port(index) + "/").status, 200);
    EXPECT_EQ(curl({"-H", "Origin: " + kPageOrigin, "--data-raw", "Parameter=" + parameterOf(kEcho)}, url(index))
                  .status,
              200);
  }
}

TEST_F(Admission, TheFormFieldParameterCarriesTheRequest) {
  const std::string parameter = parameterOf(kEcho);
  const std::string origin = "Origin: " + kPageOrigin;
  std::unique_ptr<char, decltype(&std::free)> plainBase64(base64Encode(kEcho.c_str()), &std::free);
  const std::string half = parameter.substr(0, 8), rest = parameter.substr(8);
  const struct {
    const char* what;
    std::vector<std::string> options;
    int status;  // 0: closed without reply
  } cases[] = {
      {"form", {"-H", origin, "--data-raw", "Parameter=" + parameter}, 200},
      {"form with charset",
       {"-H", origin, "-H", "Content-Type: application/x-www-form-urlencoded; charset=UTF-8", "--data-raw",
        "Parameter=" + parameter},
       200},
      {"two fields joined", {"-H", origin, "--data-raw", "Parameter=" + half + "&Other=1&Parameter=" + rest}, 200},
      {"multipart", {"-H", origin, "-F", std::string("Parameter=") + plainBase64.get()}, 200},
      {"text/plain", {"-H", origin, "-H", "Content-Type: text/plain", "--data-raw", "Parameter=" + parameter}, 0},
      {"no Parameter", {"-H", origin, "--data-raw", "parameter=" + parameter}, 0},
      {"not JSON", {"-H", origin, "--data-raw", "Parameter=" + parameterOf("Echo")}, 0},
      {"not Base64", {"-H", origin, "--data-raw", "Parameter=%%%%"}, 0},
      {"no reply from the dispatcher",
       {"-H", origin, "--data-raw", "Parameter=" + parameterOf(R"({"FunctionName":"NoReply"})")},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply reply = curl(c.options);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(reply.curlExit, kEmptyReply);
    } else {
      EXPECT_EQ(reply.values()["result"], "Echo");
    }
  }

  const Reply empty = post(R"({"FunctionName":"Empty"})", {"-H", origin});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{}");
}

TEST_F(Admission, RequestsOnOneConnectionStartAfresh) {
  const servertest::Run run = servertest::runProgram(
      {"curl", "-s", "--max-time", "20", "--cacert", servertest::rootCertificate("rsa"), "-D", "-", "-H",
       "Origin: " + kPageOrigin, "--data-raw", "Parameter=" + parameterOf(kEcho), url(), url()});
  size_t replies = 0;
  for (size_t at = run.output.find("HTTP/1.1 200"); at != std::string::npos; at = run.output.find("HTTP/1.1 200", at + 1))
    ++replies;
  EXPECT_EQ(replies, 2u);
  EXPECT_EQ(servertest::parseCurlOutput(run).values()["result"], "Echo");
}

TEST_F(Admission, KeepAliveIsAnsweredOnlyWhenAsked) {
  const struct {
    std::optional<std::string> connection;
    bool keepAlive;
  } cases[] = {{"keep-alive", true}, {"KEEP-ALIVE", true}, {"close", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection.value_or("(none)"));
    std::vector<std::string> options = {"-H", "Origin: " + kPageOrigin};
    if (c.connection) options.insert(options.end(), {"-H", "Connection: " + *c.connection});
    const Reply reply = post(kEcho, options);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.hasHeader("Keep-Alive"), c.keepAlive);
    if (c.keepAlive) {
      EXPECT_EQ(*reply.header("Keep-Alive"), "timeout=15, max=100");
    }
  }
}

}  // namespace

namespace {

TEST(ServerPorts, BuiltInListOrTheOverrideInTheSameForm) {
  int32_t ports[kPortCount] = {};
  {
    testenv::ScopedEnv unset("ULVQUIB_PORTS", std::nullopt);
    ASSERT_TRUE(readServerPorts(ports));
    EXPECT_EQ(std::vector<int32_t>(ports, ports + kPortCount), (std::vector<int32_t>{56441, 56541, 56641}));
  }
  {
    testenv::ScopedEnv override("ULVQUIB_PORTS", "port=40001 40002 40003");
    ASSERT_TRUE(readServerPorts(ports));
    EXPECT_EQ(std::vector<int32_t>(ports, ports + kPortCount), (std::vector<int32_t>{40001, 40002, 40003}));
  }
  for (const char* bad : {"40001 40002 40003", "port=1 2", "port=1 2 70000", "port=0 2 3", "port=1 2 3 4", ""}) {
    SCOPED_TRACE(bad);
    testenv::ScopedEnv override("ULVQUIB_PORTS", bad);
    EXPECT_FALSE(readServerPorts(ports));
  }
}

class DaemonStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox.enableLog("ULVQUIBTessivane"));
    ASSERT_TRUE(servertest::installCredentials());
    certificate.reset(copyTlsCertificate());
    key.reset(loadTlsKey());
    ASSERT_TRUE(certificate && key);
  }
  bool logged(const std::string& text) const {
    for (const std::string& line : sandbox.logLines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  testenv::Sandbox sandbox;
  std::unique_ptr<char, decltype(&std::free)> certificate{nullptr, &std::free};
  std::unique_ptr<char, void (*)(char*)> key{nullptr, &freeTlsKey};
};

TEST_F(DaemonStart, APortInUseIsSkippedAndTheOthersStart) {
  // Hold one port on 127.0.0.1 with a listening socket of our own.
  const int taken = testenv::bindLoopbackSocket(false, 0);
  ASSERT_GE(taken, 0);
  ASSERT_EQ(listen(taken, 1), 0);
  const int32_t busy = testenv::boundPort(taken);
  ASSERT_NE(busy, 0);

  // The free ports are picked before the daemons bind them, so a test running
  // beside this one may take one first: then pick again.
  int32_t ports[kPortCount] = {};
  MHD_Daemon* daemons[kDaemonCount] = {};
  int32_t started = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    ports[0] = busy;
    ports[1] = servertest::freePort();
    ports[2] = servertest::freePort();
    started = startDaemons(ports, certificate.get(), key.get(), kTlsPriorities, daemons);
    if (daemons[2] && daemons[3] && daemons[4] && daemons[5]) break;
    stopDaemons(daemons);
  }
  EXPECT_EQ(daemons[0], nullptr);
  EXPECT_GE(started, 4);  // the IPv6 daemon of the busy port may start too
  stopDaemons(daemons);
  close(taken);
  for (MHD_Daemon* daemon : daemons) EXPECT_EQ(daemon, nullptr);

  EXPECT_TRUE(logged("[Normal] Detect port " + std::to_string(busy) + " state: In use, try next port"));
  EXPECT_TRUE(logged("[Normal] Detect port " + std::to_string(ports[1]) + " state: Free"));
  EXPECT_TRUE(logged("[Normal] ULVQUIBTessivane at 127.0.0.1:" + std::to_string(ports[1]) + " launch state: Success"));
  EXPECT_TRUE(logged("[Normal] ULVQUIBTessivane at [::1]:" + std::to_string(ports[2]) + " launch state: Success"));
}

TEST_F(DaemonStart, OnlyInternetAddressesAreServed) {
  sockaddr unix{};
  unix.sa_family = AF_UNIX;
  EXPECT_EQ(startDaemon(kDaemonFlagsIPv4, &unix, certificate.get(), key.get(), kTlsPriorities), nullptr);
  EXPECT_TRUE(logged("[Error] Unknow address family: 1"));
}

TEST_F(DaemonStart, ABrokenKeyFailsTheStartAndTheLibrarySaysWhy) {
  const int32_t port = servertest::freePort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(startDaemon(kDaemonFlagsIPv4, reinterpret_cast<sockaddr*>(&address), certificate.get(),
                        "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", kTlsPriorities),
            nullptr);
  EXPECT_TRUE(logged("[Warning] ULVQUIBTessivane at 127.0.0.1:" + std::to_string(port) + " launch state: Fail"));
  // The library's own message, as one line at level 5 without a blank line after it.
  const auto lines = sandbox.logLines();
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& line) { return line.empty(); }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("[DEBUG]") != std::string::npos && line.find("[ULVQUIBTessivane]") == std::string::npos &&
           line.find("Compile Time") == std::string::npos && line.find("Log Enable") == std::string::npos;
  }));
}

}  // namespace
