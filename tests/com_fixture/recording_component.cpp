// The adapter tests' stand-in for the signing component: every member records
// its slot and arguments and answers from the script.
#include "com_fixture/recording.h"

#include "platform/com/safearray.h"

#include <new>

namespace {

RecordingState state;

class Recording final : public IULVZKQUIBCryptQVX {
 public:
  Recording() {
    ++state.objectsMade;
    ++state.objectsAlive;
  }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IULVZKQUIBCryptQVX) {
      *object = static_cast<IULVZKQUIBCryptQVX*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    const uint32_t left = --refs_;
    if (left == 0) {
      --state.objectsAlive;
      delete this;
    }
    return left;
  }
  HRESULT GetTypeInfoCount(uint32_t* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, wchar_t**, uint32_t, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID, REFIID, LCID, uint16_t, DISPPARAMS*, VARIANT*, EXCEPINFO*, uint32_t*) override {
    return DISP_E_MEMBERNOTFOUND;
  }

  HRESULT get_lastError(LONG* result) override {
    begin(0);
    return answerNumber(result);
  }
  HRESULT QUIB_EnumCerts(LONG iFlags, VARIANT* result) override {
    RecordedCall& call = begin(1);
    number(call, iFlags);
    return answerList(result);
  }
  HRESULT CAPICertGetSerialNumber(BSTR strCert, LONG iFlags, BSTR* result) override {
    RecordedCall& call = begin(2);
    text(call, strCert);
    number(call, iFlags);
    return answerText(result);
  }
  HRESULT CAPICertGetIssuer(BSTR strCert, LONG iFlags, BSTR* result) override {
    RecordedCall& call = begin(3);
    text(call, strCert);
    number(call, iFlags);
    return answerText(result);
  }
  HRESULT CAPICertGetSubject(BSTR strCert, LONG iFlags, BSTR* result) override {
    RecordedCall& call = begin(4);
    text(call, strCert);
    number(call, iFlags);
    return answerText(result);
  }
  HRESULT QUIB_GetTailOfCitizenID(BSTR strCert, LONG iFlags, BSTR* result) override {
    RecordedCall& call = begin(5);
    text(call, strCert);
    number(call, iFlags);
    return answerText(result);
  }
  HRESULT QUIB_GetCertType(BSTR strCert, LONG iFlags, LONG* result) override {
    RecordedCall& call = begin(6);
    text(call, strCert);
    number(call, iFlags);
    return answerNumber(result);
  }
  HRESULT QUIB_GetOrganizationID(BSTR strCert, LONG iFlags, BSTR* result) override {
    RecordedCall& call = begin(7);
    text(call, strCert);
    number(call, iFlags);
    return answerText(result);
  }
  HRESULT QUIB_GetCardHolderRank(BSTR strCert, LONG iFlags, BSTR* result) override {
    RecordedCall& call = begin(8);
    text(call, strCert);
    number(call, iFlags);
    return answerText(result);
  }
  HRESULT QUIB_GetCertTypeOID(BSTR strCert, LONG iFlags, BSTR* result) override {
    RecordedCall& call = begin(9);
    text(call, strCert);
    number(call, iFlags);
    return answerText(result);
  }
  HRESULT QUIB_GetEntityOID(BSTR cert, LONG iFlags, BSTR* result) override {
    RecordedCall& call = begin(10);
    text(call, cert);
    number(call, iFlags);
    return answerText(result);
  }
  HRESULT CAPICertGetPublicKey(BSTR strCert, LONG iFlags, BSTR* result) override {
    RecordedCall& call = begin(11);
    text(call, strCert);
    number(call, iFlags);
    return answerText(result);
  }
  HRESULT CAPICertGetNotBefore(BSTR strCert, LONG iFlags, BSTR* result) override {
    RecordedCall& call = begin(12);
    text(call, strCert);
    number(call, iFlags);
    return answerText(result);
  }
  HRESULT CAPICertGetNotAfter(BSTR strCert, LONG iFlags, BSTR* result) override {
    RecordedCall& call = begin(13);
    text(call, strCert);
    number(call, iFlags);
    return answerText(result);
  }
  HRESULT CAPICertGetVersion(BSTR strCert, LONG iFlags, BSTR* result) override {
    RecordedCall& call = begin(14);
    text(call, strCert);
    number(call, iFlags);
    return answerText(result);
  }
  HRESULT QUIB_EncryptByCert(BSTR strCert, BSTR strData, LONG iFlags, BSTR* result) override {
    RecordedCall& call = begin(15);
    text(call, strCert);
    text(call, strData);
    number(call, iFlags);
    return answerText(result);
  }
  HRESULT QUIB_Decrypt(BSTR strCipher, LONG iFlags, LONG iKeyUsage, BSTR* result) override {
    RecordedCall& call = begin(16);
    text(call, strCipher);
    number(call, iFlags);
    number(call, iKeyUsage);
    return answerText(result);
  }
  HRESULT QUIB_Decrypt2File(BSTR strCipher, BSTR strOutFilePath, LONG iFlags, LONG iKeyUsage, LONG* result) override {
    RecordedCall& call = begin(17);
    text(call, strCipher);
    text(call, strOutFilePath);
    number(call, iFlags);
    number(call, iKeyUsage);
    return answerNumber(result);
  }
  HRESULT QUIB_XMLSignTemplate(BSTR bstrPIN, BSTR bstrXML, BSTR bstrSignId, LONG iFlags, BSTR* result) override {
    RecordedCall& call = begin(18);
    text(call, bstrPIN);
    text(call, bstrXML);
    text(call, bstrSignId);
    number(call, iFlags);
    return answerText(result);
  }
  HRESULT QUIB_SetReaderSlot(LONG iFlags, LONG slot, LONG* result) override {
    RecordedCall& call = begin(19);
    number(call, iFlags);
    number(call, slot);
    return answerNumber(result);
  }
  HRESULT QUIB_EnumCertsToString(LONG iFlags, BSTR* result) override {
    RecordedCall& call = begin(20);
    number(call, iFlags);
    return answerText(result);
  }
  HRESULT QUIB_Base64Encode(BSTR srcData, BSTR codePage, BSTR* result) override {
    RecordedCall& call = begin(21);
    text(call, srcData);
    text(call, codePage);
    return answerText(result);
  }
  HRESULT QUIB_Base64Decode(BSTR base64String, BSTR outCodePage, BSTR* result) override {
    RecordedCall& call = begin(22);
    text(call, base64String);
    text(call, outCodePage);
    return answerText(result);
  }
  HRESULT QUIB_DecryptEx(BSTR sOptPIN, BSTR strCipher, LONG iFlags, LONG iKeyUsage, BSTR* result) override {
    RecordedCall& call = begin(23);
    text(call, sOptPIN);
    text(call, strCipher);
    number(call, iFlags);
    number(call, iKeyUsage);
    return answerText(result);
  }
  HRESULT QUIB_SignDataInit(BSTR sOptPIN, LONG lFlags, LONG* result) override {
    RecordedCall& call = begin(24);
    text(call, sOptPIN);
    number(call, lFlags);
    return answerNumber(result);
  }
  HRESULT QUIB_SignDataFinal(LONG lFlags, LONG* result) override {
    RecordedCall& call = begin(25);
    number(call, lFlags);
    return answerNumber(result);
  }
  HRESULT QUIB_XMLSignTemplateFile(BSTR bstrPIN, BSTR bstrXMLFilePath, BSTR bstrSignId, LONG iFlags, BSTR* result) override {
    RecordedCall& call = begin(26);
    text(call, bstrPIN);
    text(call, bstrXMLFilePath);
    text(call, bstrSignId);
    number(call, iFlags);
    return answerText(result);
  }
  HRESULT QUIB_XMLCalcTemplateDigest(BSTR bstrXML, BSTR bstrSignId, BSTR* result) override {
    RecordedCall& call = begin(27);
    text(call, bstrXML);
    text(call, bstrSignId);
    return answerText(result);
  }
  HRESULT QUIB_XMLCalcTemplateFileDigest(BSTR bstrXMLFilePath, BSTR bstrSignId, BSTR* result) override {
    RecordedCall& call = begin(28);
    text(call, bstrXMLFilePath);
    text(call, bstrSignId);
    return answerText(result);
  }
  HRESULT QUIB_XMLSignTemplateDigest(BSTR bstrPIN, BSTR bstrXML, BSTR bstrSignId, LONG iFlags, BSTR* result) override {
    RecordedCall& call = begin(29);
    text(call, bstrPIN);
    text(call, bstrXML);
    text(call, bstrSignId);
    number(call, iFlags);
    return answerText(result);
  }
  HRESULT QUIB_ReadFile(BSTR strFilepath, LONG flags, BSTR* result) override {
    RecordedCall& call = begin(30);
    text(call, strFilepath);
    number(call, flags);
    return answerText(result);
  }
  HRESULT QUIB_XMLSignTemplateFileUpdate(BSTR bstrXMLFilePath, BSTR bstrSignId, LONG iFlags, BSTR* result) override {
    RecordedCall& call = begin(31);
    text(call, bstrXMLFilePath);
    text(call, bstrSignId);
    number(call, iFlags);
    return answerText(result);
  }
  HRESULT QUIB_SignInit(BSTR sOptPIN, LONG lFlags, LONG* result) override {
    RecordedCall& call = begin(32);
    text(call, sOptPIN);
    number(call, lFlags);
    return answerNumber(result);
  }
  HRESULT QUIB_SignFinal(LONG lFlags, LONG* result) override {
    RecordedCall& call = begin(33);
    number(call, lFlags);
    return answerNumber(result);
  }
  HRESULT QUIB_XMLSignTemplateDigestUpdate(BSTR bstrXML, BSTR bstrSignId, LONG iFlags, BSTR* result) override {
    RecordedCall& call = begin(34);
    text(call, bstrXML);
    text(call, bstrSignId);
    number(call, iFlags);
    return answerText(result);
  }
  HRESULT QUIB_SetPKCS11Driver(BSTR bPath, LONG* result) override {
    RecordedCall& call = begin(35);
    text(call, bPath);
    return answerNumber(result);
  }
  HRESULT SetXMLReferenceDirs(BSTR bstrMultiRefDir) override {
    RecordedCall& call = begin(36);
    text(call, bstrMultiRefDir);
    return answerNone();
  }
  HRESULT QUIB_GetSerialNumber(BSTR* result) override {
    begin(37);
    return answerText(result);
  }
  HRESULT QUIB_RSADecrypt(BSTR strCipher, BSTR strPinCode, LONG iFlags, BSTR* result) override {
    RecordedCall& call = begin(38);
    text(call, strCipher);
    text(call, strPinCode);
    number(call, iFlags);
    return answerText(result);
  }
  HRESULT QUIB_RSAEncryptByCert(BSTR strCert, BSTR strData, LONG iFlags, BSTR* result) override {
    RecordedCall& call = begin(39);
    text(call, strCert);
    text(call, strData);
    number(call, iFlags);
    return answerText(result);
  }
  HRESULT QUIB_XMLSignTemplateUpdate(BSTR bstrXML, BSTR bstrSignId, LONG iFlags, BSTR* result) override {
    RecordedCall& call = begin(40);
    text(call, bstrXML);
    text(call, bstrSignId);
    number(call, iFlags);
    return answerText(result);
  }
  HRESULT QUIB_XMLSignTemplateFile2File(BSTR bstrPIN, BSTR bstrInXMLFilePath, BSTR bstrOutXMLFilePath, BSTR bstrSignId, LONG iFlags, LONG* result) override {
    RecordedCall& call = begin(41);
    text(call, bstrPIN);
    text(call, bstrInXMLFilePath);
    text(call, bstrOutXMLFilePath);
    text(call, bstrSignId);
    number(call, iFlags);
    return answerNumber(result);
  }
  HRESULT QUIB_XMLSignTemplateDigest2File(BSTR bstrPIN, BSTR bstrXML, BSTR bstrOutXMLFilePath, BSTR bstrSignId, LONG iFlags, LONG* result) override {
    RecordedCall& call = begin(42);
    text(call, bstrPIN);
    text(call, bstrXML);
    text(call, bstrOutXMLFilePath);
    text(call, bstrSignId);
    number(call, iFlags);
    return answerNumber(result);
  }
  HRESULT QUIB_GetAttributeCert(BSTR strReader, BSTR strPIN, LONG iFlags, BSTR* result) override {
    RecordedCall& call = begin(43);
    text(call, strReader);
    text(call, strPIN);
    number(call, iFlags);
    return answerText(result);
  }
  HRESULT SetCodePage(LONG codePage) override {
    RecordedCall& call = begin(44);
    number(call, codePage);
    return answerNone();
  }
  HRESULT QUIB_GetSlotCount(LONG* result) override {
    begin(45);
    return answerNumber(result);
  }
  HRESULT QUIB_VerifyPIN(BSTR bPIN, LONG iFlags, LONG* result) override {
    RecordedCall& call = begin(46);
    text(call, bPIN);
    number(call, iFlags);
    return answerNumber(result);
  }
  HRESULT QUIB_GetErrorPINCount(LONG* result) override {
    begin(47);
    return answerNumber(result);
  }
  HRESULT GetVersion(LONG flag, BSTR* result) override {
    RecordedCall& call = begin(48);
    number(call, flag);
    return answerText(result);
  }
  HRESULT QUIB_SignData(BSTR sOptPIN, BSTR sData, BSTR signcodepage, LONG iFlags, LONG iHashFlag, BSTR* result) override {
    RecordedCall& call = begin(49);
    text(call, sOptPIN);
    text(call, sData);
    text(call, signcodepage);
    number(call, iFlags);
    number(call, iHashFlag);
    return answerText(result);
  }
  HRESULT QUIB_SignDataUpdate(BSTR sData, BSTR signcodepage, LONG iFlags, LONG iHashFlag, BSTR* result) override {
    RecordedCall& call = begin(50);
    text(call, sData);
    text(call, signcodepage);
    number(call, iFlags);
    number(call, iHashFlag);
    return answerText(result);
  }
  HRESULT QUIB_PureSign(BSTR sOptPIN, BSTR sData, BSTR signcodepage, LONG iFlags, LONG iHashFlag, BSTR* result) override {
    RecordedCall& call = begin(51);
    text(call, sOptPIN);
    text(call, sData);
    text(call, signcodepage);
    number(call, iFlags);
    number(call, iHashFlag);
    return answerText(result);
  }
  HRESULT CryptCertGetSignatureAlgorithm(BSTR strCert, LONG iFlags, BSTR* result) override {
    RecordedCall& call = begin(52);
    text(call, strCert);
    number(call, iFlags);
    return answerText(result);
  }
  HRESULT CryptSignatureGetAlgorithm(BSTR strSignature, LONG iFlags, LONG index, BSTR* result) override {
    RecordedCall& call = begin(53);
    text(call, strSignature);
    number(call, iFlags);
    number(call, index);
    return answerText(result);
  }
  HRESULT QUIB_SignInitLogin(BSTR sOptPIN, LONG lFlags, LONG* result) override {
    RecordedCall& call = begin(54);
    text(call, sOptPIN);
    number(call, lFlags);
    return answerNumber(result);
  }
  HRESULT QUIB_DetectCard(LONG iFlags, LONG* result) override {
    RecordedCall& call = begin(55);
    number(call, iFlags);
    return answerNumber(result);
  }
  HRESULT QUIB_GetCachedCert(BSTR* result) override {
    begin(56);
    return answerText(result);
  }
  HRESULT Init(BSTR bInitCode, BSTR bInitPath, LONG* result) override {
    RecordedCall& call = begin(57);
    text(call, bInitCode);
    text(call, bInitPath);
    return answerNumber(result);
  }
  HRESULT CAPISetLanguage(BSTR bLanguage, LONG* result) override {
    RecordedCall& call = begin(58);
    text(call, bLanguage);
    return answerNumber(result);
  }
  HRESULT VerifyURL(BSTR bOutURL, LONG iFlags, LONG* result) override {
    RecordedCall& call = begin(59);
    text(call, bOutURL);
    number(call, iFlags);
    return answerNumber(result);
  }

