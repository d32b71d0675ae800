// The adapter tests' stand-in for the signing component: every member records
// its slot and arguments and answers from the script.
#include "com_fixture/dispatch_object.h"
#include "com_fixture/recording.h"
#include "platform/com/safearray.h"

namespace {

// One state per loaded library, shared by the Recording objects it makes and handed to the tests
// by recordingState(). Nothing here locks it, so member calls and a test's reads must not overlap
// on different threads.
RecordingState state;

// A member passes its index, its output pointer and its inputs to record(), which lists the call
// through begin() and add() and then fills the output through the answer() overload for the
// output's type. A wrong index would file the call under another member's slot.
// SetXMLReferenceDirs and SetCodePage have no output and take the two steps themselves.
class Recording final : public DispatchObject<Recording, IULVZKQUIBCryptQVX, IID_IULVZKQUIBCryptQVX> {
 public:
  Recording() {
    // objectsMade is not lowered on destruction while objectsAlive is, so a test can tell a
    // released object from one that still holds a reference. A request for an unserved interface
    // raises both, and the Release() in createTestObject then brings objectsAlive back down.
    ++state.objectsMade;
    ++state.objectsAlive;
  }
  ~Recording() { --state.objectsAlive; }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // Index 0 is recorded as slot 7: slots 0 to 2 belong to IUnknown and 3 to 6 to IDispatch.
  HRESULT get_lastError(LONG* result) override { return record(0, result); }
  // The one member with a VARIANT output, and so the one that answers through answerList() and the
  // script's list fields.
  HRESULT QUIB_EnumCerts(LONG iFlags, VARIANT* result) override { return record(1, result, iFlags); }
  HRESULT CAPICertGetSerialNumber(BSTR strCert, LONG iFlags, BSTR* result) override {
    return record(2, result, strCert, iFlags);
  }
  HRESULT CAPICertGetIssuer(BSTR strCert, LONG iFlags, BSTR* result) override {
    return record(3, result, strCert, iFlags);
  }
  HRESULT CAPICertGetSubject(BSTR strCert, LONG iFlags, BSTR* result) override {
    return record(4, result, strCert, iFlags);
  }
  HRESULT QUIB_GetTailOfCitizenID(BSTR strCert, LONG iFlags, BSTR* result) override {
    return record(5, result, strCert, iFlags);
  }
  // The LONG output selects script.number here, where the neighbours with a BSTR output answer
  // script.text.
  HRESULT QUIB_GetCertType(BSTR strCert, LONG iFlags, LONG* result) override {
    return record(6, result, strCert, iFlags);
  }
  HRESULT QUIB_GetOrganizationID(BSTR strCert, LONG iFlags, BSTR* result) override {
    return record(7, result, strCert, iFlags);
  }
  HRESULT QUIB_GetCardHolderRank(BSTR strCert, LONG iFlags, BSTR* result) override {
    return record(8, result, strCert, iFlags);
  }
  HRESULT QUIB_GetCertTypeOID(BSTR strCert, LONG iFlags, BSTR* result) override {
    return record(9, result, strCert, iFlags);
  }
  HRESULT QUIB_GetEntityOID(BSTR cert, LONG iFlags, BSTR* result) override { return record(10, result, cert, iFlags); }
  HRESULT CAPICertGetPublicKey(BSTR strCert, LONG iFlags, BSTR* result) override {
    return record(11, result, strCert, iFlags);
  }
  HRESULT CAPICertGetNotBefore(BSTR strCert, LONG iFlags, BSTR* result) override {
    return record(12, result, strCert, iFlags);
  }
  HRESULT CAPICertGetNotAfter(BSTR strCert, LONG iFlags, BSTR* result) override {
    return record(13, result, strCert, iFlags);
  }
  HRESULT CAPICertGetVersion(BSTR strCert, LONG iFlags, BSTR* result) override {
    return record(14, result, strCert, iFlags);
  }
  HRESULT QUIB_EncryptByCert(BSTR strCert, BSTR strData, LONG iFlags, BSTR* result) override {
    return record(15, result, strCert, strData, iFlags);
  }
  HRESULT QUIB_Decrypt(BSTR strCipher, LONG iFlags, LONG iKeyUsage, BSTR* result) override {
    return record(16, result, strCipher, iFlags, iKeyUsage);
  }
  HRESULT QUIB_Decrypt2File(BSTR strCipher, BSTR strOutFilePath, LONG iFlags, LONG iKeyUsage, LONG* result) override {
    return record(17, result, strCipher, strOutFilePath, iFlags, iKeyUsage);
  }
  HRESULT QUIB_XMLSignTemplate(BSTR bstrPIN, BSTR bstrXML, BSTR bstrSignId, LONG iFlags, BSTR* result) override {
    return record(18, result, bstrPIN, bstrXML, bstrSignId, iFlags);
  }
  // Both inputs are numbers, so their position tells them apart: arguments[0] is iFlags and
  // arguments[1] is slot.
  HRESULT QUIB_SetReaderSlot(LONG iFlags, LONG slot, LONG* result) override { return record(19, result, iFlags, slot); }
  HRESULT QUIB_EnumCertsToString(LONG iFlags, BSTR* result) override { return record(20, result, iFlags); }
  HRESULT QUIB_Base64Encode(BSTR srcData, BSTR codePage, BSTR* result) override {
    return record(21, result, srcData, codePage);
  }
  HRESULT QUIB_Base64Decode(BSTR base64String, BSTR outCodePage, BSTR* result) override {
    return record(22, result, base64String, outCodePage);
  }
  HRESULT QUIB_DecryptEx(BSTR sOptPIN, BSTR strCipher, LONG iFlags, LONG iKeyUsage, BSTR* result) override {
    return record(23, result, sOptPIN, strCipher, iFlags, iKeyUsage);
  }
  HRESULT QUIB_SignDataInit(BSTR sOptPIN, LONG lFlags, LONG* result) override {
    return record(24, result, sOptPIN, lFlags);
  }
  HRESULT QUIB_SignDataFinal(LONG lFlags, LONG* result) override { return record(25, result, lFlags); }
  HRESULT QUIB_XMLSignTemplateFile(BSTR bstrPIN, BSTR bstrXMLFilePath, BSTR bstrSignId, LONG iFlags,
                                   BSTR* result) override {
    return record(26, result, bstrPIN, bstrXMLFilePath, bstrSignId, iFlags);
  }
  HRESULT QUIB_XMLCalcTemplateDigest(BSTR bstrXML, BSTR bstrSignId, BSTR* result) override {
    return record(27, result, bstrXML, bstrSignId);
  }
  HRESULT QUIB_XMLCalcTemplateFileDigest(BSTR bstrXMLFilePath, BSTR bstrSignId, BSTR* result) override {
    return record(28, result, bstrXMLFilePath, bstrSignId);
  }
  HRESULT QUIB_XMLSignTemplateDigest(BSTR bstrPIN, BSTR bstrXML, BSTR bstrSignId, LONG iFlags, BSTR* result) override {
    return record(29, result, bstrPIN, bstrXML, bstrSignId, iFlags);
  }
  HRESULT QUIB_ReadFile(BSTR strFilepath, LONG flags, BSTR* result) override {
    return record(30, result, strFilepath, flags);
  }
  HRESULT QUIB_XMLSignTemplateFileUpdate(BSTR bstrXMLFilePath, BSTR bstrSignId, LONG iFlags, BSTR* result) override {
    return record(31, result, bstrXMLFilePath, bstrSignId, iFlags);
  }
  HRESULT QUIB_SignInit(BSTR sOptPIN, LONG lFlags, LONG* result) override {
    return record(32, result, sOptPIN, lFlags);
  }
  HRESULT QUIB_SignFinal(LONG lFlags, LONG* result) override { return record(33, result, lFlags); }
  HRESULT QUIB_XMLSignTemplateDigestUpdate(BSTR bstrXML, BSTR bstrSignId, LONG iFlags, BSTR* result) override {
    return record(34, result, bstrXML, bstrSignId, iFlags);
  }
  HRESULT QUIB_SetPKCS11Driver(BSTR bPath, LONG* result) override { return record(35, result, bPath); }
  // Without an output pointer there is no type for record() to deduce, so the call is recorded
  // directly and the HRESULT is the whole answer. Index 36 becomes slot 43.
  HRESULT SetXMLReferenceDirs(BSTR bstrMultiRefDir) override {
    recordCall(36, bstrMultiRefDir);
    return answerNone();
  }
  // The argument pack is empty here, which leaves the recorded call with an empty arguments list.
  HRESULT QUIB_GetSerialNumber(BSTR* result) override { return record(37, result); }
  HRESULT QUIB_RSADecrypt(BSTR strCipher, BSTR strPinCode, LONG iFlags, BSTR* result) override {
    return record(38, result, strCipher, strPinCode, iFlags);
  }
  HRESULT QUIB_RSAEncryptByCert(BSTR strCert, BSTR strData, LONG iFlags, BSTR* result) override {
    return record(39, result, strCert, strData, iFlags);
  }
  HRESULT QUIB_XMLSignTemplateUpdate(BSTR bstrXML, BSTR bstrSignId, LONG iFlags, BSTR* result) override {
    return record(40, result, bstrXML, bstrSignId, iFlags);
  }
  HRESULT QUIB_XMLSignTemplateFile2File(BSTR bstrPIN, BSTR bstrInXMLFilePath, BSTR bstrOutXMLFilePath, BSTR bstrSignId,
                                        LONG iFlags, LONG* result) override {
    return record(41, result, bstrPIN, bstrInXMLFilePath, bstrOutXMLFilePath, bstrSignId, iFlags);
  }
  HRESULT QUIB_XMLSignTemplateDigest2File(BSTR bstrPIN, BSTR bstrXML, BSTR bstrOutXMLFilePath, BSTR bstrSignId,
                                          LONG iFlags, LONG* result) override {
    return record(42, result, bstrPIN, bstrXML, bstrOutXMLFilePath, bstrSignId, iFlags);
  }
  HRESULT QUIB_GetAttributeCert(BSTR strReader, BSTR strPIN, LONG iFlags, BSTR* result) override {
    return record(43, result, strReader, strPIN, iFlags);
  }
  // Handled like SetXMLReferenceDirs, but with a LONG argument, recorded as a number under slot
  // 51.
  HRESULT SetCodePage(LONG codePage) override {
    recordCall(44, codePage);
    return answerNone();
  }
  HRESULT QUIB_GetSlotCount(LONG* result) override { return record(45, result); }
  HRESULT QUIB_VerifyPIN(BSTR bPIN, LONG iFlags, LONG* result) override { return record(46, result, bPIN, iFlags); }
  HRESULT QUIB_GetErrorPINCount(LONG* result) override { return record(47, result); }
  HRESULT GetVersion(LONG flag, BSTR* result) override { return record(48, result, flag); }
  HRESULT QUIB_SignData(BSTR sOptPIN, BSTR sData, BSTR signcodepage, LONG iFlags, LONG iHashFlag,
                        BSTR* result) override {
    return record(49, result, sOptPIN, sData, signcodepage, iFlags, iHashFlag);
  }
  HRESULT QUIB_SignDataUpdate(BSTR sData, BSTR signcodepage, LONG iFlags, LONG iHashFlag, BSTR* result) override {
    return record(50, result, sData, signcodepage, iFlags, iHashFlag);
  }
  HRESULT QUIB_PureSign(BSTR sOptPIN, BSTR sData, BSTR signcodepage, LONG iFlags, LONG iHashFlag,
                        BSTR* result) override {
    return record(51, result, sOptPIN, sData, signcodepage, iFlags, iHashFlag);
  }
  HRESULT CryptCertGetSignatureAlgorithm(BSTR strCert, LONG iFlags, BSTR* result) override {
    return record(52, result, strCert, iFlags);
  }
  HRESULT CryptSignatureGetAlgorithm(BSTR strSignature, LONG iFlags, LONG index, BSTR* result) override {
    return record(53, result, strSignature, iFlags, index);
  }
  HRESULT QUIB_SignInitLogin(BSTR sOptPIN, LONG lFlags, LONG* result) override {
    return record(54, result, sOptPIN, lFlags);
  }
  HRESULT QUIB_DetectCard(LONG iFlags, LONG* result) override { return record(55, result, iFlags); }
  HRESULT QUIB_GetCachedCert(BSTR* result) override { return record(56, result); }
  HRESULT Init(BSTR bInitCode, BSTR bInitPath, LONG* result) override {
    return record(57, result, bInitCode, bInitPath);
  }
  HRESULT CAPISetLanguage(BSTR bLanguage, LONG* result) override { return record(58, result, bLanguage); }
  // The highest index: 7 + 59 gives slot 66.
  HRESULT VerifyURL(BSTR bOutURL, LONG iFlags, LONG* result) override { return record(59, result, bOutURL, iFlags); }

