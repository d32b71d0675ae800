// The window raiser against a private X server: which windows it raises,
// once, which it leaves alone, the growth of its window array, and what it
// does without a display.
#include "WindowRaiser.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>  // before Xlib, whose macros (None, Bool) clash with it

#include "support/Xvfb.h"

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

using testenv::Sandbox;
using testenv::ScopedEnv;
using testenv::XvfbServer;
using testenv::atom;
using testenv::isAbove;
using testenv::makeWindow;
using testenv::xvfbInstalled;

namespace {

// Drives the raiser, which runs on a thread of its own, by making windows on a private X server
// around startTopUi and reading back their state. Nothing reports a finished pass, so a test polls
// for up to three seconds until the expected effect shows. Windows that must stay put are made
// before one that must rise, so the rise shows that a pass has seen them too. Log lines are
// counted after stopTopUi, when no late pass can add one.
constexpr auto kRaiseTimeout = std::chrono::seconds(3);

// Tries the condition before looking at the clock, so it runs at least once and a result already
// there costs no sleep.
bool waitUntil(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + kRaiseTimeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

size_t countLines(const Sandbox& box, const std::string& ending) {
  size_t n = 0;
  // Comparing the end skips whatever the log writes in front of a message. The size test must come
  // first: 3 characters against an ending of 5 would wrap the unsigned position, and compare would
  // throw.
  for (const auto& line : box.logLines())
    if (line.size() >= ending.size() && line.compare(line.size() - ending.size(), ending.size(), ending) == 0) ++n;
  return n;
}

// Another process that makes one window when asked and keeps it until the
// object goes. Forked before the raiser thread runs, so the child is single-threaded.
class ChildWindow {
 public:
  ChildWindow(const std::string& displayName, const std::string& title) {
    if (pipe(go_) != 0 || pipe(done_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) runChild(displayName, title);
    // The parent drops the ends the child uses. If it kept done_[1], create() would wait for ever
    // after the child died, since the pipe would never reach its end.
    close(go_[0]);
    close(done_[1]);
  }
  // Closing go_[1] ends the child's read loop, so it must come before waitpid or both sides would
  // wait on each other. With a pid_ of -1, waitpid would wait for any child.
  ~ChildWindow() {
    close(go_[1]);
    close(done_[0]);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  Window create() {
    char go = 1;
    Window window = None;
    // One byte asks, then the read blocks until the child sends the raw window id; if the child
    // ends early, the short read gives None. Window ids hold across connections, so the test can
    // use this one on display_.
    if (write(go_[1], &go, 1) != 1 || read(done_[0], &window, sizeof window) != sizeof window) return None;
    return window;
  }

 private:
  [[noreturn]] void runChild(const std::string& displayName, const std::string& title) {
    close(go_[1]);
    close(done_[0]);
    char go = 0;
    if (read(go_[0], &go, 1) != 1) _exit(1);
    Display* display = XOpenDisplay(displayName.c_str());
    const Window window = display ? makeWindow(display, title, getpid()) : None;
    if (write(done_[1], &window, sizeof window) != sizeof window) _exit(1);
    // The X server destroys a client's windows when its connection closes, so the child stays
    // until the parent closes go_.
    while (read(go_[0], &go, 1) > 0) {
    }
    _exit(0);
  }

  int go_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  pid_t pid_ = -1;
};

class WindowRaiser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs the xvfb package)";
    ASSERT_TRUE(server_.start()) << "Xvfb did not start";
    // The raiser is given no display name, so DISPLAY must name the private server before
    // startTopUi.
    displayEnv_.emplace("DISPLAY", server_.name());
    display_ = XOpenDisplay(server_.name().c_str());
    ASSERT_NE(display_, nullptr);
    ASSERT_TRUE(box_.enableLog("Tessivane"));
  }
  // Runs after a skipped or failed SetUp too, so display_ may be null and the raiser may never
  // have started.
  void TearDown() override {
    stopTopUi();
    if (display_) XCloseDisplay(display_);
  }

  Window ownWindow(const std::string& title, bool modernTitle = true) {
    return makeWindow(display_, title, getpid(), modernTitle);
  }
  bool raisedSoon(Window window) {
    return waitUntil([&] { return isAbove(display_, window); });
  }
  size_t raiseLines(const std::string& title) { return countLines(box_, "[Normal] Set UI top: " + title); }

  Sandbox box_;
  XvfbServer server_;
  std::optional<ScopedEnv> displayEnv_;
  Display* display_ = nullptr;
};

TEST_F(WindowRaiser, RaisesOnlyNewWindowsAndEachOnce) {
  const Window before = ownWindow("Browser");
  startTopUi(static_cast<uint32_t>(getpid()), false);
  const Window dialog = ownWindow("PIN dialog");
  ASSERT_TRUE(raisedSoon(dialog));

  // Pushed back: a later pass must leave it where it is.
  XDeleteProperty(display_, dialog, atom(display_, "_NET_WM_STATE"));
  // The removal must reach the server before the next window exists, or the pass that raises that
  // window could come first.
  XSync(display_, False);
  const Window later = ownWindow("Certificate list");
  ASSERT_TRUE(raisedSoon(later));
  stopTopUi();

  EXPECT_FALSE(isAbove(display_, before));
  EXPECT_FALSE(isAbove(display_, dialog));
  EXPECT_EQ(raiseLines("Browser"), 0u);
  EXPECT_EQ(raiseLines("PIN dialog"), 1u);
  EXPECT_EQ(raiseLines("Complete"), 2u);
}

TEST_F(WindowRaiser, LeavesInputMethodWindowsAlone) {
  startTopUi(static_cast<uint32_t>(getpid()), false);
  const Window ime = ownWindow("Default IME", false);
  const Window tsf = ownWindow("MSCTFIME UI");
  // The trailing blank makes this a different title, which shows that the comparison is exact.
  const Window almost = ownWindow("Default IME ");
  ASSERT_TRUE(raisedSoon(almost));
  stopTopUi();

  EXPECT_FALSE(isAbove(display_, ime));
  EXPECT_FALSE(isAbove(display_, tsf));
  EXPECT_EQ(raiseLines("Default IME"), 0u);
  EXPECT_EQ(raiseLines("MSCTFIME UI"), 0u);
}

TEST_F(WindowRaiser, OldTitleIsReadAsLatin1) {
  startTopUi(static_cast<uint32_t>(getpid()), false);
  // Byte 0xE9 is U+00E9 in Latin-1, which UTF-8 writes as C3 A9, the form expected in the log.
  ASSERT_TRUE(raisedSoon(ownWindow("Signature \xE9tape", false)));
  stopTopUi();
  EXPECT_EQ(raiseLines("Signature \xC3\xA9tape"), 1u);
}

TEST_F(WindowRaiser, OtherProcessesCountOnlyWhenAllAreWatched) {
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "all processes" : "own process");
    ChildWindow child(server_.name(), "Other program");
    startTopUi(static_cast<uint32_t>(getpid()), all);
    const Window foreign = child.create();
    ASSERT_NE(foreign, static_cast<Window>(None));
    // A pass that raises this one has also looked at the other process's window.
    ASSERT_TRUE(raisedSoon(ownWindow("Marker")));
    EXPECT_EQ(isAbove(display_, foreign), all);
    stopTopUi();
  }
  // Counts both rounds: none from the first, which watches the own process, and one from the
  // second.
  EXPECT_EQ(raiseLines("Other program"), 1u);
}

