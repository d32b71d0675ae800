// ULVQUIBTessivaneWorker: one command per start, given as the program's
// arguments. The command text is the arguments joined with single blanks, so
// that a quoted path with blanks arrives whole; the arguments after the
// command also go to the worker apart, as the system gave them.
#include "TessivaneWorker.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::string command = commandTextOf(argc, argv);
  const std::vector<std::string> arguments(argc > 2 ? argv + 2 : argv + argc, argv + argc);
  // The system sees the low eight bits of the exit code: 61005 arrives as 77.
  return WinMain(nullptr, nullptr, command.data(), 0, arguments);
}
