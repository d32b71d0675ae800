#pragma once
// The test component: one class with one dual interface whose first own
// member (slot 7) tells which object of the loaded library it is.
#include "platform/com/unknown.h"

// {5E0C7A10-2B4D-4F6E-9A1B-3C5D7E9F1A2B}
constexpr CLSID CLSID_Fixture = {0x5E0C7A10, 0x2B4D, 0x4F6E, {0x9A, 0x1B, 0x3C, 0x5D, 0x7E, 0x9F, 0x1A, 0x2B}};
// {5E0C7A11-2B4D-4F6E-9A1B-3C5D7E9F1A2B}
constexpr IID IID_IFixture = {0x5E0C7A11, 0x2B4D, 0x4F6E, {0x9A, 0x1B, 0x3C, 0x5D, 0x7E, 0x9F, 0x1A, 0x2B}};

struct IFixture : IDispatch {
  // 1 for the first object the loaded library made, 2 for the second, ...
  virtual HRESULT Serial(int32_t* serial) = 0;

 protected:
  ~IFixture() = default;
};
