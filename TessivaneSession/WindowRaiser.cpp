/*
 * Records window ids in one growing array, in two phases that share a callback. The first pass
 * runs on the caller's thread and just notes ids; later passes run on a worker thread and raise
 * ids not yet noted. The array has no lock: the snapshot ends before the worker starts, and
 * stopTopUi joins the worker before freeing the array.
 */
#include "WindowRaiser.h"

#include "Log.h"
#include "Tool.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <system_error>

uint32_t raiserTargetPid = 0;
bool raiserAllProcesses = false;
platform::WindowId* raiserWindows = nullptr;
uint32_t raiserWindowCount = 0;
uint32_t raiserCapacity = 256;
RaiserMode raiserMode = RaiserSnapshot;
std::atomic<bool> raiserStop{false};
std::thread raiserThread;

namespace {

constexpr auto kPassInterval = std::chrono::milliseconds(300);
constexpr size_t kTitleCapacity = 512;

// Every process has these input-method windows; raising them helps nobody.
bool isInputMethodWindow(const wchar_t* title) {
  return std::wcscmp(title, L"MSCTFIME UI") == 0 || std::wcscmp(title, L"Default IME") == 0;
}

bool windowCounts(platform::WindowDesktop& desktop, platform::WindowId window) {
  return raiserAllProcesses || platform::getWindowProcessId(desktop, window) == raiserTargetPid;
}

bool alreadySeen(platform::WindowId window) {
  for (uint32_t i = 0; i < raiserWindowCount; ++i)
    if (raiserWindows[i] == window) return true;
  return false;
}

bool growWindowArray() {
  // Doubling from 256 gives 512. The bound keeps both the doubled count and its byte size within
  // 32 bits; when it or realloc fails, the old array and capacity stay valid.
  const bool fits = raiserCapacity <= UINT32_MAX / 2 / sizeof(platform::WindowId);
  const uint32_t capacity = fits ? raiserCapacity * 2 : 0;
  void* grown = fits ? std::realloc(raiserWindows, capacity * sizeof(platform::WindowId)) : nullptr;
  if (!grown) {
    logError("Resizing WNDListSize failed", "");
    return false;
  }
  raiserWindows = static_cast<platform::WindowId*>(grown);
  std::memset(raiserWindows + raiserCapacity, 0, (capacity - raiserCapacity) * sizeof(platform::WindowId));
  raiserCapacity = capacity;
  logNormalInt("Resize WNDListSize to ", static_cast<int32_t>(capacity));
  return true;
}

void raiseWindow(platform::WindowDesktop& desktop, platform::WindowId window) {
  wchar_t title[kTitleCapacity];
  platform::getWindowTitle(desktop, window, title, kTitleCapacity);
  if (isInputMethodWindow(title)) return;
  logNormalWide("Set UI top: ", title);
  platform::setWindowTopmost(desktop, window);
  logNormal("Set UI top: ", "Complete");
}

}  // namespace

bool raiseWindowProc(platform::WindowDesktop& desktop, platform::WindowId window, void* /*param*/) {
  if (!windowCounts(desktop, window)) return true;
  // Room is secured before a window is raised, because a window raised but not recorded would
  // count as new again in the next pass.
  if (raiserWindowCount == raiserCapacity && !growWindowArray()) return false;
  if (raiserMode == RaiserRaise) {
    if (alreadySeen(window)) return true;
    raiseWindow(desktop, window);
  }
  // Input-method windows are recorded too, although raiseWindow skips them, so their titles are
  // read once per call.
  raiserWindows[raiserWindowCount++] = window;
  return true;
}

void topUiThread() {
  raiserMode = RaiserRaise;
  for (;;) {
    std::this_thread::sleep_for(kPassInterval);
    // Checked right after the sleep, so a stop request waits at most about one interval plus a
    // pass already running.
    if (raiserStop) return;
    platform::enumTopWindows(raiseWindowProc, nullptr);
    if (raiserStop) return;
  }
}

void startTopUi(uint32_t pid, bool allProcesses) {
  raiserTargetPid = pid;
  raiserAllProcesses = allProcesses;
  raiserWindows = static_cast<platform::WindowId*>(allocZero(raiserCapacity * sizeof(platform::WindowId)));
  raiserWindowCount = 0;
  raiserMode = RaiserSnapshot;
  if (!raiserWindows) return;  // allocZero has reported it; without an array nothing can be noted
  platform::enumTopWindows(raiseWindowProc, nullptr);
  // The previous stopTopUi left this true; unless it is reset before the thread starts, the worker
  // would quit after its first sleep.
  raiserStop = false;
  try {
    raiserThread = std::thread(topUiThread);
  } catch (const std::system_error& error) {
    logError("Start raiser thread failed: ", error.what());
  }
}

void stopTopUi() {
  raiserStop = true;
  // Not joinable when startTopUi had no array or could not start the thread.
  if (raiserThread.joinable()) raiserThread.join();
  raiserAllProcesses = false;
  std::free(raiserWindows);
  raiserWindows = nullptr;
  raiserWindowCount = 0;
}
