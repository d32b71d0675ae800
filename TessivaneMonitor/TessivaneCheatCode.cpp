#include "TessivaneCheatCode.h"

#include "DebugMode.h"
#include "Log.h"
#include "TessivaneMonitor.h"
#include "platform/keyboard.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <thread>

KeySequence* keySequences[kMaxKeySequences];
int32_t keySequenceCount = 0;

namespace {

constexpr int32_t kMaxKeys = 64;
constexpr auto kIdlePause = std::chrono::milliseconds(200);
constexpr auto kKeyPause = std::chrono::milliseconds(50);

// The pieces the three sequences are put together from, so that no sequence
// stands whole in the program's data.
constexpr int32_t kPieceName[] = {'U', 'L', 'V', 'Q', 'U', 'I', 'B'};
constexpr int32_t kPieceDebug[] = {'D', 'E', 'B', 'U', 'G'};
constexpr int32_t kPieceMode[] = {'M', 'O', 'D', 'E'};
constexpr int32_t kPieceYear[] = {'2', '0', '2', '6'};
constexpr int32_t kPieceOne[] = {'1'};
constexpr int32_t kPieceZk[] = {'Z', 'K'};
constexpr int32_t kPieceLog[] = {'L', 'O', 'G'};

struct Pieces {
  int32_t* codes;
  int32_t capacity;
  int32_t count = 0;

  template <size_t N>
  Pieces& add(const int32_t (&piece)[N]) {
    for (size_t i = 0; i < N && count < capacity; ++i) codes[count++] = piece[i];
    return *this;
  }
};

bool historyEndsWith(const std::deque<int32_t>& history, const KeySequence& sequence) {
  const size_t length = static_cast<size_t>(sequence.length);
  if (length == 0 || history.size() < length) return false;
  auto key = history.end() - static_cast<std::ptrdiff_t>(length);
  for (size_t i = 0; i < length; ++i, ++key)
    if (*key != sequence.keys[i]) return false;
  return true;
}

void logKeyPressed(int32_t key) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(key));
  logNormal("User pressed: ", hex);
}

// A key counts once it is released, however long it is held.
void waitForRelease(platform::KeyboardState& keyboard, int32_t key) {
  while (keyboard.refresh() && keyboard.isDown(key)) std::this_thread::sleep_for(kKeyPause);
}

}  // namespace

KeySequence* createKeySequence(const int32_t* codes, int32_t count) {
  if (!codes) {
    LOG_NULL_PARAMETER("inputCheatCode");
    return nullptr;
  }
  auto* sequence = static_cast<KeySequence*>(std::calloc(1, sizeof(KeySequence)));
  if (!sequence) {
    LOG_ALLOCATION_FAILURE();
    return nullptr;
  }
  int32_t copied = 0;
  for (; copied < count && codes[copied] != 0; ++copied) {
    if (copied == kMaxKeys - 1) {
      logError(" Init cheat code error, input too long", "");
      std::free(sequence);
      return nullptr;
    }
    sequence->keys[copied] = codes[copied];
  }
  sequence->length = copied;
  sequence->callback = toggleDebugMode;
  return sequence;
}

void recordKeyPress(std::deque<int32_t>& history, int32_t key, KeySequence* const* sequences, int32_t count) {
  history.push_back(key);
  while (history.size() > kKeyHistoryLength) history.pop_front();
  for (int32_t i = 0; i < count; ++i) {
    if (!sequences[i] || !historyEndsWith(history, *sequences[i])) continue;
    history.clear();
    if (sequences[i]->callback) sequences[i]->callback();
  }
}

int32_t keySequenceCodes(int32_t which, int32_t* codes, int32_t capacity) {
  if (!codes) return 0;
  Pieces sequence{codes, capacity};
  switch (which) {
    case 0: sequence.add(kPieceName).add(kPieceDebug).add(kPieceOne); break;
    case 1: sequence.add(kPieceZk).add(kPieceDebug); break;
    case 2: sequence.add(kPieceLog).add(kPieceMode).add(kPieceYear); break;
    default: break;
  }
  return sequence.count;
}

void registerKeySequences() {
  if (keySequenceCount > 0) return;
  for (int32_t which = 0; which < kKeySequenceKinds; ++which) {
    int32_t codes[kMaxKeys] = {};
    const int32_t count = keySequenceCodes(which, codes, kMaxKeys);
    KeySequence* sequence = createKeySequence(codes, count);
    if (sequence && keySequenceCount < kMaxKeySequences) keySequences[keySequenceCount++] = sequence;
  }
  std::thread(keySequenceThread).detach();
}

void keySequenceThread() {
  std::deque<int32_t> history;
  std::unique_ptr<platform::KeyboardState> keyboard = platform::KeyboardState::open();
  if (!keyboard) {
    logError("Open keyboard state fail", "");
    return;
  }
  for (;;) {
    while (monitorState.aboutClosed) std::this_thread::sleep_for(kIdlePause);
    // Only keys typed into the monitor's own windows are read: what is typed
    // into another program meanwhile (a PIN, say) is not the monitor's to log.
    if (!keyboard->keysGoToThisProcess()) {
      std::this_thread::sleep_for(kKeyPause);
      continue;
    }
    // Waiting for a release reads the keyboard anew, so the rest of the pass
    // sees keys as they are now, as a live key-state query would.
    keyboard->refresh();
    for (int32_t key = 1; key <= 254; ++key) {
      if (!keyboard->isDown(key)) continue;
      // The focus may have moved while an earlier key was held.
      if (!keyboard->keysGoToThisProcess()) break;
      logKeyPressed(key);
      waitForRelease(*keyboard, key);
      recordKeyPress(history, key, keySequences, keySequenceCount);
    }
    std::this_thread::sleep_for(kKeyPause);
  }
}
