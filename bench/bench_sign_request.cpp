// One signing request as a page sees it, from the first byte sent to the
// last byte received over a kept-alive TLS connection to the real daemons,
// dispatcher, adapter and signing component on a SoftHSM token; beside the
// same signature made directly with GnuTLS on the same token, in the same
// run. Each form of signature has its own anchor: QUIB_SignData's PKCS#7
// (the data embedded, the signer's certificate and the signing time,
// SHA-256, RSA 2048) against GnuTLS's PKCS#7 with the same flags, and
// QUIB_PureSign's raw signature against a plain GnuTLS signature of the data.
// Three pairs: both forms after the page's login (no PIN) against a key
// GnuTLS keeps open, and the PKCS#7 request with the PIN in it against
// GnuTLS's own fresh login per signature.
//
// Beside the times, the CPU time (user + system) per signature of the side
// that signs: for a request, the server's threads (the whole process less
// the bench's thread, which runs the client); for GnuTLS, the bench's thread.
// The token is reached through the tests' PKCS#11 module that counts every
// call, so the closing note also gives the PKCS#11 calls per signature.
#include "ServerBench.h"
#include "support/TestTokens.h"

#include <gnutls/abstract.h>
#include <gnutls/pkcs7.h>
#include <gnutls/x509.h>

#include <dlfcn.h>

#include <ctime>
#include <cstdio>
#include <memory>
#include <string>

using namespace serverbench;

