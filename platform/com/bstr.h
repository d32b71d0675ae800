#pragma once
// BSTR: a wide text (wchar_t) preceded by its length in bytes (uint32) and
// followed by a NUL; the pointer points at the first character. NULL is a
// valid, empty BSTR.
#include "platform/com/hresult.h"

#include <memory>

typedef wchar_t* BSTR;

BSTR SysAllocString(const wchar_t* text);
// `len` characters from `text`; with text NULL, `len` zero characters.
BSTR SysAllocStringLen(const wchar_t* text, unsigned int len);
unsigned int SysStringLen(BSTR text);
unsigned int SysStringByteLen(BSTR text);
void SysFreeString(BSTR text);

// Stands for the compiler's COM string class: a reference-counted holder of
// one BSTR. Copies share the BSTR; the last one frees it. Allocation failure
// throws _com_error(E_OUTOFMEMORY).
class _bstr_t {
 public:
  _bstr_t() noexcept = default;
  _bstr_t(const wchar_t* text);         // copies the text
  _bstr_t(BSTR text, bool copy);        // copy == false takes ownership

  const wchar_t* wide() const noexcept { return data_ ? data_->text : nullptr; }
  operator const wchar_t*() const noexcept { return wide(); }
  BSTR GetBSTR() const noexcept { return data_ ? data_->text : nullptr; }
  unsigned int length() const noexcept { return SysStringLen(GetBSTR()); }
  // A new BSTR that the caller frees with SysFreeString.
  BSTR copy() const;
  // Appends into a new BSTR, so that other copies keep the text they shared.
  _bstr_t& operator+=(const _bstr_t& tail);

 private:
  struct Data {
    BSTR text = nullptr;
    ~Data() { SysFreeString(text); }
  };
  std::shared_ptr<Data> data_;
  void adopt(BSTR text);
};
