#include "TessivaneValue.h"

#include "AES.h"
#include "Log.h"
#include "Tool.h"
#include "checkURL.h"

#include <strings.h>

#include <cstdlib>
#include <ctime>
#include <memory>

ChannelValueSlot channelValueSlots[kChannelValueSlotCount];

namespace {

constexpr int32_t kUnavailable = 61001;
constexpr int32_t kInvalidArgument = 61005;
constexpr int32_t kStoreFull = 61019;

int64_t systemTime() { return static_cast<int64_t>(std::time(nullptr)); }

ValueClock valueClock = systemTime;

int32_t low32(int64_t seconds) { return static_cast<int32_t>(static_cast<uint32_t>(seconds)); }

int32_t findSlot(const char* channel) {
  for (int32_t i = 0; i < kChannelValueSlotCount; ++i)
    if (channelValueSlots[i].channel && strcasecmp(channelValueSlots[i].channel, channel) == 0) return i;
  return -1;
}

int32_t findFreeSlot() {
  for (int32_t i = 0; i < kChannelValueSlotCount; ++i)
    if (!channelValueSlots[i].channel) return i;
  return -1;
}

// Values that never expire by time are the first to go when a writer needs
// room, together with the expired ones. Returns the highest slot cleared.
int32_t makeRoom(int64_t now) {
  int32_t last = -1;
  for (int32_t i = 0; i < kChannelValueSlotCount; ++i) {
    const int64_t expiry = channelValueSlots[i].expiry;
    if (expiry == 0 || expiry < now) {
      clearValueSlot(i);
      last = i;
    }
  }
  return last;
}

// The slot of the channel, else a free one or one made free, which then
// holds a copy of the channel. A negative result is the code to give.
int32_t slotForWrite(const char* channel, int64_t now) {
  int32_t index = findSlot(channel);
  if (index >= 0) return index;
  index = findFreeSlot();
  if (index < 0) index = makeRoom(now);
  if (index < 0) {
    logWarning("TessivaneValue: ", "Full");
    return -kStoreFull;
  }
  channelValueSlots[index].channel = duplicateString(channel);
  return channelValueSlots[index].channel ? index : -kUnavailable;
}

// Both the list and the unlock are cleared around the check: the allow list
// ignores an empty list, so whatever an earlier check left would otherwise
// let in an origin this channel's writer never named.
bool originAllowed(const char* domainList, const char* origin) {
  urlCheckList.clear();
  urlUnlocked = false;
  setUnlockURL(domainList);
  unlock(origin);
  const bool allowed = urlUnlocked;
  urlCheckList.clear();
  urlUnlocked = false;
  return allowed;
}

// False when the value has expired; a value still valid gets a new expiry,
// so that it lasts as long as pages keep reading it.
bool renewExpiry(ChannelValueSlot& slot) {
  if (slot.expiry == 0) {
    logNormal("TessivaneValue: ", "No expired time");
    return true;
  }
  const int64_t now = valueClock();
  logNormalInt("TessivaneValue current_time: ", low32(now));
  if (now > slot.expiry) {
    logWarning("TessivaneValue: ", "Timeout");
    logWarningInt("TessivaneValue expired_time: ", low32(slot.expiry));
    return false;
  }
  slot.expiry = now + static_cast<int64_t>(slot.timeoutMinutes) * 60;
  logNormalInt("TessivaneValue update expired_time: ", low32(slot.expiry));
  return true;
}

bool validArguments(const char* channel, const char* domainList, int32_t timeoutMinutes, const char* value) {
  if (!channel) {
    LOG_NULL_PARAMETER("channel");
    return false;
  }
  if (!domainList) {
    LOG_NULL_PARAMETER("domain_list");
    return false;
  }
  // Every read checks the list: a list past the bounds is refused here,
  // before it is split or stored.
  if (const char* reason = urlListRefusal(domainList)) {
    logWarning("TessivaneValue domain_list refused: ", reason);
    return false;
  }
  if (timeoutMinutes < 0) return false;
  if (!value) {
    LOG_NULL_PARAMETER("value");
    return false;
  }
  return true;
}

}  // namespace

void setValueClock(ValueClock clock) { valueClock = clock ? clock : systemTime; }

void clearValueSlot(int32_t index) {
  if (index < 0 || index >= kChannelValueSlotCount) {
    logWarningInt("clearValueSlot index out of range: ", index);
    return;
  }
  ChannelValueSlot& slot = channelValueSlots[index];
  std::free(slot.channel);
  std::free(slot.domainList);
  std::free(slot.cipher);
  slot = ChannelValueSlot{};
}

int32_t setChannelValue(const char* channel, const char* domainList, int32_t timeoutMinutes, const char* value) {
  if (!validArguments(channel, domainList, timeoutMinutes, value)) return kInvalidArgument;

  const int64_t now = valueClock();
  const int32_t index = slotForWrite(channel, now);
  if (index < 0) return -index;

  ChannelValueSlot& slot = channelValueSlots[index];
  std::free(slot.domainList);
  slot.domainList = duplicateString(domainList);
  slot.timeoutMinutes = timeoutMinutes;
  slot.expiry = timeoutMinutes == 0 ? 0 : now + static_cast<int64_t>(timeoutMinutes) * 60;
  std::free(slot.cipher);
  int32_t length = 0;
  slot.cipher = encryptAES(value, &length);
  slot.cipherLength = slot.cipher ? static_cast<uint32_t>(length) : 0;
  if (slot.domainList && slot.cipher) return 0;

  // A value that nobody may read is no value: the channel is left without one.
  LOG_ALLOCATION_FAILURE();
  std::free(slot.cipher);
  slot.cipher = nullptr;
  slot.cipherLength = 0;
  return kUnavailable;
}

char* getChannelValue(const char* channel, const char* origin) {
  std::unique_ptr<char, decltype(&std::free)> empty(static_cast<char*>(allocZero(1)), &std::free);
  if (!empty) return nullptr;
  if (!channel) LOG_NULL_PARAMETER("channel");
  if (!origin) LOG_NULL_PARAMETER("domain");
  if (!channel || !origin) return empty.release();

  const int32_t index = findSlot(channel);
  if (index < 0) {
    logWarning("TessivaneValue no current channel", channel);
    return empty.release();
  }
  ChannelValueSlot& slot = channelValueSlots[index];
  if (!originAllowed(slot.domainList, origin)) {
    logWarning("TessivaneValue url check fail", origin);
    return empty.release();
  }
  if (!renewExpiry(slot)) return empty.release();

  char* value = decryptAES(slot.cipher, slot.cipherLength, aesProcessKey, aesProcessIV);
  if (!value) LOG_ALLOCATION_FAILURE();
  return value;
}
