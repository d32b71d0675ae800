// A minimal in-process component for the COM layer's tests.
#include "com_fixture/fixture.h"

#include <atomic>
#include <new>

namespace {

std::atomic<int32_t> objectsMade{0};

class Fixture final : public IFixture {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IFixture) {
      *object = static_cast<IFixture*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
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
  HRESULT Serial(int32_t* serial) override {
    if (!serial) return E_POINTER;
    *serial = serial_;
    return S_OK;
  }

 private:
  std::atomic<uint32_t> refs_{1};
  const int32_t serial_ = ++objectsMade;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT ULVQUIBCreateObject(REFCLSID clsid, REFIID iid,
                                                                              void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (clsid != CLSID_Fixture) return CLASS_E_CLASSNOTAVAILABLE;
  auto* made = new (std::nothrow) Fixture;
  if (!made) return E_OUTOFMEMORY;
  HRESULT hr = made->QueryInterface(iid, object);
  made->Release();
  return hr;
}
