// ULVQUIBTessivaneMonitor: the tray monitor. It takes no arguments.
#include "TessivaneMonitor.h"

#include <unistd.h>

int main() {
  // The Keeper and the instruction receivers are detached and may still run;
  // no destructor of this process may run under their feet.
  _exit(wWinMain(nullptr, nullptr, nullptr, 0));
}
