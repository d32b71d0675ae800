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
