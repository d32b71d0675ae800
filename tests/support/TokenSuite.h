#pragma once
// The fixture of the component suites: SoftHSM2 test tokens made once per
// suite, the component registered for the COM layer next to them, a sandbox
// per case, and the OpenSSL readings that the cases check results against.
// The suites' targets name the component, the token script and the
// PIN-counting module (COMPONENT_LIB, MAKE_TEST_TOKENS, PIN_WRAPPER_LIB).
#include "support/TestTokens.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

namespace testenv {

// Each test case runs in a process of its own (ctest), so the tokens made
// for it, their files and the PIN counts of the wrapper module start fresh.
class TokenSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tokens = new TestTokens(MAKE_TEST_TOKENS, COMPONENT_LIB); }
  static void TearDownTestSuite() {
    delete tokens;
    tokens = nullptr;
  }

  std::string file(const std::string& name) const { return tokens->path(name); }
  std::string certificateB64(const std::string& pemName) const {
    std::string b64;
    runCommand("openssl x509 -in '" + file(pemName) + "' -outform DER | base64 -w0", &b64);
    return b64;
  }
  // The value that openssl x509 prints for the options, after its "name=".
  std::string openssl(const std::string& pemName, const std::string& options) const {
    std::string out;
    runCommand("openssl x509 -in '" + file(pemName) + "' -noout " + options, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out.substr(out.find('=') + 1);
  }
  // Writes Base64 text decoded into the suite folder.
  std::string writeDecoded(const std::string& name, const std::string& b64) const {
    writeFile(file(name + ".b64"), b64);
    runCommand("base64 -d '" + file(name + ".b64") + "' > '" + file(name) + "'");
    return file(name);
  }
  // openssl's check of a DER SignedData against the tokens' root; an attached
  // one must carry exactly the data.
  bool cmsFileVerifies(const std::string& signatureFile, const std::string& data, bool attached) const {
    writeFile(file("data.txt"), data);
    const std::string common =
        "openssl cms -verify -binary -inform DER -CAfile '" + file("ca.pem") + "' -in '" + signatureFile + "'";
    if (!attached) return runCommand(common + " -content '" + file("data.txt") + "' -out /dev/null") == 0;
    std::string content;
    return runCommand(common + " -out -", &content) == 0 && content == data;
  }

  inline static TestTokens* tokens = nullptr;
  Sandbox sandbox;
  // The suite's files are the user's documents: for root, the file members
  // take only files below the home folder.
  ScopedEnv home{"HOME", tokens->path("")};
};

// The component created through the COM layer for each case.
class ComponentSuite : public TokenSuite {
 protected:
  void SetUp() override {
    component = createComponent();
    ASSERT_TRUE(component);
  }

  void useToken(const std::string& name) { ASSERT_TRUE(selectToken(component.get(), tokens->serial(name))); }
  LONG lastError() {
    LONG code = -1;
    EXPECT_EQ(component->get_lastError(&code), S_OK);
    return code;
  }

  ComponentPtr component;
};

// The PIN-counting module keeps its counts per process; its C_Login count
// tells how many tries a call cost.
inline int loginCalls() {
  void* module = dlopen(PIN_WRAPPER_LIB, RTLD_NOW | RTLD_NOLOAD);
  if (!module) return -1;
  auto count = reinterpret_cast<int (*)()>(dlsym(module, "ulvquib_test_login_calls"));
  const int calls = count ? count() : -1;
  dlclose(module);
  return calls;
}

}  // namespace testenv
