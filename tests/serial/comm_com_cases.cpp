// The serial port's result codes and data paths over a real line; the same cases run natively
// against the POSIX implementation and under Wine against the Win32 one.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <numeric>

#include "tests/serial/test_line.h"
#include "transport/comm_com.h"

namespace {

// Has a zero byte in the middle and bytes above 0x7F, so a path that treats data as text or as
// seven bits would show.
const std::vector<uint8_t> FRAME = {0x64, 0x06, 0x10, 0x01, 0x03, 0x01, 0x00, 0x64, 0x3A, 0xB5, 0x84};

// Counts up from 7 and wraps past 255: byte 248 is 255, byte 249 is 0 and byte 256 is 7 again.
std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), uint8_t{7});
    return bytes;
}

// Gives each test its own line and a port that is set to the near end but not yet opened.
class SerialLine : public testing::Test {
protected:
    void SetUp() override
    {
        std::string strWhyNot;
        m_pLine = MakeTestLine(strWhyNot);
        // A fatal failure in SetUp keeps the test body from running, so the tests may use m_pLine
        // unchecked.
        if (!m_pLine)
            FAIL() << strWhyNot;
        SetLine(port, m_pLine->NearName());
    }

    // Waits until the near end's driver holds exactly n bytes.
    void AwaitQueued(uint32_t n)
    {
        uint32_t dwQueued = 0;
        // Waits for at least n, so that too many bytes end the wait as well and are then caught by
        // the exact comparison.
        ASSERT_TRUE(AwaitCondition([&] { return (dwQueued = m_pLine->QueuedAtNear(port)) >= n; }))
            << "queued " << dwQueued << " of " << n;
        ASSERT_EQ(dwQueued, n);
    }

    // Declared before port and so destroyed after it: the port goes while its line still exists.
    std::unique_ptr<CTestLine> m_pLine;
    CCommCOM port;
};

TEST_F(SerialLine, OpenAndCloseCodes)
{
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.Close(), COMM_CLOSE_NOT_OPEN);
    ASSERT_EQ(port.Open(), COMM_OK);
    EXPECT_TRUE(port.IsOpen());
    // A second Open has its own code and must leave the open port as it was.
    EXPECT_EQ(port.Open(), COMM_ALREADY_OPEN);
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(port.Close(), COMM_OK);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.Close(), COMM_CLOSE_NOT_OPEN);
    // Settings survive, and the port opens again.
    EXPECT_EQ(port.m_strPort, m_pLine->NearName());
    EXPECT_EQ(port.Open(), COMM_OK);
}

TEST_F(SerialLine, SecondOpenOfTheSamePortFails)
{
    // A line that cannot refuse a second open says why, and the test is skipped rather than
    // failed.
    if (const std::string strWhy = m_pLine->WhySecondOpenIsNotRefused(); !strWhy.empty())
        GTEST_SKIP() << strWhy;
    ASSERT_EQ(port.Open(), COMM_OK);
    CCommCOM other;
    SetLine(other, m_pLine->NearName());
    EXPECT_EQ(other.Open(), COMM_OPEN_FAILED);
    EXPECT_FALSE(other.IsOpen());
    EXPECT_EQ(other.OpenFailure().kind, EOpenFailure::Busy) << other.OpenFailure().strReason;
    ASSERT_EQ(port.Close(), COMM_OK);
    // The same object that was refused succeeds once the first lets go, and its recorded failure
    // goes back to None.
    EXPECT_EQ(other.Open(), COMM_OK);
    EXPECT_EQ(other.OpenFailure().kind, EOpenFailure::None);
}

TEST_F(SerialLine, BadNamesFailToOpen)
{
    std::vector<std::string> names = m_pLine->MissingNames();
    names.push_back("");
    for (const std::string& strName : names) {
        port.m_strPort = strName;
        EXPECT_EQ(port.Open(), COMM_OPEN_FAILED) << strName;
        EXPECT_FALSE(port.IsOpen()) << strName;
        // The reason is the system's own: no such port (Windows: file not found).
        EXPECT_EQ(port.OpenFailure().kind, EOpenFailure::Missing) << strName << ": " << port.OpenFailure().strReason;
        EXPECT_FALSE(port.OpenFailure().strReason.empty()) << strName;
    }
}

