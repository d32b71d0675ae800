#pragma once
// Creating component objects by class id.
//
// Registration: a component's class is registered by a small text file in the
// COM folder, named after the class id in upper-case brace form with ".reg",
// e.g. "{0A1B2C3D-0000-4000-8000-00112233AABB}.reg", whose first line is the
// path of the component's shared library (relative paths are taken from the
// COM folder). The COM folder is $ULVQUIB_COM_DIR, else the executable
// folder's "com/".
//
// Factory: the library exports, with C linkage, the function
//   HRESULT ULVQUIBCreateObject(REFCLSID clsid, REFIID iid, void** object);
// which creates a new object of the class and hands out interface `iid` with
// one reference; it answers CLASS_E_CLASSNOTAVAILABLE for a class it does not
// serve and E_NOINTERFACE (with *object NULL) for an interface the object
// lacks.
//
// A library is loaded once per process (dlopen) and stays loaded until the
// process ends: objects it made may outlive CoUninitialize.
#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/unknown.h"

#include <cstdint>

#define ULVQUIB_COM_FACTORY_NAME "ULVQUIBCreateObject"
typedef HRESULT (*ULVQUIBCreateObjectFn)(REFCLSID clsid, REFIID iid, void** object);

// Class contexts. Only in-process servers exist here; a context without
// CLSCTX_INPROC_SERVER finds no class.
constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
constexpr uint32_t CLSCTX_INPROC_HANDLER = 0x2;
constexpr uint32_t CLSCTX_LOCAL_SERVER = 0x4;
constexpr uint32_t CLSCTX_REMOTE_SERVER = 0x10;
constexpr uint32_t CLSCTX_ALL = 0x17;

// Per thread and counted: S_OK for the first call on a thread, S_FALSE for
// each further one; every call is matched by one CoUninitialize.
HRESULT CoInitialize(void* reserved);
void CoUninitialize();

// On the calling thread, which must have called CoInitialize
// (else CO_E_NOTINITIALIZED). Results: E_POINTER for a NULL `object`;
// CLASS_E_NOAGGREGATION for an outer object; REGDB_E_CLASSNOTREG when the
// class has no registration or its library cannot be loaded; CO_E_ERRORINDLL
// when the library exports no factory; otherwise the factory's answer.
// *object is NULL on every failure.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t context, REFIID iid, void** object);

// Puts an object into its running state. Objects of in-process libraries run
// from their creation, so any object gives S_OK; NULL gives E_INVALIDARG.
HRESULT OleRun(IUnknown* object);
