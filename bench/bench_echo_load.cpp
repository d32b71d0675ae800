// Echo throughput of the server against the bare libmicrohttpd echo server
// (ServerBench.h) under h2load --h1 at 1, 4, 16 and 64 kept-alive
// connections, and the user CPU time each spends per echo. Both servers run
// in this process, one loaded at a time, so the process's user time over a
// run is the loaded server's. Runs are interleaved (the order flips every
// run) and the table gives medians over the rounds.
//
//   bench_echo_load [--rounds R] [--requests N] [--connections 1,4,16,64]
//   bench_echo_load --handler-only N ours|bare
//
// The second form sends N echoes over one connection of the in-process
// client and nothing else; bench/echo-instructions runs it under callgrind
// with N and 2N echoes to count the instructions of each handler per echo.
#include "ServerBench.h"

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace serverbench;

namespace {

struct Options {
  int rounds = 7;
  int requests = 20000;
  std::vector<int> connections{1, 4, 16, 64};
  int handlerOnly = 0;  // echoes for the instruction count; 0: the load table
  bool handlerOurs = true;
};

struct Run {
  double perSecond = 0;
  double userMicrosPerEcho = 0;
};

struct Samples {
  std::vector<double> oursRate, bareRate, ratio, oursCpu, bareCpu;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double userSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6;
}

// One h2load run; false unless every request got a 2xx answer.
bool runH2load(int port, int connections, int requests, const std::string& bodyFile, Run& run) {
  const int threads = connections < 4 ? connections : 4;
  const std::string command = "h2load --h1 -n " + std::to_string(requests) + " -c " + std::to_string(connections) +
                              " -t " + std::to_string(threads) + " -d '" + bodyFile +
                              "' -H 'Content-Type: application/x-www-form-urlencoded' -H 'Origin: " + kPageOrigin +
                              "' -H 'Connection: keep-alive' https://127.0.0.1:" + std::to_string(port) +
                              "/ 2>&1";
  const double before = userSeconds();
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  std::string output;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  const int status = pclose(pipe);
  const double spent = userSeconds() - before;

  // "finished in 1.02s, 19607.84 req/s, ..." and "status codes: 20000 2xx, ..."
  double perSecond = 0;
  long ok = 0;
  const size_t finished = output.find("finished in ");
  const size_t rate = finished == std::string::npos ? finished : output.find(", ", finished);
  const size_t codes = output.find("status codes: ");
  if (status != 0 || rate == std::string::npos || codes == std::string::npos ||
      std::sscanf(output.c_str() + rate, ", %lf req/s", &perSecond) != 1 ||
      std::sscanf(output.c_str() + codes, "status codes: %ld 2xx", &ok) != 1 || ok != requests || perSecond <= 0) {
    std::fprintf(stderr, "h2load run failed:\n%s\n", output.c_str());
    return false;
  }
  run.perSecond = perSecond;
  run.userMicrosPerEcho = spent * 1e6 / double(requests);
  return true;
}

bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--rounds" && hasValue) {
      options.rounds = std::atoi(argv[++i]);
    } else if (arg == "--requests" && hasValue) {
      options.requests = std::atoi(argv[++i]);
    } else if (arg == "--connections" && hasValue) {
      options.connections.clear();
      std::vector<std::string> pieces;
      splitStdString(argv[++i], pieces, ",");
      for (const std::string& piece : pieces) options.connections.push_back(std::atoi(piece.c_str()));
    } else if (arg == "--handler-only" && i + 2 < argc) {
      options.handlerOnly = std::atoi(argv[++i]);
      options.handlerOurs = std::string(argv[++i]) == "ours";
    } else {
      return false;
    }
  }
  for (int c : options.connections)
    if (c < 1 || c > options.requests) return false;
  return options.rounds > 0 && options.requests > 0 && !options.connections.empty();
}

int sendEchoes(int port, const std::string& root, const std::string& form, int count) {
  TlsClient client(port, root);
  std::string body;
  for (int i = 0; i < count; ++i)
    if (!client.post(form, body)) return 1;
  return 0;
}

void printTable(const Options& options, const std::vector<Samples>& samples) {
  std::printf("\nEcho over kept-alive connections, h2load --h1, %d rounds of %d requests, medians\n", options.rounds,
              options.requests);
  std::printf("| connections | ours /s | bare /s | ours / bare | user us/echo ours | user us/echo bare |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (size_t i = 0; i < options.connections.size(); ++i) {
    const Samples& s = samples[i];
    std::printf("| %d | %.0f | %.0f | %.3f | %.2f | %.2f |\n", options.connections[i], median(s.oursRate),
                median(s.bareRate), median(s.ratio), median(s.oursCpu), median(s.bareCpu));
  }
  std::printf("Goal: ours / bare >= 0.9 at every connection count.\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s [--rounds R] [--requests N] [--connections 1,4,16,64] | --handler-only N ours|bare\n",
                 argv[0]);
    return 2;
  }
  auto world = std::make_unique<ServerWorld>();
  const int barePort = freePort();
  MHD_Daemon* bare = startEchoServer(barePort, world->certificate(), world->key());
  std::string sessionId;
  {
    TlsClient opener(world->port(), world->rootFile());
    sessionId = world->openSession(opener);
  }
  if (!bare || sessionId.empty()) {
    std::fprintf(stderr, "bench_echo_load: %s\n", bare ? "no session opened" : "echo server did not start");
    if (bare) MHD_stop_daemon(bare);
    return 1;
  }
  const std::string form = formBody({{"SessionId", sessionId}, {"FunctionName", "TessivaneEcho"}});
  int status = 0;
  if (options.handlerOnly > 0) {
    status = options.handlerOurs ? sendEchoes(world->port(), world->rootFile(), form, options.handlerOnly)
                                 : sendEchoes(barePort, world->rootFile(), form, options.handlerOnly);
  } else {
    const std::string bodyFile = world->path("echo-body");
    std::ofstream(bodyFile, std::ios::binary) << form;
    std::vector<Samples> samples(options.connections.size());
    Run warm;
    status = runH2load(world->port(), 4, 2000, bodyFile, warm) && runH2load(barePort, 4, 2000, bodyFile, warm) ? 0 : 1;
    for (int round = 0; round < options.rounds && status == 0; ++round) {
      for (size_t i = 0; i < options.connections.size() && status == 0; ++i) {
        Run ours, theirs;
        const bool oursFirst = (round + int(i)) % 2 == 0;
        const int c = options.connections[i];
        const bool ran = oursFirst ? runH2load(world->port(), c, options.requests, bodyFile, ours) &&
                                         runH2load(barePort, c, options.requests, bodyFile, theirs)
                                   : runH2load(barePort, c, options.requests, bodyFile, theirs) &&
                                         runH2load(world->port(), c, options.requests, bodyFile, ours);
        if (!ran) {
          status = 1;
          break;
        }
        Samples& s = samples[i];
        s.oursRate.push_back(ours.perSecond);
        s.bareRate.push_back(theirs.perSecond);
        s.ratio.push_back(ours.perSecond / theirs.perSecond);
        s.oursCpu.push_back(ours.userMicrosPerEcho);
        s.bareCpu.push_back(theirs.userMicrosPerEcho);
      }
    }
    if (status == 0) printTable(options, samples);
  }
  MHD_stop_daemon(bare);
  world.reset();
  return status;
}
