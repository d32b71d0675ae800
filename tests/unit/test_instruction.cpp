// Sending instructions: the wire form of the window message, waiting for the
// receiving window procedure, the 100 ms mutex signal, and bad arguments.
#include "Instruction.h"
#include "Message.h"
#include "Tool.h"
#include "platform/channel.h"
#include "platform/named_mutex.h"
#include "platform/wide.h"
#include "support/Messages.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

using platform::MessageKind;
using platform::WindowMessage;

namespace {

// Every window and send in these tests uses this one name. An instruction's mutex is named by the
// channel with the instruction text put straight after it, no separator between.
constexpr char kChannel[] = "ULVQUIBTessivaneWatchdog";

class InstructionTest : public ::testing::Test {
 protected:
  testenv::Sandbox sandbox;
  // Initialised from `sandbox`, so it has to stay declared after it.
  testenv::ScopedEnv bus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (sandbox / "no-bus")};
  void SetUp() override { ASSERT_TRUE(sandbox.enableLog("Test")); }

  // Counts lines, not occurrences: a line that holds the text twice adds one.
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (const std::string& line : sandbox.logLines()) n += line.find(text) != std::string::npos;
    return n;
  }
};

// Asks for the mutex with a wait of 0, so a null result means that somebody else has it. When the
// probe does get it, it gives it back at once; otherwise the probe itself would keep the mutex
// from the sender under test.
bool isHeld(const std::string& name) {
  std::unique_ptr<platform::NamedMutex> probe(getMutexLock(platform::utf8ToWideReplacing(name).c_str(), 0));
  if (probe) probe->release();
  return !probe;
}

// A channel window served on its own thread that records what reached it.
class RecordingWindow {
 public:
  // `mutexName`: the instruction mutex the handler looks at while it runs.
  // `answer`: what the window procedure answers.
  RecordingWindow(const std::string& mutexName, int handlerMs, int64_t answer = kMessageTaken)
      : receiver_(platform::ChannelReceiver::create(kChannel, [this, mutexName, handlerMs, answer](const WindowMessage& m) {
          // Runs on the receiver's thread while the sender still waits for the answer, so it tells
          // whether the sender holds the mutex during delivery.
          mutexHeldInHandler = isHeld(mutexName);
          kind = m.kind;
          wParam = m.wParam;
          dataTag = m.dataTag;
          // Copied by size and not as a C string, so that the closing NUL stays in `payload` and
          // can be checked.
          payload.assign(static_cast<const char*>(m.data), m.size);
          std::this_thread::sleep_for(std::chrono::milliseconds(handlerMs));
          // Set last, after the sleep: a sender that came back before the handler was through
          // would find it still false.
          handled = true;
          return answer;
        })) {
    if (receiver_) thread_ = std::thread([this] { receiver_->run(); });
  }
  // The thread must be joined before the members go: the handler writes to them through `this`,
  // and destroying a joinable std::thread ends the process.
  ~RecordingWindow() {
    if (!receiver_) return;
    receiver_->quit();
    thread_.join();
  }
  bool started() const { return receiver_ != nullptr; }

  MessageKind kind{};
  // These start at values the tests do not expect (0 for both numbers, false for
  // `mutexHeldInHandler`), so a handler that never ran cannot pass for a good delivery.
  std::uint64_t wParam = 1, dataTag = 1;
  std::string payload;
  std::atomic<bool> handled{false};
  bool mutexHeldInHandler = true;

 private:
  std::unique_ptr<platform::ChannelReceiver> receiver_;
  std::thread thread_;
};

// regex_match has to cover the whole text, so the blanks after the commas and the order of the
// fields belong to the form. The groups 1 to 3 are From, To and Instruction; the time is
// lower-case hex, the hash 128 upper-case digits.
const std::regex kWireForm(
    "\\{\"From\":\"([^\"]*)\", \"To\":\"([^\"]*)\", \"Instruction\":\"([^\"]*)\", \"Message\":\"\", "
    "\"TimeValue\":\"[0-9a-f]{1,16}\", \"HashValue\":\"[0-9A-F]{128}\"\\}");

}  // namespace

TEST_F(InstructionTest, WorkerSendsTheSignedWireTextAndWaitsForTheHandler) {
  // The 150 ms in the handler make the wait visible: `handled` is true after the send only if the
  // send lasted until the handler returned.
  RecordingWindow window(std::string(kChannel) + TessivaneInstruction_Stop, 150);
  ASSERT_TRUE(window.started());
  EXPECT_TRUE(sendIPCMsg(kChannel, TessivaneInstruction_Stop));
  EXPECT_TRUE(window.handled);
  EXPECT_FALSE(window.mutexHeldInHandler);
  EXPECT_EQ(window.kind, MessageKind::CopyData);
  EXPECT_EQ(window.wParam, 0u);
  EXPECT_EQ(window.dataTag, 0u);
  ASSERT_FALSE(window.payload.empty());
  EXPECT_EQ(window.payload.back(), '\0');
  const std::string text = window.payload.c_str();
  // Together with the check of the last byte this shows exactly one NUL, at the end.
  EXPECT_EQ(text.size() + 1, window.payload.size());
  std::smatch fields;
  ASSERT_TRUE(std::regex_match(text, fields, kWireForm)) << text;
  EXPECT_EQ(fields[1], "TessivaneWorker");
  EXPECT_EQ(fields[2], kChannel);
  EXPECT_EQ(fields[3], TessivaneInstruction_Stop);
  testmsg::Owned parsed(parseIPCMsg(text.c_str()));
  EXPECT_TRUE(verifyMessage(parsed.get()));
  EXPECT_EQ(count("Send message final result: Success"), 1u);
}

