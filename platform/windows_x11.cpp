/*
 * Lists an X11 desktop's top-level windows for a callback and lets that callback read a window's
 * process id and title or put it on top. enumTopWindows opens a display connection, interns the
 * atoms and passes both to the callback in a WindowDesktop, which is valid only until
 * enumTopWindows returns. Reads go through readProperty, whose result callers check for type and
 * format, so a vanished window looks like one without the property. The error handler must be in
 * place before other clients' windows are touched.
 */
#include "platform/windows_x11.h"

#include "platform/wide.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

namespace {

enum AtomIndex {
  kClientList,
  kWmState,
  kWmPid,
  kWmName,
  kUtf8String,
  kNetWmState,
  kStateAbove,
  kSupportingWmCheck,
  kAtomCount
};

// Same order as AtomIndex: XInternAtoms fills the atoms by position, so a new entry must go at the
// same place in both.
const char* const kAtomNames[kAtomCount] = {
    "_NET_CLIENT_LIST", "WM_STATE",          "_NET_WM_PID",
    "_NET_WM_NAME",     "UTF8_STRING",       "_NET_WM_STATE",
    "_NET_WM_STATE_ABOVE", "_NET_SUPPORTING_WM_CHECK"};

constexpr long kStateAdd = 1;          // _NET_WM_STATE_ADD
constexpr long kSourceApplication = 1;  // EWMH source indication
// Read limit in 32-bit units: 1 << 20 of them is 4 MiB of property data.
constexpr long kMaxPropertyLongs = 1L << 20;

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
struct XFreer {
  void operator()(void* data) const { XFree(data); }
};
using XData = std::unique_ptr<unsigned char, XFreer>;

XErrorHandler previousErrorHandler = nullptr;

// Windows of other clients can vanish between listing and reading them; that
// BadWindow is expected and must not end the process, as Xlib's default does.
int ignoreVanishedWindow(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow || !previousErrorHandler) return 0;
  return previousErrorHandler(display, error);
}

// XSetErrorHandler acts on the whole process. A second installation would save
// ignoreVanishedWindow as its own predecessor, and the next other error would recurse without end;
// call_once prevents that.
void installErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] { previousErrorHandler = XSetErrorHandler(ignoreVanishedWindow); });
}

struct Property {
  XData data;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
};

// When the property has another type, Xlib still reports Success, with the actual type and no
// items; when it is absent, the type is None. Callers must therefore compare the type before using
// the data.
Property readProperty(Display* display, Window window, Atom name, Atom type) {
  Property property;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, name, 0, kMaxPropertyLongs, False, type, &property.type,
                         &property.format, &property.count, &after, &data) != Success)
    return Property{};
  property.data.reset(data);
  return property;
}

// Xlib hands 32-bit property items over as longs.
std::vector<unsigned long> readLongs(Display* display, Window window, Atom name, Atom type, bool* present) {
  Property property = readProperty(display, window, name, type);
  *present = property.type == type && property.format == 32;
  // An empty property still counts as present, which lets clientWindows tell an empty list from a
  // missing one.
  if (!*present || !property.data) return {};
  const auto* items = reinterpret_cast<const unsigned long*>(property.data.get());
  return std::vector<unsigned long>(items, items + property.count);
}

// Latin-1 bytes equal their code points, so 0xE9 becomes U+00E9. The bytes must stay unsigned, or
// those from 0x80 up would widen to negative values.
std::wstring latin1ToWide(const unsigned char* text, unsigned long length) {
  return std::wstring(text, text + length);
}

}  // namespace

struct WindowDesktop {
  // Borrowed: enumTopWindows owns the connection and closes it.
  Display* display;
  Window root;
  Atom atoms[kAtomCount];
};

namespace {

// Fallback for a root window without _NET_CLIENT_LIST: keeps the root's direct children that carry
// WM_STATE, a property window managers set on the client windows they manage.
std::vector<WindowId> childrenWithWmState(WindowDesktop& desktop) {
  Window rootReturn = None, parent = None, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(desktop.display, desktop.root, &rootReturn, &parent, &children, &count)) return {};
  std::unique_ptr<Window, XFreer> owned(children);
  std::vector<WindowId> windows;
  for (unsigned int i = 0; i < count; ++i) {
    // The WM_STATE property has the atom WM_STATE as its type too, hence the same atom twice.
    const Atom state = desktop.atoms[kWmState];
    if (readProperty(desktop.display, children[i], state, state).type == state) windows.push_back(children[i]);
  }
  return windows;
}

std::vector<WindowId> clientWindows(WindowDesktop& desktop) {
  bool present = false;
  std::vector<WindowId> windows =
      readLongs(desktop.display, desktop.root, desktop.atoms[kClientList], XA_WINDOW, &present);
  return present ? windows : childrenWithWmState(desktop);
}

