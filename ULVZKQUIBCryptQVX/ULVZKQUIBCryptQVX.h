/*
 * Fixes the binary contract between a caller and the signing component: the class ID names the
 * component, the interface ID names the interface, and calls then go through the vtable by
 * position alone. Names play no part at run time, so both sides must be built with the same order
 * and the same parameter types. By COM's rules a text or VARIANT returned through a pointer
 * belongs to the caller, who frees it, while texts passed in stay the caller's own.
 */
#pragma once
// The signing component's dual interface: IUnknown (slots 0-2), IDispatch
// (slots 3-6), then the sixty members in index order, so that member N sits
// at slot 7 + N. Texts are BSTRs, numbers 32-bit; each member has at most
// one output, written through its last parameter. The adapter and the
// component both build against this header.
#include "platform/com/bstr.h"
#include "platform/com/guid.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

#include <cstdint>

// Fixed at 32 bits because `long` has 64 on 64-bit Linux; with that type a result written through
// LONG* would overrun a 32-bit variable.
typedef int32_t LONG;

// {6F1C2D7E-3B54-4C1A-9E2F-8A7B5C4D3E21}
constexpr CLSID CLSID_ULVZKQUIBCryptQVX = {0x6F1C2D7E, 0x3B54, 0x4C1A, {0x9E, 0x2F, 0x8A, 0x7B, 0x5C, 0x4D, 0x3E, 0x21}};
// {A4E8B1C3-5D27-4F9B-B6E0-1C2D3E4F5A6B}
constexpr IID IID_IULVZKQUIBCryptQVX = {0xA4E8B1C3, 0x5D27, 0x4F9B, {0xB6, 0xE0, 0x1C, 0x2D, 0x3E, 0x4F, 0x5A, 0x6B}};

// Number of members after IDispatch's slots.
constexpr int kComponentMemberCount = 60;