// The sender learns when a window it found did not take the instruction.
TEST_F(InstructionTest, AnInstructionTheWindowRefusesIsReportedAsNotDelivered) {
  {
    // The inner block ends this window before the last send, which needs a channel that nobody
    // serves.
    RecordingWindow window(std::string(kChannel) + TessivaneInstruction_Stop, 0, kMessageRefused);
    ASSERT_TRUE(window.started());
    EXPECT_FALSE(sendIPCMsg(kChannel, TessivaneInstruction_Stop));
    EXPECT_TRUE(window.handled);
  }
  EXPECT_EQ(count("sendIPCMsgWin instruction not taken by window " + std::string(kChannel)), 1u);
  EXPECT_EQ(count("Send message final result: Fail"), 1u);
  // No window at all is no failure: the target does not run.
  EXPECT_TRUE(sendIPCMsg(kChannel, TessivaneInstruction_Stop));
}

TEST_F(InstructionTest, MonitorSendsSuicideUnderItsOwnName) {
  RecordingWindow window(std::string(kChannel) + TessivaneInstruction_Suicide, 0);
  ASSERT_TRUE(window.started());
  // The form without an instruction sends Suicide and signs as the monitor.
  EXPECT_TRUE(sendIPCMsg(kChannel));
  std::smatch fields;
  const std::string text = window.payload.c_str();
  ASSERT_TRUE(std::regex_match(text, fields, kWireForm)) << text;
  EXPECT_EQ(fields[1], "ULVQUIBTessivaneMonitor.exe");
  EXPECT_EQ(fields[3], TessivaneInstruction_Suicide);
}

TEST_F(InstructionTest, WithoutAWindowTheMutexIsStillHeldForItsTime) {
  const std::string mutexName = std::string(kChannel) + TessivaneInstruction_Start;
  std::atomic<bool> done{false};
  const auto started = std::chrono::steady_clock::now();
  // The send blocks while it holds the mutex, so it runs on a thread of its own and this one can
  // watch.
  std::thread sender([&] {
    EXPECT_TRUE(sendIPCMsgWin("TessivaneWorker", kChannel, TessivaneInstruction_Start));
    done = true;
  });
  // Looking also ends when the send is done, so a mutex that was never held fails the test instead
  // of hanging it.
  bool seenHeld = false;
  while (!done && !seenHeld) seenHeld = isHeld(mutexName);
  sender.join();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  EXPECT_TRUE(seenHeld);
  EXPECT_FALSE(isHeld(mutexName));
  EXPECT_EQ(count(std::string("[Error] sendIPCMsgWin can't find window ") + kChannel), 1u);
  EXPECT_EQ(count("sendIPCMsgWin: Lock Mode"), 1u);
}

// sendIPCMsg answers false to a missing argument, sendIPCMsgWin answers true. Each of the eight
// calls logs one complaint: two for an empty instruction, four for a null target, one for a null
// sender and one for a null instruction passed to sendIPCMsgWin.
TEST_F(InstructionTest, MissingArgumentsSendNothing) {
  EXPECT_FALSE(sendIPCMsg(nullptr, TessivaneInstruction_Stop));
  EXPECT_FALSE(sendIPCMsg(kChannel, ""));
  EXPECT_FALSE(sendIPCMsg(kChannel, nullptr));
  EXPECT_FALSE(sendIPCMsg(static_cast<const char*>(nullptr)));
  EXPECT_TRUE(sendIPCMsgWin(nullptr, kChannel, TessivaneInstruction_Stop));
  EXPECT_TRUE(sendIPCMsgWin("TessivaneWorker", nullptr, TessivaneInstruction_Stop));
  EXPECT_TRUE(sendIPCMsgWin("TessivaneWorker", kChannel, nullptr));
  EXPECT_TRUE(sendIPCMsgWin(static_cast<const char*>(nullptr)));
  EXPECT_EQ(count("[Warning] [Warning] Instruction is empty"), 2u);
  EXPECT_EQ(count("Parameter kcstrInputTo is null"), 4u);
  EXPECT_EQ(count("Parameter kcstrInputFrom is null"), 1u);
  EXPECT_EQ(count("Parameter kcstrInputInstruction is null"), 1u);
  // A real send logs "sendIPCMsgWin: Lock Mode"; its absence shows that no call got as far as the
  // mutex.
  EXPECT_EQ(count("sendIPCMsgWin: "), 0u);
}
