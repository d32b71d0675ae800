// Echo throughput of the server against the bare libmicrohttpd echo server
// (ServerBench.h) under h2load --h1 at 1, 4, 16 and 64 kept-alive
// connections, and the user CPU time each server's threads spend per echo.
//
// Both servers are loaded over the same seconds, each pinned to a CPU of its
// own with its own h2load on CPUs of their own, and they swap CPUs every
// round; with fewer than four CPUs they take turns instead, unpinned. Each
// round's figures go to standard error, the table gives medians. On a
// virtual machine a CPU's speed can change by a factor of two from one run
// to the next: the round lines show how far apart the rounds lie, and the
// instruction counts of bench/echo-instructions are the steady measure.
//
// Each run is timed: h2load opens its connections and echoes for a warm-up
// period that is not counted (0.5 s and 25 ms per connection), so the
// figures are those of kept-alive connections and not of TLS handshakes (an
// RSA 4096 handshake costs as much as hundreds of echoes).
//
//   bench_echo_load [--rounds R] [--seconds S] [--connections 1,4,16,64]
//   bench_echo_load --handler-only N ours|bare
//
// The second form sends N echoes over one connection of the in-process
// client and nothing else; bench/echo-instructions runs it under callgrind
// with N and 2N echoes to count the instructions of each handler per echo.
#include "ServerBench.h"

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace serverbench;