TEST_F(SerialLine, FailedConfigurationLeavesThePortClosed)
{
    port.m_strPort = m_pLine->NotAPortName();
    // The name exists but is no serial line, so the failure differs from that of a missing port.
    // Close then reports that nothing is open, and the same object can still open a real port.
    EXPECT_EQ(port.Open(), COMM_CONFIG_FAILED);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.OpenFailure().kind, EOpenFailure::NotSerial) << port.OpenFailure().strReason;
    EXPECT_EQ(port.Close(), COMM_CLOSE_NOT_OPEN);
    port.m_strPort = m_pLine->NearName();
    EXPECT_EQ(port.Open(), COMM_OK);
}

TEST_F(SerialLine, FrameArrivesByteForByte)
{
    ASSERT_EQ(port.Open(), COMM_OK);
    // The odd starting value shows whether the call sets the count at all; the other tests use 99
    // the same way.
    uint32_t dwWritten = 99;
    EXPECT_EQ(port.Write(FRAME.data(), static_cast<uint32_t>(FRAME.size()), dwWritten), COMM_OK);
    EXPECT_EQ(dwWritten, FRAME.size());
    EXPECT_EQ(m_pLine->ReceiveAtFar(FRAME.size()), FRAME);
}

// A line that takes nothing (held by flow control) fails the write as stalled once the frame's
// wire time and the margin have passed, not sooner; nothing of it goes out once the line moves.
TEST_F(SerialLine, AWriteTheLineDoesNotTakeStallsAtItsBound)
{
    ASSERT_EQ(port.Open(), COMM_OK);
    m_pLine->HoldOutput(port, true);
    uint32_t dwWritten = 99;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.Write(FRAME.data(), static_cast<uint32_t>(FRAME.size()), dwWritten), COMM_STALLED);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(dwWritten, 0u);
    EXPECT_GE(took, std::chrono::milliseconds(port.WriteBoundMs(static_cast<uint32_t>(FRAME.size()))));

    m_pLine->HoldOutput(port, false);
    const std::vector<uint8_t> next = Pattern(5);
    ASSERT_EQ(port.Write(next.data(), static_cast<uint32_t>(next.size()), dwWritten), COMM_OK);
    EXPECT_EQ(m_pLine->ReceiveAtFar(next.size()), next);
}

// The bound is the bytes' wire time with the port's settings, and the margin.
TEST(SerialPort, WriteBoundFollowsTheLineSettings)
{
    const struct {
        uint32_t dwBaud;
        uint8_t byByteSize;
        uint8_t byParity;
        uint8_t byStopBits;
        uint32_t dwCount;
        uint64_t ullWireMs;
    } cases[] = {
        {19200, 8, NOPARITY_CODE, ONESTOPBIT_CODE, 11, 6},  // 110 bits: 5.73 ms
        {19200, 8, NOPARITY_CODE, ONESTOPBIT_CODE, 0, 0},
        {9600, 8, NOPARITY_CODE, ONESTOPBIT_CODE, 11, 12},
        {115200, 8, NOPARITY_CODE, ONESTOPBIT_CODE, 843, 74},
        {19200, 7, 2, 2, 11, 7},  // 7E2: eleven bits a byte, 6.31 ms
    };
    for (const auto& c : cases) {
        CCommCOM port;
        port.m_dwBaudRate = c.dwBaud;
        port.m_byByteSize = c.byByteSize;
        port.m_byParity = c.byParity;
        port.m_byStopBits = c.byStopBits;
        EXPECT_EQ(port.WriteBoundMs(c.dwCount), c.ullWireMs + WRITE_MARGIN_MS) << c.dwBaud << " baud, " << c.dwCount;
    }
}

TEST_F(SerialLine, ReadsWhatIsQueued)
{
    ASSERT_EQ(port.Open(), COMM_OK);
    const auto bytes = Pattern(10);
    m_pLine->SendFromFar(bytes);
    // Read takes what is queued at that moment; without this wait it could find only part of the
    // ten bytes.
    AwaitQueued(10);
    std::vector<uint8_t> buffer(256, 0xEE);
    uint32_t dwReceived = 99;
    EXPECT_EQ(port.Read(buffer.data(), 256, dwReceived), COMM_OK);
    ASSERT_EQ(dwReceived, 10u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buffer.begin()));
    // The first place after the data keeps its filler, so no more was written than was reported.
    EXPECT_EQ(buffer[10], 0xEE);
}

