#pragma once
// One soak: the panel logic with its real worker threads against orvex-sim with line noise.
// Every command is made the way the operator makes it (clicks and typing on the in-memory host)
// and must get exactly its own answer.

#include "bench/soak/process_usage.h"

#include <cstdint>
#include <string>
#include <vector>

struct SSoakOptions {
    int nCommands = 10000;
    int nIdleSeconds = 10;
    // Line quiet this long counts as the end of an answer and its noise, as an operator's pause.
    int nQuietMs = 30;
};

struct SSoakFigures {
    int nCommands = 0;         // commands sent after the first configuration read
    int nReports = 0;          // of them answered with a report (automatic maximum current)
    int nBoostOn = 0;          // boost commands that switched the boost on
    int nBoostOff = 0;         // and off
    int nLost = 0;             // answered by no action on the window (dropped, or noise taken as the answer)
    int nDoubled = 0;          // more than one action for one command
    int nMessages = 0;         // message boxes (refusals, send failures)
    std::vector<std::string> messageTexts;  // the first few of them
    int nSimFrames = 0;        // frames the simulator logged
    int nFramesSent = 0;       // frames the panel sent, configuration reads included
    std::vector<std::string> tableMismatches;  // panel's table against its own belief and the simulator's state
    SProcessUsage start;       // connected, configuration read
    SProcessUsage warm;        // after the warm-up commands
    SProcessUsage end;         // after the last command and the final read
    int64_t nLineBytes = 0;    // bytes received, all kept in the ring (it never wrapped)
    double dSeconds = 0;       // the commands' wall time
    double dIdleCpuPercent = 0;
    bool Passed() const;
};

// Throws std::runtime_error when the soak cannot run at all (no simulator, no line, an operation
// that the window would not take).
SSoakFigures RunSoak(const SSoakOptions& options);
