// The channel value store: who may read a value, how long it lasts, how the
// sixteen slots fill and make room, and that values are kept only encrypted.
#include "AES.h"
#include "TessivaneValue.h"
#include "Tool.h"
#include "checkURL.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int64_t kStart = 1700000000;
// The store takes its clock as a plain function without state, so the time in seconds lives in a
// global, which SetUp resets for each test.
int64_t fakeNow = kStart;
int64_t fakeClock() { return fakeNow; }

constexpr const char* kOrigin = "https://app.example.com";

// Slots, process key, clock and URL check state are globals shared by the whole test program. The
// fixture therefore prepares them before each test and clears them afterwards, so that the tests
// do not depend on their order.
class ValueStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key and IV must be in place before the first value is stored, since values are encrypted
    // on writing and a later change of key makes them unreadable.
    ASSERT_TRUE(genRandom(aesProcessKey, sizeof aesProcessKey));
    ASSERT_TRUE(genRandom(aesProcessIV, sizeof aesProcessIV));
    fakeNow = kStart;
    setValueClock(fakeClock);
    clearAll();
  }
  void TearDown() override {
    clearAll();
    // Withdraws the fake clock, so that tests outside this fixture do not run on its stopped time.
    setValueClock(nullptr);
    urlCheckList.clear();
    urlUnlocked = false;
  }

  static void clearAll() {
    for (int32_t i = 0; i < kChannelValueSlotCount; ++i) clearValueSlot(i);
  }
  static void advanceMinutes(int64_t minutes) { fakeNow += minutes * 60; }

  // The text read, or nullopt when the store answered NULL.
  static std::optional<std::string> read(const char* channel, const char* origin = kOrigin) {
    // Null and empty text have to stay apart: null stands for a failed decryption, empty for a
    // refused, expired or unknown value. The default origin matches both "*" and ".example.com".
    std::unique_ptr<char, decltype(&std::free)> value(getChannelValue(channel, origin), &std::free);
    if (!value) return std::nullopt;
    return std::string(value.get());
  }
  static int32_t usedSlots() {
    // A slot counts as used when its channel pointer is set; clearing a slot sets it to null.
    return static_cast<int32_t>(std::count_if(std::begin(channelValueSlots), std::end(channelValueSlots),
                                              [](const ChannelValueSlot& slot) { return slot.channel != nullptr; }));
  }
  static std::string channelAt(int32_t index) {
    const char* channel = channelValueSlots[index].channel;
    return channel ? channel : "";
  }

  testenv::Sandbox sandbox_;
};

// "n0.test;n1.test;…" with `count` names, then `last`.
std::string manyPatterns(int count, const std::string& last) {
  std::string list;
  for (int i = 0; i < count; ++i) list += "n" + std::to_string(i) + ".test;";
  return list + last;
}

TEST_F(ValueStore, RejectsMissingArgumentsNegativeTimeoutAndOverlongListsWithoutChangingAnything) {
  ASSERT_TRUE(sandbox_.enableLog("Test"));
  ASSERT_EQ(setChannelValue("Alpha", "*", 5, "kept"), 0);
  const std::string overlong(kMaxUrlListLength + 1, '*');
  const std::string tooMany = manyPatterns(1024, ".example.com");
  struct Case {
    const char* channel;
    const char* domainList;
    int32_t timeout;
    const char* value;
  };
  // Each row breaks one rule. The rows for Alpha check that a refused write leaves the existing
  // value whole, those for Beta that it does not take a slot.
  const Case cases[] = {
      {nullptr, "*", 0, "new"},
      {"Alpha", nullptr, 0, "new"},
      {"Alpha", "*", -1, "new"},
      {"Alpha", "*", 0, nullptr},
      {"Beta", "*", -1, "new"},
      {"Alpha", overlong.c_str(), 0, "new"},
      {"Beta", tooMany.c_str(), 0, "new"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(setChannelValue(c.channel, c.domainList, c.timeout, c.value), 61005);
  }
  EXPECT_EQ(usedSlots(), 1);
  EXPECT_EQ(channelValueSlots[0].timeoutMinutes, 5);
  EXPECT_EQ(read("Alpha"), "kept");
  EXPECT_EQ(read("Beta"), "");
  const auto logged = [&](const std::string& line) {
    const std::vector<std::string> lines = sandbox_.logLines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(line) != l.npos; });
  };
  EXPECT_TRUE(logged("[Test][Warning] TessivaneValue domain_list refused: list longer than 65536 bytes"));
  EXPECT_TRUE(logged("[Test][Warning] TessivaneValue domain_list refused: list of more than 1024 patterns"));

  // A list at the bound is stored, and its last pattern counts.
  ASSERT_EQ(setChannelValue("Gamma", manyPatterns(1023, ".example.com").c_str(), 0, "gamma"), 0);
  EXPECT_EQ(read("Gamma"), "gamma");
}

