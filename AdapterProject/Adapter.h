#pragma once
// Adapter: the function map of the adapter library and the dispatch of one
// request to one of its functions, by index or by name.
#include "Json.h"

#include <cstdint>

typedef void (*AdapterFunction)(const JsonMap* map);

struct AdapterMapEntry {
  char name[128];
  AdapterFunction function;
};

constexpr int32_t kAdapterMapCapacity = 1024;

struct AdapterMap {
  AdapterMapEntry entries[kAdapterMapCapacity];  // [0, count) in use
  int32_t count;
};

// The result text of the current call, owned by the adapter; NULL until a
// function sets one.
extern char* adapterResult;
extern AdapterMap* adapterMap;
// The component functions in registration order; their index is the request's
// "TessivaneFunctionIndex".
extern AdapterMapEntry* adapterIndexTable;
extern int32_t componentFunctionCount;

// Replaces the result text (freeing the previous one); NULL clears it.
void setAdapterResult(char* text);

void addAdapterFunction(AdapterFunction function, const char* name);
// qsort-compatible over entries or plain names: -1, 0 or 1 by ASCII
// lower-cased characters, the shorter prefix first; 100 for a NULL.
int compareAdapterFunctionName(const void* a, const void* b);
AdapterFunction BinarySearchTessivaneAdapterMap(const AdapterMap* map, const char* name, int32_t low, int32_t high);

// Runs the function that the map's "TessivaneFunctionIndex" or, failing that,
// `name` selects; its outcome is adapterResult ("61005" when none matches).
void dispatchAdapterFunction(const JsonMap* map, const char* name);
