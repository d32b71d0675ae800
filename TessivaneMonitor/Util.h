#pragma once
// Util: the monitor's settings file and its interface texts in four languages.
//
// The settings file "ULVQUIBTessivaneConfig" in the product data folder holds
// three lines "isScreenShot=", "silentmode=" and "autocheckupdate=" with
// "true" or "false"; monitorState holds the values and the file's path.
#include "MonitorState.h"

#include <cstdint>
#include <mutex>
#include <string>

// ---- Settings

// Reads the settings file into monitorState; writes it again when it is
// missing, empty or lacks a key (the values then held, defaults for the
// missing keys).
void loadSettings();
// New text of the three lines from monitorState; NULL on no memory.
char* settingsText();
// Writes settingsText() to the settings file; a failure is not reported.
void saveSettings();

// ---- Language and texts

// The language code for the user's locale (Language_* of MonitorState.h); the
// C runtime's locale is set to the user's for the rest of the program.
int32_t detectLanguage();

// The texts, named by their English wording.
enum TextId {
  Text_TurnedOn,
  Text_TurnedOff,
  Text_AlreadyRestarted,
  Text_Start,
  Text_Stop,
  Text_Restart,
  Text_About,
  Text_Language,
  Text_Quit,
  Text_TradChinese,
  Text_English,
  Text_Japanese,
  Text_SimpChinese,
  Text_SwitchTo,
  Text_SystemHint,
  Text_Screenshots,
  Text_ScreenshotSaved,  // "Output ==FileName== to desktop success"
  Text_TurnOnDebugMode,
  Text_TurnOffDebugMode,
  Text_Version,
  Text_AboutTemplate,
  Text_DebugAboutTemplate,
  Text_Count
};

// The table of the current language, each text at most 511 characters.
// Readers on other threads than the UI thread hold interfaceTextsLock, or
// take a copy with interfaceText().
extern wchar_t interfaceTexts[Text_Count][kMonitorTextLength];
extern std::mutex interfaceTextsLock;

// Fills the table for monitorState.language; any other code than 1, 2, 4 or 8
// leaves it as it is.
void loadTexts();
// A copy of one text, whole and in one language.
std::wstring interfaceText(TextId id);
