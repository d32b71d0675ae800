// One RSA-2048 and one ECDSA P-256 signature of 1 KB on a SoftHSM token: the
// adapter's export callJsonMapMethod running QUIB_PureSign (logged in, as
// inside a signing batch; the request parsed once, as the server hands it
// over) beside the same signature made directly by GnuTLS with the token's
// key, the two timed in turns. The tokens, the component's registration and
// every folder the adapter resolves live in a temporary folder. The run
// closes with each ratio (the goal: under 1.2).
#include "support/AdapterSession.h"
#include "support/TestTokens.h"

#include <benchmark/benchmark.h>
#include <gnutls/abstract.h>
#include <gnutls/pkcs11.h>

#include <chrono>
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

// The adapter's request, parsed once as the server hands it over.
JsonMapPtr pureSignRequest() {
  return AdapterSession::request(
      "QUIB_PureSign", {{"sOptPIN", ""}, {"sData", kData}, {"signcodepage", ""}, {"iFlags", "0"}, {"iHashFlag", "0"}});
}

struct PrivkeyDeleter {
  void operator()(gnutls_privkey_t key) const { gnutls_privkey_deinit(key); }
};
using Privkey = std::unique_ptr<std::remove_pointer_t<gnutls_privkey_t>, PrivkeyDeleter>;

Privkey tokenKey(const std::string& token, const char* object) {
  const std::string url = "pkcs11:serial=" + world().tokens.serial(token) + ";object=" + object + ";type=private";
  gnutls_privkey_t key = nullptr;
  if (gnutls_privkey_init(&key) < 0) return nullptr;
  Privkey owned(key);
  gnutls_privkey_set_pin_function(key, giveUserPin, nullptr);
  return gnutls_privkey_import_url(key, url.c_str(), 0) < 0 ? nullptr : std::move(owned);
}

bool adapterSigns(const JsonMap* request) {
  const char* signature = world().adapter.run(request, "QUIB_PureSign");
  return signature && *signature;
}

bool gnutlsSigns(gnutls_privkey_t key) {
  const gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(kData.data())), static_cast<unsigned>(kData.size())};
  gnutls_datum_t signature{nullptr, 0};
  if (gnutls_privkey_sign_data(key, GNUTLS_DIG_SHA256, 0, &data, &signature) < 0) return false;
  gnutls_free(signature.data);
  return true;
}

template <typename Sign>
double secondsOf(Sign sign, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = sign() && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration makes one signature each way, in turns, and times both, so
// that the machine's load falls on both sides of the ratio alike.
void pairedSignatures(benchmark::State& state, const std::string& token, const char* object) {
  if (!loggedIn(token)) return state.SkipWithError("no logged-in component");
  JsonMapPtr request = pureSignRequest();
  Privkey key = tokenKey(token, object);
  if (!request || !key) return state.SkipWithError("no request or no key");
  double adapter = 0, gnutls = 0;
  bool ok = true, adapterFirst = true;
  for (auto _ : state) {
    if (adapterFirst) adapter += secondsOf([&] { return adapterSigns(request.get()); }, ok);
    gnutls += secondsOf([&] { return gnutlsSigns(key.get()); }, ok);
    if (!adapterFirst) adapter += secondsOf([&] { return adapterSigns(request.get()); }, ok);
    adapterFirst = !adapterFirst;
  }
  if (!ok) return state.SkipWithError("signature failed");
  const double n = static_cast<double>(state.iterations());
  state.counters["adapter_us"] = adapter / n * 1e6;
  state.counters["gnutls_us"] = gnutls / n * 1e6;
  state.counters["ratio"] = adapter / gnutls;
}

void BM_Rsa2048(benchmark::State& state) { pairedSignatures(state, "A", "rsa"); }
void BM_EcdsaP256(benchmark::State& state) { pairedSignatures(state, "B", "ec"); }

BENCHMARK(BM_Rsa2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaP256)->Unit(benchmark::kMicrosecond);

// The console's report, then each ratio (the median of the repetitions) on
// a closing line.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto ratio = run.counters.find("ratio");
      if (!run.error_occurred && ratio != run.counters.end() &&
          (run.aggregate_name.empty() || run.aggregate_name == "median"))
        ratios_[run.run_name.str()] = ratio->second.value;
    }
  }
  void printRatio(const char* what, const std::string& name) const {
    const auto found = ratios_.find(name);
    if (found != ratios_.end()) std::printf("%s: adapter / GnuTLS = %.2f\n", what, found->second);
  }

 private:
  std::map<std::string, double> ratios_;
};

}  // namespace

// Repeated by default; later arguments override this.
int main(int argc, char** argv) {
  std::vector<char*> arguments{argv[0]};
  char repetitions[] = "--benchmark_repetitions=7";
  char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
  arguments.insert(arguments.end(), {repetitions, aggregatesOnly});
  arguments.insert(arguments.end(), argv + 1, argv + argc);
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  theWorld.reset();
  reporter.printRatio("RSA-2048", "BM_Rsa2048");
  reporter.printRatio("ECDSA P-256", "BM_EcdsaP256");
  benchmark::Shutdown();
  return 0;
}
