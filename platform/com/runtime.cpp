#include "platform/com/runtime.h"

#include "platform/paths.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Each thread's CoInitialize count. Held in a map rather than in thread
// storage: the adapter links this code and is loaded and unloaded once per
// session, and thread storage of unloaded libraries is what the sanitizers'
// leak checker trips over at exit.
std::mutex initLock;
std::map<std::thread::id, unsigned int> initCounts;

unsigned int initCountOfThisThread() {
  std::lock_guard<std::mutex> hold(initLock);
  const auto found = initCounts.find(std::this_thread::get_id());
  return found == initCounts.end() ? 0 : found->second;
}

// Factories of the libraries loaded so far, by library path.
std::mutex loadedLock;
std::map<std::string, ULVQUIBCreateObjectFn> loadedFactories;

std::string comDir() {
  const char* over = std::getenv("ULVQUIB_COM_DIR");
  std::string dir = (over && *over) ? std::string(over) : platform::executableDir() + "/com";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string registrationName(REFCLSID clsid) {
  char name[64];
  std::snprintf(name, sizeof name, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}.reg",
                static_cast<unsigned>(clsid.Data1), clsid.Data2, clsid.Data3, clsid.Data4[0], clsid.Data4[1],
                clsid.Data4[2], clsid.Data4[3], clsid.Data4[4], clsid.Data4[5], clsid.Data4[6], clsid.Data4[7]);
  return name;
}

// The library path that the class's registration names, or "" without one.
std::string registeredLibrary(REFCLSID clsid) {
  const std::string dir = comDir();
  std::ifstream in(dir + "/" + registrationName(clsid));
  std::string path;
  if (!in || !std::getline(in, path)) return {};
  while (!path.empty() && (path.back() == '\r' || path.back() == ' ' || path.back() == '\t')) path.pop_back();
  if (path.empty() || path[0] == '/') return path;
  return dir + "/" + path;
}

// Loads the library on its first use; later uses get the same factory.
HRESULT factoryOf(const std::string& library, ULVQUIBCreateObjectFn* factory) {
  std::lock_guard<std::mutex> guard(loadedLock);
  if (auto found = loadedFactories.find(library); found != loadedFactories.end()) {
    *factory = found->second;
    return S_OK;
  }
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return REGDB_E_CLASSNOTREG;
  auto symbol = reinterpret_cast<ULVQUIBCreateObjectFn>(dlsym(handle, ULVQUIB_COM_FACTORY_NAME));
  if (!symbol) {
    dlclose(handle);
    return CO_E_ERRORINDLL;
  }
  loadedFactories.emplace(library, symbol);
  *factory = symbol;
  return S_OK;
}

}  // namespace

HRESULT CoInitialize(void* /*reserved*/) {
  std::lock_guard<std::mutex> hold(initLock);
  return initCounts[std::this_thread::get_id()]++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  std::lock_guard<std::mutex> hold(initLock);
  const auto found = initCounts.find(std::this_thread::get_id());
  if (found != initCounts.end() && --found->second == 0) initCounts.erase(found);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t context, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (initCountOfThisThread() == 0) return CO_E_NOTINITIALIZED;
  if (outer) return CLASS_E_NOAGGREGATION;
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  const std::string library = registeredLibrary(clsid);
  if (library.empty()) return REGDB_E_CLASSNOTREG;
  ULVQUIBCreateObjectFn factory = nullptr;
  HRESULT hr = factoryOf(library, &factory);
  if (FAILED(hr)) return hr;
  hr = factory(clsid, iid, object);
  if (FAILED(hr)) {
    *object = nullptr;
    return hr;
  }
  return *object ? hr : E_UNEXPECTED;
}

HRESULT OleRun(IUnknown* object) { return object ? S_OK : E_INVALIDARG; }
