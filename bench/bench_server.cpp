// The HTTPS side of the server against the limit of its stack: a minimal
// libmicrohttpd TLS echo server with the same certificate, the same daemon
// flags and the same TLS options. Our side is the real daemons with the real
// dispatcher answering the echo of an open session of the real adapter.
// Measured in one run: echo requests per second over kept-alive connections
// from several clients, and one request on a new connection, handshake
// included. The closing note gives both ratios.
#include "ServerBench.h"

#include <cstdio>
#include <memory>
#include <string>

using namespace serverbench;

namespace {

constexpr int kClients = 4;

// ---- The echo server ---------------------------------------------------------------

struct EchoRequest {
  MHD_PostProcessor* postProcessor = nullptr;
  std::string parameter;
  ~EchoRequest() {
    if (postProcessor) MHD_destroy_post_processor(postProcessor);
  }
};

MHD_Result keepParameter(void* context, MHD_ValueKind, const char* key, const char*, const char*, const char*,
                         const char* data, uint64_t, size_t size) {
  if (key && data && std::strcmp(key, "Parameter") == 0) static_cast<EchoRequest*>(context)->parameter.append(data, size);
  return MHD_YES;
}

// Answers a form POST with its "Parameter" value.
MHD_Result echoHandler(void*, MHD_Connection* connection, const char*, const char* method, const char*,
                       const char* uploadData, size_t* uploadDataSize, void** slot) {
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
  MHD_Response* response = MHD_create_response_from_buffer(request->parameter.size(), request->parameter.data(),
                                                           MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  const MHD_Result answer = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return answer;
}

void echoCompleted(void*, MHD_Connection*, void** slot, MHD_RequestTerminationCode) {
  delete static_cast<EchoRequest*>(*slot);
  *slot = nullptr;
}

MHD_Daemon* startEchoServer(int port, const char* certificate, const char* key) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return MHD_start_daemon(kDaemonFlagsIPv4, static_cast<uint16_t>(port), nullptr, nullptr, echoHandler, nullptr,
                          MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
                          MHD_OPTION_SOCK_ADDR, &address,
                          MHD_OPTION_HTTPS_MEM_CERT, certificate,
                          MHD_OPTION_HTTPS_MEM_KEY, key,
                          MHD_OPTION_HTTPS_PRIORITIES, kTlsPriorities,
                          MHD_OPTION_NOTIFY_COMPLETED, echoCompleted, nullptr,
                          MHD_OPTION_END);
}

// ---- The benchmarks -------------------------------------------------------------------

struct Target {
  int port;
  std::string root;
  std::string form;  // the echo request's body
};

void keptAlive(benchmark::State& state, const Target* target) {
  TlsClient client(target->port, target->root);
  if (!client.connected()) return state.SkipWithError("no connection");
  std::string body;
  for (auto _ : state) {
    if (!client.post(target->form, body)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void newConnection(benchmark::State& state, const Target* target) {
  std::string body;
  for (auto _ : state) {
    TlsClient client(target->port, target->root);
    if (!client.post(target->form, body)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void printRatio(const NoteReporter& note, const char* what, const std::string& ours, const std::string& echo,
                bool rate, const char* goal) {
  if (!note.has(ours) || !note.has(echo)) return std::printf("%s: incomplete run\n", what), void();
  if (rate) {
    const double a = note.perSecond(ours), b = note.perSecond(echo);
    std::printf("%s: ours %.0f/s, echo server %.0f/s, ratio %.3f (goal %s)\n", what, a, b, a / b, goal);
  } else {
    const double a = note.seconds(ours) * 1e3, b = note.seconds(echo) * 1e3;
    std::printf("%s: ours %.3f ms, echo server %.3f ms, ratio %.3f (goal %s)\n", what, a, b, a / b, goal);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  auto world = std::make_unique<ServerWorld>();
  const int echoPort = freePort();
  MHD_Daemon* echo = startEchoServer(echoPort, world->certificate(), world->key());
  std::string sessionId;
  {
    TlsClient opener(world->port(), world->rootFile());
    sessionId = world->openSession(opener);
  }
  if (!echo || sessionId.empty()) {
    std::fprintf(stderr, "bench_server: %s\n", echo ? "no session opened" : "echo server did not start");
    if (echo) MHD_stop_daemon(echo);
    return 1;
  }
  const std::string form = formBody({{"SessionId", sessionId}, {"FunctionName", "TessivaneEcho"}});
  const Target ours{world->port(), world->rootFile(), form};
  const Target theirs{echoPort, world->rootFile(), form};

  const std::string clients = "/threads:" + std::to_string(kClients);
  benchmark::RegisterBenchmark("KeptAlive/Tessivane", keptAlive, &ours)->Threads(kClients)->UseRealTime();
  benchmark::RegisterBenchmark("KeptAlive/EchoServer", keptAlive, &theirs)->Threads(kClients)->UseRealTime();
  benchmark::RegisterBenchmark("NewConnection/Tessivane", newConnection, &ours)
      ->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("NewConnection/EchoServer", newConnection, &theirs)
      ->UseRealTime()->Unit(benchmark::kMillisecond);

  NoteReporter note;
  benchmark::RunSpecifiedBenchmarks(&note);
  std::printf("\n");
  printRatio(note, "Echo requests per second, kept alive, 4 clients", "KeptAlive/Tessivane/real_time" + clients,
             "KeptAlive/EchoServer/real_time" + clients, true, ">= 0.9");
  printRatio(note, "One request on a new connection", "NewConnection/Tessivane/real_time",
             "NewConnection/EchoServer/real_time", false, "<= 1.1");

  MHD_stop_daemon(echo);
  world.reset();
  benchmark::Shutdown();
  return 0;
}
