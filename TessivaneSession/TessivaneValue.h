#pragma once
// TessivaneValue: small texts that pages leave with the server under a
// channel name, readable by the origins the writer named until they sit idle
// too long. Values live in memory only, encrypted under the process key, so
// nothing survives a restart. Callers hold sessionLock: the table and the URL
// allow list that a read builds are unguarded.
#include <cstdint>

constexpr int32_t kChannelValueSlotCount = 16;

struct ChannelValueSlot {
  char* channel;           // NULL: the slot is free
  char* domainList;        // ';'-separated origin patterns of the URL allow list
  int32_t timeoutMinutes;  // idle minutes before the value expires; 0: never
  int64_t expiry;          // seconds since 1970 after which it is expired; 0: none
  uint8_t* cipher;         // "TessivaneAESCBC" + value under the process key
  uint32_t cipherLength;
};

extern ChannelValueSlot channelValueSlots[kChannelValueSlotCount];

// Frees the slot's texts and cipher and zeroes it; an index outside 0..15 is ignored.
void clearValueSlot(int32_t index);

// Stores value under channel (compared without regard to case) for the
// origins of domainList, expiring after timeoutMinutes idle minutes (0: by
// time never). Returns 0; 61005 for a NULL text, a negative timeout or a
// domain list past the allow list's bounds (checkURL.h); 61019
// when all slots hold values whose expiries lie ahead; 61001 when the value
// could not be encrypted (the channel is then left without a value).
int32_t setChannelValue(const char* channel, const char* domainList, int32_t timeoutMinutes, const char* value);

// New heap text (free it): the value, or "" when the channel is unknown, the
// origin not on its domain list or the value expired. A successful read
// renews the expiry. NULL only when decryption or an allocation fails.
char* getChannelValue(const char* channel, const char* origin);

// The clock of the expiries in seconds since 1970. Tests set their own;
// NULL restores the system clock.
using ValueClock = int64_t (*)();
void setValueClock(ValueClock clock);
