#include "platform/tray_area.h"

#include <memory>
#include <string>

#include <X11/Xlib.h>
// For the connection's resource mask; its min and max macros are not wanted.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace platform {
namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// Icons may vanish while they are swept; such errors must not end the process.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

void sendMotion(Display* display, Window window, int x, int y) {
  XEvent event{};
  event.xmotion.type = MotionNotify;
  event.xmotion.display = display;
  event.xmotion.window = window;
  event.xmotion.root = DefaultRootWindow(display);
  event.xmotion.x = x;
  event.xmotion.y = y;
  event.xmotion.same_screen = True;
  XSendEvent(display, window, False, PointerMotionMask, &event);
}

void sweepWindow(Display* display, Window window, int step) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return;
  for (int x = 0; x < attributes.width; x += step)
    for (int y = 0; y < attributes.height; y += step) sendMotion(display, window, x, y);
}

// Every window below `parent`, depth first.
void sweepChildren(Display* display, Window parent, int step) {
  Window root = 0, unusedParent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, parent, &root, &unusedParent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) {
    sweepWindow(display, children[i], step);
    sweepChildren(display, children[i], step);
  }
  if (children) XFree(children);
}

}  // namespace

TrayAreaSweep sweepTrayArea(int step) {
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return TrayAreaSweep::NoDisplay;
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display.get()));
  const Window host = XGetSelectionOwner(display.get(), XInternAtom(display.get(), selection.c_str(), False));
  if (host == None) return TrayAreaSweep::NoHost;
  XErrorHandler previous = XSetErrorHandler(ignoreErrors);
  sweepChildren(display.get(), host, step > 0 ? step : 1);
  // Every client's window ids share its base; the mask is the same for all.
  const XID mask = display->resource_mask;
  Window root = 0, parent = 0;
  Window* tops = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display.get(), DefaultRootWindow(display.get()), &root, &parent, &tops, &count)) {
    for (unsigned int i = 0; i < count; ++i)
      if (tops[i] != host && (tops[i] & ~mask) == (host & ~mask))
        sweepChildren(display.get(), tops[i], step > 0 ? step : 1);
    if (tops) XFree(tops);
  }
  XSync(display.get(), False);
  XSetErrorHandler(previous);
  return TrayAreaSweep::Swept;
}

}  // namespace platform