 private:
  // Lists the call before the hook runs, so code in duringCall already finds it in state.calls,
  // though with no arguments yet. The answer is read from the script after the hook, so a hook can
  // still change hr, text or number for the call it runs in.
  static RecordedCall& begin(int index) {
    state.calls.push_back(RecordedCall{7 + index, {}});
    // An empty std::function throws when called, hence the test first.
    if (state.script.duringCall) state.script.duringCall();
    return state.calls.back();
  }
  // Copies the characters, so the record outlives the caller's string. The pointer field is merely
  // the address of the caller's BSTR: the record does not own it, and it may be read later only
  // while the caller keeps that memory.
  static void text(RecordedCall& call, BSTR value) {
    // A NULL BSTR has byte length 0, as an empty one has, so the null flag is what separates the
    // two.
    RecordedArgument argument{true, value == nullptr, {}, 0, value, SysStringByteLen(value)};
    // Takes the length from the BSTR instead of searching for a terminator, so embedded NUL
    // characters are kept.
    if (value) argument.value.assign(value, SysStringLen(value));
    call.arguments.push_back(argument);
  }
  // The text fields stay empty and pointer stays null; text = false tells a reader to look at
  // number.
  static void number(RecordedCall& call, LONG value) {
    call.arguments.push_back(RecordedArgument{false, false, {}, value, nullptr, 0});
  }

