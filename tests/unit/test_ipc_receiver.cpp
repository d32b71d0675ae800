// Instruction receivers: the channel window's procedure (instructions,
// rejected messages, session changes) and both receivers in a process of
// their own, driven by a sending process.
#include "Instruction.h"
#include "Message.h"
#include "platform/channel.h"
#include "support/Messages.h"
#include "support/Processes.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

using platform::MessageKind;
using platform::WindowMessage;
using testproc::eventually;

namespace {

// The address in a message must equal this name exactly: with one blank added at the end it is
// refused as another channel's.
constexpr char kChannel[] = "ULVQUIBTessivane.exe";

// The counters serve the tests that call the window procedure in this process. A receiver in a
// child process counts in its own copy, so those tests go by the logged "routine ran" lines
// instead.
std::atomic<int> startRuns, stopRuns, restartRuns, finalRuns;
void startRoutine() { ++startRuns, logNormal("routine ran: ", "start"); }
void stopRoutine() { ++stopRuns, logNormal("routine ran: ", "stop"); }
void restartRoutine() { ++restartRuns, logNormal("routine ran: ", "restart"); }
void finalRoutine() { ++finalRuns, logNormal("routine ran: ", "final"); }

// IPCCallbacks is shared by the whole process, so it is cleared before and after each test. Two
// leftovers would do harm: `sessionFlag` can point to a local of a test that has ended, and a
// `stopRequested` still true makes the next recvIPCMsgLock return at once.
void resetCallbacks() {
  IPCCallbacks.start = IPCCallbacks.stop = IPCCallbacks.restart = IPCCallbacks.final = nullptr;
  IPCCallbacks.sessionFlag = nullptr;
  IPCCallbacks.stopRequested = false;
  startRuns = stopRuns = restartRuns = finalRuns = 0;
}

// A copy-data message as it reaches the channel's window.
WindowMessage copyData(const std::string& text, std::size_t size) {
  WindowMessage m;
  m.kind = MessageKind::CopyData;
  // Only points into `text`, which therefore has to outlive the message.
  m.data = text.c_str();
  m.size = size;
  m.windowClass = kChannel;
  return m;
}

// Calls the window procedure directly on the test's thread, without window or sender. The size
// counts the closing NUL, which the procedure requires.
int64_t deliver(const std::string& text) { return ipcWndProc(copyData(text, text.size() + 1)); }

int64_t sessionChange(std::uint64_t change) {
  WindowMessage m;
  m.kind = MessageKind::SessionChange;
  m.wParam = change;
  return ipcWndProc(m);
}

class ReceiverTest : public ::testing::Test {
 protected:
  testenv::Sandbox sandbox;
  testenv::ScopedEnv bus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (sandbox / "no-bus")};

  void SetUp() override {
    ASSERT_TRUE(sandbox.enableLog("Test"));
    resetCallbacks();
  }
  void TearDown() override { resetCallbacks(); }

  // Gives back whole lines, not just a number, since their heads carry the thread that threadOf
  // reads.
  std::vector<std::string> linesWith(const std::string& text) const {
    std::vector<std::string> found;
    for (const std::string& line : sandbox.logLines())
      if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
  }
  size_t count(const std::string& text) const { return linesWith(text).size(); }
};

// ---- The window procedure

TEST_F(ReceiverTest, InstructionsReachTheirRoutinesOrSayNoneIsThere) {
  // `slot` is the address of the callback's field, so one loop can send each instruction first
  // with the field null and then with the routine in it.
  struct Case {
    const char* instruction;
    void (**slot)();
    void (*routine)();
    std::atomic<int>* runs;
    const char* executeLine;
    const char* missingLine;
  };
  const Case cases[] = {
      {TessivaneInstruction_Start, &IPCCallbacks.start, startRoutine, &startRuns, "Execute start function",
       "No start function"},
      {TessivaneInstruction_Stop, &IPCCallbacks.stop, stopRoutine, &stopRuns, "Execute stop function",
       "No stop function"},
      {TessivaneInstruction_Restart, &IPCCallbacks.restart, restartRoutine, &restartRuns,
       "Execute restart function", "No restart function"},
  };
  for (const Case& c : cases) {
    // With no routine the instruction still counts as taken; the receiver only logs that there is
    // none.
    EXPECT_EQ(deliver(testmsg::freshText(c.instruction)), kMessageTaken);
    EXPECT_EQ(c.runs->load(), 0);
    *c.slot = c.routine;
    // The other sender name makes this a different text. Two texts equal in every field and signed
    // within the same second would be the same message, and the second would be dropped as already
    // taken.
    deliver(testmsg::freshText(c.instruction, kChannel, "TessivaneWorker-again"));
    EXPECT_EQ(c.runs->load(), 1) << c.instruction;
    EXPECT_EQ(count(c.missingLine), 1u);
    EXPECT_EQ(count(c.executeLine), 1u);
    // Both deliveries are logged as received, whether or not a routine was there.
    EXPECT_EQ(count(std::string("Receive message: ") + c.instruction), 2u);
    EXPECT_EQ(count(std::string("Receive COPYDATA message: ") + c.instruction), 2u);
  }
  // None of these three ends the receivers; Suicide is what sets this flag.
  EXPECT_FALSE(IPCCallbacks.stopRequested);
}