TEST_F(WindowRaiser, ArrayGrowsPast256AndKeepsItsSize) {
  // raiserCapacity outlives a stop, so this holds only while nothing earlier in the process has
  // grown it.
  ASSERT_EQ(raiserCapacity, 256u);
  for (int i = 0; i < 300; ++i) ownWindow("Existing " + std::to_string(i));

  startTopUi(static_cast<uint32_t>(getpid()), false);
  // Read as soon as the start returns, so the windows already open are counted within startTopUi:
  // 300 do not fit in 256, but 512 holds them.
  EXPECT_EQ(raiserCapacity, 512u);
  stopTopUi();
  EXPECT_EQ(countLines(box_, "[Normal] Resize WNDListSize to 512"), 1u);

  startTopUi(static_cast<uint32_t>(getpid()), false);
  EXPECT_EQ(raiserCapacity, 512u);
  const Window dialog = ownWindow("PIN dialog");
  ASSERT_TRUE(raisedSoon(dialog));
  stopTopUi();

  EXPECT_EQ(countLines(box_, "Resize WNDListSize to 512"), 1u);
  EXPECT_EQ(countLines(box_, "Resizing WNDListSize failed"), 0u);
  EXPECT_EQ(raiseLines("PIN dialog"), 1u);
  EXPECT_EQ(raiseLines("Existing 0"), 0u);
}

