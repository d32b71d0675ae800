/*
 * Builds each BSTR as one zeroed block holding the byte length, the characters and a closing NUL,
 * and implements the shared holder on top of it. Callers see a pointer just past the length, so
 * length queries and freeing step back to the start of the block. The holder's constructors and
 * its append first obtain a complete BSTR and then hand it to adopt, which places it in a new
 * shared record.
 */
#include "platform/com/bstr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <new>

namespace {

constexpr size_t kPrefix = sizeof(uint32_t);

uint32_t* prefixOf(BSTR text) { return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(text) - kPrefix); }

}  // namespace

BSTR SysAllocStringLen(const wchar_t* text, unsigned int len) {
  // Keeps prefix, characters and NUL together within 32 bits. With a 4-byte wchar_t the limit is
  // (4294967295 - 4) / 4 - 1 = 1073741821 characters.
  const size_t maxChars = (std::numeric_limits<uint32_t>::max() - kPrefix) / sizeof(wchar_t) - 1;
  if (len > maxChars) return nullptr;
  const size_t bytes = static_cast<size_t>(len) * sizeof(wchar_t);
  // The zeroed memory supplies the closing NUL, and also the content when text is null.
  char* block = static_cast<char*>(std::calloc(1, kPrefix + bytes + sizeof(wchar_t)));
  if (!block) return nullptr;
  *reinterpret_cast<uint32_t*>(block) = static_cast<uint32_t>(bytes);
  BSTR result = reinterpret_cast<BSTR>(block + kPrefix);
  if (text && len) std::memcpy(result, text, bytes);
  return result;
}

BSTR SysAllocString(const wchar_t* text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text, static_cast<unsigned int>(std::wcslen(text)));
}

unsigned int SysStringByteLen(BSTR text) { return text ? *prefixOf(text) : 0; }

unsigned int SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(wchar_t); }

void SysFreeString(BSTR text) {
  if (text) std::free(prefixOf(text));
}

_bstr_t::_bstr_t(const wchar_t* text) {
  if (!text) return;
  BSTR copy = SysAllocString(text);
  if (!copy) throw _com_error(E_OUTOFMEMORY);
  adopt(copy);
}

_bstr_t::_bstr_t(BSTR text, bool copy) {
  if (!text) return;
  if (!copy) {
    adopt(text);
    return;
  }
  // Takes the length from the prefix instead of searching for a NUL, so embedded NULs survive the
  // copy.
  BSTR dup = SysAllocStringLen(text, SysStringLen(text));
  if (!dup) throw _com_error(E_OUTOFMEMORY);
  adopt(dup);
}

// Owns the text from the moment of the call: if the record cannot be allocated, the text is freed
// here before the throw, so callers have nothing to clean up.
void _bstr_t::adopt(BSTR text) {
  try {
    data_ = std::make_shared<Data>();
  } catch (const std::bad_alloc&) {
    SysFreeString(text);
    throw _com_error(E_OUTOFMEMORY);
  }
  data_->text = text;
}

BSTR _bstr_t::copy() const {
  BSTR text = GetBSTR();
  if (!text) return nullptr;
  BSTR dup = SysAllocStringLen(text, SysStringLen(text));
  if (!dup) throw _com_error(E_OUTOFMEMORY);
  return dup;
}

_bstr_t& _bstr_t::operator+=(const _bstr_t& tail) {
  const unsigned int headLen = length();
  const unsigned int tailLen = tail.length();
  if (tailLen == 0) return *this;
  // Checked before adding, since the unsigned sum would wrap to a small length.
  if (headLen > std::numeric_limits<unsigned int>::max() - tailLen) throw _com_error(E_OUTOFMEMORY);
  BSTR joined = SysAllocStringLen(nullptr, headLen + tailLen);
  if (!joined) throw _com_error(E_OUTOFMEMORY);
  if (headLen) std::memcpy(joined, GetBSTR(), headLen * sizeof(wchar_t));
  std::memcpy(joined + headLen, tail.GetBSTR(), tailLen * sizeof(wchar_t));
  // Comes after both copies, because a holder appended to itself still reads its old text until
  // then.
  adopt(joined);
  return *this;
}