namespace {

const std::string kData(1024, 'x');

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One adapter member called in the session: its "result", or empty.
std::string callMember(TlsClient& client, const std::string& sessionId, const char* name, int index, Pairs arguments) {
  arguments.insert(arguments.begin(), {{"SessionId", sessionId},
                                       {"FunctionName", name},
                                       {"TessivaneFunctionIndex", std::to_string(index)}});
  std::string body;
  return client.post(formBody(arguments), body) ? replyValue(body, "result") : "";
}

// Makes the token with that serial the session's, by trying the slot indexes.
bool chooseToken(TlsClient& client, const std::string& sessionId, const std::string& serial) {
  for (int slot = 0; slot < 8; ++slot) {
    if (callMember(client, sessionId, "QUIB_SetReaderSlot", 19, {{"iFlags", "0"}, {"slot", std::to_string(slot)}}) != "0")
      return false;
    if (callMember(client, sessionId, "QUIB_GetSerialNumber", 37, {}) == serial) return true;
  }
  return false;
}

struct Signer {
  std::string serial;
  const ServerWorld* world;
  int port;
  std::string root;
};

// A session on the signer's token with the PIN verified; its id, or empty.
std::string loggedInSession(TlsClient& client, const Signer& signer) {
  const std::string sessionId = signer.world->openSession(client);
  if (sessionId.empty() || !chooseToken(client, sessionId, signer.serial) ||
      callMember(client, sessionId, "QUIB_VerifyPIN", 46, {{"bPIN", testenv::kUserPin}, {"iFlags", "0"}}) != "0")
    return "";
  return sessionId;
}

// The counting module's count of calls named so (all calls for NULL).
unsigned long pkcs11Calls(const char* name) {
  void* module = dlopen(PIN_WRAPPER_LIB, RTLD_NOW | RTLD_NOLOAD);
  if (!module) return 0;
  auto count = reinterpret_cast<unsigned long (*)(const char*)>(dlsym(module, "ulvquib_test_pkcs11_calls"));
  const unsigned long calls = count ? count(name) : 0;
  dlclose(module);
  return calls;
}

constexpr const char* kCountedCalls[] = {nullptr, "C_OpenSession", "C_GetAttributeValue", "C_FindObjectsInit",
                                         "C_GetTokenInfo", "C_Login"};
constexpr int kCountedSignatures = 20;

// Calls per signature: all of them, then those of kCountedCalls one by one.
struct CallCounts {
  double perSignature[std::size(kCountedCalls)] = {};
  std::string text() const {
    char line[256];
    std::snprintf(line, sizeof line, "%.1f (C_OpenSession %.1f, C_GetAttributeValue %.1f, C_FindObjectsInit %.1f, "
                  "C_GetTokenInfo %.1f, C_Login %.1f)", perSignature[0], perSignature[1], perSignature[2],
                  perSignature[3], perSignature[4], perSignature[5]);
    return line;
  }
};

template <typename Sign>
CallCounts countCalls(Sign sign, int signatures = kCountedSignatures) {
  unsigned long before[std::size(kCountedCalls)];
  for (size_t i = 0; i < std::size(kCountedCalls); ++i) before[i] = pkcs11Calls(kCountedCalls[i]);
  for (int i = 0; i < signatures; ++i) sign();
  CallCounts counts;
  for (size_t i = 0; i < std::size(kCountedCalls); ++i)
    counts.perSignature[i] = double(pkcs11Calls(kCountedCalls[i]) - before[i]) / signatures;
  return counts;
}

struct Figures {
  CallCounts serverNoPin, serverWithPin, serverRaw, gnutlsOpenKey, gnutlsFreshLogin, gnutlsRaw, firstInSession;
};
Figures figures;

// The adapter's member for a form of signature.
struct SignMember {
  const char* name;
  const char* index;
};
constexpr SignMember kSignData{"QUIB_SignData", "49"};  // PKCS#7
constexpr SignMember kPureSign{"QUIB_PureSign", "51"};  // raw

std::string signForm(const SignMember& member, const std::string& sessionId, const char* pin) {
  return formBody({{"SessionId", sessionId},
                   {"FunctionName", member.name},
                   {"TessivaneFunctionIndex", member.index},
                   {"sOptPIN", pin},
                   {"sData", kData},
                   {"signcodepage", ""},
                   {"iFlags", "1"},
                   {"iHashFlag", "0"}});
}

double cpuSeconds(clockid_t clock) {
  timespec time{};
  clock_gettime(clock, &time);
  return double(time.tv_sec) + double(time.tv_nsec) / 1e9;
}

// User + system time of the server's threads: the whole process's (exited
// threads included) less this thread's, which runs the client.
double serverCpuSeconds() { return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuSeconds(CLOCK_THREAD_CPUTIME_ID); }
double thisThreadCpuSeconds() { return cpuSeconds(CLOCK_THREAD_CPUTIME_ID); }

// Times the signatures of `state`, with the CPU time per signature that
// `cpuSeconds` gives as the counter "cpu_ms".
template <typename Sign>
void timeSignatures(benchmark::State& state, Sign sign, double (*cpuSeconds)()) {
  const double before = cpuSeconds();
  for (auto _ : state) {
    if (!sign()) {
      state.SkipWithError("signature failed");
      break;
    }
  }
  if (state.iterations() > 0) state.counters["cpu_ms"] = (cpuSeconds() - before) * 1e3 / double(state.iterations());
}

// `withPin`: the PIN in every request, as a page that does not keep a login
// sends it; else the session's earlier login signs.
void serverSignature(benchmark::State& state, const Signer* signer, const SignMember* member, bool withPin,
                     CallCounts* counts) {
  TlsClient client(signer->port, signer->root);
  const std::string sessionId = loggedInSession(client, *signer);
  if (sessionId.empty()) return state.SkipWithError("no logged-in session");
  const std::string form = signForm(*member, sessionId, withPin ? testenv::kUserPin : "");
  std::string body;
  // A signature in Base64 is far longer than any result code.
  auto sign = [&] { return client.post(form, body) && replyValue(body, "result").size() >= 64; };
  timeSignatures(state, sign, serverCpuSeconds);
  *counts = countCalls(sign);
  callMember(client, sessionId, "TessivaneForceRelease", 0, {});
}

int giveUserPin(void*, int, const char*, const char*, unsigned, char* pin, size_t pinMax) {
  if (std::strlen(testenv::kUserPin) >= pinMax) return -1;
  std::strcpy(pin, testenv::kUserPin);
  return 0;
}

struct DirectSigner {
  gnutls_privkey_t key = nullptr;
  gnutls_x509_crt_t certificate = nullptr;
  DirectSigner() {
    gnutls_privkey_init(&key);
    gnutls_x509_crt_init(&certificate);
    gnutls_privkey_set_pin_function(key, giveUserPin, nullptr);
  }
  ~DirectSigner() {
    gnutls_x509_crt_deinit(certificate);
    gnutls_privkey_deinit(key);
  }
  DirectSigner(const DirectSigner&) = delete;
  DirectSigner& operator=(const DirectSigner&) = delete;