// With an EWMH manager the client list names the windows and the manager is
// asked, by a client message to the root, to put a mapped window above.
TEST_F(WindowRaiser, AsksTheWindowManagerForManagedWindows) {
  const Window root = DefaultRootWindow(display_);
  const Window check = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
  const Atom checkAtom = atom(display_, "_NET_SUPPORTING_WM_CHECK");
  // EWMH wants this property on the root and on the window it names, both holding that window's
  // id.
  for (Window w : {root, check})
    XChangeProperty(display_, w, checkAtom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check), 1);
  // Makes this connection the manager, which receives the client messages sent to the root with
  // this mask. Its own XMapWindow calls still take effect, because the server redirects only other
  // clients' requests.
  XSelectInput(display_, root, SubstructureRedirectMask);

  const Atom clientList = atom(display_, "_NET_CLIENT_LIST");
  auto manage = [&](const std::string& title) {
    const Window w = XCreateSimpleWindow(display_, root, 0, 0, 10, 10, 0, 0, 0);
    // Xlib takes format 32 data as an array of long, even where long has 64 bits, so a pid_t here
    // would be read past its end.
    unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(display_, w, atom(display_, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XStoreName(display_, w, title.c_str());
    XMapWindow(display_, w);
    // Listed last, once process id, title and mapping are set, so the raiser finds no half-made
    // window in the list.
    XChangeProperty(display_, root, clientList, XA_WINDOW, 32, PropModeAppend,
                    reinterpret_cast<const unsigned char*>(&w), 1);
    XSync(display_, False);
    return w;
  };
  const Window before = manage("Browser");
  startTopUi(static_cast<uint32_t>(getpid()), false);
  const Window dialog = manage("PIN dialog");

  std::optional<XClientMessageEvent> request;
  ASSERT_TRUE(waitUntil([&] {
    // XPending does not block, so waitUntil keeps its limit. Other events are dropped and the
    // first client message is kept.
    while (!request && XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ClientMessage) request = event.xclient;
    }
    return request.has_value();
  }));
  stopTopUi();

  EXPECT_EQ(request->window, dialog);
  EXPECT_NE(request->window, before);
  EXPECT_EQ(request->message_type, atom(display_, "_NET_WM_STATE"));
  EXPECT_EQ(request->data.l[0], 1);  // add
  EXPECT_EQ(static_cast<Atom>(request->data.l[1]), atom(display_, "_NET_WM_STATE_ABOVE"));
  EXPECT_FALSE(isAbove(display_, dialog));  // the manager's business, not ours
}

}  // namespace

// Without a display (none named, or a name that does not parse) the raiser
// starts and stops and writes nothing.
TEST(WindowRaiserWithoutDisplay, DoesNothing) {
  for (const char* display : {static_cast<const char*>(nullptr), "not-a-display"}) {
    SCOPED_TRACE(display ? display : "unset");
    Sandbox box;
    ASSERT_TRUE(box.enableLog("Tessivane"));
    ScopedEnv env("DISPLAY", display ? std::optional<std::string>(display) : std::nullopt);
    // Taken after enableLog, so that lines written while the log is set up do not count.
    const size_t before = box.logLines().size();
    startTopUi(static_cast<uint32_t>(getpid()), true);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // two passes
    stopTopUi();
    EXPECT_EQ(box.logLines().size(), before);
  }
}