TEST_F(SerialLine, ReadIsCappedAtTheCapacity)
{
    ASSERT_EQ(port.Open(), COMM_OK);
    const auto bytes = Pattern(300);
    m_pLine->SendFromFar(bytes);
    AwaitQueued(300);
    std::vector<uint8_t> buffer(300, 0xEE);
    uint32_t dwReceived = 0;
    // Of 300 queued bytes the first call takes 256 and leaves 44 for the second. The byte at 256
    // would be 7 if the cap were passed; it must still be 0xEE.
    EXPECT_EQ(port.Read(buffer.data(), 256, dwReceived), COMM_OK);
    ASSERT_EQ(dwReceived, 256u);
    EXPECT_EQ(buffer[256], 0xEE);
    EXPECT_EQ(port.Read(buffer.data() + 256, 256, dwReceived), COMM_OK);
    ASSERT_EQ(dwReceived, 44u);
    EXPECT_EQ(buffer, bytes);
}

TEST_F(SerialLine, ReadWithNothingQueuedReturnsNothing)
{
    ASSERT_EQ(port.Open(), COMM_OK);
    uint8_t buffer[256];
    uint32_t dwReceived = 99;
    // An empty queue is told apart from a read that brought bytes by the code as well as by the
    // count of 0.
    EXPECT_EQ(port.Read(buffer, sizeof buffer, dwReceived), COMM_NOTHING);
    EXPECT_EQ(dwReceived, 0u);
}

TEST_F(SerialLine, ClosedPortNeitherWritesNorReadsNorWaits)
{
    uint8_t buffer[16] = {};
    for (int nRound = 0; nRound < 2; ++nRound) {  // never opened, then opened and closed
        uint32_t dwCount = 99;
        EXPECT_EQ(port.Write(FRAME.data(), 11, dwCount), COMM_NOT_OPEN);
        EXPECT_EQ(dwCount, 0u);
        dwCount = 99;
        EXPECT_EQ(port.Read(buffer, sizeof buffer, dwCount), COMM_NOT_OPEN);
        EXPECT_EQ(dwCount, 0u);
        EXPECT_EQ(port.WaitForInput(10), COMM_NOT_OPEN);
        ASSERT_EQ(port.Open(), COMM_OK);
        ASSERT_EQ(port.Close(), COMM_OK);
    }
    // Neither the refused writes nor the opening and closing put a byte on the line.
    EXPECT_TRUE(m_pLine->ReceiveAtFar(1, std::chrono::milliseconds(200)).empty());
}

TEST_F(SerialLine, SetTimeoutReturnsThePreviousValue)
{
    // 1000 is the value in force before the first call. Each call hands back what the one before
    // it set, and the change is accepted on an open port too.
    EXPECT_EQ(port.SetTimeout(50), 1000u);
    EXPECT_EQ(port.SetTimeout(7), 50u);
    ASSERT_EQ(port.Open(), COMM_OK);
    EXPECT_EQ(port.SetTimeout(1000), 7u);
    EXPECT_EQ(port.m_dwTimeout, 1000u);
    EXPECT_TRUE(port.IsOpen());
}

// WaitForInput: returns as bytes arrive, waits out its time when none come, and is not fooled
// by bytes that arrived and were read before it began. (On a closed port: above.)
using CClock = std::chrono::steady_clock;

// Far below the waits that a missed wake-up would cost, far above any scheduling delay.
constexpr uint32_t LONG_WAIT_MS = 60000;
constexpr auto WOKEN_WITHIN = std::chrono::seconds(20);

TEST_F(SerialLine, WaitReturnsWhenAByteArrives)
{
    ASSERT_EQ(port.Open(), COMM_OK);
    // The wait blocks its thread, so it runs in a second one. The future from std::async joins
    // when destroyed: if the test fails early, it still lasts until the wait returns.
    auto waiting = std::async(std::launch::async, [&] {
        const auto start = CClock::now();
        const int nResult = port.WaitForInput(LONG_WAIT_MS);
        return std::pair{nResult, CClock::now() - start};
    });
    // Gives the wait time to begin, so that the byte wakes it rather than being found at once;
    // either order must end in COMM_OK.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m_pLine->SendFromFar({0x64});
    ASSERT_EQ(waiting.wait_for(WOKEN_WITHIN), std::future_status::ready) << "the byte did not end the wait";
    const auto [nResult, waited] = waiting.get();
    EXPECT_EQ(nResult, COMM_OK);
    EXPECT_LT(waited, WOKEN_WITHIN);
    uint8_t by = 0;
    uint32_t dwReceived = 0;
    // The wait only announces the byte; it is still there to be read.
    EXPECT_EQ(port.Read(&by, 1, dwReceived), COMM_OK);
    EXPECT_EQ(by, 0x64);
}