TEST_F(ValueStore, KeepsValuesOnlyEncryptedUnderTheProcessKey) {
  const std::string secret = "card-pin-hint-0123456789";
  ASSERT_EQ(setChannelValue("Alpha", "*", 0, secret.c_str()), 0);

  const ChannelValueSlot& slot = channelValueSlots[0];
  ASSERT_NE(slot.cipher, nullptr);
  // The length grows in steps of 16: the 24 characters give 16 + 32 = 48 bytes, and a text of 32
  // characters would give 64.
  EXPECT_EQ(slot.cipherLength, (secret.size() & ~size_t{15}) + 32);
  // Built with the length, because encrypted data may contain zero bytes and a search that ended
  // at one would prove little.
  const std::string stored(reinterpret_cast<const char*>(slot.cipher), slot.cipherLength);
  EXPECT_EQ(stored.find(secret), std::string::npos);
  EXPECT_EQ(stored.find("TessivaneAESCBC"), std::string::npos);
  EXPECT_EQ(read("Alpha"), secret);

  // A new process has a new key: what the old one stored cannot come back.
  ASSERT_TRUE(genRandom(aesProcessKey, sizeof aesProcessKey));
  // Compared with the secret and not with nullopt: under a wrong key the decryption may fail or
  // may yield other bytes, and either is acceptable.
  EXPECT_NE(read("Alpha"), secret);
}

TEST_F(ValueStore, ReadAnswersNullOnlyWhenDecryptionFails) {
  ASSERT_EQ(setChannelValue("Alpha", "*", 0, "value"), 0);
  // AES works on blocks of 16 bytes, so 15 makes the decryption fail every time, without depending
  // on chance.
  channelValueSlots[0].cipherLength = 15;  // no whole block
  EXPECT_EQ(read("Alpha"), std::nullopt);

  EXPECT_EQ(read(nullptr), "");
  EXPECT_EQ(read("Alpha", nullptr), "");
  EXPECT_EQ(read("Unknown"), "");
}