 private:
  uint32_t refs_ = 1;

  static RecordedCall& begin(int index) {
    state.calls.push_back(RecordedCall{7 + index, {}});
    if (state.script.duringCall) state.script.duringCall();
    return state.calls.back();
  }
  static void text(RecordedCall& call, BSTR value) {
    RecordedArgument argument{true, value == nullptr, {}, 0, value, SysStringByteLen(value)};
    if (value) argument.value.assign(value, SysStringLen(value));
    call.arguments.push_back(argument);
  }
  static void number(RecordedCall& call, LONG value) {
    call.arguments.push_back(RecordedArgument{false, false, {}, value, nullptr, 0});
  }

  static HRESULT answerNone() { return state.script.hr; }
  static HRESULT answerNumber(LONG* result) {
    if (FAILED(state.script.hr)) return state.script.hr;
    *result = state.script.number;
    return state.script.hr;
  }
  static HRESULT answerText(BSTR* result) {
    if (FAILED(state.script.hr)) return state.script.hr;
    if (!state.script.nullText) {
      *result = SysAllocStringLen(state.script.text.data(), static_cast<unsigned>(state.script.text.size()));
      if (!*result) return E_OUTOFMEMORY;
    }
    return state.script.hr;
  }
  static HRESULT answerList(VARIANT* result) {
    if (FAILED(state.script.hr)) return state.script.hr;
    const Script& script = state.script;
    if (script.listType != (VT_ARRAY | VT_VARIANT)) {
      result->vt = script.listType;
      if (script.listType == VT_BOOL) result->boolVal = script.listNumber ? VARIANT_TRUE : VARIANT_FALSE;
      if (script.listType == VT_I4) result->lVal = script.listNumber;
      return script.hr;
    }
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<uint32_t>(script.list.size()));
    if (!array) return E_OUTOFMEMORY;
    for (size_t i = 0; i < script.list.size(); ++i) {
      _variant_t item;
      item.vt = script.list[i].vt;
      if (item.vt == VT_BSTR) item.bstrVal = SysAllocString(script.list[i].text.c_str());
      if (item.vt == VT_BOOL) item.boolVal = script.list[i].number ? VARIANT_TRUE : VARIANT_FALSE;
      if (item.vt == VT_I4 || item.vt == VT_INT) item.lVal = script.list[i].number;
      const int32_t index = static_cast<int32_t>(i);
      SafeArrayPutElement(array, &index, &item);
    }
    result->vt = VT_ARRAY | VT_VARIANT;
    result->parray = array;
    return script.hr;
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) RecordingState* recordingState() { return &state; }

extern "C" __attribute__((visibility("default"))) HRESULT ULVQUIBCreateObject(REFCLSID clsid, REFIID iid,
                                                                              void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (clsid != CLSID_ULVZKQUIBCryptQVX) return CLASS_E_CLASSNOTAVAILABLE;
  auto* made = new (std::nothrow) Recording;
  if (!made) return E_OUTOFMEMORY;
  HRESULT hr = made->QueryInterface(iid, object);
  made->Release();
  return hr;
}
