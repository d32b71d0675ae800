#pragma once
// The server's six daemons started on ports picked free just before; another
// process may take one in between, so the start is tried again on new ports.
#include <cstdint>

#include "Tessivane.h"
#include "support/Loopback.h"

namespace testenv {

// Fills `ports` and `daemons`; false when no try started all six.
inline bool startDaemonsOnFreePorts(int32_t (&ports)[kPortCount], const char* certificate, const char* key,
                                    MHD_Daemon* (&daemons)[kDaemonCount]) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    for (int32_t& port : ports) port = freePort();
    if (startDaemons(ports, certificate, key, kTlsPriorities, daemons) == kDaemonCount) return true;
    stopDaemons(daemons);
  }
  return false;
}

}  // namespace testenv
