// Feeds arbitrary bytes to what the programs accept from each other: a
// window message's payload through the channel window's procedure (the
// message reader and the signature check), and the same text to the reader
// and the check directly. Then, for the fields the input names, a message
// signed as a sender signs it must read back and verify.
//
// The target runs on a clock of its own, stopped at one moment in UTC, so
// that an input dated at that moment is fresh whenever it runs: a fresh
// message then reaches the signature check, right or wrong, and a finding
// replays as it was found. The seeds are dated at kFuzzNow.
#include "FuzzSupport.h"
#include "Message.h"
#include "platform/channel.h"
#include "support/Messages.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// 2026-01-15 12:00:00 UTC: time value 14c1a5c0 (hex), as the seeds carry it.
constexpr std::time_t kFuzzNow = 1768478400;
std::time_t fuzzNow = kFuzzNow;

// A verified instruction runs one of these instead of ending or restarting
// anything.
int routinesRun = 0;
void countRoutine() { ++routinesRun; }

void deliver(const std::string& payload, const std::string& windowClass = "") {
  platform::WindowMessage window;
  window.kind = platform::MessageKind::CopyData;
  window.windowClass = windowClass;
  window.data = payload.data();
  window.size = payload.size();
  ipcWndProc(window);
}

// Texts a sender can put between quotes without escaping.
bool plainText(const char* text) {
  if (!text || !*text) return false;
  for (const char* c = text; *c; ++c) {
    if (*c == '"' || *c == '\\' || static_cast<unsigned char>(*c) < 0x20 || static_cast<unsigned char>(*c) >= 0x7f)
      return false;
  }
  return true;
}

// A message signed now from the parsed fields reads back verified, and acts.
void signAndReadBack(const TessivaneMessage& parsed) {
  if (!plainText(parsed.From) || !plainText(parsed.To) || !plainText(parsed.Instruction)) return;
  testmsg::Owned sent(createMessage(parsed.From, parsed.To, parsed.Instruction));
  if (!sent || !sent->HashValue) std::abort();
  const std::string text = testmsg::wireText(*sent);
  testmsg::Owned read(parseIPCMsg(text.c_str()));
  if (!verifyMessage(read.get())) {
    std::fprintf(stderr, "a signed message does not verify: %s\n", text.c_str());
    std::abort();
  }
  deliver(text + '\0', parsed.To);
}

void runInput(const std::string& payload) {
  deliver(payload);  // as it came: maybe without a NUL
  const std::string text = payload.substr(0, std::strlen(payload.c_str()));
  testmsg::Owned parsed(parseIPCMsg(text.c_str()));
  if (!parsed) return;
  verifyMessage(parsed.get());
  signAndReadBack(*parsed);
}

// The replay guard remembers every message taken within its time window.
// Taking one message well after the window makes it forget this input's
// messages, so that every input starts from the same guard; the one it
// keeps lies after kFuzzNow and goes with the next message taken.
void forgetTakenMessages() {
  fuzzNow = kFuzzNow + 60;
  testmsg::Owned later(createMessage("TessivaneWorker", "ULVQUIBTessivane.exe", "TessivaneInstruction_Start"));
  if (later) deliver(testmsg::wireText(*later) + '\0', later->To);
  fuzzNow = kFuzzNow;
}

}  // namespace

// The clock that the message code reads, in place of the C library's.
extern "C" std::time_t time(std::time_t* out) noexcept {
  if (out) *out = fuzzNow;
  return fuzzNow;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::sandbox();  // no key file: the built-in key signs
  setenv("TZ", "UTC", 1);    // the time value is read from the local time
  tzset();
  IPCCallbacks.start = countRoutine;
  IPCCallbacks.stop = countRoutine;
  IPCCallbacks.restart = countRoutine;
  IPCCallbacks.final = countRoutine;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  runInput(std::string(reinterpret_cast<const char*>(data), size));
  forgetTakenMessages();
  return 0;
}
