// The logic beneath the monitor's tray: the menu's entries for each state,
// the command table, the Keeper's decision after a run and the runs it makes
// of a stand-in server, the start and stop balloons, where a refusal at
// start is told, and the three icon pictures. No display is needed.
#include "TessivaneMonitor.h"
#include "TrayIcon.h"
#include "support/Processes.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// The menu in a short written form: commands, ">" for the submenu, "-" for a
// separator, "*" after a checked entry.
std::string describe(const std::vector<MenuEntry>& entries) {
  std::string text;
  for (const MenuEntry& entry : entries) {
    if (!text.empty()) text += " ";
    if (entry.kind == MenuEntry::Separator) {
      text += "-";
    } else if (entry.kind == MenuEntry::Submenu) {
      text += ">(" + describe(entry.submenu) + ")";
    } else {
      text += std::to_string(entry.command);
      if (entry.checked) text += "*";
    }
  }
  return text;
}

TEST(MonitorMenu, EntriesFollowTheServerStateDebugModeAndSettings) {
  struct Case {
    MenuView view;
    const char* menu;
  };
  const Case cases[] = {
      {{true, false, false, false, 2}, "61001 61003 >(61007 61008* 61013 61010) 61011* 61004 - 40003"},
      {{false, false, false, false, 2}, "61002 >(61007 61008* 61013 61010) 61011* 61004 - 40003"},
      {{false, false, true, false, 1}, "61002 >(61007* 61008 61013 61010) 61011 61004 - 40003"},
      {{true, true, false, false, 4}, "61001 61003 >(61007 61008 61013* 61010) 61011* 61004 - 61012 61015 - 40003"},
      {{false, true, true, true, 8}, "61002 >(61007 61008 61013 61010*) 61011 61004 - 61012* 61015 - 40003"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe(trayMenuEntries(c.view)), c.menu)
        << "running " << c.view.serverRunning << " debug " << c.view.debugMode << " silent " << c.view.silentmode;
}

TEST(MonitorMenu, EntriesCarryTheirTexts) {
  const std::vector<MenuEntry> menu = trayMenuEntries({true, true, false, false, 2});
  const std::vector<TextId> expected = {Text_Stop,        Text_Restart,     Text_Language, Text_SystemHint,
                                        Text_About,       Text_Screenshots, Text_TurnOffDebugMode, Text_Quit};
  std::vector<TextId> texts;
  for (const MenuEntry& entry : menu)
    if (entry.kind != MenuEntry::Separator) texts.push_back(entry.text);
  EXPECT_EQ(texts, expected);
  const std::vector<MenuEntry>& languages = menu[2].submenu;
  ASSERT_EQ(languages.size(), 4u);
  EXPECT_EQ(languages[0].text, Text_TradChinese);
  EXPECT_EQ(languages[1].text, Text_English);
  EXPECT_EQ(languages[2].text, Text_Japanese);
  EXPECT_EQ(languages[3].text, Text_SimpChinese);
}

TEST(MonitorKeeper, DecidesAfterEachRun) {
  struct Case {
    int32_t state;
    bool switchedOut;
    int32_t attempt;
    bool restarted;
    KeeperStep step;
  };
  const Case cases[] = {
      {kKeeperRun, false, 0, false, KeeperStep::NextAttempt},
      {kKeeperRun, false, 6, false, KeeperStep::NextAttempt},
      {kKeeperRun, false, 7, false, KeeperStep::GiveUp},
      {kKeeperRun, true, 7, false, KeeperStep::SwitchedOut},  // a switch-out is no failed attempt
      {kKeeperRun, true, 0, false, KeeperStep::SwitchedOut},
      {kKeeperStopped, false, 7, false, KeeperStep::OuterPass},
      // After a Restart the server's own exits count as in state 1.
      {kKeeperRestart, false, 0, false, KeeperStep::NextAttempt},
      {kKeeperRestart, false, 7, false, KeeperStep::GiveUp},
      {kKeeperRestart, true, 3, false, KeeperStep::SwitchedOut},
      // A run that a Restart ended starts the count anew, whatever came after it.
      {kKeeperRestart, false, 7, true, KeeperStep::OuterPass},
      {kKeeperRun, false, 7, true, KeeperStep::OuterPass},
      {kKeeperStopped, false, 2, true, KeeperStep::OuterPass},
  };
  for (const Case& c : cases)
    EXPECT_EQ(keeperStepAfterRun(c.state, c.switchedOut, c.attempt, c.restarted), c.step)
        << "state " << c.state << " out " << c.switchedOut << " attempt " << c.attempt << " restarted "
        << c.restarted;
}

// The Keeper thread as the monitor runs it, with a stand-in server that runs
// until it is ended: every run that a Restart ends starts the count of quick
// failures anew, so the server comes back with attempt 0 each time and the
// Keeper never gives up, however many Restarts come in a row.
TEST(MonitorKeeper, QuickRestartsNeverMakeItGiveUp) {
  testenv::Sandbox sandbox;
  const std::string folder = sandbox / "installation";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(STAND_IN_SERVER, folder + "/ULVQUIBTessivane");
  const char* path = std::getenv("PATH");
  testenv::ScopedEnv serverOnPath("PATH", folder + ":" + (path ? path : "/usr/bin:/bin"));
  ASSERT_TRUE(sandbox.enableLog("Test"));
  const std::string runs = folder + "/runs.txt";
  constexpr size_t kRestarts = 8;
  testproc::Child monitor([&] {
    monitorState.silentmode = true;  // no balloons on the desktop that runs the tests
    std::thread(keeperThread).detach();
    auto started = [&](size_t count) {
      return testproc::eventually([&] { return testenv::readLines(runs).size() == count; }, 30000);
    };
    for (size_t restarts = 0; restarts < kRestarts; ++restarts) {
      if (!started(restarts + 1)) _exit(2);
      restartServer();
    }
    if (!started(kRestarts + 1)) _exit(3);
    stopServer();
    _exit(0);
  });
  EXPECT_EQ(monitor.exitCode(180000), 0) << testenv::readFile(runs);
  EXPECT_EQ(testenv::readLines(runs), std::vector<std::string>(kRestarts + 1, "0"));
  for (const std::string& line : sandbox.logLines())
    EXPECT_EQ(line.find("Restart main program too many times"), std::string::npos) << line;
}

TEST(MonitorKeeper, SilentModeHidesOnlyStartAndStopBalloonsAndARestartIsToldOnce) {
  EXPECT_EQ(startBalloon(false, false), BalloonKind::TurnedOn);
  EXPECT_EQ(startBalloon(false, true), BalloonKind::AlreadyRestarted);
  EXPECT_EQ(startBalloon(true, true), BalloonKind::None);
  EXPECT_EQ(startBalloon(true, false), BalloonKind::None);
  EXPECT_EQ(stopBalloon(false, false), BalloonKind::TurnedOff);
  EXPECT_EQ(stopBalloon(false, true), BalloonKind::None);  // the restart's stop is not told
  EXPECT_EQ(stopBalloon(true, false), BalloonKind::None);
}

// A terminal on the error output is one the user reads; the desktop's
// autostart gives the monitor none, but a pipe to the session's journal or
// nothing at all.
TEST(MonitorStart, ARefusalGoesToTheDesktopUnlessTheErrorOutputIsATerminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  int pipeEnds[2] = {-1, -1};
  ASSERT_EQ(pipe(pipeEnds), 0);
  const int null = open("/dev/null", O_WRONLY);
  EXPECT_FALSE(refusalNeedsTheDesktop(terminal));
  EXPECT_TRUE(refusalNeedsTheDesktop(pipeEnds[1]));
  EXPECT_TRUE(refusalNeedsTheDesktop(null));
  for (int fd : {master, terminal, pipeEnds[0], pipeEnds[1], null}) close(fd);
}

TEST(MonitorIcons, ThreePicturesOfOneShapeInDifferentColours) {
  const std::vector<uint32_t> startUp = trayIconPixels(kIconStartUp);
  const std::vector<uint32_t> running = trayIconPixels(kIconRunning);
  const std::vector<uint32_t> stopped = trayIconPixels(kIconStopped);
  ASSERT_EQ(running.size(), 32u * 32u);
  ASSERT_EQ(stopped.size(), 32u * 32u);
  ASSERT_EQ(startUp.size(), 32u * 32u);
  EXPECT_TRUE(trayIconPixels(102).empty());
  // Same outline: the corners are clear and the centre is drawn in all three.
  for (const auto* picture : {&startUp, &running, &stopped}) {
    EXPECT_EQ((*picture)[0] >> 24, 0u);
    EXPECT_EQ((*picture)[16 * 32 + 4] >> 24, 0xFFu);
  }
  // Told apart at a glance: the badge's colour (left of the keyhole) differs.
  auto badge = [](const std::vector<uint32_t>& picture) { return picture[16 * 32 + 4] & 0xFFFFFF; };
  const uint32_t green = badge(running), red = badge(stopped);
  EXPECT_GT((green >> 8) & 0xFF, (green >> 16) & 0xFF);  // more green than red
  EXPECT_GT((red >> 16) & 0xFF, (red >> 8) & 0xFF);      // more red than green
  EXPECT_NE(badge(startUp), green);
  EXPECT_NE(badge(startUp), red);
}

}  // namespace
