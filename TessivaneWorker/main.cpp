// ULVQUIBTessivaneWorker: one command per start, given as the program's
// arguments. The command text is the arguments joined with single blanks, so
// that a quoted path with blanks arrives whole and an unquoted one is rebuilt
// by the command that reads it.
#include "TessivaneWorker.h"

#include <string>

int main(int argc, char** argv) {
  std::string command = commandTextOf(argc, argv);
  // The system sees the low eight bits of the exit code: 61005 arrives as 77.
  return WinMain(nullptr, nullptr, command.data(), 0);
}
