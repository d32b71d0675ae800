#pragma once
// TessivaneCheatCode: the hidden key sequences that toggle debug mode while
// the About box is shown. A thread, started when the first About box opens,
// watches the whole keyboard, logs each key pressed while a box is shown and
// compares the last keys with every registered sequence.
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

// Registers the three sequences and starts the watcher thread, the first
// time only.
void registerKeySequences();

// The detached watcher; runs until the program ends.
void keySequenceThread();

// One released key: appends it to the history (keeping the last 16) and runs
// the callback of each sequence, in order, that the history now ends with;
// a match empties the history.
void recordKeyPress(std::deque<int32_t>& history, int32_t key, KeySequence* const* sequences, int32_t count);
