/*
 * Implements one-dimensional arrays of VARIANTs that own their elements and are indexed from a
 * chosen lower bound. Reads and writes of single elements share one range check that turns the
 * caller's index into a slot. Values go in and out as copies made with VariantCopy, and a copy
 * must succeed before the destination is changed. Creation fixes the bounds for the array's
 * lifetime, so later bound queries need no overflow check.
 */
#include "platform/com/safearray.h"

#include <cstdlib>
#include <limits>
#include <memory>

// Valid indexes run from lowerBound to lowerBound + count - 1; elements is null when count is 0.
struct SAFEARRAY {
  int32_t lowerBound;
  uint32_t count;
  VARIANT* elements;
};

namespace {

struct ArrayDeleter {
  void operator()(SAFEARRAY* array) const { SafeArrayDestroy(array); }
};
using ArrayHolder = std::unique_ptr<SAFEARRAY, ArrayDeleter>;

// Both bounds must be 32-bit indexes, the upper one of an empty array too.
bool boundsFit(int32_t lowerBound, uint32_t count) {
  // Worked out in 64 bits, as the sum can leave the 32-bit range. Lower bound 0 with count 0 gives
  // -1 and fits; lower bound 1 with count 2147483648 gives 2147483648 and is refused.
  const int64_t upper = static_cast<int64_t>(lowerBound) + static_cast<int64_t>(count) - 1;
  return upper >= std::numeric_limits<int32_t>::min() && upper <= std::numeric_limits<int32_t>::max();
}

HRESULT elementAt(SAFEARRAY* array, const int32_t* index, VARIANT** element) {
  if (!array || !index) return E_INVALIDARG;
  // With lower bound 1 and count 3, index 3 gives offset 2 and is accepted, while index 4 gives
  // offset 3 and is refused. The 64-bit difference cannot overflow, even for bounds of opposite
  // sign.
  const int64_t offset = static_cast<int64_t>(*index) - array->lowerBound;
  if (offset < 0 || offset >= array->count) return DISP_E_BADINDEX;
  *element = &array->elements[offset];
  return S_OK;
}

// The copy is made aside, so a failed copy leaves the destination as it was.
HRESULT copyAside(const VARIANT* source, VARIANT& copy) {
  VariantInit(&copy);
  return VariantCopy(&copy, source);
}

// Dimensions are numbered from 1, and 1 is the only one these arrays have.
HRESULT checkDimension(SAFEARRAY* array, uint32_t dimension, const int32_t* bound) {
  if (!array || !bound) return E_INVALIDARG;
  return dimension == 1 ? S_OK : DISP_E_BADINDEX;
}

}  // namespace

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound, uint32_t count) {
  if (vt != VT_VARIANT || !boundsFit(lowerBound, count)) return nullptr;
  auto* array = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
  if (!array) return nullptr;
  array->lowerBound = lowerBound;
  if (count) {
    array->elements = static_cast<VARIANT*>(std::calloc(count, sizeof(VARIANT)));
    if (!array->elements) {
      std::free(array);
      return nullptr;
    }
  }
  array->count = count;
  for (uint32_t i = 0; i < count; ++i) VariantInit(&array->elements[i]);
  return array;
}

// Clears each element before freeing the storage, because free alone would not release what the
// elements hold. A null array counts as success.
HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (!array) return S_OK;
  for (uint32_t i = 0; i < array->count; ++i) VariantClear(&array->elements[i]);
  std::free(array->elements);
  std::free(array);
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy) {
  if (!array || !copy) return E_INVALIDARG;
  *copy = nullptr;
  // The holder destroys a partly filled copy on an early return. That works because creation has
  // initialised every slot, including those not yet reached.
  ArrayHolder result(SafeArrayCreateVector(VT_VARIANT, array->lowerBound, array->count));
  if (!result) return E_OUTOFMEMORY;
  for (uint32_t i = 0; i < array->count; ++i) {
    HRESULT hr = VariantCopy(&result->elements[i], &array->elements[i]);
    if (FAILED(hr)) return hr;
  }
  *copy = result.release();
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* array, uint32_t dimension, int32_t* bound) {
  HRESULT hr = checkDimension(array, dimension, bound);
  if (FAILED(hr)) return hr;
  *bound = array->lowerBound;
  return S_OK;
}

// For an empty array the upper bound is one below the lower: lower bound 0 gives -1, so a loop
// from lower to upper runs zero times.
HRESULT SafeArrayGetUBound(SAFEARRAY* array, uint32_t dimension, int32_t* bound) {
  HRESULT hr = checkDimension(array, dimension, bound);
  if (FAILED(hr)) return hr;
  *bound = static_cast<int32_t>(static_cast<int64_t>(array->lowerBound) + array->count - 1);
  return S_OK;
}

// On success the caller owns the copy. The target is overwritten without being cleared, so it must
// not hold anything that still needs releasing.
HRESULT SafeArrayGetElement(SAFEARRAY* array, const int32_t* index, VARIANT* element) {
  VARIANT* stored = nullptr;
  HRESULT hr = elementAt(array, index, &stored);
  if (FAILED(hr)) return hr;
  if (!element) return E_INVALIDARG;
  VARIANT copy;
  hr = copyAside(stored, copy);
  if (FAILED(hr)) return hr;
  *element = copy;
  return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* array, const int32_t* index, const VARIANT* element) {
  VARIANT* stored = nullptr;
  HRESULT hr = elementAt(array, index, &stored);
  if (FAILED(hr)) return hr;
  if (!element) return E_INVALIDARG;
  VARIANT copy;
  hr = copyAside(element, copy);
  if (FAILED(hr)) return hr;
  // The old value goes only once the new copy exists, so a failure keeps it, and element may even
  // point at this same slot. The slot then takes over the copy's content, which is why the local
  // is not cleared.
  VariantClear(stored);
  *stored = copy;
  return S_OK;
}
