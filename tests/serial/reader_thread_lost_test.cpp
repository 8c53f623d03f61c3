// The panel's reader loop over a port whose device went away: a failed read counts as nothing
// read, so the loop idles at its usual pace and ends only when it is told to.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/serial/test_line.h"
#include "transport/comm_com.h"
#include "transport/reader_thread.h"
#include "transport/receive_ring.h"

namespace {

class CCountingPort : public CCommCOM {
public:
    int Read(uint8_t* pBuffer, uint32_t dwCapacity, uint32_t& dwReceived) override
    {
        const int nResult = CCommCOM::Read(pBuffer, dwCapacity, dwReceived);
        nLastResult = nResult;
        ++nReads;
        return nResult;
    }
    std::atomic<int> nReads{0};
    std::atomic<int> nLastResult{-1};
};

TEST(ReaderThreadLost, KeepsPollingAtItsPaceUntilStopped)
{
    std::string strWhyNot;
    const auto pLine = MakePullableLine(strWhyNot);
    if (!pLine)
        FAIL() << strWhyNot;
    CCountingPort port;
    SetLine(port, pLine->NearName());
    ASSERT_EQ(port.Open(), COMM_OK);
    pLine->PullOut(port);

    CReceiveRing ring(4096);
    uint8_t chunk[CHUNK_SIZE];
    std::atomic<bool> bRun{true};
    std::atomic<bool> bEnded{false};
    std::thread reader([&] {
        ReaderThreadProc(port, ring, chunk, [&] { return bRun.load(); });
        bEnded = true;
    });
    ASSERT_TRUE(AwaitCondition([&] { return port.nLastResult == COMM_LOST; }));
    // An idle interval: a reader that stopped sleeping after a failed read would read thousands
    // of times here.
    const int nBefore = port.nReads;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const int nDuring = port.nReads - nBefore;
    EXPECT_FALSE(bEnded) << "the reader ended by itself";
    bRun = false;
    reader.join();
    EXPECT_GE(nDuring, 1);
    EXPECT_LE(nDuring, 400 / POLL_MS + 2);
    EXPECT_TRUE(ring.Empty());
}

}  // namespace
