#pragma once
// IUnknown and IDispatch, the interfaces every component object starts with.
//
// Slot order: an interface is a C++ struct of pure virtual functions and
// nothing else (no virtual destructor, no overloads). Under the Itanium C++
// ABI that GCC and Clang follow on Linux, its vtable holds the functions in
// declaration order and a derived interface appends its own, so a caller may
// rely on the table of function pointers:
//   0 QueryInterface  1 AddRef  2 Release
//   3 GetTypeInfoCount  4 GetTypeInfo  5 GetIDsOfNames  6 Invoke
//   7 + N  member N of an interface derived from IDispatch (a dual interface).
// Each slot takes the object pointer as its first argument.
#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/variant.h"

#include <cstdint>

typedef int32_t DISPID;
typedef uint32_t LCID;
struct ITypeInfo;  // no type libraries here: GetTypeInfo may answer E_NOTIMPL

struct DISPPARAMS {
  VARIANT* rgvarg;
  DISPID* rgdispidNamedArgs;
  uint32_t cArgs;
  uint32_t cNamedArgs;
};

struct EXCEPINFO {
  uint16_t wCode;
  uint16_t wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  uint32_t dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  HRESULT scode;
};

struct IUnknown {
  // Answers E_POINTER for a NULL `object`, E_NOINTERFACE (and *object NULL)
  // for an interface the object lacks; otherwise one new reference.
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;  // objects end through Release, never through delete
};

struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
  virtual HRESULT GetTypeInfo(uint32_t index, LCID locale, ITypeInfo** info) = 0;
  virtual HRESULT GetIDsOfNames(REFIID reserved, wchar_t** names, uint32_t count, LCID locale, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID member, REFIID reserved, LCID locale, uint16_t flags, DISPPARAMS* params,
                         VARIANT* result, EXCEPINFO* exception, uint32_t* argError) = 0;

 protected:
  ~IDispatch() = default;
};
