#pragma once
// Stand-ins for the parts of the monitor that debug mode, the About box and
// the screenshots call, so that their suites run without the program: the
// balloons shown are recorded, the texts are the English ones.
#include <string>
#include <vector>

namespace doubles {

std::vector<std::wstring> balloons();
void clearBalloons();
// Puts the monitor state back to its start values.
void resetMonitorState();

}  // namespace doubles