  // Key and certificate from the token by URL; `login` makes GnuTLS log in
  // itself as it opens the key.
  bool open(const std::string& serial, bool login) {
    const std::string url = "pkcs11:serial=" + serial + ";object=rsa";
    return gnutls_privkey_import_url(key, (url + ";type=private").c_str(), login ? GNUTLS_PKCS11_OBJ_FLAG_LOGIN : 0) >= 0 &&
           gnutls_x509_crt_import_url(certificate, (url + ";type=cert").c_str(), 0) >= 0;
  }
  // The component's PKCS#7 signature: the same flags, exported as DER.
  bool sign() const {
    const unsigned flags = GNUTLS_PKCS7_INCLUDE_TIME | GNUTLS_PKCS7_INCLUDE_CERT | GNUTLS_PKCS7_EMBED_DATA;
    gnutls_pkcs7_t pkcs7 = nullptr;
    gnutls_datum_t der{nullptr, 0};
    const bool signed_ = gnutls_pkcs7_init(&pkcs7) >= 0 &&
                         gnutls_pkcs7_sign(pkcs7, certificate, key, &data, nullptr, nullptr, GNUTLS_DIG_SHA256, flags) >= 0 &&
                         gnutls_pkcs7_export2(pkcs7, GNUTLS_X509_FMT_DER, &der) >= 0;
    gnutls_free(der.data);
    if (pkcs7) gnutls_pkcs7_deinit(pkcs7);
    return signed_;
  }
  // The component's raw signature: the data's SHA-256 signed with the key.
  bool signRaw() const {
    gnutls_datum_t signature{nullptr, 0};
    const bool signed_ = gnutls_privkey_sign_data(key, GNUTLS_DIG_SHA256, 0, &data, &signature) >= 0;
    gnutls_free(signature.data);
    return signed_;
  }

 private:
  const gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(kData.data())),
                            static_cast<unsigned>(kData.size())};
};

// The calls of a session's first QUIB_SignData, with the PIN, on a token
// that nobody has logged in to: the login, the key and its certificate.
CallCounts firstSignatureCalls(const Signer& signer) {
  CallCounts total;
  for (int i = 0; i < kCountedSignatures; ++i) {
    TlsClient client(signer.port, signer.root);
    const std::string sessionId = signer.world->openSession(client);
    if (sessionId.empty() || !chooseToken(client, sessionId, signer.serial)) return {};
    const std::string form = signForm(kSignData, sessionId, testenv::kUserPin);
    std::string body;
    const CallCounts one = countCalls([&] { return client.post(form, body); }, 1);
    for (size_t k = 0; k < std::size(kCountedCalls); ++k) total.perSignature[k] += one.perSignature[k] / kCountedSignatures;
    callMember(client, sessionId, "TessivaneForceRelease", 0, {});
  }
  return total;
}

// The key opened once and kept, as the component keeps it after a login.
void gnutlsSignature(benchmark::State& state, const Signer* signer) {
  DirectSigner direct;
  if (!direct.open(signer->serial, false)) return state.SkipWithError("key or certificate not found");
  timeSignatures(state, [&] { return direct.sign(); }, thisThreadCpuSeconds);
  figures.gnutlsOpenKey = countCalls([&] { return direct.sign(); });
}

void gnutlsRawSignature(benchmark::State& state, const Signer* signer) {
  DirectSigner direct;
  if (!direct.open(signer->serial, false)) return state.SkipWithError("key or certificate not found");
  timeSignatures(state, [&] { return direct.signRaw(); }, thisThreadCpuSeconds);
  figures.gnutlsRaw = countCalls([&] { return direct.signRaw(); });
}

// Each signature opens the key with a login of its own; closing the key
// closes the token's last session, which ends the login.
void gnutlsFreshLoginSignature(benchmark::State& state, const Signer* signer) {
  auto signOnce = [&] {
    DirectSigner direct;
    return direct.open(signer->serial, true) && direct.sign();
  };
  timeSignatures(state, signOnce, thisThreadCpuSeconds);
  figures.gnutlsFreshLogin = countCalls(signOnce);
}

