#include "Instruction.h"

#include "Log.h"
#include "Message.h"
#include "Tool.h"
#include "platform/channel.h"
#include "platform/named_mutex.h"
#include "platform/wide.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr std::size_t kNameBuffer = 512;
constexpr std::size_t kLoggedTargetLength = 255;
constexpr int kMutexHoldMs = 100;

struct MessageDeleter {
  void operator()(TessivaneMessage* message) const { freeMessage(message); }
};

// The wire form of a message; empty when it cannot be made.
std::string messageText(const char* From, const char* To, const char* Instruction) {
  std::unique_ptr<TessivaneMessage, MessageDeleter> message(createMessage(From, To, Instruction));
  if (!message || !message->From || !message->To || !message->Message || !message->HashValue) return {};
  const std::string timeValue = std::string(message->timePiece1) + message->timePiece2 + message->timePiece3 +
                                message->timePiece4;
  return std::string("{\"From\":\"") + message->From + "\", \"To\":\"" + message->To + "\", \"Instruction\":\"" +
         Instruction + "\", \"Message\":\"" + message->Message + "\", \"TimeValue\":\"" + timeValue +
         "\", \"HashValue\":\"" + message->HashValue + "\"}";
}

// A receiver that ends on Suicide before it answers has taken it; it may
// also be gone or stopped past answering, which its sender checks for itself.
bool takenWithoutAnswer(const char* Instruction) { return std::strcmp(Instruction, TessivaneInstruction_Suicide) == 0; }

// SendMessage: returns once the receiving window procedure has run, or has
// replied early; true when it took the instruction.
bool sendWindowMessage(platform::ChannelWindow& window, const char* From, const char* To, const char* Instruction) {
  const std::string text = messageText(From, To, Instruction);
  if (text.empty()) return false;
  platform::WindowMessage message;
  message.kind = platform::MessageKind::CopyData;
  message.dataTag = 0;
  message.wParam = 0;
  message.data = text.c_str();
  message.size = text.size() + 1;
  const std::optional<std::int64_t> answer = window.send(message);
  if (answer) return *answer == kMessageTaken;
  return takenWithoutAnswer(Instruction);
}

// Holds the channel's instruction mutex for 100 ms, so that the channel's
// named-mutex receiver, which polls every 50 ms, finds it taken.
void signalByMutex(const char* To, const char* Instruction) {
  logNormal("sendIPCMsgWin: ", "Lock Mode");
  char name[kNameBuffer];
  std::snprintf(name, sizeof name, "%s%s", To, Instruction);
  const std::wstring wide = platform::utf8ToWideReplacing(name);
  std::unique_ptr<platform::NamedMutex> mutex(getMutexLock(wide.c_str(), kMutexHoldMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(kMutexHoldMs));
  if (mutex) mutex->release();
}

bool logSendResult(bool result) {
  if (result)
    logNormal("Send message final result: ", "Success");
  else
    logError("Send message final result: ", "Fail");
  return result;
}

// sendIPCMsgWin; with `windowRequired`, a window that is not found did not
// take the instruction either.
bool sendToWindow(const char* From, const char* To, const char* Instruction, bool windowRequired) {
  if (!From || !To || !Instruction) {
    LOG_NULL_PARAMETER(!From ? "kcstrInputFrom" : !To ? "kcstrInputTo" : "kcstrInputInstruction");
    return true;
  }
  logNormal("sendIPCMsgWin: ", "Windows API Mode");
  const std::string shown(To, strnlen(To, kLoggedTargetLength));
  bool taken = true;
  bool unanswered = false;
  if (std::unique_ptr<platform::ChannelWindow> window = platform::ChannelWindow::find(To, &unanswered)) {
    taken = sendWindowMessage(*window, From, To, Instruction);
    if (!taken) logError("sendIPCMsgWin instruction not taken by window ", shown.c_str());
  } else if (unanswered) {
    // The window is there but takes no connection: stopped or hung.
    taken = takenWithoutAnswer(Instruction);
    logError("sendIPCMsgWin window does not answer ", shown.c_str());
  } else {
    logError("sendIPCMsgWin can't find window ", shown.c_str());
    taken = !windowRequired;
  }
  signalByMutex(To, Instruction);
  return taken;
}

bool sendInstruction(const char* From, const char* To, const char* Instruction, bool windowRequired) {
  if (!To) {
    LOG_NULL_PARAMETER("kcstrInputTo");
    return false;
  }
  if (!Instruction || !*Instruction) {
    logWarning("[Warning] ", "Instruction is empty");
    return false;
  }
  logNormal("Send message mode: ", "Windows api mode");
  return logSendResult(sendToWindow(From, To, Instruction, windowRequired));
}

}  // namespace

bool sendIPCMsgWin(const char* From, const char* To, const char* Instruction) {
  return sendToWindow(From, To, Instruction, false);
}

bool sendIPCMsgWin(const char* To) { return sendIPCMsgWin(kMonitorSenderName, To, TessivaneInstruction_Suicide); }

bool sendIPCMsg(const char* To, const char* Instruction) { return sendIPCMsgAs(kWorkerSenderName, To, Instruction); }

bool sendIPCMsgAs(const char* From, const char* To, const char* Instruction) {
  return sendInstruction(From, To, Instruction, false);
}

bool sendIPCMsgToRunning(const char* To, const char* Instruction) {
  return sendInstruction(kWorkerSenderName, To, Instruction, true);
}

bool sendIPCMsg(const char* To) {
  if (!To) {
    LOG_NULL_PARAMETER("kcstrInputTo");
    return false;
  }
  logNormal("Send message mode: ", "Windows api mode");
  return logSendResult(sendIPCMsgWin(To));
}