  // Records the call and its arguments in order; the output answers from the script.
  template <typename... In>
  static void recordCall(int index, In... arguments) {
    // The fold below runs add() from left to right, so arguments[0] is the first input passed. The
    // reference stays valid through it, because add() grows the call's own argument list and not
    // state.calls.
    RecordedCall& call = begin(index);
    (add(call, arguments), ...);
  }
  // Out is deduced from the member's output pointer and picks the answer() overload at compile
  // time. Recording comes first, so a call that the script makes fail is recorded with its
  // arguments too.
  template <typename Out, typename... In>
  static HRESULT record(int index, Out* result, In... arguments) {
    recordCall(index, arguments...);
    return answer(result);
  }
  // Overloads sort the inputs by type, which is why a member can pass BSTR and LONG arguments in
  // any mix.
  static void add(RecordedCall& call, BSTR value) { text(call, value); }
  static void add(RecordedCall& call, LONG value) { number(call, value); }
  // One overload per output type in the interface; a member with another output type would not
  // compile until it had its own.
  static HRESULT answer(LONG* result) { return answerNumber(result); }
  static HRESULT answer(BSTR* result) { return answerText(result); }
  static HRESULT answer(VARIANT* result) { return answerList(result); }

  static HRESULT answerNone() { return state.script.hr; }
  static HRESULT answerNumber(LONG* result) {
    // A failure code leaves the output as the caller set it. A success code other than S_OK, such
    // as S_FALSE, still delivers the value and is returned unchanged.
    if (FAILED(state.script.hr)) return state.script.hr;
    *result = state.script.number;
    return state.script.hr;
  }
  static HRESULT answerText(BSTR* result) {
    if (FAILED(state.script.hr)) return state.script.hr;
    // With nullText the call succeeds but the output is not written, so a caller that set it to
    // NULL beforehand gets NULL back, as opposed to an allocated empty string. Otherwise the new
    // BSTR is the caller's to free.
    if (!state.script.nullText) {
      *result = SysAllocStringLen(state.script.text.data(), static_cast<unsigned>(state.script.text.size()));
      // An allocation failure replaces the scripted HRESULT, so success is not reported with a
      // missing string.
      if (!*result) return E_OUTOFMEMORY;
    }
    return state.script.hr;
  }
  static HRESULT answerList(VARIANT* result) {
    if (FAILED(state.script.hr)) return state.script.hr;
    const Script& script = state.script;
    // Any type but the array is answered as a bare VARIANT. VT_BOOL and VT_I4 also get a value
    // from listNumber; for another type just the tag is set.
    if (script.listType != (VT_ARRAY | VT_VARIANT)) {
      result->vt = script.listType;
      // VARIANT_TRUE is -1, not 1, so a nonzero listNumber such as 5 is mapped and not copied.
      if (script.listType == VT_BOOL) result->boolVal = script.listNumber ? VARIANT_TRUE : VARIANT_FALSE;
      if (script.listType == VT_I4) result->lVal = script.listNumber;
      return script.hr;
    }
    // An empty script list still gives an array, one with zero elements and lower bound 0, which
    // differs from a VT_EMPTY result.
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<uint32_t>(script.list.size()));
    if (!array) return E_OUTOFMEMORY;
    for (size_t i = 0; i < script.list.size(); ++i) {
      // A fresh item for each pass, so nothing carries over from the element before; a VT_EMPTY
      // entry gets its tag and no value.
      _variant_t item;
      item.vt = script.list[i].vt;
      // Reads up to the first NUL, unlike answerText(), which passes a length: a list text with an
      // embedded NUL is cut there.
      if (item.vt == VT_BSTR) item.bstrVal = SysAllocString(script.list[i].text.c_str());
      if (item.vt == VT_BOOL) item.boolVal = script.list[i].number ? VARIANT_TRUE : VARIANT_FALSE;
      // VT_I4 and VT_INT are both 32-bit integers that share the same place in the VARIANT's
      // union, so lVal serves for either.
      if (item.vt == VT_I4 || item.vt == VT_INT) item.lVal = script.list[i].number;
      const int32_t index = static_cast<int32_t>(i);
      SafeArrayPutElement(array, &index, &item);
    }
    // From here the array belongs to the caller's VARIANT, and clearing that VARIANT destroys it.
    result->vt = VT_ARRAY | VT_VARIANT;
    result->parray = array;
    return script.hr;
  }
};

}  // namespace

// C linkage keeps the symbol name plain, so a lookup by RECORDING_STATE_NAME finds it. The pointer
// leads into the library's data and is valid while the library stays loaded.
extern "C" __attribute__((visibility("default"))) RecordingState* recordingState() { return &state; }

// Makes a new Recording for each successful request, yet they all record into the one state, so a
// test sees the calls of several objects in one list.
extern "C" __attribute__((visibility("default"))) HRESULT ULVQUIBCreateObject(REFCLSID clsid, REFIID iid,
                                                                              void** object) {
  return createTestObject<Recording>(clsid, CLSID_ULVZKQUIBCryptQVX, iid, object);
}
