#pragma once
// Keeps new windows of the signing component in front during an adapter call:
// the windows that exist when the call begins are noted, and every 300 ms each
// new one is made topmost, once. startTopUi and stopTopUi come in pairs from
// the dispatcher, which holds sessionLock across both.
#include "platform/windows_x11.h"

#include <atomic>
#include <cstdint>
#include <thread>

enum RaiserMode { RaiserSnapshot, RaiserRaise };

extern uint32_t raiserTargetPid;
extern bool raiserAllProcesses;
extern platform::WindowId* raiserWindows;  // windows already seen in this call
extern uint32_t raiserWindowCount;
extern uint32_t raiserCapacity;  // 256 at start, doubled when full, kept between calls
extern RaiserMode raiserMode;
extern std::atomic<bool> raiserStop;
extern std::thread raiserThread;

// Notes the windows that count (those of `pid`, or all) and starts the raiser thread.
void startTopUi(uint32_t pid, bool allProcesses);
// Stops and joins the raiser thread and frees the window array.
void stopTopUi();

// The enumeration callback of both phases; false ends the pass.
bool raiseWindowProc(platform::WindowDesktop& desktop, platform::WindowId window, void* param);
void topUiThread();
