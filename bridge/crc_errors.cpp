#include "bridge/crc_errors.h"

#include "protocol/crc16.h"
#include "protocol/frame.h"

#include <cstddef>

namespace {

// The length byte holds only the low eight bits of a report's length, as the parser knows.
constexpr size_t LENGTH_WRAP = 256;

} // namespace

int CrcErrorsIn(const std::vector<uint8_t>& received)
{
    int nErrors = 0;
    size_t i = 0;
    while (i + 2 < received.size()) {
        if (received[i] != FRAME_HEAD || received[i + 2] != FRAME_FUNC) {
            ++i;
            continue;
        }
        bool bTailSeen = false;
        size_t nFrameEnd = 0;
        for (size_t n = received[i + 1] + 5u; i + n <= received.size(); n += LENGTH_WRAP) {
            if (received[i + n - 1] != FRAME_TAIL)
                continue;
            bTailSeen = true;
            const auto nGot = static_cast<uint16_t>(received[i + n - 3] | (received[i + n - 2] << 8));
            if (Crc16(received.data() + i + 1, static_cast<int>(n - 4)) == nGot) {
                nFrameEnd = i + n;
                break;
            }
        }
        if (nFrameEnd != 0) {
            i = nFrameEnd;
        } else if (bTailSeen) {
            ++nErrors;
            ++i;
        } else {
            ++i;
        }
    }
    return nErrors;
}