TEST_F(ReceiverTest, MonitorStartByWindowIsAnUnknownInstruction) {
  // Registered to show that MonitorStart is not mistaken for Start. Only the mutex receiver acts
  // on MonitorStart.
  IPCCallbacks.start = startRoutine;
  deliver(testmsg::freshText(TessivaneInstruction_MonitorStart));
  EXPECT_EQ(count(std::string("Receive UNKNOW instruction: ") + TessivaneInstruction_MonitorStart), 1u);
  EXPECT_EQ(count("Receive UNKNOW message: "), 1u);
  EXPECT_EQ(startRuns, 0);
}

// The window procedure and the mutex receiver share `stopRequested`: Suicide taken by the first
// sets it, and the second then ends without looking at a mutex.
TEST_F(ReceiverTest, SuicideRunsFinalAndEndsTheMutexReceiver) {
  IPCCallbacks.final = finalRoutine;
  deliver(testmsg::freshText(TessivaneInstruction_Suicide));
  EXPECT_EQ(finalRuns, 1);
  EXPECT_TRUE(IPCCallbacks.stopRequested);
  EXPECT_EQ(count("Execute final function"), 1u);
  recvIPCMsgLock(kChannel);  // returns at once: the stop was requested
  EXPECT_EQ(count("IPC Message Lock Mode: "), 0u);
}