void printPair(NoteReporter& note, const char* what, const std::string& ours, const std::string& direct,
               const CallCounts& ourCalls, const CallCounts& directCalls) {
  if (!note.has(ours + "/real_time") || !note.has(direct + "/real_time")) {
    std::printf("\n%s: incomplete run\n", what);
    return;
  }
  const double a = note.seconds(ours + "/real_time") * 1e3, b = note.seconds(direct + "/real_time") * 1e3;
  const double cpuA = note.counter(ours + "/real_time", "cpu_ms"), cpuB = note.counter(direct + "/real_time", "cpu_ms");
  std::printf("\n%s: the request over a kept-alive connection %.3f ms; GnuTLS directly %.3f ms; "
              "overhead %.3f ms, ratio %.3f\n", what, a, b, a - b, a / b);
  std::printf("  CPU (user + system) per signature: the server's threads %.3f ms; GnuTLS's thread %.3f ms; "
              "the server's beyond the signature %.3f ms\n", cpuA, cpuB, cpuA - cpuB);
  std::printf("  PKCS#11 calls per signature: the request %s\n", ourCalls.text().c_str());
  std::printf("                               GnuTLS      %s\n", directCalls.text().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  auto tokens = std::make_unique<testenv::TestTokens>(MAKE_TEST_TOKENS, COMPONENT_LIB);
  testenv::ScopedEnv countingModule("ULVQUIB_PKCS11_MODULE", std::string(PIN_WRAPPER_LIB));
  auto world = std::make_unique<ServerWorld>();
  const Signer signer{tokens->serial("A"), world.get(), world->port(), world->rootFile()};

  // A first login through the server loads the token's module into GnuTLS,
  // which the direct signatures then find, in whichever order the runs go.
  {
    TlsClient client(signer.port, signer.root);
    const std::string sessionId = loggedInSession(client, signer);
    if (sessionId.empty()) {
      std::fprintf(stderr, "bench_sign_request: no logged-in session\n");
      return 1;
    }
    callMember(client, sessionId, "TessivaneForceRelease", 0, {});
  }
  benchmark::RegisterBenchmark("SignData/ServerRequest", serverSignature, &signer, &kSignData, false,
                               &figures.serverNoPin)
      ->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SignData/GnuTLSPkcs7", gnutlsSignature, &signer)
      ->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("PureSign/ServerRequest", serverSignature, &signer, &kPureSign, false,
                               &figures.serverRaw)
      ->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("PureSign/GnuTLSRaw", gnutlsRawSignature, &signer)
      ->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SignDataWithPin/ServerRequest", serverSignature, &signer, &kSignData, true,
                               &figures.serverWithPin)
      ->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SignDataWithPin/GnuTLSFreshLogin", gnutlsFreshLoginSignature, &signer)
      ->UseRealTime()->Unit(benchmark::kMillisecond);

  NoteReporter note;
  benchmark::RunSpecifiedBenchmarks(&note);
  figures.firstInSession = firstSignatureCalls(signer);
  printPair(note, "QUIB_SignData (PKCS#7) after the page's login, against GnuTLS's PKCS#7", "SignData/ServerRequest",
            "SignData/GnuTLSPkcs7", figures.serverNoPin, figures.gnutlsOpenKey);
  printPair(note, "QUIB_PureSign (raw) after the page's login, against a plain GnuTLS signature",
            "PureSign/ServerRequest", "PureSign/GnuTLSRaw", figures.serverRaw, figures.gnutlsRaw);
  printPair(note, "QUIB_SignData (PKCS#7) with the PIN in the request, against GnuTLS's PKCS#7 with a fresh login each",
            "SignDataWithPin/ServerRequest", "SignDataWithPin/GnuTLSFreshLogin", figures.serverWithPin,
            figures.gnutlsFreshLogin);
  std::printf("  A session's first QUIB_SignData, the token logged out: %s\n", figures.firstInSession.text().c_str());

  world.reset();
  tokens.reset();
  benchmark::Shutdown();
  return 0;
}