namespace {

struct Options {
  int rounds = 7;
  int seconds = 2;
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

// ---- Threads and CPUs ------------------------------------------------------------

using ThreadSet = std::set<pid_t>;

ThreadSet ownThreads() {
  ThreadSet threads;
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir("/proc/self/task"), closedir);
  if (!tasks) return threads;
  while (const dirent* entry = readdir(tasks.get()))
    if (entry->d_name[0] != '.') threads.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
  return threads;
}

// The threads that `start` adds to this process.
template <typename Start>
ThreadSet threadsStartedBy(Start start) {
  const ThreadSet before = ownThreads();
  start();
  ThreadSet added;
  for (pid_t thread : ownThreads())
    if (!before.count(thread)) added.insert(thread);
  return added;
}

void pinThreads(const ThreadSet& threads, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  for (pid_t thread : threads) sched_setaffinity(thread, sizeof set, &set);
}

// User seconds of these threads so far (utime, the 14th field of their stat).
double userSecondsOf(const ThreadSet& threads) {
  static const double ticks = double(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (pid_t thread : threads) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');  // the name may hold blanks
    if (end == std::string::npos) continue;
    unsigned long utime = 0;
    if (std::sscanf(text.c_str() + end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu", &utime) == 1)
      total += double(utime) / ticks;
  }
  return total;
}

// Where each side runs: its server's CPU and its h2load's CPUs.
struct Placement {
  bool sideBySide = false;
  int serverCpu[2] = {0, 1};
  std::string clientCpus[2];
};

// The CPUs this process may run on (taskset, a container's cpuset) are
// shared out: the first two to the servers, the rest in halves to the clients.
Placement placeSides() {
  Placement placement;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return placement;
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  if (cpus.size() < 4) return placement;
  placement.sideBySide = true;
  placement.serverCpu[0] = cpus[0];
  placement.serverCpu[1] = cpus[1];
  const size_t perClient = (cpus.size() - 2) / 2;
  for (size_t i = 0; i < 2 * perClient; ++i) {
    std::string& list = placement.clientCpus[i / perClient];
    list += (list.empty() ? "" : ",") + std::to_string(cpus[2 + i]);
  }
  return placement;
}

// ---- h2load -------------------------------------------------------------------------

double warmUpSeconds(int connections) { return 0.5 + 0.025 * connections; }

std::FILE* startH2load(int port, int connections, int seconds, const std::string& bodyFile,
                       const std::string& cpus) {
  const int threads = connections < 4 ? connections : 4;
  const std::string command = (cpus.empty() ? "" : "taskset -c " + cpus + " ") + "h2load --h1 -D " +
                              std::to_string(seconds) + " --warm-up-time=" +
                              std::to_string(int(warmUpSeconds(connections) * 1000)) + "ms -c " +
                              std::to_string(connections) + " -t " + std::to_string(threads) + " -d '" + bodyFile +
                              "' -H 'Content-Type: application/x-www-form-urlencoded' -H 'Origin: " + kPageOrigin +
                              "' -H 'Connection: keep-alive' https://127.0.0.1:" + std::to_string(port) + "/ 2>&1";
  return popen(command.c_str(), "r");
}

// Reads an h2load run to its end; false unless every counted request got a
// 2xx answer.
bool finishH2load(std::FILE* pipe, double& perSecond, long& done) {
  std::string output;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  const int status = pclose(pipe);
  // "finished in 2.00s, 19607.84 req/s, ...", "requests: 39215 total, 39215
  // started, 39215 done, ..." and "status codes: 39215 2xx, ..."
  long ok = 0;
  const size_t finished = output.find("finished in ");
  const size_t rate = finished == std::string::npos ? finished : output.find(", ", finished);
  const size_t counts = output.find("requests: ");
  const size_t codes = output.find("status codes: ");
  if (status != 0 || rate == std::string::npos || counts == std::string::npos || codes == std::string::npos ||
      std::sscanf(output.c_str() + rate, ", %lf req/s", &perSecond) != 1 ||
      std::sscanf(output.c_str() + counts, "requests: %*d total, %*d started, %ld done", &done) != 1 ||
      std::sscanf(output.c_str() + codes, "status codes: %ld 2xx", &ok) != 1 || done <= 0 || ok != done ||
      perSecond <= 0) {
    std::fprintf(stderr, "h2load run failed:\n%s\n", output.c_str());
    return false;
  }
  return true;
}

struct Side {
  int port;
  const ThreadSet* threads;
  std::string cpus;
};

// Runs h2load against every side at once; the user time of each side's
// threads is taken from the end of the warm-up to the end of the run.
bool loadSides(std::vector<Side>& sides, int connections, int seconds, const std::string& bodyFile,
               std::vector<Run>& runs) {
  std::vector<std::FILE*> pipes;
  for (const Side& side : sides) pipes.push_back(startH2load(side.port, connections, seconds, bodyFile, side.cpus));
  bool ok = true;
  for (std::FILE* pipe : pipes) ok = ok && pipe;
  std::vector<double> before;
  if (ok) {
    std::this_thread::sleep_for(std::chrono::duration<double>(warmUpSeconds(connections)));
    for (const Side& side : sides) before.push_back(userSecondsOf(*side.threads));
  }
  runs.assign(sides.size(), Run{});
  for (size_t i = 0; i < sides.size(); ++i) {
    if (!pipes[i]) continue;
    long done = 0;
    const bool finished = finishH2load(pipes[i], runs[i].perSecond, done);
    ok = ok && finished;
    if (finished && !before.empty())
      runs[i].userMicrosPerEcho = (userSecondsOf(*sides[i].threads) - before[i]) * 1e6 / double(done);
  }
  return ok;
}

bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--rounds" && hasValue) {
      options.rounds = std::atoi(argv[++i]);
    } else if (arg == "--seconds" && hasValue) {
      options.seconds = std::atoi(argv[++i]);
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
    if (c < 1) return false;
  return options.rounds > 0 && options.seconds > 0 && !options.connections.empty();
}

int sendEchoes(int port, const std::string& root, const std::string& form, int count) {
  TlsClient client(port, root);
  std::string body;
  for (int i = 0; i < count; ++i)
    if (!client.post(form, body)) return 1;
  return 0;
}

void printTable(const Options& options, const Placement& placement, const std::vector<Samples>& samples) {
  std::printf("\nEcho over kept-alive connections, h2load --h1, %d rounds of %d s after a warm-up, %s, medians\n",
              options.rounds, options.seconds, placement.sideBySide ? "servers side by side" : "servers in turns");
  std::printf("| connections | ours /s | bare /s | ours / bare | user us/echo ours | user us/echo bare |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (size_t i = 0; i < options.connections.size(); ++i) {
    const Samples& s = samples[i];
    std::printf("| %d | %.0f | %.0f | %.3f | %.2f | %.2f |\n", options.connections[i], median(s.oursRate),
                median(s.bareRate), median(s.ratio), median(s.oursCpu), median(s.bareCpu));
  }
  std::printf("Goal: ours / bare >= 0.9 at every connection count.\n");
}


// One round at one connection count: side by side on swapped CPUs, or in
// turns. `runs` gets ours, then bare.
bool runRound(const Placement& placement, int round, int connections, int seconds, const std::string& bodyFile,
              Side ours, Side bare, std::vector<Run>& runs) {
  if (placement.sideBySide) {
    const int oursAt = round % 2;
    pinThreads(*ours.threads, placement.serverCpu[oursAt]);
    pinThreads(*bare.threads, placement.serverCpu[1 - oursAt]);
    ours.cpus = placement.clientCpus[oursAt];
    bare.cpus = placement.clientCpus[1 - oursAt];
    std::vector<Side> both{ours, bare};
    return loadSides(both, connections, seconds, bodyFile, runs);
  }
  runs.assign(2, Run{});
  for (int turn = 0; turn < 2; ++turn) {
    const int side = (round + turn) % 2;  // 0: ours
    std::vector<Side> one{side == 0 ? ours : bare};
    std::vector<Run> run;
    if (!loadSides(one, connections, seconds, bodyFile, run)) return false;
    runs[side] = run[0];
  }
  return true;
}

void record(const std::vector<Run>& runs, int round, int connections, Samples& samples) {
  samples.oursRate.push_back(runs[0].perSecond);
  samples.bareRate.push_back(runs[1].perSecond);
  samples.ratio.push_back(runs[0].perSecond / runs[1].perSecond);
  samples.oursCpu.push_back(runs[0].userMicrosPerEcho);
  samples.bareCpu.push_back(runs[1].userMicrosPerEcho);
  std::fprintf(stderr, "round %d, %d connections: ours %.0f/s %.2f us, bare %.0f/s %.2f us\n", round + 1,
               connections, runs[0].perSecond, runs[0].userMicrosPerEcho, runs[1].perSecond,
               runs[1].userMicrosPerEcho);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s [--rounds R] [--seconds S] [--connections 1,4,16,64] | --handler-only N ours|bare\n",
                 argv[0]);
    return 2;
  }
  std::unique_ptr<ServerWorld> world;
  const ThreadSet oursThreads = threadsStartedBy([&] { world = std::make_unique<ServerWorld>(); });
  const int barePort = freePort();
  MHD_Daemon* bare = nullptr;
  const ThreadSet bareThreads =
      threadsStartedBy([&] { bare = startEchoServer(barePort, world->certificate(), world->key()); });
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
    const Placement placement = placeSides();
    const Side oursSide{world->port(), &oursThreads, ""}, bareSide{barePort, &bareThreads, ""};
    std::vector<Samples> samples(options.connections.size());
    std::vector<Run> runs;
    status = runRound(placement, 0, 4, 1, bodyFile, oursSide, bareSide, runs) ? 0 : 1;  // warm-up, not counted
    for (int round = 0; round < options.rounds && status == 0; ++round)
      for (size_t i = 0; i < options.connections.size() && status == 0; ++i) {
        const int connections = options.connections[i];
        if (runRound(placement, round, connections, options.seconds, bodyFile, oursSide, bareSide, runs))
          record(runs, round, connections, samples[i]);
        else
          status = 1;
      }
    if (status == 0) printTable(options, placement, samples);
  }
  MHD_stop_daemon(bare);
  world.reset();
  return status;
}
