#pragma once
// The simulator's control channel: one text line changes the simulated controllers while a
// client is connected, and gets one line back ("ok" or "error: ...").
//   lamp CH normal|open|short [ADDRESS]
//   silent on|off [ADDRESS]
//   refuse CH on|off [ADDRESS]
//   channel-fault CH on|off [ADDRESS]
//   delay MS [ADDRESS]        milliseconds before each answer, 0 to 60000
//   delay-next MS [ADDRESS]   the same for the next answer only
//   ping
// Without ADDRESS a line applies to every device number the simulator answers.

#include <string>
#include <deque>

class CSimController;

std::string ApplyControlLine(const std::string& strLine, std::deque<CSimController>& controllers);
