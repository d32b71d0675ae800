// Named manual-reset events: creation and opening, the set state, pulses, and
// watchers in other processes that must not miss a pulse.
#include "platform/named_event.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using platform::EventResult;
using platform::NamedEvent;

namespace {

constexpr char kName[] = "ULVQUIBTessivane_DEBUG_MODE";

class NamedEventTest : public ::testing::Test {
 protected:
  testenv::Sandbox sandbox;
};

// Exit status of a child, or -1 when it did not exit normally.
int exitCodeOf(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A watcher in its own process, as the server's and the watchdog's are: it
// takes the firing count, says so through `ready`, then waits, pausing 100 ms
// after each wake, until it has seen `expected` firings; its exit code is the
// number it saw.
pid_t startWatcher(int ready, unsigned expected) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  auto event = NamedEvent::open(kName);
  if (!event) _exit(100);
  std::uint32_t seen = event->firings();
  (void)!write(ready, "r", 1);
  unsigned total = 0;
  while (total < expected) {
    platform::EventWake wake = event->waitAfter(seen, 5000);
    if (wake.result != EventResult::Signalled) break;
    total += wake.firings;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  _exit(static_cast<int>(total));
}

}  // namespace

TEST_F(NamedEventTest, OpenFailsUntilCreatedAndBothReachOneEvent) {
  EXPECT_EQ(NamedEvent::open(kName), nullptr);
  auto created = NamedEvent::create(kName);
  ASSERT_NE(created, nullptr);
  auto opened = NamedEvent::open(kName);
  ASSERT_NE(opened, nullptr);
  created->pulse();
  EXPECT_EQ(opened->firings(), 1u);
  auto again = NamedEvent::create(kName);  // a second creator opens the same event
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->firings(), 1u);
}

TEST_F(NamedEventTest, OpenAndCreateRefuseAFileThatIsNoEvent) {
  testenv::writeFile(platform::eventPath(kName), "");
  EXPECT_EQ(NamedEvent::open(kName), nullptr);  // an empty file: its creator has not finished
  testenv::writeFile(platform::eventPath(kName), "not an event file");
  EXPECT_EQ(NamedEvent::open(kName), nullptr);
  EXPECT_EQ(NamedEvent::create(kName), nullptr);
}

TEST_F(NamedEventTest, NameCannotLeaveTheRuntimeFolder) {
  auto event = NamedEvent::create("../x/y");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(platform::eventPath("../x/y"), sandbox / "runtime/event-.._x_y");
}

TEST_F(NamedEventTest, SetStateHoldsUntilReset) {
  auto event = NamedEvent::create(kName);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->wait(0), EventResult::TimedOut);
  event->set();
  event->set();  // setting a set event is no new firing
  EXPECT_EQ(event->firings(), 1u);
  EXPECT_EQ(event->wait(0), EventResult::Signalled);
  EXPECT_EQ(event->wait(-1), EventResult::Signalled);
  event->reset();
  EXPECT_EQ(event->wait(20), EventResult::TimedOut);
}

TEST_F(NamedEventTest, PulseReleasesAWaitingThreadAndLeavesTheEventNotSet) {
  auto event = NamedEvent::create(kName);
  ASSERT_NE(event, nullptr);
  std::uint32_t seen = event->firings();
  std::thread pulser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    event->pulse();
  });
  platform::EventWake wake = event->waitAfter(seen, 10000);
  pulser.join();
  EXPECT_EQ(wake.result, EventResult::Signalled);
  EXPECT_EQ(wake.firings, 1u);
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(event->waitAfter(seen, 0).result, EventResult::TimedOut);
  EXPECT_EQ(event->wait(0), EventResult::TimedOut);
}

TEST_F(NamedEventTest, PulsesWhileNotWaitingAreReportedAtTheNextWait) {
  auto event = NamedEvent::create(kName);
  ASSERT_NE(event, nullptr);
  std::uint32_t seen = event->firings();
  for (int i = 0; i < 3; ++i) event->pulse();
  platform::EventWake wake = event->waitAfter(seen, 0);
  EXPECT_EQ(wake.result, EventResult::Signalled);
  EXPECT_EQ(wake.firings, 3u);
  EXPECT_EQ(event->waitAfter(seen, 0).firings, 0u);
}

// Three pulses reach a watcher process as three, whether they come spread out
// or all within its 100 ms pause.
class PulseSpacing : public NamedEventTest, public ::testing::WithParamInterface<int> {};

TEST_P(PulseSpacing, WatcherProcessSeesEveryPulse) {
  auto event = NamedEvent::create(kName);
  ASSERT_NE(event, nullptr);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t watcher = startWatcher(ready[1], 3);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  for (int i = 0; i < 3; ++i) {
    event->pulse();
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
  }
  EXPECT_EQ(exitCodeOf(watcher), 3);
  close(ready[0]);
  close(ready[1]);
}

INSTANTIATE_TEST_SUITE_P(NamedEvent, PulseSpacing, ::testing::Values(0, 20, 150));
