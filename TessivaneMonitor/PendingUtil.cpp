/*
 * Holds the monitor's shared state, serves its texts, language choice and silent setting, and
 * finds and ends the running ULVQUIBTessivane processes. interfaceText reads the language from
 * that state at each call, so a change shows at the next lookup. isProcessRunning and killProcess
 * both go through processesNamed, which walks /proc afresh and keeps no list between calls.
 */
#include "PendingUtil.h"

#include "Instruction.h"
#include "Log.h"
#include "Tool.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

// Static storage zeroes the text buffers, so each reads as an empty string until it is filled.
MonitorState monitorState;

void loadSettings() {
  std::unique_ptr<char, FreeDeleter> text(readTextFile(monitorState.settingsPath));
  const std::string t = text ? text.get() : "";
  // Matches the exact text: "silentmode = true" with spaces gives false, and so does a null read.
  monitorState.silentmode = t.find("silentmode=true") != std::string::npos;
}
void saveSettings() {}
int32_t detectLanguage() {
  const char* lang = std::getenv("LC_ALL");
  if (lang && std::strncmp(lang, "ja", 2) == 0) return 4;
  if (lang && std::strncmp(lang, "zh_TW", 5) == 0) return 1;
  return 2;
}
void loadTexts() {}

std::wstring interfaceText(TextId which) {
  static const wchar_t* en[] = {L"turned on", L"turned off", L"already restarted", L"Start", L"Stop", L"Restart",
                                L"About", L"Language", L"Quit", L"TradChinese", L"English", L"Japanese",
                                L"SimpChinese", L"Switch to", L"System hint", L"Screenshots", L"", L"",
                                L"Turn off debug mode"};
  static const wchar_t* ja[] = {L"起動している", L"停止している", L"再起動している", L"起動する", L"停止する",
                                L"再起動する", L"バージョン情報", L"語言", L"中止", L"繁体字中国語", L"英語",
                                L"日本語", L"簡体字中国語", L"に切り替え", L"システムメッセージ",
                                L"スクリーンショット", L"", L"", L"デバッグモードを停止する"};
  // Only 4 selects the Japanese table; 1, 2 and 8 give English.
  return (monitorState.language == 4 ? ja : en)[static_cast<int>(which)];
}

char* genSessionId() { return duplicateString("ABCDEFGH_SID"); }

namespace {
std::vector<pid_t> processesNamed(const std::string& name) {
  std::vector<pid_t> pids;
  const char* own = std::getenv("ULVQUIB_RUNTIME_DIR");
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string id = entry.path().filename();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (ec || exe.filename() != name) continue;
    std::ifstream env(entry.path() / "environ");
    std::stringstream all;
    all << env.rdbuf();
    // With the variable set, only processes started with the same value count. The closing NUL
    // ends the match, so /run/a does not match /run/ab.
    if (own && all.str().find(std::string("ULVQUIB_RUNTIME_DIR=") + own + '\0') == std::string::npos) continue;
    pids.push_back(std::stoi(id));
  }
  return pids;
}
}  // namespace

bool isProcessRunning(const wchar_t*) { return !processesNamed("ULVQUIBTessivane").empty(); }

bool killProcess(const char* name) {
  sendIPCMsg(name);
  for (pid_t pid : processesNamed("ULVQUIBTessivane")) kill(pid, SIGTERM);
  // Looks up to 30 times, 100 ms apart, so the caller can block for about three seconds. The fresh
  // lookup afterwards sends SIGKILL only to processes still there.
  for (int i = 0; i < 30 && isProcessRunning(L""); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (pid_t pid : processesNamed("ULVQUIBTessivane")) kill(pid, SIGKILL);
  return true;
}

// Takes ownership: the caller's pointer is dangling afterwards.
void releaseMutexLock(platform::NamedMutex* mutex) {
  if (!mutex) return;
  mutex->release();
  delete mutex;
}

char* getDesktopPath() { return duplicateString(platform::desktopDir().c_str()); }
bool createPathFolders(wchar_t*) { return true; }
