#include "transport/reader_thread.h"

#include "transport/comm_com.h"
#include "transport/receive_ring.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

void Idle() { std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS)); }

} // namespace

int ReaderThreadProc(CCommCOM& port, CReceiveRing& ring, uint8_t* pChunk, const std::function<bool()>& bKeepRunning)
{
    // A chunk must be able to fit into an otherwise empty ring, or waiting for room would never end.
    const int32_t nCapacity = std::min(CHUNK_SIZE, ring.Size() - 1);
    while (bKeepRunning()) {
        uint32_t dwCount = 0;
        port.Read(pChunk, static_cast<uint32_t>(nCapacity), dwCount);  // only the count matters
        const int32_t nCount = static_cast<int32_t>(std::min<uint32_t>(dwCount, static_cast<uint32_t>(nCapacity)));
        if (nCount == 0) {
            Idle();
            continue;
        }
        // No room: keep the chunk and wait for the parser, rather than overwrite unread bytes.
        while (!ring.Append(pChunk, nCount)) {
            if (!bKeepRunning())
                return 0;
            Idle();
        }
    }
    return 0;
}
