// Screenshots: the file's name and balloon text, the capture of the whole
// screen as PNG, and the watcher that takes one file per press of Print.
#include "Log.h"
#include "Screenshot.h"
#include "TessivaneMonitor.h"
#include "support/Processes.h"
#include "support/TestEnv.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/Xvfb.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// The pixel's colour as "#rrggbb".
std::string colourAt(GdkPixbuf* pixbuf, int x, int y) {
  const guchar* pixel = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                        x * gdk_pixbuf_get_n_channels(pixbuf);
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", pixel[0], pixel[1], pixel[2]);
  return text;
}

// The times the process's other threads were put to sleep and woken so far
// (their context switches): the test's own thread is left out.
long wakeupsOfOtherThreads() {
  long total = 0;
  const std::string self = std::to_string(gettid());
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    for (const std::string& line : testenv::readLines(task.path() / "status"))
      if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

// Turns screenshots off and waits until the watcher sleeps on the setting
// (a futex wait, not poll() on its X connection nor a capture's pause), so
// that the X server may go.
void leaveTheDisplay() {
  monitorState.isScreenShot = false;
  screenshotSettingChanged();
  EXPECT_TRUE(testproc::eventually([&] {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      if (testenv::readFile(task.path() / "comm") != "screenshots\n") continue;
      const std::string stat = testenv::readFile(task.path() / "stat");
      const size_t close = stat.rfind(')');
      const bool sleeping = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
      if (!sleeping || testenv::readFile(task.path() / "wchan").find("futex") == std::string::npos) return false;
    }
    return true;
  }));
}

std::vector<std::string> pngsIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const std::string& name : testenv::listFiles(folder))
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) names.push_back(name);
  return names;
}

// A private X server with its root painted one colour.
class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testenv::xvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
    loadTexts();
    ASSERT_TRUE(xvfb.start());
    display.emplace("DISPLAY", xvfb.name());
    ASSERT_EQ(run("xsetroot -solid '#3366cc'"), 0);
  }
  static int run(const std::string& command) { return std::system(command.c_str()); }
  std::string desktop() const { return sandbox / "desktop"; }

  testenv::Sandbox sandbox;
  testenv::XvfbServer xvfb;
  std::optional<testenv::ScopedEnv> display;
};

}  // namespace

TEST(ScreenshotText, PathNamesProductTextAndTime) {
  EXPECT_EQ(screenshotPath(L"/home/u/Desktop", L"Screenshots", L"2025-01-03 09-07-05"),
            L"/home/u/Desktop/ULVQUIBTessivane Screenshots 2025-01-03 09-07-05.png");
  EXPECT_EQ(screenshotPath(L"/d", L"\u30B9\u30AF\u30EA\u30FC\u30F3\u30B7\u30E7\u30C3\u30C8", L"t"),
            L"/d/ULVQUIBTessivane \u30B9\u30AF\u30EA\u30FC\u30F3\u30B7\u30E7\u30C3\u30C8 t.png");
  EXPECT_EQ(screenshotPath(std::wstring(600, L'd'), L"Screenshots", L"t"), std::wstring(511, L'd'));
}

TEST(ScreenshotText, BalloonNamesTheFileAtEveryPlaceholder) {
  const std::wstring balloonTemplate = L"Output ==FileName== to desktop success";
  EXPECT_EQ(screenshotBalloonText(balloonTemplate, L"/d/a.png"), L"Output /d/a.png to desktop success");
  EXPECT_EQ(screenshotBalloonText(L"==FileName====FileName==", L"x"), L"xx");
  EXPECT_EQ(screenshotBalloonText(L"==FileName==", L"==FileName=="), L"==FileName==");
  EXPECT_EQ(screenshotBalloonText(balloonTemplate, std::wstring(600, L'p')).size(), 511u);
}

TEST_F(ScreenTest, CaptureIsTheWholeScreenAsShown) {
  const std::string path = desktop() + "/shot.png";
  ASSERT_TRUE(saveScreenToPng(path));
  Pixbuf image(gdk_pixbuf_new_from_file(path.c_str(), nullptr));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(image.get()), 320);
  EXPECT_EQ(gdk_pixbuf_get_height(image.get()), 240);
  EXPECT_EQ(colourAt(image.get(), 0, 0), "#3366cc");
  EXPECT_EQ(colourAt(image.get(), 319, 239), "#3366cc");
}

TEST_F(ScreenTest, CaptureIntoAMissingFolderFailsWithoutAFile) {
  EXPECT_FALSE(saveScreenToPng(desktop() + "/missing/shot.png"));
  ASSERT_TRUE(sandbox.enableLog("ShotTest"));
  fs::remove_all(desktop());
  takeScreenshot();
  bool reported = false;
  for (const std::string& line : sandbox.logLines())
    reported = reported || line.find("Save screenshot fail: " + desktop() + "/ULVQUIBTessivane Screenshots ") !=
                               std::string::npos;
  EXPECT_TRUE(reported);
}

TEST_F(ScreenTest, EachPressOfPrintGivesOneFileWhileTheSettingIsOn) {
  monitorState.isScreenShot = false;
  startScreenshotKeyThread();
  ASSERT_EQ(run("xdotool key --delay 300 Print"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(pngsIn(desktop()).empty());

  monitorState.isScreenShot = true;
  screenshotSettingChanged();
  // Held for longer than one capture takes.
  ASSERT_EQ(run("xdotool keydown Print && sleep 2 && xdotool keyup Print"), 0);
  ASSERT_TRUE(testproc::eventually([&] { return pngsIn(desktop()).size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(pngsIn(desktop()).size(), 1u);

  ASSERT_EQ(run("xdotool keydown Print && sleep 0.2 && xdotool keyup Print"), 0);
  ASSERT_TRUE(testproc::eventually([&] { return pngsIn(desktop()).size() == 2; }));
  // The newer file carries the later time in its name.
  std::vector<std::string> names = pngsIn(desktop());
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    return fs::last_write_time(desktop() + "/" + a) < fs::last_write_time(desktop() + "/" + b);
  });
  EXPECT_LT(names[0], names[1]);
  for (const std::string& name : names) EXPECT_EQ(name.rfind("ULVQUIBTessivane Screenshots ", 0), 0u) << name;

  // The watcher leaves the display alone before the X server goes.
  leaveTheDisplay();
}

// With screenshots on and no key pressed the watcher sleeps: it waits for
// the display to tell of a key, where a poll would wake it a hundred times a
// second. It still sees the next press.
TEST_F(ScreenTest, TheWatcherSleepsUntilAKeyIsPressed) {
  monitorState.isScreenShot = true;
  startScreenshotKeyThread();
  const auto quiet = [] {
    const long before = wakeupsOfOtherThreads();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return wakeupsOfOtherThreads() - before <= 2;
  };
  EXPECT_TRUE(testproc::eventually(quiet, 10000));
  ASSERT_EQ(run("xdotool keydown Print && sleep 0.2 && xdotool keyup Print"), 0);
  EXPECT_TRUE(testproc::eventually([&] { return pngsIn(desktop()).size() == 1; }));
  // The watcher leaves the display alone before the X server goes.
  leaveTheDisplay();
}
