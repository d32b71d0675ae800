#pragma once
// TessivaneCheatCode: the hidden key sequences that toggle debug mode while
// the About box is shown. A thread, started when the first About box opens,
// watches the keys typed into the monitor's own windows, logs each key
// pressed while a box is shown and compares the last keys with every
// registered sequence.
#include <cstddef>
#include <cstdint>
#include <deque>

struct KeySequence {
  int32_t keys[64];  // virtual-key codes in typing order; at most 63 used
  int32_t length;
  void (*callback)();
};

constexpr int32_t kMaxKeySequences = 16;
constexpr size_t kKeyHistoryLength = 16;

// Filled once by registerKeySequences; complete before the thread starts.
extern KeySequence* keySequences[kMaxKeySequences];
extern int32_t keySequenceCount;

// A new zero-filled record calling toggleDebugMode, with the codes up to
// `count` or the first 0; NULL for NULL codes, no memory, or 64 codes and
// more. Never freed: the registry keeps it for the program's life.
KeySequence* createKeySequence(const int32_t* codes, int32_t count);

// The three sequences, of 13, 7 and 11 keys, in registration order.
constexpr int32_t kKeySequenceKinds = 3;
// Puts sequence `which` (0 to 2) together from its pieces into `codes`;
// returns how many codes it wrote (at most capacity).
int32_t keySequenceCodes(int32_t which, int32_t* codes, int32_t capacity);

// Registers the three sequences and starts the watcher thread, the first
// time only.
void registerKeySequences();

// The detached watcher; runs until the program ends.
void keySequenceThread();

// One released key: appends it to the history (keeping the last 16) and runs
// the callback of each sequence, in order, that the history now ends with;
// a match empties the history.
void recordKeyPress(std::deque<int32_t>& history, int32_t key, KeySequence* const* sequences, int32_t count);
