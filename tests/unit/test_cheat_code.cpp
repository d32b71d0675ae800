// The hidden key sequences: records made from code arrays, the matching of
// the last keys pressed, the registration of the three sequences, and the
// mapping of X keysyms to the virtual-key codes the records hold.
#include "TessivaneMonitor.h"
#include "TessivaneCheatCode.h"
#include "Tool.h"
#include "platform/keyboard.h"
#include "support/TestEnv.h"

#include <X11/keysym.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A plain counter at namespace scope, since the callback is a bare function that takes no context.
// It outlives a test, so SetUp sets it back to 0.
int calls = 0;
void countCall() { ++calls; }

// The program keeps its records for good; the suite frees the ones it made.
std::vector<std::unique_ptr<KeySequence, FreeDeleter>> made;
// A null from a refused record may be passed as well: unique_ptr does not call its deleter for
// null. Records stay alive until the program ends, so raw pointers to them remain valid throughout
// a test.
KeySequence* kept(KeySequence* sequence) {
  made.emplace_back(sequence);
  return sequence;
}

// A record with the test's own callback in place of the debug-mode toggle.
KeySequence* sequenceOf(const std::string& keys) {
  // Each character becomes one 32-bit code. Capital letters and digits equal their virtual-key
  // codes, so plain strings can stand for key presses.
  std::vector<int32_t> codes(keys.begin(), keys.end());
  KeySequence* sequence = kept(createKeySequence(codes.data(), static_cast<int32_t>(codes.size())));
  if (sequence) sequence->callback = countCall;
  return sequence;
}

bool logHas(const testenv::Sandbox& sandbox, const std::string& text) {
  for (const std::string& line : sandbox.logLines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

class CheatCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls = 0;
  }
  testenv::Sandbox sandbox;
};

// Types the keys, one released key after the other.
void type(std::deque<int32_t>& history, const std::string& keys, std::vector<KeySequence*> sequences) {
  // The history belongs to the caller and carries over between calls, so a test can go on typing
  // where it left off.
  for (char key : keys)
    recordKeyPress(history, key, sequences.data(), static_cast<int32_t>(sequences.size()));
}

}  // namespace

TEST_F(CheatCodeTest, RecordsTakeCodesUpToCountOrTheFirstZero) {
  const int32_t codes[] = {'A', 'B', 0, 'C'};
  // The zero at index 2 ends the record although the count is 4, so 'C' is not taken.
  KeySequence* upToZero = kept(createKeySequence(codes, 4));
  ASSERT_NE(upToZero, nullptr);
  EXPECT_EQ(upToZero->length, 2);
  EXPECT_THAT(std::vector<int32_t>(upToZero->keys, upToZero->keys + 3), ElementsAre('A', 'B', 0));
  EXPECT_NE(upToZero->callback, nullptr);

  // Here the count ends the record first, after 'A'.
  KeySequence* upToCount = kept(createKeySequence(codes, 1));
  ASSERT_NE(upToCount, nullptr);
  EXPECT_EQ(upToCount->length, 1);
}

TEST_F(CheatCodeTest, RefusesNullAndTooLongInputWithItsLogs) {
  ASSERT_TRUE(sandbox.enableLog("CheatTest"));
  std::vector<int32_t> codes(64);
  // Numbering from 1 keeps zeros out; a zero would end the record early and the length limit would
  // not be reached.
  std::iota(codes.begin(), codes.end(), 1);

  // 63 codes are the most a record takes; 64 is the first count refused.
  EXPECT_NE(kept(createKeySequence(codes.data(), 63)), nullptr);
  EXPECT_EQ(createKeySequence(codes.data(), 64), nullptr);
  EXPECT_TRUE(logHas(sandbox, " Init cheat code error, input too long"));
  EXPECT_EQ(createKeySequence(nullptr, 3), nullptr);
  EXPECT_TRUE(logHas(sandbox, "Parameter inputCheatCode is null at"));
}

TEST_F(CheatCodeTest, MatchesTheLastKeysOnly) {
  struct Case {
    const char* name;
    std::string typed;
    int expectedCalls;
  } cases[] = {
      {"exact", "DEBUG", 1},
      {"other keys in front", "XYZDEBUG", 1},
      {"interrupted", "DEBXUG", 0},
      {"prefix only", "DEBU", 0},
      {"history emptied by a match", "DEBUGG", 1},
      {"typed twice", "DEBUGDEBUG", 2},
      {"last key once more after a match", "DEBUGDEBUGG", 2},
  };
  for (const Case& c : cases) {
    // Counter and history start afresh for each case, or keys left from one case could complete a
    // match in the next.
    calls = 0;
    std::deque<int32_t> history;
    type(history, c.typed, {sequenceOf("DEBUG")});
    EXPECT_EQ(calls, c.expectedCalls) << c.name;
  }
}

