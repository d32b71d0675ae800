// Feeds arbitrary requests to the component's members that need no token,
// through the entry that a page's request takes: the adapter library, loaded
// as the server loads it, dispatching a parsed JSON map to the component it
// created through its registration. Certificates, SignedData, code-page
// texts, Base64, URLs and XML templates are read there.
//
// An input is one request text per line, run in order on one component; a
// request that names any other member is skipped. After the input the
// component's code page is set back, so that inputs do not depend on each
// other. A member must answer: a failed COM call is a finding.
#include "FuzzSupport.h"
#include "Json.h"

#include <dlfcn.h>
#include <libxml/parser.h>
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

typedef const char* (*CallJsonMapMethod)(const JsonMap* map, const char* functionName);
CallJsonMapMethod callJsonMapMethod;

// The members that read what the page sends and never reach a token, with
// their index in the adapter's member table.
constexpr struct {
  const char* name;
  int index;
} kMembers[] = {
    {"get_lastError", 0},
    {"CAPICertGetSerialNumber", 2},
    {"CAPICertGetIssuer", 3},
    {"CAPICertGetSubject", 4},
    {"QUIB_GetTailOfCitizenID", 5},
    {"QUIB_GetCertType", 6},
    {"QUIB_GetOrganizationID", 7},
    {"QUIB_GetCardHolderRank", 8},
    {"QUIB_GetCertTypeOID", 9},
    {"QUIB_GetEntityOID", 10},
    {"CAPICertGetPublicKey", 11},
    {"CAPICertGetNotBefore", 12},
    {"CAPICertGetNotAfter", 13},
    {"CAPICertGetVersion", 14},
    {"QUIB_EncryptByCert", 15},
    {"QUIB_Base64Encode", 21},
    {"QUIB_Base64Decode", 22},
    {"QUIB_XMLCalcTemplateDigest", 27},
    {"QUIB_RSAEncryptByCert", 39},
    {"SetCodePage", 44},
    {"GetVersion", 48},
    {"CryptCertGetSignatureAlgorithm", 52},
    {"CryptSignatureGetAlgorithm", 53},
    {"CAPISetLanguage", 58},
    {"VerifyURL", 59},
};

const char* kIndexKey = "TessivaneFunctionIndex";

// A page's request names its member by index too; the system functions
// (negative indexes) would release or relock the adapter, so a request that
// brings an index of its own is skipped and the member's index is set.
int memberIndex(const JsonMap* map, const char* name) {
  for (int32_t i = 0; i < map->count; ++i) {
    if (strcasecmp(map->entries[i].key, kIndexKey) == 0) return -1;
  }
  for (const auto& member : kMembers) {
    if (strcasecmp(member.name, name) == 0) return member.index;
  }
  return -1;
}

void call(const char* request) {
  JsonMapPtr map(parseJsonMap(request));
  if (!map) return;
  std::unique_ptr<char, decltype(&std::free)> name(getJsonMapValue(map.get(), "FunctionName"), &std::free);
  if (!name) return;
  const int index = memberIndex(map.get(), name.get());
  if (index < 0) return;
  setJsonMapValue(map.get(), kIndexKey, std::to_string(index).c_str());
  const char* result = callJsonMapMethod(map.get(), name.get());
  // 61011 is a member that failed as a COM call (no memory, a missing
  // pointer): a page's text must only ever give a result or a lastError code.
  if (!result || std::strcmp(result, "61011") == 0) {
    std::fprintf(stderr, "%s failed as a call: %s\n", name.get(), result ? result : "(no result)");
    std::abort();
  }
}

xmlParserInputPtr refuseExternalEntity(const char* url, const char* id, xmlParserCtxtPtr) {
  std::fprintf(stderr, "an external entity was fetched: %s %s\n", url ? url : "(none)", id ? id : "(none)");
  std::abort();
}

void* loadAdapter() {
  const std::string& box = fuzzsupport::sandbox();
  fuzzsupport::writeFile(box + "/com/{6F1C2D7E-3B54-4C1A-9E2F-8A7B5C4D3E21}.reg", ULVQUIB_FUZZ_COMPONENT "\n");
  void* adapter = dlopen(ULVQUIB_FUZZ_ADAPTER, RTLD_NOW | RTLD_LOCAL);
  if (!adapter) {
    std::fprintf(stderr, "%s\n", dlerror());
    std::abort();
  }
  return adapter;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The component parses XML with the one libxml2 of the process: no
  // external entity or DTD may ever be fetched.
  xmlInitParser();
  xmlSetExternalEntityLoader(refuseExternalEntity);
  void* adapter = loadAdapter();
  callJsonMapMethod = reinterpret_cast<CallJsonMapMethod>(dlsym(adapter, "callJsonMapMethod"));
  if (!callJsonMapMethod) std::abort();
  // The first call creates the component; the page's origin unlocks it.
  call("{\"FunctionName\":\"GetVersion\",\"flag\":\"0\"}");
  JsonMapPtr unlock(newJsonMap());
  setJsonMapValue(unlock.get(), "url", "https://page.tessivane.localhost/");
  setJsonMapValue(unlock.get(), kIndexKey, "-2");
  if (std::strcmp(callJsonMapMethod(unlock.get(), "Tessivane_Unlock"), "0") != 0) {
    std::fprintf(stderr, "the adapter stays locked\n");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    call(text.substr(start, end - start).c_str());
    start = end + 1;
  }
  call("{\"FunctionName\":\"SetCodePage\",\"codePage\":\"65001\"}");
  return 0;
}
