#pragma once
// The simulator's end of the serial line: a pseudo-terminal it creates or a real device, the
// line's behaviours (sim_line_model.h), the injected line faults, and a clean end on a signal.

#include "tools/orvex-sim/sim_line_model.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class CSimController;

// The speeds a line can be opened at (--baud), the controller's among them.
constexpr uint32_t SIM_BAUD_RATES[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

struct SSimLineOptions {
    std::string strDevice;   // empty: make a pseudo-terminal
    std::string strLink;     // symlink to the pseudo-terminal's client end
    std::string strLog;      // every frame received, one hex line each
    // Every frame received and what was done with it: "FRAME => ANSWER delay MS at SECONDS",
    // ANSWER "-" for none, SECONDS since the epoch when the answer began to go out.
    std::string strAnswerLog;
    // Without any behaviour the controller hears at once and answers at once.
    SSimLineBehaviour behaviour;
    CLineTiming timing = CONTROLLER_LINE;
    bool bNoise = false;     // random bytes after every answer
    std::string strControl;  // Unix socket taking control lines (sim_control.h)
};

// Runs until SIGINT, SIGTERM or the parent's end; prints the client's path first, on its own
// line. Every controller hears every byte and answers its own device number. Returns the process
// exit status.
int RunSimLine(const SSimLineOptions& options, std::deque<CSimController>& controllers);
