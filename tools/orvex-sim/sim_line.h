#pragma once
// The simulator's end of the serial line: a pseudo-terminal it creates or a real device, the
// timing of a 19200-baud line, the injected line faults, and a clean end on a signal.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class CSimController;

// One byte at 19200 baud, 8N1: ten bit times.
constexpr int64_t SIM_BYTE_TIME_NS = 10LL * 1000000000LL / 19200;
// Silence that ends a frame still incomplete (about three and a half byte times, rounded up).
constexpr int SIM_GAP_MS = 3;

struct SSimLineOptions {
    std::string strDevice;   // empty: make a pseudo-terminal
    std::string strLink;     // symlink to the pseudo-terminal's client end
    std::string strLog;      // every frame received, one hex line each
    // Every frame received and what was done with it: "FRAME => ANSWER delay MS at SECONDS",
    // ANSWER "-" for none, SECONDS since the epoch when the answer began to go out.
    std::string strAnswerLog;
    // Bytes take the time they take on the wire, both ways. Without it, answers still wait for
    // the command's wire time (a controller cannot answer what has not reached it), and go out
    // at once.
    bool bPace = false;
    bool bNoise = false;     // random bytes after every answer
    std::string strControl;  // Unix socket taking control lines (sim_control.h)
};

// Runs until SIGINT, SIGTERM or the parent's end; prints the client's path first, on its own
// line. Every controller hears every byte and answers its own device number. Returns the process
// exit status.
int RunSimLine(const SSimLineOptions& options, std::deque<CSimController>& controllers);
