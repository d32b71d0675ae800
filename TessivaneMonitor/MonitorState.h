#pragma once
// What debug mode, the About box and the screenshots take from the rest of
// the monitor: its shared state, its texts, its tray balloon and icon, and
// the utilities of the monitor and worker.
#include <atomic>
#include <cstdint>
#include <string>

typedef struct _GdkPixbuf GdkPixbuf;

extern std::atomic<bool> debugMode;
extern std::atomic<bool> aboutClosed;
extern std::atomic<bool> isScreenShot;
extern wchar_t dataFolder[512];
extern wchar_t logIniPath[512];
extern char logIniText[512];
extern wchar_t componentList[512];

enum class MonitorText { TurnOnDebugMode, TurnOffDebugMode, AboutTemplate, DebugAboutTemplate, Version, Screenshots, OutputToDesktop };
void loadTexts();
std::wstring interfaceText(MonitorText text);

void showBalloon(const wchar_t* text);
GdkPixbuf* programIcon();

bool writeTextFile(const wchar_t* path, const char* text);
wchar_t* getDesktopPathWide();
char* localTimeText();
