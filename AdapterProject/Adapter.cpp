/*
 * Keeps the functions a request can call and routes each request to one of them. Functions are
 * appended to a map that must be sorted with compareAdapterFunctionName before the name search can
 * work, while the index path reads a separate table in registration order. Dispatch tries the
 * negative system indexes first, then the index table, then the name search. The outcome travels
 * through the global adapterResult, not through a return value.
 */
#include "Adapter.h"

#include "AdapterProject.h"
#include "AdapterUtil.h"
#include "Log.h"
#include "Tool.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

char* adapterResult;
AdapterMap* adapterMap;
AdapterMapEntry* adapterIndexTable;
int32_t componentFunctionCount;

namespace {

constexpr int32_t kReleaseIndex = -3;
constexpr int32_t kUnlockIndex = -2;
constexpr int32_t kVersionIndex = -1;
constexpr int32_t kNoSuchFunction = 61005;
// The search compares a bounded copy of the requested name: no registered
// name is longer, so a longer request is never found.
constexpr size_t kSearchNameLength = 126;
constexpr size_t kSearchBufferSize = 132;

bool runSystemFunction(const JsonMap* map, int32_t index) {
  switch (index) {
    case kReleaseIndex: Tessivane_Release(map); return true;
    case kUnlockIndex: Tessivane_Unlock(map); return true;
    case kVersionIndex: Tessivane_GetVersion(map); return true;
    default: return false;
  }
}

// True when the index table's entry at `index` carries this name and ran.
bool runByIndex(const JsonMap* map, const char* name, int32_t index) {
  // Indexes -3 to -1 pass this test, so runSystemFunction must have handled them first, as
  // dispatchAdapterFunction ensures; otherwise the table would be read before its start.
  if (index < kReleaseIndex || index >= componentFunctionCount || !adapterIndexTable) {
    logWarning("FunctionIndex: ", "Out of range");
    return false;
  }
  const AdapterMapEntry& entry = adapterIndexTable[index];
  // The name must agree as well as the index. A request without an index reads as 0, and this
  // comparison sends it on to the name search instead of running entry 0.
  if (strcasecmp(entry.name, name) == 0) {
    entry.function(map);
    return true;
  }
  logWarning("", "TessivaneFunctionIndex is not match with adapter");
  logWarning("FunctionName from web: ", name);
  logWarning("FunctionName in adapter: ", entry.name);
  return false;
}

bool runByName(const JsonMap* map, const char* name) {
  if (!adapterMap) {
    LOG_NULL_PARAMETER("inputTessivaneJson");
    return false;
  }
  // An empty map gives a high bound of -1, which the search rejects.
  AdapterFunction function = BinarySearchTessivaneAdapterMap(adapterMap, name, 0, adapterMap->count - 1);
  if (!function) return false;
  function(map);
  return true;
}

}  // namespace

void setAdapterResult(char* text) {
  // A result may be a page's decrypted data.
  freeWipedText(adapterResult);
  adapterResult = text;
}

// Appends without sorting, so the duplicate check has to be linear. Names are unique regardless of
// case, and the first registration wins.
void addAdapterFunction(AdapterFunction function, const char* name) {
  if (!adapterMap) {
    LOG_NULL_PARAMETER("inputAdapterMap");
    return;
  }
  if (!name) {
    LOG_NULL_PARAMETER("inputFunctionName");
    return;
  }
  for (int32_t i = 0; i < adapterMap->count; ++i) {
    if (strcasecmp(adapterMap->entries[i].name, name) == 0) {
      logWarning("Function name already exist: ", name);
      return;
    }
  }
  if (adapterMap->count >= kAdapterMapCapacity) return;
  AdapterMapEntry& entry = adapterMap->entries[adapterMap->count];
  copyString(entry.name, sizeof entry.name, name);
  entry.function = function;
  ++adapterMap->count;
  logNormal("Enable adapter func: ", name);
}

// Sorting whole entries works because `name` is the first field of AdapterMapEntry, so an entry's
// address is also its text's address.
int compareAdapterFunctionName(const void* a, const void* b) {
  if (!a || !b) {
    LOG_NULL_PARAMETER(!a ? "inputA" : "inputB");
    return 100;
  }
  // tolower is undefined for negative values, hence the unsigned characters.
  const unsigned char* left = static_cast<const unsigned char*>(a);
  const unsigned char* right = static_cast<const unsigned char*>(b);
  for (; *left && *right; ++left, ++right) {
    const int l = std::tolower(*left);
    const int r = std::tolower(*right);
    if (l != r) return l < r ? -1 : 1;
  }
  if (*left == *right) return 0;
  return *left ? 1 : -1;
}

AdapterFunction BinarySearchTessivaneAdapterMap(const AdapterMap* map, const char* name, int32_t low,
                                                int32_t high) {
  if (!map || !name || low < 0 || high < low || high >= map->count) return nullptr;
  // Bounds are inclusive: 0 and 62 give 31, and a larger name continues in 32 to 62.
  const int32_t mid = low + (high - low) / 2;
  const AdapterMapEntry& entry = map->entries[mid];
  if (strcasecmp(entry.name, name) == 0) return entry.function;
  if (low >= high) return nullptr;
  // The zeroed buffer exceeds the copy limit, so the copy stays terminated. If allocation fails,
  // order stays 100 and the search ends with nullptr.
  char* bounded = static_cast<char*>(allocZero(kSearchBufferSize));
  int order = 100;
  if (bounded) {
    std::strncpy(bounded, name, kSearchNameLength);
    order = compareAdapterFunctionName(entry.name, bounded);
    std::free(bounded);
  }
  if (order == -1) return mid + 1 < map->count ? BinarySearchTessivaneAdapterMap(map, name, mid + 1, high) : nullptr;
  if (order == 1) return mid - 1 < 0 ? nullptr : BinarySearchTessivaneAdapterMap(map, name, low, mid - 1);
  logWarning("", "BinarySearchTessivaneAdapterMap Compare_Same!");
  return nullptr;
}

void dispatchAdapterFunction(const JsonMap* map, const char* name) {
  if (!map || !name) {
    LOG_NULL_PARAMETER(!map ? "JsonMap" : "FunctionName");
    return;
  }
  const int32_t index = getJsonMapInt(map, "TessivaneFunctionIndex");
  logNormalInt("FunctionIndex: ", index);
  if (runSystemFunction(map, index)) return;
  if (runByIndex(map, name, index)) return;
  logWarning("FunctionIndex mode: ", "Fail");
  logNormal("Function search name mode: ", name);
  if (runByName(map, name)) return;
  logWarning("Function name does not match: ", name);
  setAdapterResult(intToText(kNoSuchFunction));
}
