#pragma once
// TessivaneSession: the client sessions of the server and the dispatcher that
// runs every admitted request. A session is one of 32 slots holding an
// adapter library loaded from the slot's own copy of the file; the
// dispatcher finds or opens the request's session, answers the built-in
// functions itself and passes every other function to the session's adapter.
//
// Everything here is guarded by sessionLock: dispatchRequest takes it for its
// whole run; the other operations expect the caller to hold it.
#include "Json.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr int32_t kSessionSlotCount = 32;
constexpr uint64_t kSessionAgeFree = UINT64_MAX;
constexpr size_t kSessionPathLength = 260;

// The adapter's two exports. Their result text stays the adapter's, valid
// until the next call into it.
typedef const char* (*AdapterCallMethod)(const char* jsonText);
typedef const char* (*AdapterCallJsonMapMethod)(const JsonMap* map, const char* functionName);

struct SessionSlot {
  char* sessionId;  // NULL: the slot is free
  char* origin;     // the page origin that opened the session: only its requests reach it
  char* comName;
  char* libVersion;
  char* installerVersion;  // NULL when the page named no installer
  wchar_t adapterPath[kSessionPathLength];  // the file loaded: the slot's copy or the installed one
  void* module;
  // The copy as written, which the library was loaded through; open while it
  // is loaded, so that no other file takes the name the loader knows it by.
  int copyFile = -1;
  AdapterCallMethod callMethod;
  AdapterCallJsonMapMethod callJsonMapMethod;
  int32_t browserMode;  // 1: close and release requests leave the session open
  int64_t initTime;
};

extern SessionSlot sessionSlots[kSessionSlotCount];
// The creation number of each slot's session; kSessionAgeFree for a free slot.
extern uint64_t sessionAge[kSessionSlotCount];
extern uint64_t sessionSequence;
extern std::mutex sessionLock;

// At server start: clears the slots and the value store, draws the process
// AES key and IV, writes the version file and makes the scratch folder anew
// with one empty folder per slot, in the product data folder.
void initSessions();

// The folder under which installed adapters are looked up (LibDir/ComName.so),
// normally the executable's, taken by initSessions; tests point it at a
// temporary installation afterwards.
void setExecutableFolder(const wchar_t* folder);

// Removes the characters < > : " / \ | ? * ; & $ from the NUL-terminated text
// in place, zero-fills the rest of the buffer, and empties a lone "..".
void sanitizeName(char* buffer, size_t size);

// The first slot opened by `origin` whose id occurs in `requestId`; -1 when
// none does. Sessions of other origins are never found, whatever id a page sends.
int32_t findSession(const char* requestId, const char* origin);

// A new session id "XXXXXXXX_SID" that no slot holds, also put into the
// reply under "SessionID"; NULL when no random bytes or memory can be had.
char* createSessionId(JsonMap* reply);

// Takes a slot for the request's adapter, loads it and runs its handshake.
// A session opens only under an id of the form createSessionId gives; any
// other id is refused with 61009, as an unknown session without the adapter
// keys is. With every slot in use, the oldest session is released only once
// the new one has opened. Returns the slot, or -1 with *reply holding the answer
// (*reply may then be a new map, or NULL when none could be had).
int32_t openSession(const JsonMap* request, const char* origin, const char* sessionId, JsonMap** reply);

// Releases the adapter, unloads it and deletes the slot's copy; a free slot
// or -1 is ignored. The caller frees the slot's sessionAge entry.
void releaseSession(int32_t index);

// The slot with the oldest session; -1 when every slot is free.
int32_t findOldestSession();

// Runs one request of `origin`; both stay the caller's. Returns the reply map
// for the caller to serialise and free, or NULL for no reply at all.
JsonMap* dispatchRequest(const JsonMap* request, const char* origin);
