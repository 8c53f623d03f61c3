#include "tools/orvexctl/line_wait.h"

#include <algorithm>
#include <thread>

namespace {

// A fifth of a byte time at 19200 baud: the answer is seen well within one byte of arriving.
constexpr std::chrono::microseconds LINE_RECHECK{100};

} // namespace

// The serial port's Read takes only what has arrived and has no wait of its own, so the line is
// looked at again after a slice far shorter than a byte takes on the wire.
void WaitForLine(CCommCOM& /*port*/, std::chrono::steady_clock::duration most)
{
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(most, LINE_RECHECK));
}
