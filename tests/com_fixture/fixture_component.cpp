// A minimal in-process component for the COM layer's tests.
#include "com_fixture/dispatch_object.h"
#include "com_fixture/fixture.h"

#include <atomic>

namespace {

// Lives in the library's own data, so objects made through one loaded library share one numbering.
std::atomic<int32_t> objectsMade{0};

class Fixture final : public DispatchObject<Fixture, IFixture, IID_IFixture> {
 public:
  HRESULT Serial(int32_t* serial) override {
    if (!serial) return E_POINTER;
    *serial = serial_;
    return S_OK;
  }

 private:
  // Taken once at construction: the pre-increment gives the first object 1 and the second 2,
  // distinct even across threads.
  const int32_t serial_ = ++objectsMade;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT ULVQUIBCreateObject(REFCLSID clsid, REFIID iid,
                                                                              void** object) {
  return createTestObject<Fixture>(clsid, CLSID_Fixture, iid, object);
}
