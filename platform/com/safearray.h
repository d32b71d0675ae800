#pragma once
// SAFEARRAY: a one-dimensional array of VARIANTs with a lower bound, as a COM
// component returns a list. Its record is private; reach it only through these
// functions. Indexes run from the lower bound to the upper bound.
#include "platform/com/hresult.h"
#include "platform/com/variant.h"

#include <cstdint>

struct SAFEARRAY;

// `count` VT_EMPTY elements from index `lowerBound`; NULL when `vt` is not
// VT_VARIANT, when the indexes would not fit in 32 bits, or without memory.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound, uint32_t count);
// Frees the array and every element; NULL is accepted.
HRESULT SafeArrayDestroy(SAFEARRAY* array);
// A deep copy into *copy (NULL on failure).
HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy);

// `dimension` must be 1. An empty array has an upper bound one below its lower.
HRESULT SafeArrayGetLBound(SAFEARRAY* array, uint32_t dimension, int32_t* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, uint32_t dimension, int32_t* bound);

// `*index` outside the bounds gives DISP_E_BADINDEX. GetElement writes a copy
// of the element into `element` without clearing it first, so pass a cleared
// VARIANT; the caller clears the copy. PutElement stores a copy of `element`.
HRESULT SafeArrayGetElement(SAFEARRAY* array, const int32_t* index, VARIANT* element);
HRESULT SafeArrayPutElement(SAFEARRAY* array, const int32_t* index, const VARIANT* element);