TEST_F(SerialLine, WaitCountsQueuedBytesButNotThoseAlreadyRead)
{
    ASSERT_EQ(port.Open(), COMM_OK);
    m_pLine->SendFromFar(FRAME);
    AwaitQueued(static_cast<uint32_t>(FRAME.size()));
    // A time of 0 only looks. The second wait also succeeds, because waiting takes nothing from
    // the queue.
    EXPECT_EQ(port.WaitForInput(0), COMM_OK);
    EXPECT_EQ(port.WaitForInput(LONG_WAIT_MS), COMM_OK);

    std::vector<uint8_t> buffer(256);
    uint32_t dwReceived = 0;
    ASSERT_EQ(port.Read(buffer.data(), 256, dwReceived), COMM_OK);
    ASSERT_EQ(dwReceived, FRAME.size());
    // The queue is empty now; a wait that remembered the earlier arrival would wrongly answer
    // COMM_OK here.
    EXPECT_EQ(port.WaitForInput(0), COMM_NOTHING);
    for (const uint32_t dwMs : {1u, 250u}) {
        const auto start = CClock::now();
        EXPECT_EQ(port.WaitForInput(dwMs), COMM_NOTHING) << dwMs;
        // Only the lower bound is checked, since scheduling may add to the time but nothing may
        // cut it short.
        EXPECT_GE(CClock::now() - start, std::chrono::milliseconds(dwMs)) << dwMs;
    }
}

// A device that goes away (a USB adapter pulled out) ends a wait in progress, and every
// operation on the port then says so until it is closed.
TEST(SerialPortLost, EveryOperationSaysTheDeviceWentAway)
{
    std::string strWhyNot;
    const auto pLine = MakePullableLine(strWhyNot);
    if (!pLine)
        FAIL() << strWhyNot;
    CCommCOM port;
    SetLine(port, pLine->NearName());
    ASSERT_EQ(port.Open(), COMM_OK);

    auto waiting = std::async(std::launch::async, [&] { return port.WaitForInput(LONG_WAIT_MS); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // lets the wait begin first
    pLine->PullOut(port);
    ASSERT_EQ(waiting.wait_for(WOKEN_WITHIN), std::future_status::ready) << "the loss did not end the wait";
    EXPECT_EQ(waiting.get(), COMM_LOST);

    // The loss is lasting: a wait that begins after it also reports it, rather than running out
    // its time as on a quiet line.
    EXPECT_EQ(port.WaitForInput(LONG_WAIT_MS), COMM_LOST);
    uint8_t buffer[16] = {};
    uint32_t dwCount = 99;
    EXPECT_EQ(port.Read(buffer, sizeof buffer, dwCount), COMM_LOST);
    EXPECT_EQ(dwCount, 0u);
    dwCount = 99;
    EXPECT_EQ(port.Write(FRAME.data(), static_cast<uint32_t>(FRAME.size()), dwCount), COMM_LOST);
    EXPECT_EQ(dwCount, 0u);
    // A lost port still counts as open until Close is called, and that Close succeeds.
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(port.Close(), COMM_OK);
    EXPECT_FALSE(port.IsOpen());
}

TEST(SerialPort, DestroyingAnOpenPortClosesIt)
{
    std::string strWhyNot;
    const auto pLine = MakeTestLine(strWhyNot);
    if (!pLine)
        FAIL() << strWhyNot;
    {
        // Leaves its scope without a Close, so only the destructor can free the line. Where a line
        // refuses a second open, the Open below would fail if it did not.
        CCommCOM first;
        SetLine(first, pLine->NearName());
        ASSERT_EQ(first.Open(), COMM_OK);
    }
    CCommCOM second;
    SetLine(second, pLine->NearName());
    EXPECT_EQ(second.Open(), COMM_OK);
}

}  // namespace
