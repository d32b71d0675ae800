#include "Screenshot.h"

#include "Log.h"
#include "TessivaneMonitor.h"
#include "Tool.h"
#include "platform/keyboard.h"
#include "platform/wide.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <bitset>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr size_t kTextLimit = 511;
// Keeps two captures out of one second, so no file name repeats.
constexpr auto kBalloonDelay = std::chrono::milliseconds(1214);

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
struct ImageDestroyer {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};

// One colour channel of a true-colour pixel, scaled to 8 bits.
struct Channel {
  unsigned long mask;
  int shift = 0;
  unsigned long maximum = 0;

  explicit Channel(unsigned long channelMask) : mask(channelMask) {
    if (!mask) return;
    while (!((mask >> shift) & 1)) ++shift;
    maximum = mask >> shift;
  }
  guchar of(unsigned long pixel) const {
    return maximum ? static_cast<guchar>(((pixel & mask) >> shift) * 255 / maximum) : 0;
  }
};

std::unique_ptr<GdkPixbuf, PixbufUnref> pixbufOf(XImage* image, const Visual* visual) {
  std::unique_ptr<GdkPixbuf, PixbufUnref> pixbuf(
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, image->width, image->height));
  if (!pixbuf) return nullptr;
  const Channel red(visual->red_mask), green(visual->green_mask), blue(visual->blue_mask);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  for (int y = 0; y < image->height; ++y) {
    guchar* row = pixels + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      row[3 * x] = red.of(pixel);
      row[3 * x + 1] = green.of(pixel);
      row[3 * x + 2] = blue.of(pixel);
    }
  }
  return pixbuf;
}

bool isPrint(const std::bitset<256>& keys) { return keys.test(platform::kVkPrint) || keys.test(platform::kVkSnapshot); }

bool isPrintDown(platform::KeyboardState& keyboard) { return keyboard.refresh() && isPrint(keyboard.down()); }

// While screenshots are off the thread sleeps until the setting changes:
// an idle monitor does not wake a hundred times a second for nothing. While
// they are on it waits for a key or for `wake`, which a change of the
// setting makes readable, so that it leaves the display alone once they are
// off. Never destroyed: the thread may be waiting on it when the process ends.
struct SettingWait {
  std::mutex lock;
  std::condition_variable changed;
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};
SettingWait& settingWait = *new SettingWait;

void emptyWake() {
  uint64_t count = 0;
  while (read(settingWait.wake, &count, sizeof count) > 0) {
  }
}

void waitForScreenshotSetting() {
  std::unique_lock<std::mutex> guard(settingWait.lock);
  settingWait.changed.wait(guard, [] { return monitorState.isScreenShot.load(); });
}

void appendBounded(std::wstring& text, const std::wstring& piece) {
  text.append(piece, 0, kTextLimit - std::min(text.size(), kTextLimit));
}

}  // namespace

std::wstring screenshotPath(const std::wstring& desktop, const std::wstring& screenshotsText,
                            const std::wstring& timeText) {
  std::wstring path;
  for (const std::wstring& piece :
       {desktop, std::wstring(L"/"), std::wstring(L"ULVQUIBTessivane"), std::wstring(L" "), screenshotsText,
        std::wstring(L" "), timeText, std::wstring(L".png")})
    appendBounded(path, piece);
  return path;
}

std::wstring screenshotBalloonText(const std::wstring& balloonTemplate, const std::wstring& path) {
  static const std::wstring kPlaceholder = L"==FileName==";
  std::wstring text = balloonTemplate;
  for (size_t at = text.find(kPlaceholder); at != std::wstring::npos; at = text.find(kPlaceholder, at + path.size()))
    text.replace(at, kPlaceholder.size(), path);
  if (text.size() > kTextLimit) text.resize(kTextLimit);
  return text;
}

bool saveScreenToPng(const std::string& path) {
  // A connection of its own: the capture runs on the watcher's thread, and
  // no X connection may be shared between threads.
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return false;
  const int screen = DefaultScreen(display.get());
  const Visual* visual = DefaultVisual(display.get(), screen);
  if (visual->c_class != TrueColor && visual->c_class != DirectColor) return false;
  std::unique_ptr<XImage, ImageDestroyer> image(
      XGetImage(display.get(), RootWindow(display.get(), screen), 0, 0,
                static_cast<unsigned>(DisplayWidth(display.get(), screen)),
                static_cast<unsigned>(DisplayHeight(display.get(), screen)), AllPlanes, ZPixmap));
  if (!image) return false;
  auto pixbuf = pixbufOf(image.get(), visual);
  return pixbuf && gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", nullptr, nullptr);
}

void takeScreenshot() {
  HeapWideText desktop(getDesktopPathWide());
  HeapText timeText(localTimeText());
  const std::wstring path =
      screenshotPath(desktop ? desktop.get() : L"", interfaceText(Text_Screenshots),
                     platform::utf8ToWideReplacing(timeText ? timeText.get() : ""));
  std::string narrow;
  // The balloon comes all the same: the user pressed the key and learns
  // where the file was to be.
  if (!platform::wideToUtf8(path, narrow) || !saveScreenToPng(narrow)) logError("Save screenshot fail: ", narrow.c_str());
  const std::wstring balloon = screenshotBalloonText(interfaceText(Text_ScreenshotSaved), path);
  std::this_thread::sleep_for(kBalloonDelay);
  showBalloon(balloon.c_str());
}

void screenshotKeyThread() {
  pthread_setname_np(pthread_self(), "screenshots");
  std::unique_ptr<platform::KeyboardState> keyboard = platform::KeyboardState::open();
  if (!keyboard) {
    logError("Open keyboard state fail", "");
    return;
  }
  // The thread sleeps until a key is pressed or released, not every 10 ms;
  // a display without key events is polled every 10 ms instead.
  for (;;) {
    if (!monitorState.isScreenShot) {
      keyboard->watchKeys(false);
      waitForScreenshotSetting();
    }
    keyboard->watchKeys(true);
    if (!keyboard->waitForKeyEvent(settingWait.wake)) return;  // the display is gone
    emptyWake();
    if (!monitorState.isScreenShot) continue;
    // A press counts also when the key was let go before the thread looked.
    if (!isPrint(keyboard->takePresses()) && !isPrintDown(*keyboard)) continue;
    takeScreenshot();
    // One press gives one file, however long the key is held (its repeats included).
    while (isPrintDown(*keyboard))
      if (!keyboard->waitForKeyEvent()) return;
    keyboard->takePresses();
  }
}

void startScreenshotKeyThread() { std::thread(screenshotKeyThread).detach(); }

void screenshotSettingChanged() {
  std::lock_guard<std::mutex> guard(settingWait.lock);
  settingWait.changed.notify_all();
  const uint64_t one = 1;
  if (write(settingWait.wake, &one, sizeof one) < 0) {
    // Already readable as often as it can be: the thread wakes all the same.
  }
}