// A manager that follows EWMH names a check window that names itself.
bool managerRunning(WindowDesktop& desktop) {
  const Atom check = desktop.atoms[kSupportingWmCheck];
  bool present = false;
  const auto fromRoot = readLongs(desktop.display, desktop.root, check, XA_WINDOW, &present);
  if (fromRoot.empty()) return false;
  // The root's property can outlive a manager that died. Its check window is then gone, the read
  // comes back empty and the answer is false.
  const auto fromChild = readLongs(desktop.display, fromRoot[0], check, XA_WINDOW, &present);
  return !fromChild.empty() && fromChild[0] == fromRoot[0];
}

// The request goes to the root window with the substructure masks, where the manager listens for
// it. The data items not set here stay zero from the initializer, so only one state is changed.
void askManagerForAbove(WindowDesktop& desktop, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = desktop.atoms[kNetWmState];
  event.xclient.format = 32;
  event.xclient.data.l[0] = kStateAdd;
  event.xclient.data.l[1] = static_cast<long>(desktop.atoms[kStateAbove]);
  event.xclient.data.l[3] = kSourceApplication;
  XSendEvent(desktop.display, desktop.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

void addAboveToState(WindowDesktop& desktop, Window window) {
  bool present = false;
  const auto states = readLongs(desktop.display, window, desktop.atoms[kNetWmState], XA_ATOM, &present);
  for (unsigned long state : states)
    if (state == desktop.atoms[kStateAbove]) return;
  // Format 32 makes Xlib read an array of longs, so the atom is passed as one. Appending keeps the
  // window's other states.
  unsigned long above = desktop.atoms[kStateAbove];
  XChangeProperty(desktop.display, window, desktop.atoms[kNetWmState], XA_ATOM, 32, PropModeAppend,
                  reinterpret_cast<unsigned char*>(&above), 1);
}

bool readNetWmName(WindowDesktop& desktop, Window window, std::wstring& title) {
  const Atom utf8 = desktop.atoms[kUtf8String];
  Property property = readProperty(desktop.display, window, desktop.atoms[kWmName], utf8);
  if (property.type != utf8 || property.format != 8 || !property.data) return false;
  title = utf8ToWideReplacing(
      std::string_view(reinterpret_cast<const char*>(property.data.get()), property.count));
  return true;
}

// WM_NAME is Latin-1 (STRING), UTF-8 or compound text, which Xlib converts.
bool readWmName(WindowDesktop& desktop, Window window, std::wstring& title) {
  XTextProperty text{};
  if (!XGetWMName(desktop.display, window, &text) || !text.value) return false;
  // Takes ownership before the format check, so each return below frees the text.
  XData owned(text.value);
  if (text.format != 8) return false;
  if (text.encoding == XA_STRING) {
    title = latin1ToWide(text.value, text.nitems);
    return true;
  }
  if (text.encoding == desktop.atoms[kUtf8String]) {
    title = utf8ToWideReplacing(std::string_view(reinterpret_cast<const char*>(text.value), text.nitems));
    return true;
  }
  char** list = nullptr;
  int count = 0;
  // Negative results are errors; a positive one only counts characters that could not be
  // converted, and the list is still usable.
  if (Xutf8TextPropertyToTextList(desktop.display, &text, &list, &count) < Success || !list) return false;
  if (count > 0) title = utf8ToWideReplacing(list[0]);
  XFreeStringList(list);
  return count > 0;
}

}  // namespace

// Returns true even when the callback stops the listing early; false means no callback, no display
// or no atoms.
bool enumTopWindows(EnumWindowsProc proc, void* param) {
  if (!proc) return false;
  installErrorHandler();
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return false;
  WindowDesktop desktop{display.get(), DefaultRootWindow(display.get()), {}};
  if (!XInternAtoms(desktop.display, const_cast<char**>(kAtomNames), kAtomCount, False, desktop.atoms))
    return false;
  for (WindowId window : clientWindows(desktop))
    if (!proc(desktop, window, param)) break;
  return true;
}

uint32_t getWindowProcessId(WindowDesktop& desktop, WindowId window) {
  bool present = false;
  const auto pid = readLongs(desktop.display, window, desktop.atoms[kWmPid], XA_CARDINAL, &present);
  return pid.empty() ? 0 : static_cast<uint32_t>(pid[0]);
}

// Returns the length without the terminator; a window without a title gives 0 and an empty string.
// The text ends at its first NUL or at capacity - 1: "Editor" with capacity 5 gives "Edit" and 4.
size_t getWindowTitle(WindowDesktop& desktop, WindowId window, wchar_t* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return 0;
  std::wstring title;
  if (!readNetWmName(desktop, window, title)) readWmName(desktop, window, title);
  const size_t length = std::min(title.find(L'\0'), std::min(title.size(), capacity - 1));
  title.copy(buffer, length);
  buffer[length] = L'\0';
  return length;
}

// On a mapped window the running manager owns the state, so it is asked to change it. Otherwise
// the property is written directly, for a manager to read when it maps the window.
void setWindowTopmost(WindowDesktop& desktop, WindowId window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(desktop.display, window, &attributes)) return;
  if (attributes.map_state != IsUnmapped && managerRunning(desktop))
    askManagerForAbove(desktop, window);
  else
    addAboveToState(desktop, window);
  XFlush(desktop.display);
}

}  // namespace platform