TEST_F(CheatCodeTest, HistoryHoldsSixteenKeys) {
  std::deque<int32_t> history;
  KeySequence* sixteen = sequenceOf("ABCDEFGHIJKLMNOP");
  KeySequence* seventeen = sequenceOf("ABCDEFGHIJKLMNOPQ");
  // Key 17 pushes 'A' out, leaving 'B' to 'Q'. A sequence longer than the history can therefore
  // never match.
  type(history, "ABCDEFGHIJKLMNOPQ", {seventeen});
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(history.size(), 16u);
  EXPECT_EQ(history.front(), 'B');

  // Typed onto the full history from above: the 16 new keys push out all the old ones, so the
  // match comes at 'P' and empties it.
  type(history, "ABCDEFGHIJKLMNOP", {sixteen});
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(history, IsEmpty());
}

TEST_F(CheatCodeTest, AMatchEmptiesTheHistoryForLaterSequences) {
  std::deque<int32_t> history;
  // The second sequence is a tail of the first: the first one's match
  // leaves nothing for it to compare.
  type(history, "ZKDEBUG", {sequenceOf("ZKDEBUG"), sequenceOf("DEBUG")});
  EXPECT_EQ(calls, 1);
  // An empty record never matches.
  const int32_t none[] = {0};
  // The leading zero gives a record of length 0, not a refusal. Compared naively, zero keys would
  // fit any history and fire on each press.
  KeySequence* empty = kept(createKeySequence(none, 1));
  ASSERT_NE(empty, nullptr);
  empty->callback = countCall;
  type(history, "A", {empty});
  EXPECT_EQ(calls, 1);
}

TEST_F(CheatCodeTest, RegistersTheThreeSequencesOnce) {
  testenv::ScopedEnv noDisplay("DISPLAY", std::nullopt);  // the watcher finds no keyboard and ends
  registerKeySequences();
  // Stops the test on a wrong count, because the lines below index the array up to 2.
  ASSERT_EQ(keySequenceCount, 3);
  const KeySequence* first = keySequences[0];
  EXPECT_EQ(keySequences[0]->length, 13);
  EXPECT_EQ(keySequences[1]->length, 7);
  EXPECT_EQ(keySequences[2]->length, 11);
  registerKeySequences();
  EXPECT_EQ(keySequenceCount, 3);
  // The same pointer as before shows that the second call kept the existing records instead of
  // building new ones.
  EXPECT_EQ(keySequences[0], first);
  // No two sequences are the same, and none ends another.
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      if (a == b) continue;
      const KeySequence& longer = *keySequences[a];
      const KeySequence& shorter = *keySequences[b];
      // Only the shorter one can be a tail of the longer. With lengths 13, 7 and 11 that leaves
      // three pairs to compare.
      if (shorter.length > longer.length) continue;
      // Compares the shorter record with the last codes of the longer one. If they were equal,
      // both would fit at the same key press, and the one checked first would empty the history
      // and keep the other from firing.
      EXPECT_FALSE(std::equal(shorter.keys, shorter.keys + shorter.length,
                              longer.keys + longer.length - shorter.length))
          << a << " ends with " << b;
    }
}

TEST_F(CheatCodeTest, SequenceCodesStayWithinTheGivenBuffer) {
  int32_t codes[64] = {};
  EXPECT_EQ(keySequenceCodes(0, codes, 64), 13);
  EXPECT_EQ(keySequenceCodes(1, codes, 64), 7);
  EXPECT_EQ(keySequenceCodes(2, codes, 64), 11);
  int32_t few[6] = {};
  // A guard value just past the five slots offered: the 13-code sequence must be cut to 5 and
  // leave it untouched.
  few[5] = -1;
  EXPECT_EQ(keySequenceCodes(0, few, 5), 5);
  EXPECT_EQ(few[5], -1);
  // Valid indexes are 0 to 2. An index past them and a null buffer both give 0 codes.
  EXPECT_EQ(keySequenceCodes(3, codes, 64), 0);
  EXPECT_EQ(keySequenceCodes(0, nullptr, 64), 0);
}

// A modifier key gives two codes, the general one first and then the one for its side: left Shift
// is 0x10 and 0xA0, right Shift 0x10 and 0xA1. The order counts, as whole vectors are compared.
// Letters give the capital's code in either case, and a keysym without a mapping gives an empty
// list.
TEST(KeyboardMapping, KeysymsGiveTheirVirtualKeys) {
  struct Case {
    unsigned long keysym;
    std::vector<int32_t> codes;
  } cases[] = {
      {XK_a, {'A'}},          {XK_Z, {'Z'}},           {XK_7, {'7'}},
      {XK_F1, {0x70}},        {XK_F12, {0x7B}},        {XK_KP_3, {0x63}},
      {XK_Return, {0x0D}},    {XK_space, {0x20}},      {XK_Escape, {0x1B}},
      {XK_Print, {platform::kVkSnapshot}},
      {XK_Shift_L, {0x10, 0xA0}}, {XK_Shift_R, {0x10, 0xA1}}, {XK_Control_R, {0x11, 0xA3}},
      {XK_Alt_L, {0x12, 0xA4}},   {XK_minus, {0xBD}},         {XK_Left, {0x25}},
      {XK_eacute, {}},            {0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::virtualKeysOfKeysym(c.keysym), c.codes) << std::hex << c.keysym;
}
