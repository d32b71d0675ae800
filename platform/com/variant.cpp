#include "platform/com/variant.h"

#include "platform/com/safearray.h"

#include <string>

namespace {

constexpr VARTYPE kVariantArray = VT_ARRAY | VT_VARIANT;

bool isKnownType(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_I4:
    case VT_INT:
    case VT_BOOL:
    case VT_BSTR:
    case kVariantArray:
      return true;
    default:
      return false;
  }
}

// A boolean prints as its number unless the caller asks for words, as
// automation's own conversion does.
std::wstring boolText(VARIANT_BOOL value, uint16_t flags) {
  if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) return value ? L"True" : L"False";
  return std::to_wstring(value);
}

HRESULT textOf(const VARIANT& src, uint16_t flags, std::wstring& text) {
  switch (src.vt) {
    case VT_EMPTY:
      text.clear();
      return S_OK;
    case VT_I4:
    case VT_INT:
      text = std::to_wstring(src.lVal);
      return S_OK;
    case VT_BOOL:
      text = boolText(src.boolVal, flags);
      return S_OK;
    case VT_BSTR:
      text.assign(src.bstrVal ? src.bstrVal : L"", SysStringLen(src.bstrVal));
      return S_OK;
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

HRESULT toBstr(const VARIANT& src, uint16_t flags, VARIANT& out) {
  std::wstring text;
  HRESULT hr = textOf(src, flags, text);
  if (FAILED(hr)) return hr;
  BSTR bstr = SysAllocStringLen(text.data(), static_cast<unsigned int>(text.size()));
  if (!bstr) return E_OUTOFMEMORY;
  out.vt = VT_BSTR;
  out.bstrVal = bstr;
  return S_OK;
}

// The owned part of `v` duplicated in place, so that `v` becomes an
// independent copy of what it was a shallow copy of.
HRESULT duplicateOwned(VARIANT& v) {
  if (v.vt == VT_BSTR && v.bstrVal) {
    v.bstrVal = SysAllocStringLen(v.bstrVal, SysStringLen(v.bstrVal));
    if (!v.bstrVal) return E_OUTOFMEMORY;
  } else if (v.vt == kVariantArray && v.parray) {
    return SafeArrayCopy(v.parray, &v.parray);
  }
  return S_OK;
}

}  // namespace

void VariantInit(VARIANT* v) {
  if (!v) return;
  v->vt = VT_EMPTY;
  v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
  v->bstrVal = nullptr;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (!isKnownType(v->vt)) return DISP_E_BADVARTYPE;
  if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
  if (v->vt == kVariantArray) {
    HRESULT hr = SafeArrayDestroy(v->parray);
    if (FAILED(hr)) return hr;
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  if (!isKnownType(src->vt)) return DISP_E_BADVARTYPE;
  VARIANT copy = *src;
  HRESULT hr = duplicateOwned(copy);
  if (FAILED(hr)) return hr;
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *dest = copy;
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, uint16_t flags, VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  if (!isKnownType(src->vt) || !isKnownType(vt)) return DISP_E_BADVARTYPE;
  VARIANT result;
  VariantInit(&result);
  HRESULT hr = DISP_E_TYPEMISMATCH;
  if (vt == src->vt)
    hr = VariantCopy(&result, src);
  else if (vt == VT_BSTR)
    hr = toBstr(*src, flags, result);
  if (FAILED(hr)) return hr;
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *dest = result;
  return S_OK;
}

_variant_t::_variant_t(const VARIANT& src) : VARIANT() {
  VariantInit(this);
  HRESULT hr = VariantCopy(this, &src);
  if (FAILED(hr)) _com_issue_error(hr);
}

_variant_t::_variant_t(VARIANT& src, bool copy) : VARIANT() {
  VariantInit(this);
  if (copy) {
    HRESULT hr = VariantCopy(this, &src);
    if (FAILED(hr)) _com_issue_error(hr);
    return;
  }
  *static_cast<VARIANT*>(this) = src;
  VariantInit(&src);
}

_variant_t& _variant_t::operator=(const _variant_t& src) {
  HRESULT hr = VariantCopy(this, &src);
  if (FAILED(hr)) _com_issue_error(hr);
  return *this;
}

void _variant_t::Clear() {
  HRESULT hr = VariantClear(this);
  if (FAILED(hr)) _com_issue_error(hr);
}

VARIANT _variant_t::Detach() noexcept {
  VARIANT out = *this;
  VariantInit(this);
  return out;
}

VARIANT* _variant_t::GetAddress() {
  Clear();
  return this;
}
