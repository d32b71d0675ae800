#pragma once
// The adapter library ULVZKQUIBCryptQVXAdapter: the server loads it per
// session and calls one of its two exports per request. Each returns a text
// that the adapter owns until the next call into either export; the caller
// never frees it. Calls into one loaded adapter must not overlap.
#include "Json.h"
#include "ULVZKQUIBCryptQVX/ULVZKQUIBCryptQVX.h"

#define ADAPTER_EXPORT extern "C" __attribute__((visibility("default")))

// The request as JSON text; the function is named by its "FunctionName".
ADAPTER_EXPORT const char* callMethod(const char* jsonText);
// The caller's parsed request, only read, and the function to run.
ADAPTER_EXPORT const char* callJsonMapMethod(const JsonMap* map, const char* functionName);

typedef const char* (*CallMethodFunction)(const char* jsonText);
typedef const char* (*CallJsonMapMethodFunction)(const JsonMap* map, const char* functionName);

// Set by a successful initAdapter, cleared by Tessivane_Release.
extern bool adapterInitialised;
// The component's dual interface with one reference; NULL without component.
extern IULVZKQUIBCryptQVX* componentInterface;

// Logging, component, allow list and function map, once; false (result
// "61905") when the component cannot be created.
bool initAdapter();

// The system functions, reached by the indexes -1, -2 and -3.
void Tessivane_GetVersion(const JsonMap* map);
void Tessivane_Unlock(const JsonMap* map);
void Tessivane_Release(const JsonMap* map);
