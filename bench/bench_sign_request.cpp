// One QUIB_SignData request as a page sees it, from the first byte sent to
// the last byte received over a kept-alive TLS connection to the real
// daemons, dispatcher, adapter and signing component on a SoftHSM token;
// beside the same signature (PKCS#7 with the data embedded, the signer's
// certificate and the signing time, SHA-256, RSA 2048) made directly with
// GnuTLS on the same token, in the same run. The session is opened, its
// token chosen and the PIN verified before timing; the request then signs
// without a PIN, as a page does after its login. The closing note gives the
// overhead in milliseconds and the ratio.
#include "ServerBench.h"
#include "support/TestTokens.h"

#include <gnutls/abstract.h>
#include <gnutls/pkcs7.h>
#include <gnutls/x509.h>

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

void serverSignature(benchmark::State& state, const Signer* signer) {
  TlsClient client(signer->port, signer->root);
  const std::string sessionId = loggedInSession(client, *signer);
  if (sessionId.empty()) return state.SkipWithError("no logged-in session");
  const std::string form = formBody({{"SessionId", sessionId},
                                     {"FunctionName", "QUIB_SignData"},
                                     {"TessivaneFunctionIndex", "49"},
                                     {"sOptPIN", ""},
                                     {"sData", kData},
                                     {"signcodepage", ""},
                                     {"iFlags", "1"},
                                     {"iHashFlag", "0"}});
  std::string body;
  for (auto _ : state) {
    // A signature in Base64 is far longer than any result code.
    if (!client.post(form, body) || replyValue(body, "result").size() < 64) {
      state.SkipWithError("signature failed");
      break;
    }
  }
  callMember(client, sessionId, "TessivaneForceRelease", 0, {});
}

int giveUserPin(void*, int, const char*, const char*, unsigned, char* pin, size_t pinMax) {
  if (std::strlen(testenv::kUserPin) >= pinMax) return -1;
  std::strcpy(pin, testenv::kUserPin);
  return 0;
}

// The component's PKCS#7 signature made directly: key and certificate from
// the token by URL, the same flags, exported as DER.
void gnutlsSignature(benchmark::State& state, const Signer* signer) {
  const std::string url = "pkcs11:serial=" + signer->serial + ";object=rsa";
  gnutls_privkey_t key = nullptr;
  gnutls_x509_crt_t certificate = nullptr;
  gnutls_privkey_init(&key);
  gnutls_x509_crt_init(&certificate);
  gnutls_privkey_set_pin_function(key, giveUserPin, nullptr);
  const bool ready = gnutls_privkey_import_url(key, (url + ";type=private").c_str(), 0) >= 0 &&
                     gnutls_x509_crt_import_url(certificate, (url + ";type=cert").c_str(), 0) >= 0;
  const gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(kData.data())),
                            static_cast<unsigned>(kData.size())};
  const unsigned flags = GNUTLS_PKCS7_INCLUDE_TIME | GNUTLS_PKCS7_INCLUDE_CERT | GNUTLS_PKCS7_EMBED_DATA;
  if (!ready) state.SkipWithError("key or certificate not found");
  for (auto _ : state) {
    if (!ready) break;
    gnutls_pkcs7_t pkcs7 = nullptr;
    gnutls_datum_t der{nullptr, 0};
    const bool signed_ = gnutls_pkcs7_init(&pkcs7) >= 0 &&
                         gnutls_pkcs7_sign(pkcs7, certificate, key, &data, nullptr, nullptr, GNUTLS_DIG_SHA256, flags) >= 0 &&
                         gnutls_pkcs7_export2(pkcs7, GNUTLS_X509_FMT_DER, &der) >= 0;
    gnutls_free(der.data);
    if (pkcs7) gnutls_pkcs7_deinit(pkcs7);
    if (!signed_) {
      state.SkipWithError("signature failed");
      break;
    }
  }
  gnutls_x509_crt_deinit(certificate);
  gnutls_privkey_deinit(key);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  auto tokens = std::make_unique<testenv::TestTokens>(MAKE_TEST_TOKENS, COMPONENT_LIB);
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
  benchmark::RegisterBenchmark("SignData/ServerRequest", serverSignature, &signer)
      ->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SignData/GnuTLS", gnutlsSignature, &signer)
      ->UseRealTime()->Unit(benchmark::kMillisecond);

  NoteReporter note;
  benchmark::RunSpecifiedBenchmarks(&note);
  const std::string ours = "SignData/ServerRequest/real_time", direct = "SignData/GnuTLS/real_time";
  if (note.has(ours) && note.has(direct)) {
    const double a = note.seconds(ours) * 1e3, b = note.seconds(direct) * 1e3;
    std::printf("\nQUIB_SignData over a kept-alive connection: %.3f ms; GnuTLS directly: %.3f ms; "
                "overhead %.3f ms, ratio %.3f\n", a, b, a - b, a / b);
  } else {
    std::printf("\nQUIB_SignData: incomplete run\n");
  }

  world.reset();
  tokens.reset();
  benchmark::Shutdown();
  return 0;
}
