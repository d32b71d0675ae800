// Debug mode: the log ini file in the user's temporary folder, the monitor's
// own log in the desktop's log folder, and one pulse of the debug-mode event
// per switch, also when the ini cannot be written or is already gone.
#include "DebugEvent.h"
#include "DebugMode.h"
#include "Log.h"
#include "TessivaneMonitor.h"
#include "platform/wide.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

class DebugModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitorState.debugMode = false;
    setLog("TessivaneMonitor-TESTTEST_SID");  // no ini yet: the prefix is kept, logging stays off
    ASSERT_FALSE(logEnabled);
    ASSERT_TRUE(initDebugStatusUpdateEvent());
    useIniPath(sandbox / "temp/ULVQUIBTessivane.ini");
    const std::string text = "[ULVQUIBTessivane]\nLog File=" + logFolder() + "/ULVQUIBTessivane.txt\nLog Level=5";
    std::snprintf(monitorState.logIniText, sizeof monitorState.logIniText, "%s", text.c_str());
  }
  void TearDown() override {
    switchLogOff();
    closeDebugStatusUpdateEvent();
  }

  void useIniPath(const std::string& path) {
    std::swprintf(monitorState.logIniPath, 512, L"%ls", platform::utf8ToWideReplacing(path).c_str());
  }
  std::string iniPath() const { return sandbox / "temp/ULVQUIBTessivane.ini"; }
  std::string logFolder() const { return sandbox / "desktop/TessivaneLog"; }
  bool logHas(const std::string& text) const {
    if (!fs::exists(logFolder())) return false;
    for (const std::string& name : testenv::listFiles(logFolder()))
      for (const std::string& line : testenv::readLines(logFolder() + "/" + name))
        if (line.find(text) != std::string::npos) return true;
    return false;
  }

  testenv::Sandbox sandbox;
};

}  // namespace

TEST_F(DebugModeTest, OnWritesTheIniAndStartsTheLogInTheDesktopFolder) {
  const uint32_t pulses = debugStatusUpdateSeen();
  debugModeOn();
  EXPECT_TRUE(monitorState.debugMode);
  EXPECT_EQ(testenv::readLines(iniPath()),
            (std::vector<std::string>{"[ULVQUIBTessivane]", "Log File=" + logFolder() + "/ULVQUIBTessivane.txt",
                                      "Log Level=5"}));
  EXPECT_TRUE(logEnabled);
  EXPECT_TRUE(logHas("[TessivaneMonitor-TESTTEST_SID]"));
  EXPECT_TRUE(logHas("Log state: Enable"));
  EXPECT_EQ(debugStatusUpdateSeen(), pulses + 1);
}

TEST_F(DebugModeTest, OffDeletesTheIniAndStopsTheLog) {
  debugModeOn();
  const uint32_t pulses = debugStatusUpdateSeen();
  debugModeOff();
  EXPECT_FALSE(monitorState.debugMode);
  EXPECT_FALSE(fs::exists(iniPath()));
  EXPECT_FALSE(logEnabled);
  EXPECT_TRUE(logHas("Log state: Disable"));
  EXPECT_EQ(debugStatusUpdateSeen(), pulses + 1);

  // The next start reads the ini anew.
  debugModeOn();
  EXPECT_TRUE(logEnabled);
}

TEST_F(DebugModeTest, ToggleSwitchesEachWay) {
  const uint32_t pulses = debugStatusUpdateSeen();
  toggleDebugMode();
  EXPECT_TRUE(monitorState.debugMode);
  EXPECT_TRUE(fs::exists(iniPath()));
  toggleDebugMode();
  EXPECT_FALSE(monitorState.debugMode);
  EXPECT_FALSE(fs::exists(iniPath()));
  EXPECT_EQ(debugStatusUpdateSeen(), pulses + 2);
}

TEST_F(DebugModeTest, UnwritableIniStillSwitchesAndPulses) {
  useIniPath(sandbox / "no-such-folder/ULVQUIBTessivane.ini");
  const uint32_t pulses = debugStatusUpdateSeen();
  debugModeOn();
  EXPECT_TRUE(monitorState.debugMode);
  EXPECT_TRUE(fs::is_directory(logFolder()));
  EXPECT_FALSE(logEnabled);  // no ini to start it from
  EXPECT_EQ(debugStatusUpdateSeen(), pulses + 1);

  debugModeOff();  // nothing to delete
  EXPECT_FALSE(monitorState.debugMode);
  EXPECT_EQ(debugStatusUpdateSeen(), pulses + 2);
}
