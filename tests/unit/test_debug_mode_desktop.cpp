// Debug mode, the About box, the hidden key sequences and the screenshots of
// the installed monitor, met as a user meets them: under Xvfb with trayer and
// dunst, the real server beside it, reached only from outside (the channel,
// xdotool, the Notify calls on the bus, the accessibility tree, the files).
#include "TessivaneCheatCode.h"
#include "TessivaneMonitor.h"
#include "platform/channel.h"

#include <atspi/atspi.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "support/Desktop.h"
#include "support/Loopback.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kMonitorClass = "ULVQUIBTessivaneMonitor";
constexpr const char* kMonitorChannel = "ULVQUIBTessivaneMonitor.exe";
constexpr const char* kAboutCaption = "ULVQUIBTessivane Monitor";
constexpr int kStartMs = 30000;
// "讀卡機" in Big5, as a component's installer writes it.
const std::string kBig5ReaderName = "\xC5\xAA\xA5\x64\xBE\xF7";
const std::string kReaderLine = "\xE8\xAE\x80\xE5\x8D\xA1\xE6\xA9\x9F Version:3.1.4 ";

// The texts of the labels below every window named `title`, read through the
// accessibility tree, as a screen reader reads them.
std::vector<std::string> labelsOfWindow(const std::string& title) {
  std::vector<std::string> labels;
  std::function<void(AtspiAccessible*, bool, int)> walk = [&](AtspiAccessible* node, bool inside, int depth) {
    if (!node || depth > 12) return;
    const AtspiRole role = atspi_accessible_get_role(node, nullptr);
    gchar* name = atspi_accessible_get_name(node, nullptr);
    const std::string text = name ? name : "";
    g_free(name);
    inside = inside || (text == title && (role == ATSPI_ROLE_DIALOG || role == ATSPI_ROLE_ALERT ||
                                          role == ATSPI_ROLE_FRAME));
    if (inside && role == ATSPI_ROLE_LABEL) labels.push_back(text);
    const int count = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < count; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
      walk(child, inside, depth + 1);
      if (child) g_object_unref(child);
    }
  };
  AtspiAccessible* desktop = atspi_get_desktop(0);
  walk(desktop, false, 0);
  g_object_unref(desktop);
  return labels;
}

// The same, read by a child process: the accessibility library keeps state
// (and memory) for the rest of the process that reads with it.
std::string labelTextOfWindow(const std::string& title) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    atspi_init();
    std::string text;
    for (const std::string& label : labelsOfWindow(title)) text += label + "\n";
    (void)!write(fds[1], text.data(), text.size());
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return text;
}

class ExtrasDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testdesk::desktopToolsInstalled()) GTEST_SKIP() << "the desktop tools are not installed";
    fs::create_directories(sandbox / "desktop-run");
    ASSERT_TRUE(desktop.start(sandbox / "desktop-run"));
    installRealServer();
    addComponent();
  }
  void TearDown() override {
    monitor.kill(SIGKILL);
    for (pid_t pid : serverPids()) kill(pid, SIGKILL);
  }

  std::string installation() const { return sandbox / "installation"; }
  std::string dataFolder() const { return sandbox / "appdata/ULVQUIBTessivane"; }
  std::string iniPath() const { return sandbox / "temp/ULVQUIBTessivane.ini"; }
  std::string logFolder() const { return sandbox / "desktop/TessivaneLog"; }

  void installRealServer() {
    fs::copy(INSTALLATION, installation(), fs::copy_options::recursive);
    const char* credentials = std::getenv("ULVQUIB_TEST_CREDENTIALS");
    ASSERT_NE(credentials, nullptr);
    fs::create_directories(dataFolder() + "/Tempfile");
    fs::copy(std::string(credentials) + "/tls", dataFolder() + "/tls", fs::copy_options::recursive);
    for (int& port : ports) port = testenv::freePort();
    portsEnv.emplace("ULVQUIB_PORTS", "port=" + std::to_string(ports[0]) + " " + std::to_string(ports[1]) + " " +
                                          std::to_string(ports[2]));
  }
  void addComponent() {
    fs::create_directories(dataFolder() + "/Reader");
    testenv::writeFile(dataFolder() + "/Reader/ReaderDisplayName.txt", kBig5ReaderName);
    testenv::writeFile(dataFolder() + "/Reader/ReaderVersion.txt", "3.1.4");
  }
  void writeSettings(const std::string& text) { testenv::writeFile(dataFolder() + "/ULVQUIBTessivaneConfig", text); }

  void startMonitor() {
    ASSERT_TRUE(monitor.start({installation() + "/ULVQUIBTessivaneMonitor"}, sandbox / "monitor.out"));
    ASSERT_TRUE(testproc::eventually([&] { return (icon = desktop.trayIcon(kMonitorClass)) != 0; }, kStartMs));
    // Once embedded, the icon has been mapped: GTK had its say about it.
    EXPECT_EQ(testenv::readFile(sandbox / "monitor.out").find("-CRITICAL"), std::string::npos)
        << testenv::readFile(sandbox / "monitor.out");
  }
  // The server watches the debug-mode event once its last daemon listens.
  void startMonitorAndServer() {
    startMonitor();
    ASSERT_TRUE(testproc::eventually([&] { return allListening(); }, kStartMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  std::vector<pid_t> serverPids() const { return testproc::processesOf(installation() + "/ULVQUIBTessivane"); }
  bool allListening() const {
    for (bool ipv6 : {false, true})
      for (int port : ports) {
        sockaddr_storage address;
        const socklen_t length = testenv::loopbackAddress(ipv6, port, address);
        const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
        close(fd);
        if (!connected) return false;
      }
    return true;
  }
  // One echo request to the server, which its log records while it is on.
  void askServer() {
    const std::string body = "Parameter=eyJGdW5jdGlvbk5hbWUiOiJUZXNzaXZhbmVfRWNobyJ9";  // {"FunctionName":"Tessivane_Echo"}
    testdesk::outputOf({"curl", "-sk", "--max-time", "5", "-H", "Origin: https://example.org", "-d", body,
                        "https://127.0.0.1:" + std::to_string(ports[0]) + "/"},
                       sandbox / "curl.out");
  }

  // The lines of the log in the desktop's log folder that contain `part`.
  size_t countLog(const std::string& part) const {
    size_t count = 0;
    if (!fs::exists(logFolder())) return 0;
    for (const std::string& name : testenv::listFiles(logFolder()))
      for (const std::string& line : testenv::readLines(logFolder() + "/" + name))
        count += line.find(part) != std::string::npos;
    return count;
  }

  std::string logText() const {
    std::string all;
    if (!fs::exists(logFolder())) return all;
    for (const std::string& name : testenv::listFiles(logFolder())) all += testenv::readFile(logFolder() + "/" + name);
    return all;
  }

  void post(platform::MessageKind kind, uint64_t wParam, int64_t lParam) {
    std::unique_ptr<platform::ChannelWindow> window = platform::ChannelWindow::find(kMonitorChannel);
    ASSERT_NE(window, nullptr);
    platform::WindowMessage message;
    message.kind = kind;
    message.wParam = wParam;
    message.lParam = lParam;
    ASSERT_TRUE(window->post(message));
  }

  void command(int identifier) {
    std::unique_ptr<platform::ChannelWindow> window = platform::ChannelWindow::find(kMonitorChannel);
    ASSERT_NE(window, nullptr);
    platform::WindowMessage message;
    message.kind = platform::MessageKind::Command;
    message.wParam = static_cast<uint64_t>(identifier);
    ASSERT_TRUE(window->send(message).has_value());
  }

  void doubleClickIcon() {
    desktop.xdotool({"mousemove", "--window", std::to_string(icon), "8", "8", "click", "--repeat", "2", "--delay",
                     "60", "1"});
  }
  size_t aboutBoxes() const {
    std::stringstream lines(desktop.xdotool({"search", "--onlyvisible", "--name", kAboutCaption}));
    size_t count = 0;
    for (std::string line; std::getline(lines, line);) count += !line.empty();
    return count;
  }
  std::string aboutText() {
    std::string text;
    testproc::eventually([&] { return !(text = labelTextOfWindow(kAboutCaption)).empty(); }, 10000);
    return text;
  }

  // Types a hidden key sequence as a hand does: each key held and released
  // with pauses longer than the watcher's.
  void typeSequence(int32_t which) {
    int32_t codes[64];
    const int32_t count = keySequenceCodes(which, codes, 64);
    std::vector<std::string> args;
    for (int32_t i = 0; i < count; ++i) {
      const std::string key(1, static_cast<char>(std::tolower(codes[i])));
      for (const std::string& word : {std::string("keydown"), key, std::string("sleep"), std::string("0.15"),
                                      std::string("keyup"), key, std::string("sleep"), std::string("0.15")})
        args.push_back(word);
    }
    desktop.xdotool(args);
  }

  testenv::Sandbox sandbox;
  testdesk::Desktop desktop;
  testdesk::Process monitor;
  unsigned long icon = 0;
  int ports[3] = {};
  std::optional<testenv::ScopedEnv> portsEnv;
};

}  // namespace

TEST_F(ExtrasDesktop, CommandsSwitchDebugModeForTheMonitorAndTheServer) {
  startMonitorAndServer();
  askServer();
  EXPECT_EQ(countLog("[ULVQUIBTessivane]"), 0u);

  command(kCommandDebugOnToo);
  EXPECT_EQ(testenv::readLines(iniPath()),
            (std::vector<std::string>{"[ULVQUIBTessivane]",
                                      "Log File=" + logFolder() + "/ULVQUIBTessivane.txt", "Log Level=5"}));
  EXPECT_TRUE(desktop.waitForNotification("Turn on debug mode"));
  ASSERT_TRUE(testproc::eventually([&] { return countLog("[ULVQUIBTessivane][Normal] Log state: Enable") == 1; },
                                   kStartMs))
      << logText();
  EXPECT_GE(countLog("[TessivaneMonitor-"), 1u);
  const size_t before = countLog("[ULVQUIBTessivane]");
  askServer();
  EXPECT_TRUE(testproc::eventually([&] { return countLog("[ULVQUIBTessivane]") > before; }, kStartMs));

  command(kCommandDebugOffMenu);
  EXPECT_FALSE(fs::exists(iniPath()));
  EXPECT_TRUE(desktop.waitForNotification("Turn off debug mode"));
  ASSERT_TRUE(testproc::eventually([&] { return countLog("[ULVQUIBTessivane][Normal] Log state: Disable") == 1; },
                                   kStartMs))
      << logText();
  const size_t stopped = countLog("[ULVQUIBTessivane]");
  askServer();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(countLog("[ULVQUIBTessivane]"), stopped);
}

TEST_F(ExtrasDesktop, DoubleClickShowsOneAboutBoxWithTheComponents) {
  startMonitor();
  doubleClickIcon();
  ASSERT_TRUE(testproc::eventually([&] { return aboutBoxes() == 1; }, kStartMs));
  const std::string text = aboutText();
  EXPECT_NE(text.find(kReaderLine), std::string::npos) << text;
  EXPECT_NE(text.find("Publisher: ULVQUIB"), std::string::npos) << text;
  EXPECT_EQ(text.find("program version"), std::string::npos) << text;

  // Another double-click, and the one a second monitor sends through the
  // channel, which is served while the box is shown.
  doubleClickIcon();
  post(platform::MessageKind::User, 0, WM_LBUTTONDBLCLK);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(aboutBoxes(), 1u);

  // A debug-mode command closes the box.
  command(kCommandDebugOnToo);
  EXPECT_TRUE(fs::exists(iniPath()));
  EXPECT_TRUE(testproc::eventually([&] { return aboutBoxes() == 0; }, kStartMs));
}

// scripts/install leaves the adapter's display name and version in the data
// folder it was given, as an installer does; the box lists them.
TEST_F(ExtrasDesktop, TheAboutBoxListsTheComponentsThatTheInstallationWrote) {
  fs::remove_all(dataFolder() + "/Reader");
  fs::copy(std::string(INSTALLATION) + "-data/ULVQUIBTessivane/Components", dataFolder() + "/Components");
  startMonitor();
  command(kCommandAbout);
  ASSERT_TRUE(testproc::eventually([&] { return aboutBoxes() == 1; }, kStartMs));
  const std::string text = aboutText();
  EXPECT_NE(text.find("ULVZKQUIBCryptQVXAdapter Version:1,0,20,1127 \n"), std::string::npos) << text;
  EXPECT_NE(text.find("Publisher: ULVQUIB"), std::string::npos) << text;
}

TEST_F(ExtrasDesktop, AnAboutBoxAskedForThroughTheChannelLeavesItServedAndEndsWithTheMonitor) {
  startMonitor();
  command(kCommandAbout);
  ASSERT_TRUE(testproc::eventually([&] { return aboutBoxes() == 1; }, kStartMs));
  command(kCommandDebugOnToo);
  EXPECT_TRUE(fs::exists(iniPath()));
  EXPECT_TRUE(testproc::eventually([&] { return aboutBoxes() == 0; }, kStartMs));

  // Quitting while a box is shown closes it and ends the monitor.
  command(kCommandAbout);
  ASSERT_TRUE(testproc::eventually([&] { return aboutBoxes() == 1; }, kStartMs));
  post(platform::MessageKind::Command, kCommandQuit, 0);
  EXPECT_EQ(monitor.waitExit(kStartMs), 0);
}

TEST_F(ExtrasDesktop, KeySequenceInTheAboutBoxTogglesDebugModeAndClosesTheBox) {
  startMonitor();
  typeSequence(1);  // no box shown: nothing happens
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_FALSE(fs::exists(iniPath()));

  doubleClickIcon();
  ASSERT_TRUE(testproc::eventually([&] { return aboutBoxes() == 1; }, kStartMs));
  typeSequence(1);
  EXPECT_TRUE(testproc::eventually([&] { return fs::exists(iniPath()); }, kStartMs));
  EXPECT_TRUE(testproc::eventually([&] { return aboutBoxes() == 0; }, kStartMs));
  EXPECT_TRUE(desktop.waitForNotification("Turn on debug mode"));
  // The log is on now; a key pressed with no box shown is not written.
  desktop.xdotool({"keydown", "q", "sleep", "0.15", "keyup", "q"});

  // In debug mode the box also names both versions.
  doubleClickIcon();
  ASSERT_TRUE(testproc::eventually([&] { return aboutBoxes() == 1; }, kStartMs));
  const std::string text = aboutText();
  EXPECT_NE(text.find("ULVQUIBTessivane program version: 1.0.23.0510 \nMonitor version: 1.0.20.0309 "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(kReaderLine), std::string::npos) << text;

  // A click into the box is a key too: the left button's.
  std::stringstream boxes(desktop.xdotool({"search", "--onlyvisible", "--name", kAboutCaption}));
  std::string box;
  std::getline(boxes, box);
  desktop.xdotool({"mousemove", "--window", box, "4", "4", "mousedown", "1", "sleep", "0.15", "mouseup", "1"});
  EXPECT_TRUE(testproc::eventually([&] { return countLog("User pressed: 1") == 1; }, kStartMs));

  // Another sequence leaves debug mode again; its keys were written to the
  // log by their virtual-key codes.
  typeSequence(2);
  EXPECT_TRUE(testproc::eventually([&] { return !fs::exists(iniPath()); }, kStartMs));
  EXPECT_EQ(countLog("User pressed: 4C"), 1u);  // L
  EXPECT_EQ(countLog("User pressed: 4F"), 2u);  // O, twice
  EXPECT_EQ(countLog("User pressed: 36"), 1u);  // 6
  EXPECT_EQ(countLog("User pressed: 51"), 0u);  // Q, typed with no box shown
  EXPECT_TRUE(testproc::eventually([&] { return aboutBoxes() == 0; }, kStartMs));
  EXPECT_TRUE(desktop.waitForNotification("Turn off debug mode"));
}

// What is typed into another program while the box is shown (a PIN, say) is
// that program's: the watcher neither logs it nor counts it towards a
// sequence. Once the box has the keyboard again its keys count.
TEST_F(ExtrasDesktop, KeysTypedIntoAnotherProgramWhileTheBoxIsShownAreNotRead) {
  startMonitor();
  command(kCommandDebugOnToo);  // the log is on: a key read would be written
  ASSERT_TRUE(desktop.waitForNotification("Turn on debug mode"));
  doubleClickIcon();
  ASSERT_TRUE(testproc::eventually([&] { return aboutBoxes() == 1; }, kStartMs));

  std::unique_ptr<Display, int (*)(Display*)> other(XOpenDisplay(nullptr), XCloseDisplay);
  ASSERT_TRUE(other);
  const Window entry = XCreateSimpleWindow(other.get(), DefaultRootWindow(other.get()), 0, 0, 200, 50, 0, 0, 0);
  XMapRaised(other.get(), entry);
  XSync(other.get(), False);
  XSetInputFocus(other.get(), entry, RevertToPointerRoot, CurrentTime);
  XSync(other.get(), False);
  typeSequence(2);
  desktop.xdotool({"keydown", "4", "sleep", "0.15", "keyup", "4"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_TRUE(fs::exists(iniPath()));
  EXPECT_EQ(countLog("User pressed: "), 0u);
  EXPECT_EQ(aboutBoxes(), 1u);

  std::stringstream boxes(desktop.xdotool({"search", "--onlyvisible", "--name", kAboutCaption}));
  std::string box;
  std::getline(boxes, box);
  // Shift held in the box, then the focus moves and "p" goes to the other
  // window while Shift is still down: only Shift is the box's.
  desktop.xdotool({"windowfocus", "--sync", box});
  desktop.xdotool({"keydown", "shift", "sleep", "0.4"});
  XSetInputFocus(other.get(), entry, RevertToPointerRoot, CurrentTime);
  XSync(other.get(), False);
  desktop.xdotool({"sleep", "0.2", "keydown", "p", "sleep", "0.2", "keyup", "shift", "sleep", "0.4", "keyup", "p"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(countLog("User pressed: 10"), 1u);  // Shift, pressed in the box
  EXPECT_EQ(countLog("User pressed: 50"), 0u);  // P, typed into the other window

  XDestroyWindow(other.get(), entry);
  XSync(other.get(), False);
  desktop.xdotool({"windowfocus", "--sync", box});
  typeSequence(2);
  EXPECT_TRUE(testproc::eventually([&] { return !fs::exists(iniPath()); }, kStartMs));
  EXPECT_EQ(countLog("User pressed: 4C"), 1u);  // L, typed into the box
  EXPECT_EQ(countLog("User pressed: 34"), 0u);  // 4, typed into the other window
}

// The user's desktop is the folder that user-dirs.dirs names, in the user's
// language; a capture that cannot be saved still shows its balloon.
TEST_F(ExtrasDesktop, ScreenshotsAndTheDebugLogGoToTheUsersOwnDesktopFolder) {
  testenv::ScopedEnv noOverride("ULVQUIB_DESKTOP_DIR", std::nullopt);
  testenv::ScopedEnv defaultConfig("XDG_CONFIG_HOME", std::nullopt);
  const std::string home = sandbox / "home";
  fs::create_directories(home + "/.config");
  testenv::writeFile(home + "/.config/user-dirs.dirs",
                     "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/\xE6\xA1\x8C\xE9\x9D\xA2\"\n"
                     "XDG_DOWNLOAD_DIR=\"$HOME/\xE4\xB8\x8B\xE8\xBD\xBD\"\n");
  const std::string localized = home + "/\xE6\xA1\x8C\xE9\x9D\xA2";  // 桌面
  writeSettings("isScreenShot=true\nsilentmode=true\nautocheckupdate=true\n");
  startMonitor();
  const std::string shotPrefix = "Output " + localized + "/ULVQUIBTessivane Screenshots ";
  auto balloonsOfShots = [&] {
    size_t count = 0;
    for (const std::string& body : desktop.notificationBodies()) count += body.rfind(shotPrefix, 0) == 0;
    return count;
  };

  // The folder is not there yet: no file, but the balloon.
  desktop.xdotool({"keydown", "Print", "sleep", "0.3", "keyup", "Print"});
  EXPECT_TRUE(testproc::eventually([&] { return balloonsOfShots() == 1; }, kStartMs));
  EXPECT_FALSE(fs::exists(localized));
  EXPECT_FALSE(fs::exists(home + "/Desktop"));

  fs::create_directories(localized);
  desktop.xdotool({"keydown", "Print", "sleep", "0.3", "keyup", "Print"});
  EXPECT_TRUE(testproc::eventually([&] { return balloonsOfShots() == 2; }, kStartMs));
  size_t shots = 0;
  for (const std::string& name : testenv::listFiles(localized)) shots += name.rfind("ULVQUIBTessivane Screenshots ", 0) == 0;
  EXPECT_EQ(shots, 1u);

  command(kCommandDebugOnToo);
  ASSERT_TRUE(testproc::eventually([&] { return fs::exists(iniPath()); }, kStartMs));
  EXPECT_NE(testenv::readFile(iniPath()).find("Log File=" + localized + "/TessivaneLog/ULVQUIBTessivane.txt"),
            std::string::npos);
}

TEST_F(ExtrasDesktop, PrintWritesOneScreenshotOfTheScreen) {
  writeSettings("isScreenShot=true\nsilentmode=true\nautocheckupdate=true\n");
  ASSERT_EQ(testdesk::outputOf({"xsetroot", "-solid", "#3366cc"}, sandbox / "xsetroot.out"), "");
  startMonitor();
  desktop.xdotool({"keydown", "Print", "sleep", "2", "keyup", "Print"});
  std::vector<std::string> shots;
  ASSERT_TRUE(testproc::eventually(
      [&] {
        shots.clear();
        for (const std::string& name : testenv::listFiles(sandbox / "desktop"))
          if (name.size() > 4 && name.substr(name.size() - 4) == ".png") shots.push_back(name);
        return !shots.empty();
      },
      kStartMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0].rfind("ULVQUIBTessivane Screenshots ", 0), 0u) << shots[0];
  const std::string path = sandbox / ("desktop/" + shots[0]);
  EXPECT_TRUE(desktop.waitForNotification("Output " + path + " to desktop success"));

  GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(image), 640);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 480);
  const guchar* corner = gdk_pixbuf_get_pixels(image) + 479 * gdk_pixbuf_get_rowstride(image) +
                         639 * gdk_pixbuf_get_n_channels(image);
  EXPECT_EQ((corner[0] << 16) | (corner[1] << 8) | corner[2], 0x3366cc);
  g_object_unref(image);
}
