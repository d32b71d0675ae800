#pragma once
// Screenshot: a support aid. While the setting isScreenShot is on, each press
// of the Print key saves the whole screen as a PNG file on the user's desktop
// and shows a balloon naming the file. The setting alone decides; debug mode
// need not be on.
#include <string>

// The detached watcher of the Print key, started at monitor start-up; its
// thread is named "screenshots".
void screenshotKeyThread();

// One capture with its balloon; runs on the watcher's thread.
void takeScreenshot();

// <desktop>/ULVQUIBTessivane <Screenshots text> <local time>.png, at most 511
// characters.
std::wstring screenshotPath(const std::wstring& desktop, const std::wstring& screenshotsText,
                            const std::wstring& timeText);

// The balloon template with every "==FileName==" replaced by the path, at
// most 511 characters.
std::wstring screenshotBalloonText(const std::wstring& balloonTemplate, const std::wstring& path);

// Saves the whole screen of the default display as PNG; false when the
// display cannot be read or the file cannot be written.
bool saveScreenToPng(const std::string& path);
