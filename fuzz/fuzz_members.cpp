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
#include "AdapterUtil.h"
#include "FuzzSupport.h"
#include "FuzzXml.h"
#include "Json.h"
#include "ULVZKQUIBCryptQVX/ULVZKQUIBCryptQVX.h"
#include "platform/com/runtime.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

namespace {

typedef const char* (*CallJsonMapMethod)(const JsonMap* map, const char* functionName);
CallJsonMapMethod callJsonMapMethod;

using Component = IULVZKQUIBCryptQVX;

// A text member called directly on the fuzzer's own component, with the
// request's arguments fetched as the adapter fetches them.
typedef HRESULT (*DirectCall)(Component* component, const JsonMap* map, BSTR* out);

template <HRESULT (Component::*Member)(BSTR, LONG, BSTR*)>
HRESULT certificateMember(Component* c, const JsonMap* m, BSTR* out) {
  const char* certKey = Member == &Component::QUIB_GetEntityOID ? "cert" : "strCert";
  return (c->*Member)(getJsonMapBstr(m, certKey).GetBSTR(), getJsonMapInt(m, "iFlags"), out);
}
template <HRESULT (Component::*Member)(BSTR, BSTR, LONG, BSTR*)>
HRESULT encryptMember(Component* c, const JsonMap* m, BSTR* out) {
  return (c->*Member)(getJsonMapBstr(m, "strCert").GetBSTR(), getJsonMapBstr(m, "strData").GetBSTR(), getJsonMapInt(m, "iFlags"), out);
}
HRESULT base64Encode(Component* c, const JsonMap* m, BSTR* out) {
  return c->QUIB_Base64Encode(getJsonMapBstr(m, "srcData").GetBSTR(), getJsonMapBstr(m, "codePage").GetBSTR(), out);
}
HRESULT base64Decode(Component* c, const JsonMap* m, BSTR* out) {
  return c->QUIB_Base64Decode(getJsonMapBstr(m, "base64String").GetBSTR(), getJsonMapBstr(m, "outCodePage").GetBSTR(), out);
}
HRESULT templateDigest(Component* c, const JsonMap* m, BSTR* out) {
  return c->QUIB_XMLCalcTemplateDigest(getJsonMapBstr(m, "bstrXML").GetBSTR(), getJsonMapBstr(m, "bstrSignId").GetBSTR(), out);
}
HRESULT version(Component* c, const JsonMap* m, BSTR* out) { return c->GetVersion(getJsonMapInt(m, "flag"), out); }
HRESULT signatureAlgorithm(Component* c, const JsonMap* m, BSTR* out) {
  return c->CryptSignatureGetAlgorithm(getJsonMapBstr(m, "strSignature").GetBSTR(), getJsonMapInt(m, "iFlags"),
                                       getJsonMapInt(m, "index"), out);
}

// The members that read what the page sends and never reach a token, with
// their index in the adapter's member table; a text member with its direct
// call.
constexpr struct {
  const char* name;
  int index;
  DirectCall direct;
} kMembers[] = {
    {"get_lastError", 0, nullptr},
    {"CAPICertGetSerialNumber", 2, certificateMember<&Component::CAPICertGetSerialNumber>},
    {"CAPICertGetIssuer", 3, certificateMember<&Component::CAPICertGetIssuer>},
    {"CAPICertGetSubject", 4, certificateMember<&Component::CAPICertGetSubject>},
    {"QUIB_GetTailOfCitizenID", 5, certificateMember<&Component::QUIB_GetTailOfCitizenID>},
    {"QUIB_GetCertType", 6, nullptr},
    {"QUIB_GetOrganizationID", 7, certificateMember<&Component::QUIB_GetOrganizationID>},
    {"QUIB_GetCardHolderRank", 8, certificateMember<&Component::QUIB_GetCardHolderRank>},
    {"QUIB_GetCertTypeOID", 9, certificateMember<&Component::QUIB_GetCertTypeOID>},
    {"QUIB_GetEntityOID", 10, certificateMember<&Component::QUIB_GetEntityOID>},
    {"CAPICertGetPublicKey", 11, certificateMember<&Component::CAPICertGetPublicKey>},
    {"CAPICertGetNotBefore", 12, certificateMember<&Component::CAPICertGetNotBefore>},
    {"CAPICertGetNotAfter", 13, certificateMember<&Component::CAPICertGetNotAfter>},
    {"CAPICertGetVersion", 14, certificateMember<&Component::CAPICertGetVersion>},
    {"QUIB_EncryptByCert", 15, encryptMember<&Component::QUIB_EncryptByCert>},
    {"QUIB_Base64Encode", 21, base64Encode},
    {"QUIB_Base64Decode", 22, base64Decode},
    {"QUIB_XMLCalcTemplateDigest", 27, templateDigest},
    {"QUIB_RSAEncryptByCert", 39, encryptMember<&Component::QUIB_RSAEncryptByCert>},
    {"SetCodePage", 44, nullptr},
    {"GetVersion", 48, version},
    {"CryptCertGetSignatureAlgorithm", 52, certificateMember<&Component::CryptCertGetSignatureAlgorithm>},
    {"CryptSignatureGetAlgorithm", 53, signatureAlgorithm},
    {"CAPISetLanguage", 58, nullptr},
    {"VerifyURL", 59, nullptr},
};
using Member = std::remove_reference_t<decltype(kMembers[0])>;

// The fuzzer's own component, kept in the adapter's code page.
Component* ownComponent;

const char* kIndexKey = "TessivaneFunctionIndex";

// A page's request names its member by index too; the system functions
// (negative indexes) would release or relock the adapter, so a request that
// brings an index of its own is skipped and the member's index is set.
const Member* memberOf(const JsonMap* map, const char* name) {
  for (int32_t i = 0; i < map->count; ++i) {
    if (strcasecmp(map->entries[i].key, kIndexKey) == 0) return nullptr;
  }
  for (const Member& member : kMembers) {
    if (strcasecmp(member.name, name) == 0) return &member;
  }
  return nullptr;
}

// 61011 is the adapter's answer to a member that failed as a COM call (no
// memory, a missing pointer): a page's text must only ever give a result or a
// lastError code. A text member may answer "61011" itself; its direct call
// tells the two apart.
bool failedAsCall(const Member& member, const JsonMap* map, const char* result) {
  if (!result) return true;
  if (std::strcmp(result, "61011") != 0) return false;
  if (!member.direct) return true;
  BSTR text = nullptr;
  const HRESULT hr = member.direct(ownComponent, map, &text);
  SysFreeString(text);
  return FAILED(hr);
}

void call(const char* request) {
  JsonMapPtr map(parseJsonMap(request));
  if (!map) return;
  std::unique_ptr<char, decltype(&std::free)> name(getJsonMapValue(map.get(), "FunctionName"), &std::free);
  if (!name) return;
  const Member* member = memberOf(map.get(), name.get());
  if (!member) return;
  setJsonMapValue(map.get(), kIndexKey, std::to_string(member->index).c_str());
  const char* result = callJsonMapMethod(map.get(), name.get());
  if (member->index == 44) ownComponent->SetCodePage(getJsonMapInt(map.get(), "codePage"));
  if (failedAsCall(*member, map.get(), result)) {
    std::fprintf(stderr, "%s failed as a call: %s\n", name.get(), result ? result : "(no result)");
    std::abort();
  }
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
  fuzzsupport::refuseExternalEntities();
  void* adapter = loadAdapter();
  CoInitialize(nullptr);
  if (FAILED(CoCreateInstance(CLSID_ULVZKQUIBCryptQVX, nullptr, CLSCTX_INPROC_SERVER, IID_IULVZKQUIBCryptQVX,
                              reinterpret_cast<void**>(&ownComponent)))) {
    std::fprintf(stderr, "the component cannot be created\n");
    std::abort();
  }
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
