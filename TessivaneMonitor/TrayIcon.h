#pragma once
// TrayIcon: the monitor's surface on GTK 3 under X11. The icon is a
// GtkStatusIcon, which an XEmbed tray host shows; balloons are desktop
// notifications (one notification, replaced by each balloon), shown by a
// thread of their own so that a slow notification server holds nothing up;
// the menu is a GtkMenu built anew each time. The mouse on the icon and the chosen menu
// entry reach monitorWndProc as the tray callback and as commands.
//
// GTK is used on the UI thread only: the functions marked "any thread" queue
// their work to the UI thread's main loop, in the order they were called.
#include <cstdint>
#include <string>
#include <vector>

#include "TessivaneMonitor.h"

namespace platform {
class ChannelReceiver;
}

// Opens the display; false (and the reason) when it cannot be opened.
bool trayOpenDisplay(std::string& why);
// Shows the icon with the picture of the icon resource and the tip.
bool trayAddIcon(int32_t icon, const char* tip);
// Any thread.
void trayChangeIcon(int32_t icon);
void trayShowBalloon(const std::wstring& text);
// Shows `text` as a notification of its own and waits until the notification
// server took it, for a program about to end; needs no display. Any thread.
void trayShowNotice(const std::string& text);
void trayDeleteIcon();

// Pops the menu up at the pointer; UI thread.
void trayPopupMenu(const std::vector<MenuEntry>& entries);

// Serves the channel's messages on the main loop, so that its window
// procedure runs on the UI thread.
void trayAttachChannel(platform::ChannelReceiver& receiver);
// A request to end the monitor (SIGTERM, SIGINT) runs `quit` on the UI
// thread, as the menu's Quit does.
void trayQuitOnSignals(void (*quit)());
// When the X connection is lost, runs `quit` (which must not use GTK) on the
// UI thread and ends the process with exit code 0.
void trayQuitOnDisplayLoss(void (*quit)());
// Runs the main loop until trayQuitLoop (any thread).
void trayRunLoop();
void trayQuitLoop();

// The picture of an icon resource (101, 104, 105): 32x32 pixels, 32 bits
// RGBA, premultiplied as cairo draws; empty for another number.
std::vector<uint32_t> trayIconPixels(int32_t icon);
