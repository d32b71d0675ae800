/*
 * Converts between the request map and the component's COM types. Both getters fetch through
 * decodedArgument, which looks up a key, notes a miss while keyCheckArmed is set and decodes the
 * value; the code that arms the check reads missingKeyCode afterwards. In the other direction,
 * variantToText flattens a VARIANT into one string and bstrToText makes a char* of it.
 */
#include "AdapterUtil.h"

#include "Log.h"
#include "Tool.h"
#include "platform/com/safearray.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

bool keyCheckArmed;
int32_t missingKeyCode;

namespace {

// Companion keys of the value decoding and the server's own keys are looked
// up on every request without being arguments, so their absence is no fault.
bool isRecordedKey(const char* key) { return !std::strstr(key, "Tessivane") && !std::strstr(key, "topui"); }

// The map's lookup, noting a missing argument while the key check is armed.
// Arguments carry PINs: the copy is wiped before it is freed.
WipedText lookUpArgument(const JsonMap* map, const char* key) {
  // The search takes an entry rather than a key, so the key is wrapped in an otherwise zeroed one.
  JsonMapEntry probe{};
  probe.key = const_cast<char*>(key);
  WipedText found(BinarySearchTessivaneJsonMap(map, 0, map->count - 1, &probe));
  if (!found && keyCheckArmed && isRecordedKey(key)) {
    logWarning("Json map key not found: ", key);
    missingKeyCode = kMissingKeyCode;
  }
  return found;
}

// The argument's text after its companion decoding; NULL when absent.
// Arguments carry PINs, so the decoded copy is wiped too.
WipedText decodedArgument(const JsonMap* map, const char* key) {
  WipedText raw = lookUpArgument(map, key);
  if (!raw) return WipedText();
  return WipedText(decodeJsonMapValue(map, key, raw.get()));
}

// "12abc" gives 12, "abc" gives 0 and "3000000000" gives 2147483647. The comparison needs a long
// wider than 32 bits.
int32_t clampedDecimal(const char* text) {
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

std::wstring elementText(const VARIANT& element) {
  if (element.vt == VT_BSTR) return std::wstring(element.bstrVal, SysStringLen(element.bstrVal));
  if (element.vt != VT_I4 && element.vt != VT_INT) return std::wstring();
  _variant_t number;
  number.vt = VT_I4;
  number.lVal = element.lVal;
  const HRESULT hr = VariantChangeType(&number, &number, 0, VT_BSTR);
  if (FAILED(hr)) _com_issue_error(hr);
  return std::wstring(number.bstrVal, SysStringLen(number.bstrVal));
}

std::wstring arrayText(SAFEARRAY* array, VARTYPE elementType) {
  int32_t lower = 0;
  int32_t upper = 0;
  SafeArrayGetLBound(array, 1, &lower);
  SafeArrayGetUBound(array, 1, &upper);
  std::wstring text;
  // The 64-bit counter can step past an upper bound of INT32_MAX without overflowing.
  for (int64_t index = lower; index <= upper; ++index) {
    if (elementType != VT_VARIANT) {
      std::printf("Error!! value->vt & ~VT_ARRAY = %d\n", elementType);
      continue;
    }
    const int32_t at = static_cast<int32_t>(index);
    _variant_t element;
    if (SUCCEEDED(SafeArrayGetElement(array, &at, &element))) text += elementText(element);
    // Added even when the element yields no text, so positions survive: "A", 5 and an empty
    // element give "A;5;;".
    text += L';';
  }
  return text;
}

}  // namespace

int32_t getJsonMapInt(const JsonMap* map, const char* key) {
  if (!map || !key) {
    LOG_NULL_PARAMETER(!map ? "inputTessivaneJson" : "inputKey");
    return 0;
  }
  WipedText value = decodedArgument(map, key);
  if (!value) return 0;
  if (strcasecmp(value.get(), "true") == 0) return 1;
  if (strcasecmp(value.get(), "false") == 0) return 0;
  return clampedDecimal(value.get());
}

_bstr_t getJsonMapBstr(const JsonMap* map, const char* key) {
  if (!map || !key) {
    LOG_NULL_PARAMETER(!map ? "inputTessivaneJson" : "inputKey");
    return _bstr_t();
  }
  WipedText value = decodedArgument(map, key);
  return stringToBstr(value.get());
}

char* intToText(int32_t value) {
  char* text = static_cast<char*>(allocZero(64));
  if (text) std::snprintf(text, 64, "%d", value);
  return text;
}

char* longToText(int32_t value) {
  // The first snprintf only measures, without the terminator: -12 gives 3, so 4 bytes are
  // allocated.
  const int length = std::snprintf(nullptr, 0, "%d", value);
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (!text) {
    LOG_ALLOCATION_FAILURE();
    return nullptr;
  }
  std::snprintf(text, static_cast<size_t>(length) + 1, "%d", value);
  return text;
}

char* bstrToText(_bstr_t text) {
  if (text.length() == 0) return nullptr;
  return bstrToString(text);
}

_bstr_t variantToText(VARIANT value) {
  // Takes ownership first, so the value is released even if the copy below fails and throws.
  _variant_t owned(value, false);
  _variant_t local;
  const HRESULT hr = VariantCopy(&local, &owned);
  if (FAILED(hr)) _com_issue_error(hr);
  try {
    std::wstring text;
    if (local.vt == VT_BOOL) {
      // COM's true is -1, so this tests for nonzero rather than for 1.
      text = local.boolVal ? L"1" : L"0";
    } else if (local.vt & VT_ARRAY) {
      // Masking the array flag leaves the element type: 0x200C becomes 0x000C, VT_VARIANT.
      text = arrayText(local.parray, static_cast<VARTYPE>(local.vt & ~VT_ARRAY));
    }
    return _bstr_t(text.c_str());
  } catch (const std::bad_alloc&) {
    // Callers thus see running out of memory here as a _com_error, like the other failures.
    _com_issue_error(E_OUTOFMEMORY);
  }
}
