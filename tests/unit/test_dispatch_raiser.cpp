// The window raiser around an adapter call, end to end: a page asks for
// "topuidetect", the real adapter calls the recording component, and the
// component opens a dialog of this process while its call is slow. The
// dialog must come to the front while the call still runs, once; the
// page's own window, which was there before, must stay as it was; and the
// raiser must be gone when the reply comes back, whatever the call answered.
#include "TessivaneSession.h"
#include "WindowRaiser.h"
#include "com_fixture/recording.h"
#include "support/SessionWorld.h"

#include <gtest/gtest.h>

#include "support/Xvfb.h"

#include <dlfcn.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using testenv::Reply;
using testenv::Request;
using testenv::SessionWorld;

namespace {

constexpr const char* kComponentClass = "{6F1C2D7E-3B54-4C1A-9E2F-8A7B5C4D3E21}";
constexpr const char* kPageOrigin = "https://app.tessivane.localhost";
// One raiser pass comes every 300 ms; the rest is room for a loaded machine.
constexpr auto kRaiseBound = 450ms;
constexpr auto kCallLength = 1000ms;

// What the component saw of its dialog while its call ran.
struct DuringCall {
  Window dialog = None;
  std::optional<std::chrono::milliseconds> raisedAfter;  // from the dialog's appearance
  bool stayedBackAfterPush = false;  // pushed back once raised: no second raise
  bool earlierWindowAbove = false;
};

class DispatchRaiser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testenv::xvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs the xvfb package)";
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    displayEnv.emplace("DISPLAY", server.name());
    display = XOpenDisplay(server.name().c_str());
    ASSERT_NE(display, nullptr);

    world.install(ADAPTER_LIB, "ULV", testenv::kQvxRow);
    testenv::writeFile(comDir / (std::string(kComponentClass) + ".reg"), std::string(RECORDING_LIB) + "\n");
    world.enableLog();
    world.start();
    // The same file that the adapter's COM layer loads, and so the same instance.
    component = dlopen(RECORDING_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(component, nullptr) << dlerror();
    auto stateOf = reinterpret_cast<RecordingStateFunction>(dlsym(component, RECORDING_STATE_NAME));
    ASSERT_NE(stateOf, nullptr);
    state = stateOf();
    *state = RecordingState();
    sessionId = world.dispatch(testenv::openingRequest("Echo"), kPageOrigin)["SessionID"];
    ASSERT_FALSE(sessionId.empty());
  }
  void TearDown() override {
    if (state) state->script.duringCall = nullptr;
    stopTopUi();  // one that a fault left running would abort the process and orphan Xvfb
    SessionWorld::releaseAll();
    if (component) dlclose(component);
    if (display) XCloseDisplay(display);
  }

  // A slow component call that opens a window of this process, titled
  // `title`, a little after it began, and watches it until the call ends.
  Reply slowCallOpening(const std::string& title, Window earlier, DuringCall& seen) {
    state->script.duringCall = [&, title, earlier] {
      const auto begun = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(100ms);
      seen.dialog = testenv::makeWindow(display, title, getpid());
      const auto shown = std::chrono::steady_clock::now();
      watch(seen, shown);
      std::this_thread::sleep_until(begun + kCallLength);
      seen.earlierWindowAbove = testenv::isAbove(display, earlier);
    };
    const Reply reply = world.dispatch({{"SessionId", sessionId}, {"FunctionName", "get_lastError"},
                                        {"TessivaneFunctionIndex", "0"}, {"topuidetect", "true"}},
                                       kPageOrigin);
    state->script.duringCall = nullptr;
    return reply;
  }

  size_t linesEndingWith(const std::string& ending) const {
    size_t n = 0;
    for (const auto& line : world.logLines())
      n += line.size() >= ending.size() && line.compare(line.size() - ending.size(), ending.size(), ending) == 0;
    return n;
  }

  SessionWorld world;
  testenv::TempDir comDir;
  testenv::ScopedEnv comEnv{"ULVQUIB_COM_DIR", comDir.path()};
  testenv::XvfbServer server;
  std::optional<testenv::ScopedEnv> displayEnv;
  Display* display = nullptr;
  void* component = nullptr;
  RecordingState* state = nullptr;
  std::string sessionId;

 private:
  // Waits for the raise, then pushes the dialog back and sees that the
  // remaining passes of the call leave it there.
  void watch(DuringCall& seen, std::chrono::steady_clock::time_point shown) {
    using std::chrono::steady_clock;
    while (!seen.raisedAfter && steady_clock::now() < shown + kCallLength / 2) {
      if (testenv::isAbove(display, seen.dialog))
        seen.raisedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - shown);
      else
        std::this_thread::sleep_for(5ms);
    }
    if (!seen.raisedAfter) return;
    XDeleteProperty(display, seen.dialog, testenv::atom(display, "_NET_WM_STATE"));
    XSync(display, False);
    std::this_thread::sleep_for(2 * 300ms + 50ms);  // two more passes
    seen.stayedBackAfterPush = !testenv::isAbove(display, seen.dialog);
  }
};

}  // namespace

TEST_F(DispatchRaiser, RaisesTheComponentsDialogOnceDuringTheCallAndStopsBeforeTheReply) {
  struct Case {
    const char* name;
    HRESULT hr;
    const char* result;
  };
  const Case cases[] = {{"answers", S_OK, "7"}, {"fails", E_FAIL, "61011"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string title = std::string("PIN dialog ") + c.name;
    const std::string earlierTitle = std::string("Browser ") + c.name;
    const Window earlier = testenv::makeWindow(display, earlierTitle, getpid());
    state->script.hr = c.hr;

    DuringCall seen;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(slowCallOpening(title, earlier, seen), (Reply{{"result", c.result}}));
    EXPECT_GE(std::chrono::steady_clock::now() - began, kCallLength);

    ASSERT_NE(seen.dialog, static_cast<Window>(None));
    ASSERT_TRUE(seen.raisedAfter.has_value()) << "the dialog was not raised while the call ran";
    EXPECT_LE(*seen.raisedAfter, kRaiseBound);
    EXPECT_TRUE(seen.stayedBackAfterPush);
    EXPECT_EQ(linesEndingWith("Set UI top: " + title), 1u);
    EXPECT_FALSE(seen.earlierWindowAbove);
    EXPECT_FALSE(testenv::isAbove(display, earlier));
    EXPECT_EQ(linesEndingWith("Set UI top: " + earlierTitle), 0u);

    // Stopped and joined before dispatchRequest returned: no thread, no array,
    // and a window that comes after the reply stays where it is.
    EXPECT_FALSE(raiserThread.joinable());
    EXPECT_EQ(raiserWindows, nullptr);
    const std::string lateTitle = std::string("After the reply ") + c.name;
    const Window late = testenv::makeWindow(display, lateTitle, getpid());
    std::this_thread::sleep_for(2 * 300ms + 50ms);
    EXPECT_FALSE(testenv::isAbove(display, late));
    EXPECT_EQ(linesEndingWith("Set UI top: " + lateTitle), 0u);
    stopTopUi();  // after a fault, so the next call does not abort on a running thread
  }
  EXPECT_EQ(linesEndingWith("Set top component UI: Enable"), 2u);
  EXPECT_EQ(findSession(sessionId.c_str(), kPageOrigin), 0);
}