TEST_F(ReceiverTest, RejectedMessagesAreLoggedAndDropped) {
  IPCCallbacks.start = startRoutine;
  std::string lowerHash = testmsg::freshText(TessivaneInstruction_Start);
  // 13 is the length of "HashValue":" with its quotes and colon, so `hashAt` is the first digit of
  // the hash. From there to the end only the hash has letters, so the other fields stay as signed.
  const size_t hashAt = lowerHash.find("\"HashValue\":\"") + 13;
  std::transform(lowerHash.begin() + hashAt, lowerHash.end(), lowerHash.begin() + hashAt,
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  std::string changed = testmsg::freshText(TessivaneInstruction_Start);
  // Same length, one letter in another case: the text still parses, but the hash no longer fits
  // it.
  changed.replace(changed.find("TessivaneWorker"), 15, "TessivaneWorkeR");
  // The texts go in pairs: signed too long ago or ahead of the clock, hash not matching, not
  // readable as a message, and addressed elsewhere. Apart from the unreadable pair, each pair has
  // a reason of its own in the log, hence the three counts of 2 below.
  const std::vector<std::string> texts = {
      testmsg::wireText(*testmsg::signedAt(TessivaneInstruction_Start, getTimeValue() - 3)),
      testmsg::wireText(*testmsg::signedAt(TessivaneInstruction_Start, getTimeValue() + 5)),
      changed,
      lowerHash,
      "{\"From\":\"a\", \"TimeValue\":\"0123456789abcdef0123\"}",
      "not a message",
      // Fresh and correctly signed, but for another program's channel.
      testmsg::freshText(TessivaneInstruction_Start, "ULVQUIBTessivaneWatchdog"),
      testmsg::freshText(TessivaneInstruction_Start, "ULVQUIBTessivane.exe "),
  };
  for (const std::string& text : texts) EXPECT_EQ(deliver(text), 0);
  // A good message except that its size leaves out the closing NUL, which alone is enough to have
  // it dropped.
  const std::string noNul = testmsg::freshText(TessivaneInstruction_Start);
  ipcWndProc(copyData(noNul, noNul.size()));
  ipcWndProc(copyData(std::string(), 0));
  EXPECT_EQ(startRuns, 0);
  // Eight texts, the one without NUL and the empty one give ten warnings.
  EXPECT_EQ(count("[Warning] [Warning] Verify TessivaneMessage fail"), texts.size() + 2);
  EXPECT_EQ(count("TessivaneMessage verify fail: Replay attack"), 2u);
  EXPECT_EQ(count("TessivaneMessage verify state: Fail"), 2u);
  EXPECT_EQ(count("TessivaneMessage verify fail: Addressed to another channel"), 2u);
}

// A captured instruction sent again within its time window is answered as
// taken but not acted on again; its age is judged at its arrival.
TEST_F(ReceiverTest, ASignedTextIsTakenOnceAndJudgedAtItsArrival) {
  IPCCallbacks.stop = stopRoutine;
  const std::string text = testmsg::freshText(TessivaneInstruction_Stop);
  EXPECT_EQ(deliver(text), kMessageTaken);
  // The repeat gets the same answer as the first, so its sender sees no failure, yet the routine
  // does not run a second time.
  EXPECT_EQ(deliver(text), kMessageTaken);
  EXPECT_EQ(stopRuns, 1);
  EXPECT_EQ(count("TessivaneMessage verify fail: Already taken"), 1u);

  // Three seconds old now, but it arrived two seconds ago, when it was fresh.
  const std::string late = testmsg::wireText(*testmsg::signedAt(TessivaneInstruction_Stop, getTimeValue() - 3));
  WindowMessage arrivedEarlier = copyData(late, late.size() + 1);
  // Age is the arrival time less the signing time: signed 3 s ago and arrived 2 s ago makes 1 s,
  // which is fresh. Judged by the clock at handling it would be 3 s and refused, as a message can
  // be that had to wait behind a slow handler.
  arrivedEarlier.arrivedAt = std::chrono::system_clock::now() - std::chrono::seconds(2);
  EXPECT_EQ(ipcWndProc(arrivedEarlier), kMessageTaken);
  EXPECT_EQ(stopRuns, 2);
  const std::string stale = testmsg::wireText(*testmsg::signedAt(TessivaneInstruction_Stop, getTimeValue() - 4));
  WindowMessage arrivedNow = copyData(stale, stale.size() + 1);
  // Arrives now, so its age is the full 4 s.
  arrivedNow.arrivedAt = std::chrono::system_clock::now();
  EXPECT_EQ(ipcWndProc(arrivedNow), kMessageRefused);
  EXPECT_EQ(stopRuns, 2);
}

// The cases alternate between leaving and returning and the flag starts false, so each one has to
// turn it over; a signal that did nothing would be noticed.
TEST_F(ReceiverTest, SessionChangesSetAndClearTheSessionFlag) {
  std::atomic<bool> switchedOut{false};
  IPCCallbacks.sessionFlag = &switchedOut;
  IPCCallbacks.final = finalRoutine;
  const struct {
    std::uint64_t change;
    const char* line;
    bool out;
  } cases[] = {
      {platform::kConsoleDisconnect, "Receive disconnect signal", true},
      {platform::kConsoleConnect, "Receive connect signal", false},
      {platform::kRemoteDisconnect, "Receive remote disconnect signal", true},
      {platform::kRemoteConnect, "Receive remote connect signal", false},
      {platform::kSessionLock, "Receive windows lock signal", true},
      {platform::kSessionUnlock, "Receive windows unlock signal", false},
  };
  for (const auto& c : cases) {
    sessionChange(c.change);
    EXPECT_EQ(switchedOut.load(), c.out) << c.line;
    // The word "Receive" in front keeps "Receive connect signal" from also matching the line for
    // the disconnect.
    EXPECT_EQ(count(c.line), 1u) << c.line;
  }
  // While a session flag is set, leaving the session only changes the flag and `final` stays
  // unused.
  EXPECT_EQ(finalRuns, 0);
}

// With `sessionFlag` null, each of the three ways out of a session runs `final`, and the ways back
// in do nothing. Unlike Suicide, this does not ask the mutex receiver to stop.
TEST_F(ReceiverTest, WithoutASessionFlagSwitchingOutRunsFinal) {
  IPCCallbacks.final = finalRoutine;
  for (std::uint64_t change : {platform::kConsoleConnect, platform::kRemoteConnect, platform::kSessionUnlock})
    sessionChange(change);
  EXPECT_EQ(finalRuns, 0);
  for (std::uint64_t change : {platform::kConsoleDisconnect, platform::kRemoteDisconnect, platform::kSessionLock})
    sessionChange(change);
  EXPECT_EQ(finalRuns, 3);
  EXPECT_FALSE(IPCCallbacks.stopRequested);
}

TEST_F(ReceiverTest, UnknownSessionChangesAndOtherMessagesChangeNothing) {
  // Starts true, so that a signal wrongly taken for a return to the session would show by clearing
  // it.
  std::atomic<bool> switchedOut{true};
  IPCCallbacks.sessionFlag = &switchedOut;
  for (std::uint64_t change : {5, 6, 9}) EXPECT_EQ(sessionChange(change), 0);
  WindowMessage user;
  user.kind = MessageKind::User;
  EXPECT_EQ(ipcWndProc(user), 0);
  EXPECT_TRUE(switchedOut);
  for (const char* line : {"Receive unknow system signal: 5", "Receive unknow system signal: 6",
                           "Receive unknow system signal: 9"})
    EXPECT_EQ(count(line), 1u) << line;
}

TEST_F(ReceiverTest, SecondWindowReceiverOnAChannelDoesNotStart) {
  // Kept until the end of the test, so the name is taken when the second receiver asks for it.
  auto first = platform::ChannelReceiver::create(kChannel, [](const WindowMessage&) { return int64_t{0}; });
  ASSERT_TRUE(first);
  // Called on the test's own thread: the test goes on only because a receiver that cannot get the
  // channel returns.
  recvIPCMsgWin(kChannel);
  EXPECT_EQ(count("[Catastrophic failure] Start Windows API IPC message receiver: Fail"), 1u);
  EXPECT_EQ(count("Start Windows API IPC message receiver: Success"), 0u);
}

// ---- Receiver processes driven by a sender

class ReceiverProcessTest : public ReceiverTest {
 protected:
  // A receiver process on kChannel with the given routines; with `window`
  // false it runs the named-mutex receiver alone.
  std::unique_ptr<testproc::Child> startReceiver(const std::function<void()>& registerRoutines,
                                                 bool window = true) {
    // The child starts with a copy of this process's log state, so that is reset and a log of its
    // own name set up. The routines are registered before a receiver starts, so no instruction can
    // arrive ahead of them.
    auto child = std::make_unique<testproc::Child>([&] {
      testenv::resetLogState();
      setLog("Receiver");
      registerRoutines();
      if (window)
        startIPCMsgReceiver(kChannel);
      else
        std::thread(recvIPCMsgLock, kChannel).detach();
    });
    EXPECT_TRUE(child->waitReady());
    if (window) {
      // The window appears some time after the start; a send before that would not find it and
      // would go by mutex alone.
      EXPECT_TRUE(eventually([] { return platform::ChannelWindow::find(kChannel) != nullptr; }));
    }
    return child;
  }

  // Takes the second number of the bracket in the line's head: "[01234-01240]" gives "01240".
  // Empty when there is no such bracket.
  static std::string threadOf(const std::string& line) {
    std::smatch match;
    return std::regex_search(line, match, std::regex("\\[\\d+-(\\d+)\\]")) ? match[1].str() : "";
  }
};

TEST_F(ReceiverProcessTest, SuicideByWindowRunsFinalOnceOnTheWindowThreadAndStopsTheMutexReceiver) {
  auto child = startReceiver([] { IPCCallbacks.final = finalRoutine; });
  // Signals the mutex as well as the window, so `final` would run twice if the mutex receiver were
  // still listening. The send returns after the handler, so the log can be read without waiting.
  EXPECT_TRUE(sendIPCMsgWin("TessivaneWorker", kChannel, TessivaneInstruction_Suicide));
  const auto finals = linesWith("routine ran: final");
  const auto received = linesWith(std::string("Receive COPYDATA message: ") + TessivaneInstruction_Suicide);
  ASSERT_EQ(finals.size(), 1u);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(threadOf(finals[0]), threadOf(received[0]));
  // The mutex receiver has ended: a Start now arrives by window alone.
  sendIPCMsgWin("TessivaneWorker", kChannel, TessivaneInstruction_Start);
  // One line, not two: a mutex receiver still alive would have reported the missing routine as
  // well.
  EXPECT_EQ(count("No start function"), 1u);
  EXPECT_EQ(count("IPC Message Lock Mode: "), 0u);
  // With a `final` routine, Suicide by window leaves the process running; ending it is up to the
  // routine.
  EXPECT_TRUE(child->running());
}

TEST_F(ReceiverProcessTest, SuicideByWindowWithoutFinalEndsTheProcess) {
  auto child = startReceiver([] {});
  sendIPCMsgWin("TessivaneWorker", kChannel, TessivaneInstruction_Suicide);
  // Without a `final` routine the receiver ends the process itself.
  EXPECT_EQ(child->exitCode(), 0);
  EXPECT_EQ(count("Execute exit"), 1u);
}

TEST_F(ReceiverProcessTest, SuicideByMutexAloneRunsFinalAndExitsZero) {
  // No window here, so the sender logs that it found none and the held mutex is the only signal.
  // On this way the process ends even though `final` is registered.
  auto child = startReceiver([] { IPCCallbacks.final = finalRoutine; }, false);
  sendIPCMsgWin("TessivaneWorker", kChannel, TessivaneInstruction_Suicide);
  EXPECT_EQ(child->exitCode(), 0);
  EXPECT_EQ(count(std::string("sendIPCMsgWin can't find window ") + kChannel), 1u);
  EXPECT_EQ(count("IPC Message Lock Mode: Recivie Suicide message"), 1u);
  EXPECT_EQ(count("IPC Message Lock Mode: Exec final function"), 1u);
  EXPECT_EQ(count("routine ran: final"), 1u);
}

TEST_F(ReceiverProcessTest, StartStopAndRestartArriveBothWays) {
  // Stop is left without a routine on purpose of the check below: both receivers must cope with a
  // missing one and say so.
  auto child = startReceiver([] {
    IPCCallbacks.start = startRoutine;
    IPCCallbacks.restart = restartRoutine;
  });
  for (const char* instruction :
       {TessivaneInstruction_Start, TessivaneInstruction_Stop, TessivaneInstruction_Restart})
    EXPECT_TRUE(sendIPCMsg(kChannel, instruction));
  // Exact and without waiting, since sendIPCMsg returns only after the window has handled the
  // instruction.
  for (const char* instruction :
       {TessivaneInstruction_Start, TessivaneInstruction_Stop, TessivaneInstruction_Restart})
    EXPECT_EQ(count(std::string("Receive message: ") + instruction), 1u) << instruction;
  for (const char* line : {"Recivie start message", "Recivie stop message", "Recivie restart message"}) {
    // The mutex receiver works on a thread of its own and may log after the send has returned, so
    // these lines are waited for and counted as a minimum.
    EXPECT_TRUE(eventually([&] { return count(std::string("IPC Message Lock Mode: ") + line) >= 1; })) << line;
  }
  // Two of each: one run by way of the window, one by way of the mutex.
  EXPECT_TRUE(eventually([&] { return count("routine ran: start") >= 2 && count("routine ran: restart") >= 2; }));
  EXPECT_TRUE(eventually([&] { return count("No stop function") >= 2; }));
  EXPECT_TRUE(child->running());
}

TEST_F(ReceiverProcessTest, MonitorStartIsUnknownByWindowAndStartsTheWorkerByMutex) {
  const std::string bin = sandbox / "bin";
  std::filesystem::create_directories(bin);
  const std::string argsFile = sandbox / "worker-args";
  testenv::writeFile(bin + "/ULVQUIBTessivaneWorker", "#!/bin/sh\necho \"$@\" > '" + argsFile + "'\n");
  std::filesystem::permissions(bin + "/ULVQUIBTessivaneWorker", std::filesystem::perms::owner_all);
  // The folder goes first in PATH so that the script is found before an installed worker. It must
  // be set before startReceiver, because the child takes its environment from this process.
  testenv::ScopedEnv path("PATH", bin + ":" + std::getenv("PATH"));

  auto child = startReceiver([] {});
  sendIPCMsg(kChannel, TessivaneInstruction_MonitorStart);
  EXPECT_EQ(count(std::string("Receive UNKNOW instruction: ") + TessivaneInstruction_MonitorStart), 1u);
  EXPECT_TRUE(eventually([&] { return count("IPC Message Lock Mode: Recivie MonitorStart message") >= 1; }));
  // Waits for the content, not for the file: the shell creates the file empty before echo writes
  // to it.
  EXPECT_TRUE(eventually([&] { return testenv::readFile(argsFile) == "-start\n"; }));
}

}  // namespace
