#pragma once
// The adapter library loaded from its file and called through its exports as
// the server calls them: one parsed request map per call, carrying the
// function's name, its index and the key check, the result text copied.
#include "AdapterProject/AdapterProject.h"
#include "Json.h"
#include "support/JsonText.h"

#include <dlfcn.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace testenv {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The component's members in index order, as the server numbers them.
inline int adapterMemberIndex(const std::string& name) {
  static const char* const kNames[] = {
      "get_lastError", "QUIB_EnumCerts", "CAPICertGetSerialNumber", "CAPICertGetIssuer", "CAPICertGetSubject",
      "QUIB_GetTailOfCitizenID", "QUIB_GetCertType", "QUIB_GetOrganizationID", "QUIB_GetCardHolderRank",
      "QUIB_GetCertTypeOID", "QUIB_GetEntityOID", "CAPICertGetPublicKey", "CAPICertGetNotBefore",
      "CAPICertGetNotAfter", "CAPICertGetVersion", "QUIB_EncryptByCert", "QUIB_Decrypt", "QUIB_Decrypt2File",
      "QUIB_XMLSignTemplate", "QUIB_SetReaderSlot", "QUIB_EnumCertsToString", "QUIB_Base64Encode",
      "QUIB_Base64Decode", "QUIB_DecryptEx", "QUIB_SignDataInit", "QUIB_SignDataFinal", "QUIB_XMLSignTemplateFile",
      "QUIB_XMLCalcTemplateDigest", "QUIB_XMLCalcTemplateFileDigest", "QUIB_XMLSignTemplateDigest", "QUIB_ReadFile",
      "QUIB_XMLSignTemplateFileUpdate", "QUIB_SignInit", "QUIB_SignFinal", "QUIB_XMLSignTemplateDigestUpdate",
      "QUIB_SetPKCS11Driver", "SetXMLReferenceDirs", "QUIB_GetSerialNumber", "QUIB_RSADecrypt",
      "QUIB_RSAEncryptByCert", "QUIB_XMLSignTemplateUpdate", "QUIB_XMLSignTemplateFile2File",
      "QUIB_XMLSignTemplateDigest2File", "QUIB_GetAttributeCert", "SetCodePage", "QUIB_GetSlotCount",
      "QUIB_VerifyPIN", "QUIB_GetErrorPINCount", "GetVersion", "QUIB_SignData", "QUIB_SignDataUpdate",
      "QUIB_PureSign", "CryptCertGetSignatureAlgorithm", "CryptSignatureGetAlgorithm", "QUIB_SignInitLogin",
      "QUIB_DetectCard", "QUIB_GetCachedCert", "Init", "CAPISetLanguage", "VerifyURL"};
  static const std::pair<const char*, int> kSystem[] = {
      {"Tessivane_GetVersion", -1}, {"Tessivane_Unlock", -2}, {"Tessivane_Release", -3}};
  for (const auto& [system, index] : kSystem)
    if (name == system) return index;
  for (size_t i = 0; i < std::size(kNames); ++i)
    if (name == kNames[i]) return static_cast<int>(i);
  return 1000;  // no member: the adapter falls back to the name
}

// The request the server builds for `name`.
inline std::string adapterRequest(const std::string& name, const Pairs& arguments) {
  std::string json = "{\"FunctionName\":" + jsonQuoted(name) + ",\"TessivaneFunctionIndex\":\"" +
                     std::to_string(adapterMemberIndex(name)) + "\",\"AdapterJsonKeyCheck\":\"true\"";
  for (const auto& [key, value] : arguments) json += "," + jsonQuoted(key) + ":" + jsonQuoted(value);
  return json + "}";
}

class AdapterSession {
 public:
  explicit AdapterSession(const char* path) : library_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (!library_) return;
    callMethod_ = reinterpret_cast<CallMethodFunction>(dlsym(library_, "callMethod"));
    callJsonMapMethod_ = reinterpret_cast<CallJsonMapMethodFunction>(dlsym(library_, "callJsonMapMethod"));
  }
  // As the server ends a session: release, then unload.
  ~AdapterSession() {
    if (!loaded()) return;
    call("Tessivane_Release");
    dlclose(library_);
  }
  AdapterSession(const AdapterSession&) = delete;
  AdapterSession& operator=(const AdapterSession&) = delete;

  bool loaded() const { return library_ && callMethod_ && callJsonMapMethod_; }

  // Through callJsonMapMethod with a parsed map; "<null>" when the adapter
  // answers NULL or the request cannot be parsed.
  std::string call(const std::string& name, const Pairs& arguments = {}) const {
    JsonMapPtr map = request(name, arguments);
    const char* result = map ? run(map.get(), name) : nullptr;
    return result ? result : "<null>";
  }
  // Through callMethod with the request's text.
  std::string callText(const std::string& name, const Pairs& arguments = {}) const {
    const char* result = callMethod_(adapterRequest(name, arguments).c_str());
    return result ? result : "<null>";
  }
  std::string unlock(const std::string& origin) const { return call("Tessivane_Unlock", {{"url", origin}}); }

  // For callers that repeat one request: the map once, then `run` per call.
  static JsonMapPtr request(const std::string& name, const Pairs& arguments) {
    return JsonMapPtr(parseJsonMap(adapterRequest(name, arguments).c_str()));
  }
  const char* run(const JsonMap* map, const std::string& name) const { return callJsonMapMethod_(map, name.c_str()); }

 private:
  void* library_;
  CallMethodFunction callMethod_ = nullptr;
  CallJsonMapMethodFunction callJsonMapMethod_ = nullptr;
};

// Makes the token with that serial the adapter's component's, by trying the
// slot indexes.
inline bool selectTokenThrough(const AdapterSession& adapter, const std::string& serial) {
  for (int index = 0; index < 8; ++index) {
    if (adapter.call("QUIB_SetReaderSlot", {{"iFlags", "0"}, {"slot", std::to_string(index)}}) != "0") return false;
    if (adapter.call("QUIB_GetSerialNumber") == serial) return true;
  }
  return false;
}

}  // namespace testenv
