#pragma once
// Instruction: sending an instruction to another program of the system, the
// way its receivers listen (Message.h): a signed window message to the
// channel's window when one runs, then the channel's instruction mutex, held
// for 100 ms. Both block the calling thread until the receiving window
// procedure has returned (or replied early) and the mutex has been held.
//
// The worker names sender and instruction; the monitor sends only Suicide,
// under its own name, and passes the target alone.

// The From of each sending program's instructions.
constexpr const char kMonitorSenderName[] = "ULVQUIBTessivaneMonitor.exe";
constexpr const char kWorkerSenderName[] = "TessivaneWorker";

// Worker: From "TessivaneWorker". False for a NULL To or an empty Instruction.
bool sendIPCMsg(const char* To, const char* Instruction);
// Monitor: Suicide from "ULVQUIBTessivaneMonitor.exe". False for a NULL To.
bool sendIPCMsg(const char* To);
// Either of the above for code that both programs link: From is the sending
// program's name.
bool sendIPCMsgAs(const char* From, const char* To, const char* Instruction);
// Worker, to a target that runs: as sendIPCMsg, but a window that is not
// found is a failure too (false), as a running target without a window (not
// yet made, or in another folder of named objects) did not take it.
bool sendIPCMsgToRunning(const char* To, const char* Instruction);

// False only when the target's window was found and did not take the
// instruction (refused it, or, for any instruction but Suicide, went away or
// took no connection or gave no answer within the send time-out): its sender
// learns that it was not delivered. No window is no failure: the target does
// not run, and the mutex signal is given all the same. A NULL argument is
// reported and nothing is sent (true).
bool sendIPCMsgWin(const char* From, const char* To, const char* Instruction);
bool sendIPCMsgWin(const char* To);
