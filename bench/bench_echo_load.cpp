// Echo throughput of the server against the bare libmicrohttpd echo server
// (ServerBench.h) under h2load --h1 at 1, 4, 16 and 64 kept-alive
// connections, and the CPU time (user and system) each server's threads
// spend per echo.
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
// period that is not counted (0.5 s and 50 ms per connection), so the
// figures are those of kept-alive connections and not of TLS handshakes (an
// RSA 4096 handshake costs as much as hundreds of echoes). A run that has
// not ended kLateSeconds after its planned end is killed and the bench ends
// with an error, after a note of each server's state (whether its threads
// still use CPU, what its connections hold unread or unsent) and of how far
// h2load got.
//
//   bench_echo_load [--rounds R] [--seconds S] [--connections 1,4,16,64]
//   bench_echo_load --handler-only N ours|bare
//
// The second form sends N echoes over one connection of the in-process
// client and nothing else; bench/echo-instructions runs it under callgrind
// with N and 2N echoes to count the instructions of each handler per echo.
#include "ServerBench.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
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
  double cpuMicrosPerEcho = 0;  // user + system
};

struct Samples {
  std::vector<double> oursRate, bareRate, ratio, oursCpu, bareCpu, cpuRatio;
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

// What the kernel says of one of our threads: its state letter and its CPU
// seconds so far, user and system (the 3rd, 14th and 15th fields of its stat).
struct ThreadStat {
  char state = '?';
  double cpuSeconds = 0;
};

ThreadStat threadStat(pid_t thread) {
  static const double ticks = double(sysconf(_SC_CLK_TCK));
  ThreadStat stat;
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');  // the name may hold blanks
  unsigned long utime = 0, stime = 0;
  if (end != std::string::npos &&
      std::sscanf(text.c_str() + end + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &stat.state, &utime,
                  &stime) == 3)
    stat.cpuSeconds = double(utime + stime) / ticks;
  return stat;
}

double cpuSecondsOf(const ThreadSet& threads) {
  double total = 0;
  for (pid_t thread : threads) total += threadStat(thread).cpuSeconds;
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

// Long enough for every TLS handshake to end within it on a loaded machine
// (64 RSA 4096 handshakes on a server's one CPU took up to 3.8 s): h2load
// never stops a client whose handshake ends after the run's end.
double warmUpSeconds(int connections) { return 0.5 + 0.05 * connections; }

// How long a run may go on past its planned end before it is killed. h2load
// does not end while a server holds a reply back, nor while a client that it
// failed to stop echoes on (its inactivity time-out does not apply with -D);
// even on a loaded machine the last replies and the closing of the
// connections take well under a second.
constexpr int kLateSeconds = 30;

// An h2load run under way: its process, the read end of its output and the
// time by which it must have ended.
struct H2load {
  pid_t pid = -1;
  int output = -1;
  std::chrono::steady_clock::time_point deadline;
};

std::vector<std::string> h2loadArguments(int port, int connections, int seconds, const std::string& bodyFile,
                                         const std::string& cpus) {
  // Line-buffered, so that a late run's lines so far can be shown.
  std::vector<std::string> arguments{"stdbuf", "-oL"};
  if (!cpus.empty()) arguments.insert(arguments.end(), {"taskset", "-c", cpus});
  const int threads = connections < 4 ? connections : 4;
  const std::vector<std::string> h2load{
      "h2load", "--h1", "-D", std::to_string(seconds),
      "--warm-up-time=" + std::to_string(int(warmUpSeconds(connections) * 1000)) + "ms",
      "-c", std::to_string(connections), "-t", std::to_string(threads), "-d", bodyFile,
      "-H", "Content-Type: application/x-www-form-urlencoded", "-H", std::string("Origin: ") + kPageOrigin,
      "-H", "Connection: keep-alive", "https://127.0.0.1:" + std::to_string(port) + "/"};
  arguments.insert(arguments.end(), h2load.begin(), h2load.end());
  return arguments;
}

bool startH2load(int port, int connections, int seconds, const std::string& bodyFile, const std::string& cpus,
                 H2load& run) {
  std::vector<std::string> arguments = h2loadArguments(port, connections, seconds, bodyFile, cpus);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  if (spawned != 0 || pid <= 0) {
    close(ends[0]);
    return false;
  }
  run.pid = pid;
  run.output = ends[0];
  run.deadline = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(warmUpSeconds(connections) + seconds + kLateSeconds));
  return true;
}

// Reads the run's output to its end, or until `deadline`; false when the
// deadline came first.
bool readUntil(const H2load& run, std::chrono::steady_clock::time_point deadline, std::string& output) {
  char chunk[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    pollfd readable{run.output, POLLIN, 0};
    const int ready = poll(&readable, 1, int(std::max<long>(left.count(), 0)));
    if (ready == 0) return false;
    if (ready < 0) continue;  // EINTR
    const ssize_t n = read(run.output, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    output.append(chunk, size_t(n));
  }
}

// Ends the run, killed first when `killFirst` says so; its exit status.
int reap(H2load& run, bool killFirst) {
  close(run.output);
  run.output = -1;
  if (run.pid <= 0) return -1;
  if (killFirst) kill(run.pid, SIGKILL);
  int status = -1;
  while (waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.pid = -1;
  return status;
}

// The rate and the count of a run that ended; false unless every counted
// request got a 2xx answer.
bool parseH2load(const std::string& output, int status, double& perSecond, long& done) {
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

// ---- A run that does not end ----------------------------------------------------------

// One end of a TCP connection as /proc/net/tcp gives it.
struct SocketEnd {
  unsigned localPort = 0, remotePort = 0, state = 0;
  unsigned long unsent = 0, unread = 0;  // tx_queue, rx_queue; a listening socket: backlog, not yet accepted
};

std::vector<SocketEnd> tcpSocketEnds() {
  std::vector<SocketEnd> ends;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    SocketEnd end;
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %x %lx:%lx", &end.localPort, &end.remotePort, &end.state,
                    &end.unsent, &end.unread) == 5)
      ends.push_back(end);
  }
  return ends;
}

constexpr unsigned kEstablished = 0x01, kListen = 0x0A;

// What a late run's server and connections are doing, to tell a server that
// stopped answering (request bytes unread, its threads idle) from one that
// is still busy, or from a client that stopped asking; and how far h2load's
// threads got (its lines but the progress ones).
void reportLateRun(const char* name, int port, const ThreadSet& threads, const H2load& run, std::string& output) {
  const double before = cpuSecondsOf(threads);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::string states;
  for (pid_t thread : threads) states += threadStat(thread).state;
  const double used = cpuSecondsOf(threads) - before;
  int serverEnds = 0, unreadAtServer = 0, unsentAtServer = 0, unreadAtClient = 0;
  unsigned long requestBytes = 0, replyBytes = 0, clientBytes = 0, backlog = 0;
  for (const SocketEnd& end : tcpSocketEnds()) {
    if (end.localPort == unsigned(port) && end.state == kListen) backlog = end.unread;
    if (end.localPort == unsigned(port) && end.state == kEstablished) {
      ++serverEnds;
      if (end.unread) ++unreadAtServer, requestBytes += end.unread;
      if (end.unsent) ++unsentAtServer, replyBytes += end.unsent;
    }
    if (end.remotePort == unsigned(port) && end.state == kEstablished && end.unread)
      ++unreadAtClient, clientBytes += end.unread;
  }
  std::fprintf(stderr,
               "%s server, port %d: h2load has not ended %d s after the run's planned end and is killed.\n"
               "  server threads: %.2f s of CPU in the last second, states %s\n"
               "  server ends: %d established, %d with %lu bytes unread, %d with %lu bytes unsent; "
               "%lu connections not yet accepted\n"
               "  client ends: %d with %lu bytes unread\n  h2load so far:\n",
               name, port, kLateSeconds, used, states.c_str(), serverEnds, unreadAtServer, requestBytes,
               unsentAtServer, replyBytes, backlog, unreadAtClient, clientBytes);
  readUntil(run, std::chrono::steady_clock::now(), output);
  std::vector<std::string> lines;
  splitStdString(output, lines, "\n");
  int clientThreads = 0, stopped = 0;
  for (const std::string& line : lines) {
    clientThreads += line.rfind("spawning thread #", 0) == 0;
    stopped += line.rfind("Stopped all clients", 0) == 0;
    if (!line.empty() && line.rfind("progress:", 0) != 0) std::fprintf(stderr, "    %s\n", line.c_str());
  }
  // h2load stops the clients that have a session when the duration ends; a
  // client whose TLS handshake ends later starts its session then and echoes
  // for ever, while the server goes on answering.
  if (clientThreads > 0 && stopped == clientThreads)
    std::fprintf(stderr,
                 "  every h2load thread has stopped its clients, yet h2load runs on: a client that finished its TLS "
                 "handshake after the run's end is still echoing (a fault of h2load, not of the server)\n");
}

// ---- Loading the servers --------------------------------------------------------------

struct Side {
  const char* name;
  int port;
  const ThreadSet* threads;
  std::string cpus;
};

// Runs h2load against every side at once; the CPU time of each side's
// threads is taken from the end of the warm-up to the end of the run.
bool loadSides(std::vector<Side>& sides, int connections, int seconds, const std::string& bodyFile,
               std::vector<Run>& runs) {
  std::vector<H2load> loads(sides.size());
  bool ok = true;
  for (size_t i = 0; i < sides.size(); ++i)
    ok = startH2load(sides[i].port, connections, seconds, bodyFile, sides[i].cpus, loads[i]) && ok;
  std::vector<double> before;
  if (ok) {
    std::this_thread::sleep_for(std::chrono::duration<double>(warmUpSeconds(connections)));
    for (const Side& side : sides) before.push_back(cpuSecondsOf(*side.threads));
  }
  runs.assign(sides.size(), Run{});
  for (size_t i = 0; i < sides.size(); ++i) {
    if (loads[i].pid <= 0) continue;
    std::string output;
    const bool ended = readUntil(loads[i], loads[i].deadline, output);
    if (!ended) reportLateRun(sides[i].name, sides[i].port, *sides[i].threads, loads[i], output);
    const int status = reap(loads[i], !ended);
    long done = 0;
    const bool counted = ended && parseH2load(output, status, runs[i].perSecond, done);
    ok = ok && counted;
    if (counted && !before.empty())
      runs[i].cpuMicrosPerEcho = (cpuSecondsOf(*sides[i].threads) - before[i]) * 1e6 / double(done);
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
  std::printf("\nEcho over kept-alive connections, h2load --h1, %d rounds of %d s after a warm-up, %s, medians;\n"
              "CPU: user + system time of each server's threads per echo\n",
              options.rounds, options.seconds, placement.sideBySide ? "servers side by side" : "servers in turns");
  std::printf("| connections | ours /s | bare /s | ours / bare | CPU us/echo ours | CPU us/echo bare "
              "| CPU ours / bare |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (size_t i = 0; i < options.connections.size(); ++i) {
    const Samples& s = samples[i];
    std::printf("| %d | %.0f | %.0f | %.3f | %.2f | %.2f | %.3f |\n", options.connections[i], median(s.oursRate),
                median(s.bareRate), median(s.ratio), median(s.oursCpu), median(s.bareCpu), median(s.cpuRatio));
  }
  std::printf("Goal: ours / bare >= 0.9 and CPU ours / bare <= 1.2 at every connection count.\n");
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
  samples.oursCpu.push_back(runs[0].cpuMicrosPerEcho);
  samples.bareCpu.push_back(runs[1].cpuMicrosPerEcho);
  samples.cpuRatio.push_back(runs[1].cpuMicrosPerEcho > 0 ? runs[0].cpuMicrosPerEcho / runs[1].cpuMicrosPerEcho : 0);
  std::fprintf(stderr, "round %d, %d connections: ours %.0f/s %.2f us CPU, bare %.0f/s %.2f us CPU\n", round + 1,
               connections, runs[0].perSecond, runs[0].cpuMicrosPerEcho, runs[1].perSecond,
               runs[1].cpuMicrosPerEcho);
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
  std::string bareReply;  // ours' reply to the echo, which the bare server sends as it stands
  const ThreadSet bareThreads =
      threadsStartedBy([&] { bare = startEchoServer(barePort, world->certificate(), world->key(), &bareReply); });
  std::string sessionId, form;
  {
    TlsClient opener(world->port(), world->rootFile());
    sessionId = world->openSession(opener);
    form = formBody({{"SessionId", sessionId}, {"FunctionName", "TessivaneEcho"}});
    if (!sessionId.empty() && !opener.post(form, bareReply)) bareReply.clear();
  }
  if (!bare || sessionId.empty() || bareReply.empty()) {
    std::fprintf(stderr, "bench_echo_load: %s\n",
                 !bare ? "echo server did not start" : sessionId.empty() ? "no session opened" : "no echo reply");
    if (bare) MHD_stop_daemon(bare);
    return 1;
  }
  int status = 0;
  if (options.handlerOnly > 0) {
    status = options.handlerOurs ? sendEchoes(world->port(), world->rootFile(), form, options.handlerOnly)
                                 : sendEchoes(barePort, world->rootFile(), form, options.handlerOnly);
  } else {
    const std::string bodyFile = world->path("echo-body");
    std::ofstream(bodyFile, std::ios::binary) << form;
    const Placement placement = placeSides();
    const Side oursSide{"our", world->port(), &oursThreads, ""}, bareSide{"bare", barePort, &bareThreads, ""};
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
