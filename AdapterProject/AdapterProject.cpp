/*
 * Turns requests into calls on one COM component and the component's outputs into texts. Each
 * export clears the previous result, initialises on demand and dispatches; a component function
 * then reaches runMember, which fetches arguments, checks for a refusal, calls through a row of
 * kMembers and stores the text. Templates derive each row's argument kinds, result kind and call
 * function from the method's signature. The component pointer, function map and result are globals
 * that Tessivane_Release drops and a later initAdapter sets up again.
 */
#include "AdapterProject.h"

#include "Adapter.h"
#include "AdapterAllowList.h"
#include "AdapterUtil.h"
#include "BuildInfo.h"
#include "Log.h"
#include "ZKLog.h"
#include "Tool.h"
#include "checkURL.h"
#include "platform/com/runtime.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

bool adapterInitialised;
IULVZKQUIBCryptQVX* componentInterface;

namespace {

constexpr const char* kModuleName = "ULVZKQUIBCryptQVXAdapter";
constexpr const char* kAllowList = ULVQUIB_ADAPTER_ALLOW_LIST;
constexpr const char* kAdapterVersion = "1,0,20,1127";

constexpr int32_t kLockedCode = 61908;
constexpr int32_t kComponentErrorCode = 61011;
constexpr int32_t kNoComponentCode = 61905;
constexpr int32_t kNoFunctionNameCode = 61005;

using Text = std::unique_ptr<char, decltype(&std::free)>;

void logBuildStamp() {
  logNormal("Adatper compile date: ", ULVQUIB_BUILD_DATE);
  logNormal("Adatper compile time: ", ULVQUIB_BUILD_TIME);
}

// The one way a failed component call is reported: neither its HRESULT nor
// its description reaches the page or the log.
void reportComponentError(const char* where, int line) {
  logWarning("", "Catch component exception");
  setAdapterResult(intToText(kComponentErrorCode));
  char text[512] = {};
  std::snprintf(text, sizeof text, "Safe in %s at %d lines in %s", where, line, __FILE__);
  logError("[Safe Line] ", text);
}

// ---- The component's members ------------------------------------------------

using Component = IULVZKQUIBCryptQVX;

// `full` needs an unlocked adapter and can also refuse over missing keys, `unlock` needs only the
// unlocked adapter, and `none` lets the call through in either state.
enum class Checks { full, unlock, none };
// Names the field of Output that resultText reads; `none` stands for a method without an output
// and is answered with "0".
enum class ResultKind { text, number, list, none };

constexpr int kMaxArguments = 6;

// A member's arguments. Text arguments may carry PINs: they are overwritten
// before they are released, on every way out of a call.
struct Arguments {
  _bstr_t texts[kMaxArguments];
  LONG numbers[kMaxArguments] = {};

  Arguments() = default;
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;
  ~Arguments() {
    for (const _bstr_t& text : texts) {
      // This body runs before the destructors of the `texts` elements, so the characters are
      // overwritten while the strings still exist. The length is in bytes, not characters, so the
      // whole string is covered. Slots of numeric or absent arguments hold NULL and are skipped.
      if (BSTR chars = text.GetBSTR()) explicit_bzero(chars, SysStringByteLen(chars));
    }
  }
};

// The member's one output, empty before the call and freed unless taken.
struct Output {
  BSTR text = nullptr;
  LONG number = 0;
  VARIANT variant;