// The declaration order is the slot order, and the number after each member is its index, not its
// slot: index 15 sits at slot 22. Inserting, removing or moving a member shifts those after it,
// and callers built earlier would then reach the wrong function.
struct IULVZKQUIBCryptQVX : IDispatch {
  virtual HRESULT get_lastError(LONG* result) = 0;  // 0
  // The one member that answers with a VARIANT, so the caller releases the result with
  // VariantClear rather than as a plain text.
  virtual HRESULT QUIB_EnumCerts(LONG iFlags, VARIANT* result) = 0;  // 1
  virtual HRESULT CAPICertGetSerialNumber(BSTR strCert, LONG iFlags, BSTR* result) = 0;  // 2
  virtual HRESULT CAPICertGetIssuer(BSTR strCert, LONG iFlags, BSTR* result) = 0;  // 3
  virtual HRESULT CAPICertGetSubject(BSTR strCert, LONG iFlags, BSTR* result) = 0;  // 4
  virtual HRESULT QUIB_GetTailOfCitizenID(BSTR strCert, LONG iFlags, BSTR* result) = 0;  // 5
  virtual HRESULT QUIB_GetCertType(BSTR strCert, LONG iFlags, LONG* result) = 0;  // 6
  virtual HRESULT QUIB_GetOrganizationID(BSTR strCert, LONG iFlags, BSTR* result) = 0;  // 7
  virtual HRESULT QUIB_GetCardHolderRank(BSTR strCert, LONG iFlags, BSTR* result) = 0;  // 8
  virtual HRESULT QUIB_GetCertTypeOID(BSTR strCert, LONG iFlags, BSTR* result) = 0;  // 9
  virtual HRESULT QUIB_GetEntityOID(BSTR cert, LONG iFlags, BSTR* result) = 0;  // 10
  virtual HRESULT CAPICertGetPublicKey(BSTR strCert, LONG iFlags, BSTR* result) = 0;  // 11
  virtual HRESULT CAPICertGetNotBefore(BSTR strCert, LONG iFlags, BSTR* result) = 0;  // 12
  virtual HRESULT CAPICertGetNotAfter(BSTR strCert, LONG iFlags, BSTR* result) = 0;  // 13
  virtual HRESULT CAPICertGetVersion(BSTR strCert, LONG iFlags, BSTR* result) = 0;  // 14
  virtual HRESULT QUIB_EncryptByCert(BSTR strCert, BSTR strData, LONG iFlags, BSTR* result) = 0;  // 15
  // Two LONGs follow each other here, so the compiler can't notice when flags and key usage are
  // swapped.
  virtual HRESULT QUIB_Decrypt(BSTR strCipher, LONG iFlags, LONG iKeyUsage, BSTR* result) = 0;  // 16
  // The output path is an input text; what comes back through the pointer is only a number.
  virtual HRESULT QUIB_Decrypt2File(BSTR strCipher, BSTR strOutFilePath, LONG iFlags, LONG iKeyUsage, LONG* result) = 0;  // 17
  virtual HRESULT QUIB_XMLSignTemplate(BSTR bstrPIN, BSTR bstrXML, BSTR bstrSignId, LONG iFlags, BSTR* result) = 0;  // 18
  virtual HRESULT QUIB_SetReaderSlot(LONG iFlags, LONG slot, LONG* result) = 0;  // 19
  virtual HRESULT QUIB_EnumCertsToString(LONG iFlags, BSTR* result) = 0;  // 20
  virtual HRESULT QUIB_Base64Encode(BSTR srcData, BSTR codePage, BSTR* result) = 0;  // 21
  virtual HRESULT QUIB_Base64Decode(BSTR base64String, BSTR outCodePage, BSTR* result) = 0;  // 22
  // The PIN comes first here, but second in QUIB_RSADecrypt. Both are BSTRs, so a mix-up compiles.
  virtual HRESULT QUIB_DecryptEx(BSTR sOptPIN, BSTR strCipher, LONG iFlags, LONG iKeyUsage, BSTR* result) = 0;  // 23
  // Takes the PIN for the sequence; QUIB_SignDataUpdate has no PIN parameter and has to rely on
  // what the object already holds.
  virtual HRESULT QUIB_SignDataInit(BSTR sOptPIN, LONG lFlags, LONG* result) = 0;  // 24
  virtual HRESULT QUIB_SignDataFinal(LONG lFlags, LONG* result) = 0;  // 25
  virtual HRESULT QUIB_XMLSignTemplateFile(BSTR bstrPIN, BSTR bstrXMLFilePath, BSTR bstrSignId, LONG iFlags, BSTR* result) = 0;  // 26
  virtual HRESULT QUIB_XMLCalcTemplateDigest(BSTR bstrXML, BSTR bstrSignId, BSTR* result) = 0;  // 27
  virtual HRESULT QUIB_XMLCalcTemplateFileDigest(BSTR bstrXMLFilePath, BSTR bstrSignId, BSTR* result) = 0;  // 28
  virtual HRESULT QUIB_XMLSignTemplateDigest(BSTR bstrPIN, BSTR bstrXML, BSTR bstrSignId, LONG iFlags, BSTR* result) = 0;  // 29
  virtual HRESULT QUIB_ReadFile(BSTR strFilepath, LONG flags, BSTR* result) = 0;  // 30
  // No PIN parameter, unlike QUIB_XMLSignTemplateFile, whose remaining parameters are the same.
  virtual HRESULT QUIB_XMLSignTemplateFileUpdate(BSTR bstrXMLFilePath, BSTR bstrSignId, LONG iFlags, BSTR* result) = 0;  // 31
  virtual HRESULT QUIB_SignInit(BSTR sOptPIN, LONG lFlags, LONG* result) = 0;  // 32
  virtual HRESULT QUIB_SignFinal(LONG lFlags, LONG* result) = 0;  // 33
  virtual HRESULT QUIB_XMLSignTemplateDigestUpdate(BSTR bstrXML, BSTR bstrSignId, LONG iFlags, BSTR* result) = 0;  // 34
  virtual HRESULT QUIB_SetPKCS11Driver(BSTR bPath, LONG* result) = 0;  // 35
  // Has no result parameter, as with SetCodePage, so the HRESULT is all that the call itself
  // returns.
  virtual HRESULT SetXMLReferenceDirs(BSTR bstrMultiRefDir) = 0;  // 36
  virtual HRESULT QUIB_GetSerialNumber(BSTR* result) = 0;  // 37
  virtual HRESULT QUIB_RSADecrypt(BSTR strCipher, BSTR strPinCode, LONG iFlags, BSTR* result) = 0;  // 38
  virtual HRESULT QUIB_RSAEncryptByCert(BSTR strCert, BSTR strData, LONG iFlags, BSTR* result) = 0;  // 39
  virtual HRESULT QUIB_XMLSignTemplateUpdate(BSTR bstrXML, BSTR bstrSignId, LONG iFlags, BSTR* result) = 0;  // 40
  // Four texts in a row, input path before output path; the compiler accepts them in any order.
  virtual HRESULT QUIB_XMLSignTemplateFile2File(BSTR bstrPIN, BSTR bstrInXMLFilePath, BSTR bstrOutXMLFilePath, BSTR bstrSignId, LONG iFlags, LONG* result) = 0;  // 41
  virtual HRESULT QUIB_XMLSignTemplateDigest2File(BSTR bstrPIN, BSTR bstrXML, BSTR bstrOutXMLFilePath, BSTR bstrSignId, LONG iFlags, LONG* result) = 0;  // 42
  virtual HRESULT QUIB_GetAttributeCert(BSTR strReader, BSTR strPIN, LONG iFlags, BSTR* result) = 0;  // 43
  // The code page is a number here, while the Base64 and data signing members take theirs as text.
  virtual HRESULT SetCodePage(LONG codePage) = 0;  // 44
  virtual HRESULT QUIB_GetSlotCount(LONG* result) = 0;  // 45
  virtual HRESULT QUIB_VerifyPIN(BSTR bPIN, LONG iFlags, LONG* result) = 0;  // 46
  virtual HRESULT QUIB_GetErrorPINCount(LONG* result) = 0;  // 47
  virtual HRESULT GetVersion(LONG flag, BSTR* result) = 0;  // 48
  virtual HRESULT QUIB_SignData(BSTR sOptPIN, BSTR sData, BSTR signcodepage, LONG iFlags, LONG iHashFlag, BSTR* result) = 0;  // 49
  virtual HRESULT QUIB_SignDataUpdate(BSTR sData, BSTR signcodepage, LONG iFlags, LONG iHashFlag, BSTR* result) = 0;  // 50
  // Has exactly the parameter types of QUIB_SignData, so exchanging the two declarations would
  // still compile and each call would silently reach the other member.
  virtual HRESULT QUIB_PureSign(BSTR sOptPIN, BSTR sData, BSTR signcodepage, LONG iFlags, LONG iHashFlag, BSTR* result) = 0;  // 51
  virtual HRESULT CryptCertGetSignatureAlgorithm(BSTR strCert, LONG iFlags, BSTR* result) = 0;  // 52
  virtual HRESULT CryptSignatureGetAlgorithm(BSTR strSignature, LONG iFlags, LONG index, BSTR* result) = 0;  // 53
  virtual HRESULT QUIB_SignInitLogin(BSTR sOptPIN, LONG lFlags, LONG* result) = 0;  // 54
  virtual HRESULT QUIB_DetectCard(LONG iFlags, LONG* result) = 0;  // 55
  virtual HRESULT QUIB_GetCachedCert(BSTR* result) = 0;  // 56
  // Stays at index 57 whatever its name suggests about call order; moving it to the front would
  // shift the members before it.
  virtual HRESULT Init(BSTR bInitCode, BSTR bInitPath, LONG* result) = 0;  // 57
  virtual HRESULT CAPISetLanguage(BSTR bLanguage, LONG* result) = 0;  // 58
  // The last member: index 59, slot 66, which makes 67 slots in all and agrees with
  // kComponentMemberCount. Despite its name, bOutURL is passed by value and so is an input. A
  // member added after this one leaves the earlier slots alone but needs the count raised.
  virtual HRESULT VerifyURL(BSTR bOutURL, LONG iFlags, LONG* result) = 0;  // 59
};
