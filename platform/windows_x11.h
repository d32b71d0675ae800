#pragma once
// The user's top-level windows: enumerating them, their process and title,
// and keeping one above the others. On Linux the desktop is the X display that
// DISPLAY names. An X connection must not be shared between threads, so every
// enumeration opens its own and hands it to the callback as the desktop.
#include <cstddef>
#include <cstdint>

namespace platform {

using WindowId = unsigned long;  // an X window id
struct WindowDesktop;            // the connection of one enumeration pass

// Called for each client window until it returns false.
using EnumWindowsProc = bool (*)(WindowDesktop& desktop, WindowId window, void* param);

// Walks the window manager's client list, or, without one, the root's
// children that carry WM_STATE. No reachable display: calls nothing, false.
bool enumTopWindows(EnumWindowsProc proc, void* param);

// _NET_WM_PID of the window; 0 when it does not tell.
uint32_t getWindowProcessId(WindowDesktop& desktop, WindowId window);

// The title (_NET_WM_NAME, else WM_NAME) cut to capacity - 1 characters and
// NUL-terminated; returns its length. Capacity 0 writes nothing.
size_t getWindowTitle(WindowDesktop& desktop, WindowId window, wchar_t* buffer, size_t capacity);

// Asks for the window's "above" state: from the window manager when it
// manages the window, else straight in the window's _NET_WM_STATE, where a
// manager reads it when the window is mapped.
void setWindowTopmost(WindowDesktop& desktop, WindowId window);

}  // namespace platform