  Output() { VariantInit(&variant); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Runs on success and during unwinding alike. resultText must therefore empty whatever field it
  // takes over, or the same memory would be freed twice.
  ~Output() {
    SysFreeString(text);
    VariantClear(&variant);
  }
};

// How each parameter type of a member is fed: inputs by position from the
// fetched arguments, the trailing pointer as the output.
template <typename T>
struct Parameter;
// The primary template has no definition, so an interface method with a parameter type not
// specialised here fails to compile instead of being called with a wrong argument.
template <>
struct Parameter<BSTR> {
  static BSTR pass(Arguments& in, Output&, size_t i) { return in.texts[i].GetBSTR(); }
  static constexpr bool input = true;
  static constexpr bool text = true;
  static constexpr ResultKind result = ResultKind::none;
};
template <>
struct Parameter<LONG> {
  static LONG pass(Arguments& in, Output&, size_t i) { return in.numbers[i]; }
  static constexpr bool input = true;
  static constexpr bool text = false;
  static constexpr ResultKind result = ResultKind::none;
};
template <>
struct Parameter<BSTR*> {
  // The output specialisations ignore the position and hand out the address of their own field in
  // Output, which the component fills in.
  static BSTR* pass(Arguments&, Output& out, size_t) { return &out.text; }
  static constexpr bool input = false;
  static constexpr bool text = false;
  static constexpr ResultKind result = ResultKind::text;
};
template <>
struct Parameter<LONG*> {
  static LONG* pass(Arguments&, Output& out, size_t) { return &out.number; }
  static constexpr bool input = false;
  static constexpr bool text = false;
  static constexpr ResultKind result = ResultKind::number;
};
template <>
struct Parameter<VARIANT*> {
  static VARIANT* pass(Arguments&, Output& out, size_t) { return &out.variant; }
  static constexpr bool input = false;
  static constexpr bool text = false;
  static constexpr ResultKind result = ResultKind::list;
};

// Counts the inputs at compile time: a signature (BSTR, LONG, BSTR*) gives 2. The leading zero
// makes the fold valid for a method without parameters.
template <typename... P>
constexpr size_t inputCount(HRESULT (Component::*)(P...)) {
  return (size_t{0} + ... + (Parameter<P>::input ? 1 : 0));
}

// The fold runs left to right and inputs leave `kind` unchanged, so the output parameter decides
// and a method with inputs only yields `none`.
template <typename... P>
constexpr ResultKind resultKind(HRESULT (Component::*)(P...)) {
  ResultKind kind = ResultKind::none;
  ((kind = Parameter<P>::input ? kind : Parameter<P>::result), ...);
  return kind;
}

// `i` advances for inputs only. (BSTR, LONG, BSTR*) gives true, false and then false for the
// unused slots, which tells fetchArguments which getter to use for each key.
template <typename... P>
constexpr std::array<bool, kMaxArguments> textInputs(HRESULT (Component::*)(P...)) {
  std::array<bool, kMaxArguments> texts{};
  size_t i = 0;
  ((Parameter<P>::input ? (texts[i++] = Parameter<P>::text) : false), ...);
  return texts;
}

template <typename... P, size_t... I>
HRESULT invoke(HRESULT (Component::*method)(P...), Component* component, Arguments& in, Output& out,
               std::index_sequence<I...>) {
  return (component->*method)(Parameter<P>::pass(in, out, I)...);
}

// A virtual call through the member pointer goes to the member's slot of the
// interface's table, 7 + its index.
template <auto Method, typename... P>
HRESULT invokeMember(HRESULT (Component::*)(P...), Component* component, Arguments& in, Output& out) {
  return invoke(Method, component, in, out, std::index_sequence_for<P...>{});
}

// Gives every method the same plain function type, which ComponentMember::call can store. Passing
// Method a second time as a function argument lets invokeMember deduce the parameter types.
template <auto Method>
HRESULT callMember(Component* component, Arguments& in, Output& out) {
  return invokeMember<Method>(Method, component, in, out);
}

// One row of kMembers. `keys` and `textArgument` run in parallel and are meaningful in [0,
// argumentCount); the slots after that are null and false.
struct ComponentMember {
  const char* functionName;
  const char* wrapperName;
  Checks checks;
  size_t argumentCount;
  std::array<const char*, kMaxArguments> keys;
  std::array<bool, kMaxArguments> textArgument;
  ResultKind result;
  HRESULT (*call)(Component*, Arguments&, Output&);
};

template <auto Method, typename... Key>
constexpr ComponentMember member(const char* functionName, const char* wrapperName, Checks checks, Key... keys) {
  // Only the number of keys is checked against the signature. Their order and spelling are not, so
  // swapping two keys in a row compiles and passes the values to the wrong parameters.
  static_assert(sizeof...(Key) == inputCount(Method), "one request key per input parameter");
  static_assert(sizeof...(Key) <= kMaxArguments);
  return {functionName,       wrapperName,         checks, sizeof...(Key), {keys...},
          textInputs(Method), resultKind(Method), &callMember<Method>};
}

// One name yields the method pointer, the function name a request uses and the wrapper name for
// the log, so the three cannot drift apart. The ## drops the comma before an empty key list, as in
// the get_lastError row.
#define MEMBER(name, checks, ...) \
  member<&Component::name>(#name, "ComponentAPI_" #name, Checks::checks, ##__VA_ARGS__)

// Index, function name and request keys of every member, in the order the
// keys are passed. The parameter types of the interface fix each key's kind
// and the kind of the result.
constexpr ComponentMember kMembers[] = {
    MEMBER(get_lastError, unlock),  // 0
    MEMBER(QUIB_EnumCerts, full, "iFlags"),  // 1
    MEMBER(CAPICertGetSerialNumber, full, "strCert", "iFlags"),  // 2
    MEMBER(CAPICertGetIssuer, full, "strCert", "iFlags"),  // 3
    MEMBER(CAPICertGetSubject, full, "strCert", "iFlags"),  // 4
    MEMBER(QUIB_GetTailOfCitizenID, full, "strCert", "iFlags"),  // 5
    MEMBER(QUIB_GetCertType, full, "strCert", "iFlags"),  // 6
    MEMBER(QUIB_GetOrganizationID, full, "strCert", "iFlags"),  // 7
    MEMBER(QUIB_GetCardHolderRank, full, "strCert", "iFlags"),  // 8
    MEMBER(QUIB_GetCertTypeOID, full, "strCert", "iFlags"),  // 9
    MEMBER(QUIB_GetEntityOID, full, "cert", "iFlags"),  // 10
    MEMBER(CAPICertGetPublicKey, full, "strCert", "iFlags"),  // 11
    MEMBER(CAPICertGetNotBefore, full, "strCert", "iFlags"),  // 12
    MEMBER(CAPICertGetNotAfter, full, "strCert", "iFlags"),  // 13
    MEMBER(CAPICertGetVersion, full, "strCert", "iFlags"),  // 14
    MEMBER(QUIB_EncryptByCert, full, "strCert", "strData", "iFlags"),  // 15
    MEMBER(QUIB_Decrypt, full, "strCipher", "iFlags", "iKeyUsage"),  // 16
    MEMBER(QUIB_Decrypt2File, full, "strCipher", "strOutFilePath", "iFlags", "iKeyUsage"),  // 17
    MEMBER(QUIB_XMLSignTemplate, full, "bstrPIN", "bstrXML", "bstrSignId", "iFlags"),  // 18
    MEMBER(QUIB_SetReaderSlot, full, "iFlags", "slot"),  // 19
    MEMBER(QUIB_EnumCertsToString, full, "iFlags"),  // 20
    MEMBER(QUIB_Base64Encode, full, "srcData", "codePage"),  // 21
    MEMBER(QUIB_Base64Decode, full, "base64String", "outCodePage"),  // 22
    MEMBER(QUIB_DecryptEx, full, "sOptPIN", "strCipher", "iFlags", "iKeyUsage"),  // 23
    MEMBER(QUIB_SignDataInit, full, "sOptPIN", "lFlags"),  // 24
    MEMBER(QUIB_SignDataFinal, full, "lFlags"),  // 25
    MEMBER(QUIB_XMLSignTemplateFile, full, "bstrPIN", "bstrXMLFilePath", "bstrSignId", "iFlags"),  // 26
    MEMBER(QUIB_XMLCalcTemplateDigest, full, "bstrXML", "bstrSignId"),  // 27
    MEMBER(QUIB_XMLCalcTemplateFileDigest, full, "bstrXMLFilePath", "bstrSignId"),  // 28
    MEMBER(QUIB_XMLSignTemplateDigest, full, "bstrPIN", "bstrXML", "bstrSignId", "iFlags"),  // 29
    MEMBER(QUIB_ReadFile, full, "strFilepath", "flags"),  // 30
    MEMBER(QUIB_XMLSignTemplateFileUpdate, full, "bstrXMLFilePath", "bstrSignId", "iFlags"),  // 31
    MEMBER(QUIB_SignInit, full, "sOptPIN", "lFlags"),  // 32
    MEMBER(QUIB_SignFinal, full, "lFlags"),  // 33
    MEMBER(QUIB_XMLSignTemplateDigestUpdate, full, "bstrXML", "bstrSignId", "iFlags"),  // 34
    MEMBER(QUIB_SetPKCS11Driver, full, "bPath"),  // 35
    MEMBER(SetXMLReferenceDirs, full, "bstrMultiRefDir"),  // 36
    MEMBER(QUIB_GetSerialNumber, unlock),  // 37
    MEMBER(QUIB_RSADecrypt, full, "strCipher", "strPinCode", "iFlags"),  // 38
    MEMBER(QUIB_RSAEncryptByCert, full, "strCert", "strData", "iFlags"),  // 39
    MEMBER(QUIB_XMLSignTemplateUpdate, full, "bstrXML", "bstrSignId", "iFlags"),  // 40
    MEMBER(QUIB_XMLSignTemplateFile2File, full, "bstrPIN", "bstrInXMLFilePath", "bstrOutXMLFilePath", "bstrSignId", "iFlags"),  // 41
    MEMBER(QUIB_XMLSignTemplateDigest2File, full, "bstrPIN", "bstrXML", "bstrOutXMLFilePath", "bstrSignId", "iFlags"),  // 42
    MEMBER(QUIB_GetAttributeCert, full, "strReader", "strPIN", "iFlags"),  // 43
    MEMBER(SetCodePage, full, "codePage"),  // 44
    MEMBER(QUIB_GetSlotCount, unlock),  // 45
    MEMBER(QUIB_VerifyPIN, full, "bPIN", "iFlags"),  // 46
    MEMBER(QUIB_GetErrorPINCount, unlock),  // 47
    MEMBER(GetVersion, none, "flag"),  // 48
    MEMBER(QUIB_SignData, full, "sOptPIN", "sData", "signcodepage", "iFlags", "iHashFlag"),  // 49
    MEMBER(QUIB_SignDataUpdate, full, "sData", "signcodepage", "iFlags", "iHashFlag"),  // 50
    MEMBER(QUIB_PureSign, full, "sOptPIN", "sData", "signcodepage", "iFlags", "iHashFlag"),  // 51
    MEMBER(CryptCertGetSignatureAlgorithm, full, "strCert", "iFlags"),  // 52
    MEMBER(CryptSignatureGetAlgorithm, full, "strSignature", "iFlags", "index"),  // 53
    MEMBER(QUIB_SignInitLogin, full, "sOptPIN", "lFlags"),  // 54
    MEMBER(QUIB_DetectCard, full, "iFlags"),  // 55
    MEMBER(QUIB_GetCachedCert, unlock),  // 56
    MEMBER(Init, full, "bInitCode", "bInitPath"),  // 57
    MEMBER(CAPISetLanguage, full, "bLanguage"),  // 58
    MEMBER(VerifyURL, full, "bOutURL", "iFlags"),  // 59
};
#undef MEMBER

// A row's position is the index that requests send, so a row inserted in the middle shifts the
// index of all rows after it. The assertion catches a changed count, but not a changed order.
constexpr int32_t kMemberCount = static_cast<int32_t>(std::size(kMembers));
static_assert(kMemberCount == kComponentMemberCount);

// Only the members with arguments take part in the key check; GetVersion
// must answer before the page has unlocked the adapter.
void fetchArguments(const ComponentMember& m, const JsonMap* map, Arguments& in) {
  const bool armed = m.checks == Checks::full;
  if (armed) {
    // Forgets what an earlier call recorded, so that refusal sees only the misses of this one.
    missingKeyCode = 0;
    keyCheckArmed = true;
  }
  // Disarms by destructor because fetching a text can throw; otherwise the check would stay armed
  // and later lookups outside an argument fetch would be recorded as missing arguments.
  struct Disarm {
    bool armed;
    ~Disarm() {
      if (armed) keyCheckArmed = false;
    }
  } disarm{armed};
  // A missing key does not stop the loop: its slot becomes 0 or a NULL string, and refusal decides
  // afterwards whether that matters.
  for (size_t i = 0; i < m.argumentCount; ++i) {
    if (m.textArgument[i])
      in.texts[i] = getJsonMapBstr(map, m.keys[i]);
    else
      in.numbers[i] = getJsonMapInt(map, m.keys[i]);
  }
}

// Returns the code that stops the call before the component, or 0.
int32_t refusal(const ComponentMember& m, const JsonMap* map) {
  if (m.checks == Checks::none) return 0;
  // The lock is tested before the keys, so a locked adapter answers 61908 even when arguments are
  // missing too.
  if (!urlUnlocked) return kLockedCode;
  // Missing keys refuse the call only if the request asks for it with "AdapterJsonKeyCheck";
  // without that, the component is called with 0 or NULL in their place. This lookup happens after
  // the check was disarmed, so it records nothing itself.
  if (m.checks == Checks::full && missingKeyCode != 0 && getJsonMapBool(map, "AdapterJsonKeyCheck"))
    return missingKeyCode;
  return 0;
}

char* resultText(const ComponentMember& m, Output& out) {
  switch (m.result) {
    case ResultKind::text: {
      // `false` attaches the string instead of copying it, and clearing out.text completes the
      // handover; without that, Output would free the string a second time.
      _bstr_t text(out.text, false);
      out.text = nullptr;
      logNormal("Finish component func: ", m.functionName);
      return bstrToText(std::move(text));
    }
    case ResultKind::number:
      logNormal("Finish component func: ", m.functionName);
      return longToText(out.number);
    case ResultKind::list: {
      _variant_t list(out.variant, false);
      logNormal("Finish component func: ", m.functionName);
      // variantToText takes over and clears the VARIANT it receives. It therefore gets a detached
      // copy, while `list` goes on owning the original and releases it at the end of the block.
      _variant_t copy(list);
      return bstrToText(variantToText(copy.Detach()));
    }
    case ResultKind::none:
      break;
  }
  logNormal("Finish component func: ", m.functionName);
  return intToText(0);
}

void callComponent(const ComponentMember& m, Arguments& in) {
  logNormal("Ready into component func: ", m.functionName);
  // Raises _com_error, so a missing component takes the same path in runMember as a failed call.
  if (!componentInterface) _com_issue_error(E_POINTER);
  Output out;
  const HRESULT hr = m.call(componentInterface, in, out);
  // Only negative codes count as failures, so S_FALSE still delivers its output. On a failure the
  // unwinding destroys `out`, which frees anything the component had already stored there.
  if (FAILED(hr)) _com_issue_error(hr);
  // Reached only after a successful call. The text may be NULL for an empty string, which
  // currentResult turns into "".
  setAdapterResult(resultText(m, out));
}

// Fetching has to come before refusal, which reads the missingKeyCode that the fetch leaves
// behind. As a consequence, arguments are also read for calls that are then refused, and the
// destructor of `in` wipes them on that path too.
void runMember(const ComponentMember& m, const JsonMap* map) {
  logNormal("Into adapter function: ", m.wrapperName);
  Arguments in;
  try {
    fetchArguments(m, map, in);
    if (const int32_t code = refusal(m, map)) {
      setAdapterResult(intToText(code));
      return;
    }
    callComponent(m, in);
  } catch (const _com_error&) {
    // __LINE__ is taken inside each handler, so the logged number tells a COM error from an
    // allocation failure, although the page gets 61011 for both.
    reportComponentError(m.wrapperName, __LINE__);
  } catch (const std::bad_alloc&) {
    reportComponentError(m.wrapperName, __LINE__);
  }
}

// AdapterFunction has no parameter for context, so the row number is built into the function
// itself through N.
template <size_t N>
void componentApi(const JsonMap* map) {
  runMember(kMembers[N], map);
}

// Element N is &componentApi<N>, which keeps the wrappers in the order of kMembers;
// buildFunctionMap relies on this when it pairs both arrays by index.
template <size_t... N>
constexpr std::array<AdapterFunction, sizeof...(N)> wrappersOf(std::index_sequence<N...>) {
  return {&componentApi<N>...};
}

// One registered function per member, so that the map can hold plain
// function pointers.
constexpr auto kWrappers = wrappersOf(std::make_index_sequence<kMemberCount>{});

// ---- Initialisation ------------------------------------------------------------

bool createComponent() {
  // Drops the reference that an earlier, incomplete initialisation may have left, before a new one
  // overwrites the pointer.
  if (componentInterface) {
    componentInterface->Release();
    componentInterface = nullptr;
  }
  IUnknown* unknown = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ULVZKQUIBCryptQVX, nullptr, CLSCTX_ALL, IID_IUnknown,
                                reinterpret_cast<void**>(&unknown));
  // Each step runs only if the one before succeeded: create the object, bring it to the running
  // state, then ask for the dual interface.
  if (SUCCEEDED(hr)) hr = OleRun(unknown);
  if (SUCCEEDED(hr)) hr = unknown->QueryInterface(IID_IULVZKQUIBCryptQVX, reinterpret_cast<void**>(&componentInterface));
  // QueryInterface added its own reference, so giving up this temporary one leaves
  // componentInterface holding exactly one.
  if (unknown) unknown->Release();
  if (FAILED(hr)) componentInterface = nullptr;
  return componentInterface != nullptr;
}

// May be called repeatedly, since free accepts NULL. componentFunctionCount keeps its old value,
// so users of the index table must test its pointer as well, as runByIndex does.
void freeFunctionMap() {
  std::free(adapterMap);
  adapterMap = nullptr;
  std::free(adapterIndexTable);
  adapterIndexTable = nullptr;
}

bool buildFunctionMap() {
  freeFunctionMap();
  adapterMap = static_cast<AdapterMap*>(allocZero(sizeof(AdapterMap)));
  if (!adapterMap) return false;
  for (int32_t i = 0; i < kMemberCount; ++i) addAdapterFunction(kWrappers[i], kMembers[i].functionName);
  const int32_t count = adapterMap->count;
  adapterIndexTable = static_cast<AdapterMapEntry*>(allocZero(sizeof(AdapterMapEntry) * count));
  if (!adapterIndexTable) {
    freeFunctionMap();
    return false;
  }
  // The copy has to be taken here, before the system functions are added and before the sort. It
  // preserves registration order, so index 48 still means GetVersion after the map has been
  // reordered by name.
  std::memcpy(adapterIndexTable, adapterMap->entries, sizeof(AdapterMapEntry) * count);
  componentFunctionCount = count;
  addAdapterFunction(Tessivane_GetVersion, "Tessivane_GetVersion");
  addAdapterFunction(Tessivane_Release, "Tessivane_Release");
  addAdapterFunction(Tessivane_Unlock, "Tessivane_Unlock");
  // The binary search by name depends on this order; anything added later would require sorting
  // again.
  std::qsort(adapterMap->entries, adapterMap->count, sizeof(AdapterMapEntry), compareAdapterFunctionName);
  return true;
}

// The adapter's result, never NULL. A call that left none answers a constant
// "": a heap copy would outlive the release that precedes an unload.
const char* currentResult() { return adapterResult ? adapterResult : ""; }

void logEntry(const char* message) {
  logNormal(message, kModuleName);
  logBuildStamp();
}

void runRequestText(const char* jsonText) {
  if (!jsonText) {
    LOG_NULL_PARAMETER("JSONObj");
    return;
  }
  JsonMapPtr map(parseJsonMap(jsonText));
  if (!map) {
    LOG_ALLOCATION_FAILURE();
    return;
  }
  displayJsonMap(map.get());
  // The name is read before initialisation, so a request without one is answered with 61005
  // without creating the component.
  Text name(getJsonMapValue(map.get(), "FunctionName"), &std::free);
  if (!name) {
    logWarning("Function name is null", "");
    setAdapterResult(intToText(kNoFunctionNameCode));
    return;
  }
  // If initialisation fails, nothing is dispatched and whatever result initAdapter set remains the
  // answer.
  if (initAdapter()) dispatchAdapterFunction(map.get(), name.get());
}

}  // namespace

// ---- System functions -------------------------------------------------------------

void Tessivane_GetVersion(const JsonMap*) { setAdapterResult(duplicateString(kAdapterVersion)); }

void Tessivane_Unlock(const JsonMap* map) {
  Text url(getJsonMapValue(map, "url"), &std::free);
  if (url) {
    logNormal("TessivaneUnlock url: ", url.get());
    // An adapter that is already unlocked keeps its state and answers 0 without calling unlock
    // again.
    if (!urlUnlocked) unlock(url.get());
  } else {
    LOG_ALLOCATION_FAILURE();
  }
  setAdapterResult(intToText(urlUnlocked ? 0 : kLockedCode));
  logNormal("Check Tessivane url state: ", urlUnlocked ? "Success" : "Fail");
}

// The server unloads every session's copy of the adapter: what this copy's
// log writer holds open must go with it.
__attribute__((destructor)) static void closeLogOnUnload() { closeLogMutexes(); }

void Tessivane_Release(const JsonMap*) {
  if (adapterMap) adapterMap->count = 0;
  // This function may have been found through the very map it frees. That works because runByName
  // copies the function pointer out first and the dispatch does not touch the map after the call.
  freeFunctionMap();
  setAdapterResult(nullptr);
  // Swapping with an empty vector also gives back the storage, which clear() would keep.
  std::vector<std::string>().swap(urlCheckList);
  if (adapterInitialised) {
    try {
      if (!componentInterface) _com_issue_error(E_POINTER);
      // The interface must be released while COM is still initialised, hence before
      // CoUninitialize. The flag is cleared last, so the next request goes through initAdapter
      // again.
      componentInterface->Release();
      componentInterface = nullptr;
      CoUninitialize();
      adapterInitialised = false;
    } catch (const _com_error&) {
      reportComponentError("TessivaneRelease", __LINE__);
    }
  }
  logNormal("TessivaneRelease", "");
}

bool initAdapter() {
  if (adapterInitialised) return true;
  setLog(kModuleName);
  logNormal("Init adapter: ", kModuleName);
  logBuildStamp();
  // Has to precede createComponent, because CoCreateInstance fails on a thread where COM is not
  // initialised.
  CoInitialize(nullptr);
  if (!createComponent()) {
    logError("", "Component init error!");
    setAdapterResult(intToText(kNoComponentCode));
    return false;
  }
  // Every initialisation starts locked, also with an empty built-in list.
  urlUnlocked = false;
  setUnlockURL(kAllowList);
  // No result is set on this path, so the caller receives "" rather than a code.
  if (!buildFunctionMap()) return false;
  logNormal("Success enable:", "");
  logNormalInt("\tComponent api: ", componentFunctionCount);
  // The map also holds the system functions, so the difference is their number: 63 entries less 60
  // component functions gives 3.
  logNormalInt("\tSystem api: ", adapterMap->count - componentFunctionCount);
  // Set only when everything above succeeded. After a failure the next request starts over, and
  // createComponent and buildFunctionMap first discard what the failed attempt left.
  adapterInitialised = true;
  return true;
}

// ---- Exports ----------------------------------------------------------------------

const char* callMethod(const char* jsonText) {
  logEntry("Into adapter: ");
  // Frees the text returned by the previous call, so a pointer the caller kept from it is invalid
  // from here on.
  setAdapterResult(nullptr);
  runRequestText(jsonText);
  return currentResult();
}

const char* callJsonMapMethod(const JsonMap* map, const char* functionName) {
  logEntry("Into json map adapter: ");
  setAdapterResult(nullptr);
  // A null argument is only logged. As the result has just been cleared, the caller gets "".
  if (!map || !functionName) {
    LOG_NULL_PARAMETER(!map ? "JsonMap" : "FunctionName");
  } else if (initAdapter()) {
    dispatchAdapterFunction(map, functionName);
  }
  return currentResult();
}
