#pragma once
// Message: the signed instructions the programs send each other, and the two
// receivers (a channel window and a set of named mutexes) that act on them.
//
// A message is dated by the time value and signed with a SHA-512 digest over
// its fields and the message key. The key is the built-in
// messageOriginConstant, unless the product data folder holds the file
// "ULVQUIBTessivaneMessageKey", whose bytes are then the key of every program
// of the installation.
#include <atomic>
#include <cstdint>
#include <ctime>

namespace platform {
struct WindowMessage;
}

constexpr const char TessivaneInstruction_Suicide[] = "TessivaneInstruction_Suicide";
constexpr const char TessivaneInstruction_Start[] = "TessivaneInstruction_Start";
constexpr const char TessivaneInstruction_Stop[] = "TessivaneInstruction_Stop";
constexpr const char TessivaneInstruction_Restart[] = "TessivaneInstruction_Restart";
constexpr const char TessivaneInstruction_MonitorStart[] = "TessivaneInstruction_MonitorStart";

// Every field is a heap text owned by the record, NULL when absent. The four
// time pieces are characters [0,3), [3,7), [7,11) and [11,16) of the
// TimeValue text.
struct TessivaneMessage {
  char* From;
  char* To;
  char* Instruction;
  char* Message;
  char* timePiece1;
  char* timePiece2;
  char* timePiece3;
  char* timePiece4;
  char* HashValue;
};

// ---- Messages

// Seconds of the system's own count, read from the local time; 0 when the
// local time cannot be read. Only differences between two values matter.
int64_t getTimeValue();
// NULL for a NULL From or To, or no memory.
TessivaneMessage* createMessage(const char* From, const char* To, const char* Instruction);
// 128 upper-case hex digits; NULL on no memory or an unusable key file.
char* getMessageHash(const TessivaneMessage* message);
// NULL on no memory or a TimeValue of 20 characters or more.
TessivaneMessage* parseIPCMsg(const char* text);
// The time value of a moment.
int64_t timeValueAt(std::time_t moment);
// Complete, made 0 to 2 seconds ago, and correctly signed.
bool verifyMessage(const TessivaneMessage* message);
// The same, judged at the receiver's time value receivedAt.
bool verifyMessageAt(const TessivaneMessage* message, int64_t receivedAt);

// What a receiving window makes of a message that reached it: its age is
// judged at the moment it arrived, not when the window procedure gets to it;
// it is refused unless its To names the window's class (a message signed for
// another program is not acted on here); and a message is taken once: the
// same signed text sent again within its time window (captured and replayed)
// is not acted on again.
enum class MessageCheck { Refused, Taken, TakenBefore };
MessageCheck checkArrivedMessage(const TessivaneMessage* message, const platform::WindowMessage& window);

// A receiving window procedure's answer to a copy-data instruction, so that
// its sender learns whether it was taken (acted on now or before).
constexpr int64_t kMessageRefused = 0;
constexpr int64_t kMessageTaken = 1;
// The payload of a copy-data message as text; NULL when it holds no NUL.
const char* copyDataText(const platform::WindowMessage& message);
void freeMessage(TessivaneMessage* message);

// ---- Receivers

// What a program wants done on an instruction; written before
// startIPCMsgReceiver, read by the receivers when an instruction arrives.
struct IPCCallbackSlots {
  void (*start)();
  void (*restart)();
  void (*final)();
  void (*stop)();
  // Set true while the session is locked or disconnected. Without it, a lock
  // or disconnect runs final (or ends the process).
  std::atomic<bool>* sessionFlag;
  // Set by an accepted Suicide window message; ends the named-mutex receiver.
  std::atomic<bool> stopRequested;
};
extern IPCCallbackSlots IPCCallbacks;

// Starts the window receiver and the named-mutex receiver on the channel as
// detached threads.
void startIPCMsgReceiver(const char* channel);
// Thread bodies. The named-mutex receiver probes the channel's instruction
// locks every 50 ms; only a lock that another live process holds counts as an
// instruction (not one that cannot be opened, nor one whose holder died).
void recvIPCMsgWin(const char* channel);
void recvIPCMsgLock(const char* channel);
// Window procedure of the channel window: signed instructions (answered
// kMessageTaken or kMessageRefused) and session changes.
int64_t ipcWndProc(const platform::WindowMessage& message);
