// One RSA-2048 and one ECDSA P-256 signature of 1 KB on a SoftHSM token: the
// component's QUIB_PureSign (logged in, as inside a signing batch) beside the
// same signature made directly by GnuTLS with the token's key. The tokens are
// made once in a temporary folder.
#include "support/TestTokens.h"

#include <benchmark/benchmark.h>
#include <gnutls/abstract.h>
#include <gnutls/pkcs11.h>

#include <cstring>

using namespace testenv;

namespace {

const std::string kData(1024, 'x');

struct World {
  TestTokens tokens{MAKE_TEST_TOKENS, COMPONENT_LIB};
  ComponentPtr component = createComponent();
};

World& world() {
  static World w;
  return w;
}

// Logs the component in on the token, which also loads the module into GnuTLS.
IULVZKQUIBCryptQVX* loggedIn(const std::string& token) {
  IULVZKQUIBCryptQVX* component = world().component.get();
  LONG result = -1;
  if (!component || !selectToken(component, world().tokens.serial(token)) ||
      FAILED(component->QUIB_VerifyPIN(Bstr(kUserPin), 0, &result)) || result != 0)
    return nullptr;
  return component;
}

int giveUserPin(void*, int, const char*, const char*, unsigned, char* pin, size_t pinMax) {
  if (std::strlen(kUserPin) >= pinMax) return -1;
  std::strcpy(pin, kUserPin);
  return 0;
}

void componentSignature(benchmark::State& state, const std::string& token) {
  IULVZKQUIBCryptQVX* component = loggedIn(token);
  if (!component) return state.SkipWithError("no logged-in component");
  Bstr data(kData), noPin(""), codePage("");
  for (auto _ : state) {
    BSTR signature = nullptr;
    component->QUIB_PureSign(noPin, data, codePage, 0, 0, &signature);
    if (!signature) return state.SkipWithError("signature failed");
    SysFreeString(signature);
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

void BM_ComponentRsa2048(benchmark::State& state) { componentSignature(state, "A"); }
void BM_GnutlsRsa2048(benchmark::State& state) { gnutlsSignature(state, "A", "rsa"); }
void BM_ComponentEcdsaP256(benchmark::State& state) { componentSignature(state, "B"); }
void BM_GnutlsEcdsaP256(benchmark::State& state) { gnutlsSignature(state, "B", "ec"); }

BENCHMARK(BM_ComponentRsa2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GnutlsRsa2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ComponentEcdsaP256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GnutlsEcdsaP256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