TEST_F(ValueStore, OnlyOriginsOnTheDomainListMayRead) {
  struct Case {
    const char* domainList;
    const char* origin;
    bool readable;
  };
  // The port is not part of the match, entries are separated by semicolons and blanks around them
  // are skipped. "*" admits any host but still needs a proper origin, and a list without patterns
  // admits nobody.
  const Case cases[] = {
      {".example.com", "https://app.example.com", true},
      {".example.com", "https://app.example.com:8443", true},
      {".example.com", "https://app.example.org", false},
      {"other.test; localhost", "http://localhost:56441", true},
      {"other.test; localhost", "https://app.example.com", false},
      {"*", "https://anything.test", true},
      {"*", "no origin at all", false},
      {"", "https://app.example.com", false},
      {" ; ", "https://app.example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.domainList) + " / " + c.origin);
    // Each round writes the same channel, so the new list has to replace the one from the round
    // before.
    ASSERT_EQ(setChannelValue("Alpha", c.domainList, 0, "value"), 0);
    EXPECT_EQ(read("Alpha", c.origin), c.readable ? "value" : "");
    EXPECT_TRUE(urlCheckList.empty());
  }
}

TEST_F(ValueStore, ReadDoesNotInheritAnEarlierUnlockOrList) {
  ASSERT_EQ(setChannelValue("Open", ".example.com", 0, "open"), 0);
  ASSERT_EQ(setChannelValue("Closed", "", 0, "closed"), 0);

  // This read comes first on purpose: it passes the domain check, and the read of the closed
  // channel that follows must not profit from it.
  ASSERT_EQ(read("Open"), "open");
  EXPECT_EQ(read("Closed"), "");

  // Nor an unlock or a list that some other check left behind.
  setUnlockURL(".example.com");
  unlock(kOrigin);
  // Makes sure that the unlock took effect; otherwise the refusal below would show nothing.
  ASSERT_TRUE(urlUnlocked);
  EXPECT_EQ(read("Closed"), "");
  // The read also resets the unlock left by the other check, so code that relies on urlUnlocked
  // must not read a value in between.
  EXPECT_FALSE(urlUnlocked);
  EXPECT_TRUE(urlCheckList.empty());
}

TEST_F(ValueStore, ExpiryIsRenewedByEveryReadAndReachedAfterIdleTime) {
  ASSERT_EQ(setChannelValue("Alpha", "*", 5, "value"), 0);
  EXPECT_EQ(channelValueSlots[0].expiry, kStart + 300);

  // Four reads at intervals of 4 minutes span 16 minutes, well beyond the timeout of 5. The value
  // survives because each read moves the expiry to 300 seconds from then.
  for (int i = 0; i < 4; ++i) {
    advanceMinutes(4);
    EXPECT_EQ(read("Alpha"), "value");
  }
  EXPECT_EQ(channelValueSlots[0].expiry, fakeNow + 300);

  advanceMinutes(5);  // exactly at the expiry: still valid
  EXPECT_EQ(read("Alpha"), "value");

  // The read just before renewed the expiry to 5 minutes ahead, so 6 minutes later it has passed
  // by 60 seconds.
  advanceMinutes(6);
  EXPECT_EQ(read("Alpha"), "");
  const int64_t expired = channelValueSlots[0].expiry;
  EXPECT_EQ(read("Alpha"), "");
  // A read of an expired value must not renew it, or the next read would bring the value back.
  EXPECT_EQ(channelValueSlots[0].expiry, expired);
  EXPECT_EQ(channelAt(0), "Alpha");  // kept until replaced or room is made

  ASSERT_EQ(setChannelValue("Alpha", "*", 5, "again"), 0);
  EXPECT_EQ(read("Alpha"), "again");
}

TEST_F(ValueStore, RefusedReadLeavesTheExpiryAlone) {
  ASSERT_EQ(setChannelValue("Alpha", ".example.com", 5, "value"), 0);
  advanceMinutes(4);
  EXPECT_EQ(read("Alpha", "https://intruder.test"), "");
  EXPECT_EQ(channelValueSlots[0].expiry, kStart + 300);
  // Now 6 minutes have passed against a timeout of 5. Had the refused read renewed the expiry, it
  // would lie at 9 minutes and the value would still be readable.
  advanceMinutes(2);
  EXPECT_EQ(read("Alpha"), "");
}

TEST_F(ValueStore, TimeoutZeroNeverExpires) {
  ASSERT_EQ(setChannelValue("Alpha", "*", 0, "value"), 0);
  EXPECT_EQ(channelValueSlots[0].expiry, 0);
  advanceMinutes(10LL * 365 * 24 * 60);
  EXPECT_EQ(read("Alpha"), "value");
  // An expiry of 0 marks a value without a time limit. A read must leave it at 0; storing the
  // current time plus nothing would make the value expire a second later.
  EXPECT_EQ(channelValueSlots[0].expiry, 0);
}

TEST_F(ValueStore, WritingAChannelAgainReplacesEverythingButItsName) {
  ASSERT_EQ(setChannelValue("Alpha", "first.test", 5, "first"), 0);
  ASSERT_EQ(setChannelValue("Beta", "*", 0, "beta"), 0);
  // Channel names match without regard to case, so this write lands in the slot of "Alpha", which
  // keeps its first spelling. The new value needs more cipher blocks than the old one.
  ASSERT_EQ(setChannelValue("ALPHA", "second.test", 0, "second value, longer than one block"), 0);

  EXPECT_EQ(usedSlots(), 2);
  EXPECT_EQ(channelAt(0), "Alpha");
  EXPECT_EQ(std::string(channelValueSlots[0].domainList), "second.test");
  EXPECT_EQ(channelValueSlots[0].timeoutMinutes, 0);
  EXPECT_EQ(channelValueSlots[0].expiry, 0);
  // The former domain list must be gone: its origin no longer gets the value.
  EXPECT_EQ(read("alpha", "https://first.test"), "");
  EXPECT_EQ(read("alpha", "https://second.test"), "second value, longer than one block");
  EXPECT_EQ(read("Beta"), "beta");
}

// Sixteen channels "C0".."C15"; the timeouts in minutes per slot.
class FullStore : public ValueStore {
 protected:
  // Taking the array by reference fixes its size at compile time, so a list with another number of
  // timeouts does not compile. Each value equals its channel name, which exposes a mix-up between
  // slots.
  void fill(const int32_t (&timeouts)[kChannelValueSlotCount]) {
    for (int32_t i = 0; i < kChannelValueSlotCount; ++i) {
      const std::string channel = "C" + std::to_string(i);
      ASSERT_EQ(setChannelValue(channel.c_str(), "*", timeouts[i], channel.c_str()), 0);
    }
    ASSERT_EQ(usedSlots(), kChannelValueSlotCount);
  }
};

TEST_F(FullStore, RefusesANewChannelWhileEveryExpiryLiesAhead) {
  ASSERT_TRUE(sandbox_.enableLog("Test"));
  int32_t timeouts[kChannelValueSlotCount];
  std::fill(std::begin(timeouts), std::end(timeouts), 5);
  fill(timeouts);
  // The expiries now equal the current time, which still counts as valid, as it does for reads. No
  // slot may be given away yet.
  advanceMinutes(5);

  EXPECT_EQ(setChannelValue("New", "*", 5, "new"), 61019);
  EXPECT_EQ(usedSlots(), kChannelValueSlotCount);
  for (int32_t i = 0; i < kChannelValueSlotCount; ++i) {
    const std::string channel = "C" + std::to_string(i);
    EXPECT_EQ(read(channel.c_str()), channel);
  }
  EXPECT_EQ(read("New"), "");
  // A known channel is still written in place.
  EXPECT_EQ(setChannelValue("c3", "*", 5, "changed"), 0);
  EXPECT_EQ(read("C3"), "changed");

  bool logged = false;
  for (const std::string& line : sandbox_.logLines()) logged |= line.find("TessivaneValue: Full") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(FullStore, MakesRoomFromExpiredAndUnlimitedValuesAndTakesTheLastCleared) {
  int32_t timeouts[kChannelValueSlotCount];
  std::fill(std::begin(timeouts), std::end(timeouts), 60);
  timeouts[2] = 0;
  timeouts[5] = 1;
  timeouts[9] = 1;
  fill(timeouts);
  advanceMinutes(2);

  // At 2 minutes slots 5 and 9 have expired, and slot 2 has no limit. All three are cleared
  // together and the new value takes the last, 9, which leaves 16 - 2 = 14 in use. A timeout of 0
  // thus keeps a value just until a full store needs room.
  ASSERT_EQ(setChannelValue("New", "*", 60, "new"), 0);
  EXPECT_EQ(channelAt(9), "New");
  EXPECT_EQ(channelValueSlots[2].channel, nullptr);
  EXPECT_EQ(channelValueSlots[5].channel, nullptr);
  EXPECT_EQ(usedSlots(), kChannelValueSlotCount - 2);
  EXPECT_EQ(read("New"), "new");
  EXPECT_EQ(read("C2"), "");
  EXPECT_EQ(read("C0"), "C0");
}

TEST_F(FullStore, SixteenUnlimitedValuesAllGiveWay) {
  // The empty braces set every timeout to 0. All sixteen slots are cleared at once, and the new
  // value lands in the last one.
  int32_t timeouts[kChannelValueSlotCount] = {};
  fill(timeouts);
  ASSERT_EQ(setChannelValue("New", "*", 0, "new"), 0);
  EXPECT_EQ(usedSlots(), 1);
  EXPECT_EQ(channelAt(kChannelValueSlotCount - 1), "New");
}

TEST_F(ValueStore, ClearingASlotWipesIt) {
  ASSERT_EQ(setChannelValue("Alpha", "*", 5, "value"), 0);
  clearValueSlot(0);
  const ChannelValueSlot& slot = channelValueSlots[0];
  EXPECT_EQ(slot.channel, nullptr);
  EXPECT_EQ(slot.domainList, nullptr);
  EXPECT_EQ(slot.cipher, nullptr);
  EXPECT_EQ(slot.cipherLength, 0u);
  EXPECT_EQ(slot.timeoutMinutes, 0);
  EXPECT_EQ(slot.expiry, 0);
  EXPECT_EQ(read("Alpha"), "");

  // The indexes -1 and 16 lie directly outside the valid range 0 to 15 and are expected to be
  // ignored.
  clearValueSlot(-1);
  clearValueSlot(kChannelValueSlotCount);
  EXPECT_EQ(usedSlots(), 0);
}

}  // namespace
