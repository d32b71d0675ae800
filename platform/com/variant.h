#pragma once
// VARIANT: a tagged value as COM automation passes it. This layer knows the
// types below; any other type tag is refused with DISP_E_BADVARTYPE.
//
//   VT_EMPTY              no value
//   VT_I4, VT_INT         lVal / intVal, a signed 32-bit number
//   VT_BOOL               boolVal, VARIANT_TRUE (-1) or VARIANT_FALSE (0)
//   VT_BSTR               bstrVal, owned by the VARIANT
//   VT_ARRAY|VT_VARIANT   parray, a one-dimensional SAFEARRAY of VARIANTs,
//                         owned by the VARIANT (see safearray.h)
#include "platform/com/bstr.h"
#include "platform/com/hresult.h"

#include <cstdint>

struct SAFEARRAY;

typedef uint16_t VARTYPE;
typedef int16_t VARIANT_BOOL;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_BOOL = 11;
constexpr VARTYPE VT_VARIANT = 12;
constexpr VARTYPE VT_INT = 22;
constexpr VARTYPE VT_ARRAY = 0x2000;

struct VARIANT {
  VARTYPE vt;
  uint16_t wReserved1;
  uint16_t wReserved2;
  uint16_t wReserved3;
  union {
    int32_t lVal;
    int32_t intVal;
    VARIANT_BOOL boolVal;
    BSTR bstrVal;
    SAFEARRAY* parray;
  };
};
typedef VARIANT VARIANTARG;

// Flags of VariantChangeType. Without either, a VT_BOOL becomes "-1" or "0",
// its number; with either, "True" or "False" (the only locale here is English).
constexpr uint16_t VARIANT_ALPHABOOL = 0x2;
constexpr uint16_t VARIANT_LOCALBOOL = 0x10;

void VariantInit(VARIANT* v);
// Frees what the VARIANT owns and leaves it VT_EMPTY.
HRESULT VariantClear(VARIANT* v);
// A deep copy; `dest` is cleared first and stays unchanged when the copy fails.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// Converts into `dest` (which may be `src`). Supported: any type to itself, and
// VT_EMPTY (""), VT_I4 and VT_INT (decimal) and VT_BOOL (see the flags) to
// VT_BSTR; other conversions answer DISP_E_TYPEMISMATCH.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, uint16_t flags, VARTYPE vt);

// Stands for the compiler's COM VARIANT class: owns one VARIANT, copies deeply
// and clears it when it ends. Failures throw _com_error.
class _variant_t : public VARIANT {
 public:
  _variant_t() noexcept { VariantInit(this); }
  _variant_t(const VARIANT& src);            // deep copy
  _variant_t(VARIANT& src, bool copy);       // copy == false takes `src` over and leaves it VT_EMPTY
  _variant_t(const _variant_t& src) : _variant_t(static_cast<const VARIANT&>(src)) {}
  _variant_t& operator=(const _variant_t& src);
  ~_variant_t() { VariantClear(this); }

  void Clear();
  // Hands the value to the caller, who clears it; the holder is left VT_EMPTY.
  VARIANT Detach() noexcept;
  // Clears the value and returns the VARIANT to be filled as an output.
  VARIANT* GetAddress();
};
