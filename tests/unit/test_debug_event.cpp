// The debug-mode event: the holder's rules, and a watcher in another process
// that sees every pulse exactly once, also those that come while it pauses.
#include "DebugEvent.h"
#include "platform/named_event.h"
#include "support/Processes.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

constexpr char kEventName[] = "ULVQUIBTessivane_DEBUG_MODE";

class DebugEventTest : public ::testing::Test {
 protected:
  testenv::Sandbox sandbox;
  void TearDown() override { closeDebugStatusUpdateEvent(); }
};

// The watcher of the server and the watchdog: one toggle per pulse, then a
// pause of 100 ms before it waits again. Each toggle appends a byte to the file.
void watchInBackground(const std::string& toggleFile) {
  std::thread([toggleFile, seen = debugStatusUpdateSeen()]() mutable {
    for (;;) {
      const uint32_t pulses = waitDebugStatusUpdateEvent(seen, -1);
      for (uint32_t i = 0; i < pulses; ++i) std::ofstream(toggleFile, std::ios::app) << 't';
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }).detach();
}

size_t togglesIn(const std::string& file) { return testenv::readFile(file).size(); }

}  // namespace

TEST_F(DebugEventTest, MonitorCreatesOnceAndKeepsItsHandle) {
  EXPECT_TRUE(initDebugStatusUpdateEvent());
  const uint32_t before = debugStatusUpdateSeen();
  EXPECT_FALSE(initDebugStatusUpdateEvent());
  EXPECT_FALSE(openDebugStatusUpdateEvent());
  pulseDebugStatusUpdateEvent();
  EXPECT_EQ(debugStatusUpdateSeen(), before + 1);
}

TEST_F(DebugEventTest, WorkerOpensOnlyAnEventTheMonitorCreated) {
  EXPECT_FALSE(openDebugStatusUpdateEvent());
  EXPECT_FALSE(std::filesystem::exists(platform::eventPath(kEventName)));
  pulseDebugStatusUpdateEvent();  // no handle: nothing happens
  uint32_t seen = 0;
  EXPECT_EQ(waitDebugStatusUpdateEvent(seen, 0), 0u);

  ASSERT_TRUE(initDebugStatusUpdateEvent());
  closeDebugStatusUpdateEvent();
  EXPECT_TRUE(openDebugStatusUpdateEvent());
}

TEST_F(DebugEventTest, WatcherSeesEveryPulseOnceAlsoDuringItsPause) {
  ASSERT_TRUE(initDebugStatusUpdateEvent());
  for (int gapMs : {0, 30, 150}) {
    const std::string toggles = sandbox / ("toggles-" + std::to_string(gapMs));
    testproc::Child watcher([&] {
      closeDebugStatusUpdateEvent();  // the monitor's handle came along with the fork
      if (openDebugStatusUpdateEvent()) watchInBackground(toggles);
    });
    ASSERT_TRUE(watcher.waitReady());
    for (int i = 0; i < 3; ++i) {
      pulseDebugStatusUpdateEvent();
      std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    }
    EXPECT_TRUE(testproc::eventually([&] { return togglesIn(toggles) >= 3; })) << gapMs;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // longer than the watcher's pause
    EXPECT_EQ(togglesIn(toggles), 3u) << gapMs;
  }
}
