#pragma once
// SoftHSM2 test tokens made by tests/tokens/make-test-tokens in a temporary
// folder, and the signing component registered for the COM layer there.
#include "ULVZKQUIBCryptQVX/ULVZKQUIBCryptQVX.h"
#include "platform/com/runtime.h"
#include "platform/wide.h"
#include "support/TestEnv.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace testenv {

constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kUserPin = "123456";

// Runs a shell command of the test's own making; returns its exit status and
// fills `output` with what it printed.
inline int runCommand(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  const int status = pclose(pipe);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TestTokens {
 public:
  // `script` is make-test-tokens, `component` the component library.
  TestTokens(const std::string& script, const std::string& component)
      : conf_("SOFTHSM2_CONF", dir_ / "softhsm2.conf"),
        comDir_("ULVQUIB_COM_DIR", dir_ / "com"),
        module_("ULVQUIB_PKCS11_MODULE", std::string(kSoftHsmModule)) {
    if (runCommand("'" + script + "' '" + dir_.path() + "'") != 0) throw std::runtime_error("make-test-tokens failed");
    std::ifstream serials(dir_ / "serials");
    for (std::string name, serial; serials >> name >> serial;) serials_[name] = serial;
    std::filesystem::create_directories(dir_ / "com");
    writeFile(dir_ / "com/{6F1C2D7E-3B54-4C1A-9E2F-8A7B5C4D3E21}.reg", component + "\n");
  }

  std::string path(const std::string& name) const { return dir_ / name; }
  std::string serial(const std::string& token) const { return serials_.at(token); }

 private:
  TempDir dir_;
  ScopedEnv conf_, comDir_, module_;
  std::map<std::string, std::string> serials_;
};

// Owns a BSTR made from UTF-8.
class Bstr {
 public:
  explicit Bstr(const std::string& utf8) {
    std::wstring wide;
    platform::utf8ToWide(utf8, wide);
    text_ = SysAllocStringLen(wide.data(), static_cast<unsigned>(wide.size()));
  }
  ~Bstr() { SysFreeString(text_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  operator BSTR() const { return text_; }

 private:
  BSTR text_;
};

// UTF-8 of a BSTR output, which it frees.
inline std::string takeText(BSTR text) {
  std::string out;
  if (text) platform::wideToUtf8(std::wstring_view(text, SysStringLen(text)), out);
  SysFreeString(text);
  return out;
}

struct ComponentReleaser {
  void operator()(IULVZKQUIBCryptQVX* component) const { component->Release(); }
};
using ComponentPtr = std::unique_ptr<IULVZKQUIBCryptQVX, ComponentReleaser>;

// Through the COM layer, as the adapter creates it. CoInitialize stays on.
inline ComponentPtr createComponent() {
  CoInitialize(nullptr);
  void* object = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ULVZKQUIBCryptQVX, nullptr, CLSCTX_INPROC_SERVER, IID_IULVZKQUIBCryptQVX, &object)))
    return nullptr;
  return ComponentPtr(static_cast<IULVZKQUIBCryptQVX*>(object));
}

// Makes the token with that serial the component's, by trying the slot indexes.
inline bool selectToken(IULVZKQUIBCryptQVX* component, const std::string& serial) {
  for (LONG index = 0; index < 8; ++index) {
    LONG result = -1;
    BSTR found = nullptr;
    if (FAILED(component->QUIB_SetReaderSlot(0, index, &result)) || result != 0) return false;
    if (FAILED(component->QUIB_GetSerialNumber(&found))) return false;
    if (takeText(found) == serial) return true;
  }
  return false;
}

}  // namespace testenv
