#include "Message.h"

#include "Log.h"
#include "Sha512.h"
#include "Tool.h"
#include "platform/channel.h"
#include "platform/files.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/wide.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

IPCCallbackSlots IPCCallbacks;

namespace {

using CharBlock = std::unique_ptr<char, decltype(&std::free)>;
CharBlock ownText(char* text) { return CharBlock(text, &std::free); }

struct MessageDeleter {
  void operator()(TessivaneMessage* message) const { freeMessage(message); }
};
using OwnedMessage = std::unique_ptr<TessivaneMessage, MessageDeleter>;

// The built-in message key, shared by every program of the system; never sent.
constexpr unsigned char messageOriginConstant[71] = {
    0x96, 0x73, 0xDC, 0x1C, 0x5E, 0x84, 0x83, 0x22, 0x40, 0x7F, 0x5C, 0x9D, 0x6E, 0xF7, 0x63, 0x51, 0x3C, 0x14,
    0xAB, 0xF9, 0xFB, 0xE0, 0xBA, 0x7D, 0x39, 0x3A, 0x21, 0x3F, 0xCC, 0x64, 0xC6, 0x9D, 0x6F, 0x8E, 0x75, 0x66,
    0xE8, 0x89, 0x6D, 0x15, 0x8B, 0xB3, 0x43, 0x01, 0x6D, 0xEC, 0xFC, 0x3B, 0x48, 0x93, 0x51, 0x2D, 0x40, 0x33,
    0xB9, 0x59, 0xE3, 0x49, 0x89, 0xBE, 0xAC, 0x3D, 0xDF, 0x85, 0x49, 0x68, 0xF1, 0xDE, 0x93, 0x2D, 0xC9,
};
constexpr const char* kKeyFileName = "ULVQUIBTessivaneMessageKey";
constexpr std::size_t kMaxKeyLength = 4096;

constexpr std::size_t kTimeValueBuffer = 20;  // a TimeValue of 19 characters at most
constexpr std::size_t kTimeValueDigits = 16;
constexpr std::size_t kPieceBounds[5] = {0, 3, 7, 11, 16};
constexpr std::uint64_t kMaxMessageAge = 2;
constexpr std::size_t kChannelBuffer = 512;

const char* orEmpty(const char* text) { return text ? text : ""; }
std::size_t lengthOf(const char* text) { return text ? std::strlen(text) : 0; }

// The data folder that holds the key file: the held one in the server, the
// one the walk judges now in a program that holds none (`own` keeps it
// open). -1, with `why` set, while it is refused or its way leads elsewhere.
int keyFolder(platform::Descriptor& own, std::string& why) {
  if (isDataFolderHeld()) return dataFolderFor("Message key", why);
  own = platform::Descriptor(platform::openDataFolder(why));
  return own.get();
}

// The key of this installation: the key file's bytes when the product data
// folder has one, else the built-in constant. A key file that is empty, too
// long or holds a NUL byte cannot be used, and nothing is signed with it; nor
// with any key while the data folder is refused, as another user could have
// chosen the file. What is not a regular file of the user (a link, another
// user's file planted while the folder was open) is taken as missing.
bool loadMessageKey(std::string& key) {
  platform::Descriptor own;
  std::string why;
  const int folder = keyFolder(own, why);
  if (folder < 0) {
    logError("Message key file unusable: ", ("the product data folder is refused: " + why).c_str());
    return false;
  }
  const platform::Descriptor file(platform::openOwnFileAt(folder, kKeyFileName, O_RDONLY, 0));
  if (file.get() < 0) {
    if (errno != ENOENT) logWarning("Message key file taken as missing: ", whyNotOwnFile(errno).c_str());
    key.assign(std::begin(messageOriginConstant), std::end(messageOriginConstant));
    return true;
  }
  key.clear();
  bool readFailed = false;
  char chunk[4096];
  while (key.size() <= kMaxKeyLength) {
    const ssize_t n = read(file.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    readFailed = n < 0;
    if (n <= 0) break;
    key.append(chunk, static_cast<size_t>(n));
  }
  if (!readFailed && !key.empty() && key.size() <= kMaxKeyLength && key.find('\0') == std::string::npos) return true;
  const std::string path = platform::appDataDir() + "/ULVQUIBTessivane/" + kKeyFileName;
  logError("Message key file unusable: ", path.c_str());
  return false;
}

// Cuts the TimeValue text into the record's four pieces; a piece beyond the
// end of the text is empty, characters beyond the 16th are ignored.
bool setTimePieces(TessivaneMessage* message, const char* timeValue) {
  char** pieces[4] = {&message->timePiece1, &message->timePiece2, &message->timePiece3, &message->timePiece4};
  const std::size_t length = std::strlen(timeValue);
  for (int i = 0; i < 4; ++i) {
    const std::size_t start = std::min(kPieceBounds[i], length);
    const std::size_t end = std::min(kPieceBounds[i + 1], length);
    char* piece = duplicateString(std::string(timeValue + start, end - start).c_str());
    if (!piece) return false;
    *pieces[i] = piece;
  }
  return true;
}

std::string joinedTimePieces(const TessivaneMessage* message) {
  std::string joined = std::string(orEmpty(message->timePiece1)) + orEmpty(message->timePiece2) +
                       orEmpty(message->timePiece3) + orEmpty(message->timePiece4);
  if (joined.size() > kTimeValueDigits) joined.resize(kTimeValueDigits);
  return joined;
}

// The pieces read as one hexadecimal number, as the sender wrote it.
std::uint64_t messageTime(const TessivaneMessage* message) {
  CharBlock aligned = ownText(padLeft(joinedTimePieces(message).c_str(), kTimeValueDigits, ' '));
  if (!aligned) return 0;
  static constexpr int kShifts[4] = {16, 16, 20, 0};
  std::uint64_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string piece(aligned.get() + kPieceBounds[i], kPieceBounds[i + 1] - kPieceBounds[i]);
    value = (value | static_cast<std::uint32_t>(hexTextToLong(piece.c_str()))) << kShifts[i];
  }
  return value;
}

std::string hexNumber(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

bool isFresh(const TessivaneMessage* message, int64_t receivedAt) {
  const std::uint64_t now = static_cast<std::uint64_t>(receivedAt);
  const std::uint64_t sent = messageTime(message);
  if (now - sent <= kMaxMessageAge) return true;
  logWarning("TessivaneMessage now time value: ", hexNumber(now).c_str());
  logWarning("TessivaneMessage message time value: ", hexNumber(sent).c_str());
  logWarning("TessivaneMessage verify fail: ", "Replay attack");
  return false;
}

// The signed messages taken within the time window, by digest: a message
// that is sent again (captured and replayed) is not acted on twice.
class TakenMessages {
 public:
  // False when the message was taken before.
  bool take(const TessivaneMessage* message, int64_t receivedAt) {
    const std::uint64_t now = static_cast<std::uint64_t>(receivedAt);
    std::lock_guard<std::mutex> guard(lock_);
    // A message beyond the window is refused for its age anyway.
    for (auto entry = taken_.begin(); entry != taken_.end();)
      entry = now - entry->second > kMaxMessageAge ? taken_.erase(entry) : std::next(entry);
    return taken_.emplace(message->HashValue, messageTime(message)).second;
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::uint64_t> taken_;
};

TakenMessages takenMessages;

}  // namespace

// ---- Messages

int64_t getTimeValue() { return timeValueAt(std::time(nullptr)); }

int64_t timeValueAt(std::time_t now) {
  std::tm local{};
  if (now == static_cast<std::time_t>(-1) || !localtime_r(&now, &local)) return 0;
  const int64_t year = local.tm_year;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int64_t yearSeconds = leap ? 31622400 : 31536000;
  return (year - 115) * yearSeconds + ((int64_t{local.tm_mday} * 24 + local.tm_hour) * 60 + local.tm_min) * 60 +
         local.tm_sec;
}

TessivaneMessage* createMessage(const char* From, const char* To, const char* Instruction) {
  if (!From || !To) return nullptr;
  OwnedMessage message(static_cast<TessivaneMessage*>(allocZero(sizeof(TessivaneMessage))));
  if (!message) return nullptr;
  message->From = duplicateString(From);
  message->To = duplicateString(To);
  message->Instruction = duplicateString(Instruction);
  message->Message = duplicateString("");
  const bool copied = message->From && message->To && message->Message && (message->Instruction || !Instruction);
  if (!copied || !setTimePieces(message.get(), hexNumber(static_cast<std::uint64_t>(getTimeValue())).c_str()))
    return nullptr;
  message->HashValue = getMessageHash(message.get());
  return message.release();
}

char* getMessageHash(const TessivaneMessage* message) {
  if (!message) {
    LOG_NULL_PARAMETER("inputMessage");
    return nullptr;
  }
  std::string key;
  if (!loadMessageKey(key)) return nullptr;
  const char* const parts[] = {message->From,       message->To,         message->timePiece1,
                               message->timePiece2, message->timePiece3, message->timePiece4,
                               key.c_str(),         message->Instruction, message->Message};
  std::size_t size = 1;
  for (const char* part : parts) size += lengthOf(part);
  if (size >= 0x80000000u) return nullptr;
  CharBlock text = ownText(static_cast<char*>(allocZero(static_cast<uint32_t>(size))));
  if (!text) return nullptr;
  char* end = text.get();
  for (const char* part : parts) end = ::stpcpy(end, orEmpty(part));

  Sha512Context context;
  std::memset(&context, 0, sizeof context);
  sha512Init(&context);
  sha512Update(&context, text.get(), static_cast<uint32_t>(end - text.get()));
  uint8_t digest[64];
  sha512Final(&context, digest);
  std::memset(&context, 0, sizeof context);
  std::memset(text.get(), 0, size);  // it holds the key
  return digestToHex(digest);
}

TessivaneMessage* parseIPCMsg(const char* text) {
  OwnedMessage message(static_cast<TessivaneMessage*>(allocZero(sizeof(TessivaneMessage))));
  if (!message || !text) return message.release();
  message->From = getJsonValue(text, "From");
  message->To = getJsonValue(text, "To");
  message->Instruction = getJsonValue(text, "Instruction");
  // Every sender leaves Message empty, which the JSON reader gives as absent;
  // absent and empty sign alike, so both read as empty.
  message->Message = getJsonValue(text, "Message");
  if (!message->Message) message->Message = duplicateString("");
  message->HashValue = getJsonValue(text, "HashValue");

  CharBlock timeValue = ownText(getJsonValue(text, "TimeValue"));
  if (timeValue && std::strlen(timeValue.get()) >= kTimeValueBuffer) return nullptr;
  if (!message->Message || !setTimePieces(message.get(), timeValue ? timeValue.get() : "")) return nullptr;
  return message.release();
}

bool verifyMessage(const TessivaneMessage* message) { return verifyMessageAt(message, getTimeValue()); }

bool verifyMessageAt(const TessivaneMessage* message, int64_t receivedAt) {
  if (!message || !message->From || !message->To || !message->Instruction || !message->Message ||
      !message->HashValue)
    return false;
  if (!isFresh(message, receivedAt)) return false;
  CharBlock hash = ownText(getMessageHash(message));  // NULL has been reported
  if (!hash) return false;
  if (std::strcmp(hash.get(), message->HashValue) != 0) {
    logWarning("TessivaneMessage verify state: ", "Fail");
    return false;
  }
  logNormal("TessivaneMessage verify state: ", "Success");
  return true;
}

MessageCheck checkArrivedMessage(const TessivaneMessage* message, const platform::WindowMessage& window) {
  // A message handed to a window procedure directly, not through a receiver,
  // carries no time of arrival: it arrives now.
  const bool stamped = window.arrivedAt.time_since_epoch().count() != 0;
  const int64_t receivedAt =
      stamped ? timeValueAt(std::chrono::system_clock::to_time_t(window.arrivedAt)) : getTimeValue();
  if (!verifyMessageAt(message, receivedAt)) return MessageCheck::Refused;
  // Signed for another program: sent there, and brought here by someone else.
  if (window.windowClass != message->To) {
    logWarning("TessivaneMessage verify fail: ", "Addressed to another channel");
    return MessageCheck::Refused;
  }
  if (takenMessages.take(message, receivedAt)) return MessageCheck::Taken;
  logWarning("TessivaneMessage verify fail: ", "Already taken");
  return MessageCheck::TakenBefore;
}

void freeMessage(TessivaneMessage* message) {
  if (!message) return;
  for (char* field : {message->From, message->To, message->Instruction, message->Message, message->timePiece1,
                      message->timePiece2, message->timePiece3, message->timePiece4, message->HashValue})
    std::free(field);
  std::free(message);
}

// ---- Receivers

namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Ends the process at once: other threads keep running until the kernel
// stops them, so no destructor of this process may run under their feet.
[[noreturn]] void endProcess() { _exit(0); }

void runRoutine(void (*routine)(), const char* executeLine, const char* missingLine) {
  if (!routine) {
    logNormal(missingLine, "");
    return;
  }
  logNormal(executeLine, "");
  routine();
}

void runStart() { runRoutine(IPCCallbacks.start, "Execute start function", "No start function"); }
void runStop() { runRoutine(IPCCallbacks.stop, "Execute stop function", "No stop function"); }
void runRestart() { runRoutine(IPCCallbacks.restart, "Execute restart function", "No restart function"); }

void actOnWindowSuicide(OwnedMessage& message) {
  logNormal("Receive message: ", TessivaneInstruction_Suicide);
  IPCCallbacks.stopRequested.exchange(true);
  if (IPCCallbacks.final) {
    logNormal("Execute final function", "");
    IPCCallbacks.final();
    return;
  }
  logNormal("Execute exit", "");
  message.reset();
  endProcess();
}

void actOnWindowInstruction(OwnedMessage& message) {
  const char* instruction = message->Instruction;
  logNormal("Receive COPYDATA message: ", instruction);
  if (std::strcmp(instruction, TessivaneInstruction_Suicide) == 0) return actOnWindowSuicide(message);
  static const struct {
    const char* name;
    void (*run)();
  } kRoutines[] = {{TessivaneInstruction_Start, runStart},
                   {TessivaneInstruction_Stop, runStop},
                   {TessivaneInstruction_Restart, runRestart}};
  for (const auto& routine : kRoutines) {
    if (std::strcmp(instruction, routine.name) != 0) continue;
    logNormal("Receive message: ", instruction);
    routine.run();
    return;
  }
  logNormal("Receive UNKNOW instruction: ", instruction);
  logNormal("Receive UNKNOW message: ", message->Message);
}

int64_t receiveCopyData(const platform::WindowMessage& window) {
  OwnedMessage message(parseIPCMsg(copyDataText(window)));
  switch (checkArrivedMessage(message.get(), window)) {
    case MessageCheck::Refused: logWarning("[Warning] ", "Verify TessivaneMessage fail"); return kMessageRefused;
    case MessageCheck::TakenBefore: return kMessageTaken;
    case MessageCheck::Taken: break;
  }
  actOnWindowInstruction(message);
  return kMessageTaken;
}

void switchedOut() {
  if (IPCCallbacks.sessionFlag) {
    IPCCallbacks.sessionFlag->store(true);
  } else if (IPCCallbacks.final) {
    IPCCallbacks.final();
  } else {
    endProcess();
  }
}

void switchedIn() {
  if (IPCCallbacks.sessionFlag) IPCCallbacks.sessionFlag->store(false);
}

void receiveSessionChange(std::uint64_t change) {
  static const struct {
    std::uint64_t change;
    const char* line;
    void (*act)();
  } kChanges[] = {
      {platform::kConsoleConnect, "Receive connect signal", switchedIn},
      {platform::kConsoleDisconnect, "Receive disconnect signal", switchedOut},
      {platform::kRemoteConnect, "Receive remote connect signal", switchedIn},
      {platform::kRemoteDisconnect, "Receive remote disconnect signal", switchedOut},
      {platform::kSessionLock, "Receive windows lock signal", switchedOut},
      {platform::kSessionUnlock, "Receive windows unlock signal", switchedIn},
  };
  for (const auto& known : kChanges) {
    if (known.change != change) continue;
    logNormal(known.line, "");
    known.act();
    return;
  }
  logNormalInt("Receive unknow system signal: ", static_cast<int32_t>(change));
}

void logWindowReceiverFailure() {
  logWarning("[Catastrophic failure] Start Windows API IPC message receiver: ", "Fail");
}

void lockModeLine(const char* text) { logNormal("IPC Message Lock Mode: ", text); }

// One instruction lock of the channel, opened once and kept for the
// receiver's life, and probed without writing to it, so that a round costs
// two system calls a lock. Only a lock that another live process holds is an
// instruction: one left "held" by a sender that died is taken over, and one
// that cannot be opened or probed (no descriptors left, a file that is no
// lock or is another user's, who could hold it) is reported once and tried
// again in the next round.
class InstructionLock {
 public:
  InstructionLock(const char* channel, const char* instruction) {
    char name[kChannelBuffer];
    std::snprintf(name, sizeof name, "%s%s", channel, instruction);
    name_ = name;
  }

  bool isSignalled() {
    if (!mutex_ && !open()) return false;
    switch (mutex_->probe()) {
      case platform::ProbeResult::Held: return true;
      case platform::ProbeResult::Failed: reportOnce("Probe instruction lock fail: "); return false;
      case platform::ProbeResult::Abandoned: logWarning("Take over abandoned instruction lock: ", name_.c_str()); break;
      case platform::ProbeResult::Free: break;
    }
    reported_ = false;
    return false;
  }

 private:
  bool open() {
    mutex_ = openMutexLock(platform::utf8ToWideReplacing(name_).c_str());
    if (!mutex_) reportOnce("Open instruction lock fail: ");
    return mutex_ != nullptr;
  }
  void reportOnce(const char* message) {
    if (reported_) return;
    reported_ = true;
    logWarning(message, name_.c_str());
  }

  std::string name_;
  std::unique_ptr<platform::NamedMutex> mutex_;
  bool reported_ = false;
};

[[noreturn]] void lockSuicide() {
  lockModeLine("Recivie Suicide message");
  if (IPCCallbacks.final) {
    lockModeLine("Exec final function");
    IPCCallbacks.final();
  }
  endProcess();
}

void lockMonitorStart() {
  lockModeLine("Recivie MonitorStart message");
  hideNOWaitCommand(L"ULVQUIBTessivaneWorker -start");
}

void lockStart() {
  lockModeLine("Recivie start message");
  runStart();
}

void lockStop() {
  lockModeLine("Recivie stop message");
  runStop();
}

void lockRestart() {
  lockModeLine("Recivie restart message");
  runRestart();
}

// The channel's instruction locks in probing order, Suicide first.
class InstructionLocks {
 public:
  explicit InstructionLocks(const char* channel)
      : suicide_(channel, TessivaneInstruction_Suicide),
        others_{{{channel, TessivaneInstruction_MonitorStart}, lockMonitorStart},
                {{channel, TessivaneInstruction_Start}, lockStart},
                {{channel, TessivaneInstruction_Stop}, lockStop},
                {{channel, TessivaneInstruction_Restart}, lockRestart}} {}

  void probeRound() {
    if (suicide_.isSignalled()) lockSuicide();
    for (Probe& probe : others_) {
      if (!probe.lock.isSignalled()) continue;
      probe.act();
      sleepMs(100);
    }
  }

 private:
  struct Probe {
    InstructionLock lock;
    void (*act)();
  };
  InstructionLock suicide_;
  Probe others_[4];
};

using OwnedChannel = std::shared_ptr<char>;

OwnedChannel channelCopy(const char* channel) { return OwnedChannel(duplicateString(channel), &std::free); }

void startThread(OwnedChannel channel, void (*body)(const char*)) {
  try {
    std::thread([channel, body] { body(channel.get()); }).detach();
  } catch (const std::system_error&) {
    logError("Start IPC message receiver thread: ", "Fail");
  }
}

}  // namespace

void startIPCMsgReceiver(const char* channel) {
  if (!channel) {
    LOG_NULL_PARAMETER("inputChannel");
    return;
  }
  // Each receiver owns its copy of the channel for its whole life.
  OwnedChannel forWindow = channelCopy(channel);
  OwnedChannel forLock = channelCopy(channel);
  if (!forWindow || !forLock) return;  // reported by the copy
  startThread(std::move(forWindow), recvIPCMsgWin);
  startThread(std::move(forLock), recvIPCMsgLock);
  if (getOSVersion() & 0x1) {
    logNormal("IPC mode: ", "Windows API mode");
    return;
  }
  logNormal("IPC mode: ", "Cross platform + Windows API mode");
  sleepMs(500);
}

void recvIPCMsgWin(const char* channel) {
  if (!channel) {
    LOG_NULL_PARAMETER("inputChannel");
    return logWindowReceiverFailure();
  }
  char name[kChannelBuffer] = {0};
  copyString(name, sizeof name, channel);
  std::unique_ptr<platform::ChannelReceiver> window;
  if (!platform::ChannelWindow::find(name))
    window = platform::ChannelReceiver::create(name, ipcWndProc,
                                               [](const std::string& line) { logWarning(line.c_str(), ""); });
  if (!window) return logWindowReceiverFailure();
  logNormal("Windows API IPC message channel: ", name);
  logNormal("Start Windows API IPC message receiver: ", "Success");
  window->run();
  window.reset();  // the window goes before the line that says so
  logWindowReceiverFailure();
}

void recvIPCMsgLock(const char* channel) {
  if (!channel) {
    LOG_NULL_PARAMETER("inputChannel");
    return;
  }
  char name[kChannelBuffer] = {0};
  copyString(name, sizeof name, channel);
  if (IPCCallbacks.stopRequested.load()) return;
  InstructionLocks locks(name);
  while (!IPCCallbacks.stopRequested.load()) {
    locks.probeRound();
    sleepMs(50);
  }
}

int64_t ipcWndProc(const platform::WindowMessage& message) {
  if (message.kind == platform::MessageKind::CopyData) return receiveCopyData(message);
  if (message.kind == platform::MessageKind::SessionChange) receiveSessionChange(message.wParam);
  return 0;
}

const char* copyDataText(const platform::WindowMessage& message) {
  if (!message.data || !std::memchr(message.data, '\0', message.size)) return nullptr;
  return static_cast<const char*>(message.data);
}
