// A stand-in for the tray monitor, for the worker's suites: it holds the
// monitor's single-instance mutex, serves the monitor's channel and appends
// one line per verified instruction to the file STAND_IN_RECORD names:
//   "<pid> started"             when it is up
//   "<pid> <instruction> <from>" for each instruction, with " taken before"
//                               when the same signed text came again
// Suicide ends it with exit code 0, as the monitor quits.
#include "Message.h"
#include "Tool.h"
#include "platform/channel.h"
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr const char* kChannel = "ULVQUIBTessivaneMonitor.exe";

void record(const std::string& what) {
  const char* path = std::getenv("STAND_IN_RECORD");
  if (!path) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = std::to_string(getpid()) + " " + what + "\n";
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

struct MessageDeleter {
  void operator()(TessivaneMessage* message) const { freeMessage(message); }
};

int64_t onMessage(const platform::WindowMessage& message) {
  if (message.kind != platform::MessageKind::CopyData || !message.data || message.size == 0) return 0;
  std::unique_ptr<TessivaneMessage, MessageDeleter> parsed(parseIPCMsg(copyDataText(message)));
  switch (checkArrivedMessage(parsed.get(), message)) {
    case MessageCheck::Refused: record("unverified"); return kMessageRefused;
    // The same signed text within its second: the worker sent the same
    // instruction twice, or someone replays it.
    case MessageCheck::TakenBefore:
      record(std::string(parsed->Instruction) + " " + parsed->From + " taken before");
      return kMessageTaken;
    case MessageCheck::Taken: break;
  }
  record(std::string(parsed->Instruction) + " " + parsed->From);
  if (std::strcmp(parsed->Instruction, TessivaneInstruction_Suicide) == 0) _exit(0);
  return kMessageTaken;
}

}  // namespace

int main() {
  // A monitor that was ended leaves the mutex abandoned: the second try takes it.
  std::unique_ptr<platform::NamedMutex> single(getMutexLock(L"ULVQUIBTessivaneMonitor.exe", 500));
  if (!single) single.reset(getMutexLock(L"ULVQUIBTessivaneMonitor.exe", 0));
  if (!single) {
    record("second instance");
    return 0;
  }
  std::unique_ptr<platform::ChannelReceiver> receiver = platform::ChannelReceiver::create(kChannel, onMessage);
  if (!receiver) {
    record("no channel");
    return 1;
  }
  record("started");
  receiver->run();
  return 0;
}
