// One RSA-2048 and one ECDSA P-256 signature of 1 KB on a SoftHSM token: the
// adapter's export callJsonMapMethod running QUIB_PureSign (logged in, as
// inside a signing batch; the request parsed once, as the server hands it
// over) beside the same signature made directly by GnuTLS with the token's
// key. The tokens, the component's registration and every folder the adapter
// resolves live in a temporary folder. The run closes with each ratio.
#include "support/AdapterSession.h"
#include "support/TestTokens.h"

#include <benchmark/benchmark.h>
#include <gnutls/abstract.h>
#include <gnutls/pkcs11.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

using namespace testenv;

namespace {

const std::string kData(1024, 'x');

struct World {
  Sandbox sandbox;
  TestTokens tokens{MAKE_TEST_TOKENS, COMPONENT_LIB};
  AdapterSession adapter{ADAPTER_LIB};
  bool unlocked = adapter.loaded() && adapter.unlock("http://127.0.0.1:8080") == "0";
};

// Made on first use and ended in main: the adapter must release its
// component while the PKCS#11 module it loaded is still alive, before the
// module's own exit handlers run.
std::unique_ptr<World> theWorld;

World& world() {
  if (!theWorld) theWorld = std::make_unique<World>();
  return *theWorld;
}

// Logs the adapter's component in on the token, which also loads the module
// into the process's GnuTLS.
bool loggedIn(const std::string& token) {
  World& w = world();
  return w.unlocked && selectTokenThrough(w.adapter, w.tokens.serial(token)) &&
         w.adapter.call("QUIB_VerifyPIN", {{"bPIN", kUserPin}, {"iFlags", "0"}}) == "0";
}

int giveUserPin(void*, int, const char*, const char*, unsigned, char* pin, size_t pinMax) {
  if (std::strlen(kUserPin) >= pinMax) return -1;
  std::strcpy(pin, kUserPin);
  return 0;
}

void adapterSignature(benchmark::State& state, const std::string& token) {
  if (!loggedIn(token)) return state.SkipWithError("no logged-in component");
  const std::string name = "QUIB_PureSign";
  JsonMapPtr request = AdapterSession::request(
      name, {{"sOptPIN", ""}, {"sData", kData}, {"signcodepage", ""}, {"iFlags", "0"}, {"iHashFlag", "0"}});
  if (!request) return state.SkipWithError("request not parsed");
  for (auto _ : state) {
    const char* signature = world().adapter.run(request.get(), name);
    if (!signature || !*signature) return state.SkipWithError("signature failed");
  }
}

void gnutlsSignature(benchmark::State& state, const std::string& token, const char* object) {
  if (!loggedIn(token)) return state.SkipWithError("no logged-in component");
  const std::string url = "pkcs11:serial=" + world().tokens.serial(token) + ";object=" + object + ";type=private";
  gnutls_privkey_t key = nullptr;
  gnutls_privkey_init(&key);
  gnutls_privkey_set_pin_function(key, giveUserPin, nullptr);
  if (gnutls_privkey_import_url(key, url.c_str(), 0) < 0) {
    gnutls_privkey_deinit(key);
    return state.SkipWithError("key not found");
  }
  const gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(kData.data())), static_cast<unsigned>(kData.size())};
  for (auto _ : state) {
    gnutls_datum_t signature{nullptr, 0};
    if (gnutls_privkey_sign_data(key, GNUTLS_DIG_SHA256, 0, &data, &signature) < 0) {
      state.SkipWithError("signature failed");
      break;
    }
    gnutls_free(signature.data);
  }
  gnutls_privkey_deinit(key);
}

void BM_AdapterRsa2048(benchmark::State& state) { adapterSignature(state, "A"); }
void BM_GnutlsRsa2048(benchmark::State& state) { gnutlsSignature(state, "A", "rsa"); }
void BM_AdapterEcdsaP256(benchmark::State& state) { adapterSignature(state, "B"); }
void BM_GnutlsEcdsaP256(benchmark::State& state) { gnutlsSignature(state, "B", "ec"); }

BENCHMARK(BM_AdapterRsa2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GnutlsRsa2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AdapterEcdsaP256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GnutlsEcdsaP256)->Unit(benchmark::kMicrosecond);

// The console's report, keeping each benchmark's CPU time per iteration (the
// median when repeated) for the closing ratios: CPU time, because the module
// works in-process and wall time follows the machine's load.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (!run.error_occurred && (run.aggregate_name.empty() || run.aggregate_name == "median"))
        times_[run.run_name.str()] = run.GetAdjustedCPUTime();
  }
  void printRatio(const char* what, const std::string& adapter, const std::string& gnutls) const {
    const auto a = times_.find(adapter), g = times_.find(gnutls);
    if (a == times_.end() || g == times_.end() || g->second <= 0) return;
    std::printf("%s: adapter / GnuTLS = %.2f\n", what, a->second / g->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

// Repeated and interleaved by default, so that a burst of load on the
// machine falls on both sides of a ratio; later arguments override these.
int main(int argc, char** argv) {
  std::vector<char*> arguments{argv[0]};
  char repetitions[] = "--benchmark_repetitions=7";
  char interleaving[] = "--benchmark_enable_random_interleaving=true";
  char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
  arguments.insert(arguments.end(), {repetitions, interleaving, aggregatesOnly});
  arguments.insert(arguments.end(), argv + 1, argv + argc);
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  theWorld.reset();
  reporter.printRatio("RSA-2048", "BM_AdapterRsa2048", "BM_GnutlsRsa2048");
  reporter.printRatio("ECDSA P-256", "BM_AdapterEcdsaP256", "BM_GnutlsEcdsaP256");
  benchmark::Shutdown();
  return 0;
}
