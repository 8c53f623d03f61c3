// The line misbehaves: the test stands at the far end of the pty and writes what it likes.
#include "tests/faults/fault_fixture.h"

#include <algorithm>

namespace {

// Channel 1 and 2 fully reported in their output and current groups.
std::vector<uint8_t> PageZeroReport()
{
    return ReportFrame(Concat({Entry16(PARAM_OUTPUT_SWITCH, 1, 1), Entry16(PARAM_MAX_CURRENT_MANUAL, 1, 300),
                               Entry16(PARAM_CURRENT, 1, 120), Entry16(PARAM_OUTPUT_SWITCH, 2, 0),
                               Entry16(PARAM_MAX_CURRENT_MANUAL, 2, 300), Entry16(PARAM_CURRENT, 2, 80)}));
}

// Line noise as a controller's line may carry it; holds no head byte, which would open a frame.
const std::vector<uint8_t> NOISE = {0x00, 0xFF, 0x84, 0x10, 0x55, 0x06, 0x63, 0x65, 0xAA, 0x84};

} // namespace

// Noise before a report and between single-byte answers is skipped; every answer still goes
// to its own command.
TEST_F(CFaultTest, NoiseBeforeAndBetweenAnswersIsSkipped)
{
    ConnectToPty();
    STOP_IF_NOT_READY();
    std::vector<uint8_t> line = Concat({NOISE, PageZeroReport(), NOISE});
    m_pPty->WriteBytes(line);
    int32_t nSent = static_cast<int32_t>(line.size());
    ASSERT_TRUE(AwaitRingDrained(nSent));
    ASSERT_TRUE(AwaitNothingPending());
    ASSERT_EQ(Record(1).nOutputOn, 1) << "the report behind the noise was not applied";
    ASSERT_EQ(Record(2).nCurrent, 80);

    // Off, on, off: each answered 0x64 and followed by noise that must not be read as anything.
    for (const bool bOn : {false, true, false}) {
        ASSERT_TRUE(Click(COLUMN_LEFT, bOn ? ROLE_OUTPUT_ON : ROLE_OUTPUT_OFF));
        ASSERT_EQ(m_pPty->ReadBytes(11), ToBytes(SetOutputSwitch(1, 1, bOn)));
        line = Concat({{ANSWER_ACCEPTED}, NOISE});
        m_pPty->WriteBytes(line);
        nSent += static_cast<int32_t>(line.size());
        ASSERT_TRUE(AwaitRingDrained(nSent));
        ASSERT_TRUE(AwaitNothingPending());
        EXPECT_EQ(Record(1).nOutputOn, bOn ? 1 : 0);
    }
    EXPECT_TRUE(m_host.Messages().empty()) << "a stray 0x84 was taken for a refusal";
}

// A report longer than the frame buffer is dropped without storing past the buffer (the
// sanitizer builds watch the store); the bytes after the drop hold no head byte, so the next
// report is recognised at once.
TEST_F(CFaultTest, ReportLongerThanTheFrameBufferIsDropped)
{
    ConnectToPty();
    STOP_IF_NOT_READY();
    std::vector<uint8_t> entries;
    for (int i = 0; i < 280; ++i) {
        const std::vector<uint8_t> entry = Entry16(PARAM_CURRENT, 1 + i % CHANNEL_COUNT, 0x0101);
        entries.insert(entries.end(), entry.begin(), entry.end());
    }
    const std::vector<uint8_t> tooLong = ReportFrame(entries);
    ASSERT_GT(tooLong.size(), static_cast<size_t>(FRAME_BUFFER_SIZE));
    ASSERT_EQ(std::count(tooLong.begin() + FRAME_BUFFER_SIZE - END_SEARCH_STEP, tooLong.end(), FRAME_HEAD), 0)
        << "the frame's last bytes must not open a frame of their own";

    const std::vector<uint8_t> good = PageZeroReport();
    const std::vector<uint8_t> line = Concat({tooLong, good});
    m_pPty->WriteBytes(line);
    ASSERT_TRUE(AwaitRingDrained(static_cast<int32_t>(line.size())));
    ASSERT_TRUE(AwaitNothingPending());
    // Only the short report was applied: the long one would have set every current to 257.
    EXPECT_EQ(Record(1).nCurrent, 120);
    EXPECT_EQ(Record(3).nCurrentValid, 0);
    EXPECT_TRUE(m_host.Messages().empty());
}

// While the refusal box is open the parser waits on the window thread, but the reader keeps
// taking bytes off the line; a report that came meanwhile is applied once the box is closed.
TEST_F(CFaultTest, BytesArrivingWhileAMessageBoxIsOpenAreKept)
{
    ConnectToPty();
    STOP_IF_NOT_READY();
    int32_t nSent = static_cast<int32_t>(PageZeroReport().size());
    m_pPty->WriteBytes(PageZeroReport());
    ASSERT_TRUE(AwaitRingDrained(nSent));
    ASSERT_TRUE(AwaitNothingPending());

    const std::vector<uint8_t> meanwhile = ReportFrame(Entry16(PARAM_CURRENT, 5, 123));
    bool bReaderKeptGoing = false;
    bool bAppliedTooEarly = true;
    const int32_t nExpected = nSent + 1 + static_cast<int32_t>(meanwhile.size());
    m_host.SetMessageBoxCallback([&](const std::string&) {
        m_pPty->WriteBytes(meanwhile);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AWAIT_MS);
        while (m_pDlg->Ring().WritePos() != nExpected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        bReaderKeptGoing = m_pDlg->Ring().WritePos() == nExpected;
        bAppliedTooEarly = Record(5).nCurrentValid != 0;
    });

    ASSERT_TRUE(Click(COLUMN_LEFT, ROLE_OUTPUT_OFF));
    ASSERT_EQ(m_pPty->ReadBytes(11), ToBytes(SetOutputSwitch(1, 1, false)));
    m_pPty->WriteBytes({ANSWER_REFUSED});
    ASSERT_TRUE(AwaitRingDrained(nExpected));
    ASSERT_TRUE(m_host.PumpUntil([&] { return Record(5).nCurrent == 123; }, AWAIT_MS))
        << "the report that arrived during the box was lost";
    m_host.SetMessageBoxCallback(nullptr);
    EXPECT_TRUE(bReaderKeptGoing) << "the reader stopped while the box was open";
    EXPECT_FALSE(bAppliedTooEarly) << "the report was applied while the parser should wait";
    EXPECT_EQ(m_host.Messages(), std::vector<std::string>{"通道1数据异常！"});
    EXPECT_EQ(Record(1).nOutputOn, 1) << "the refused setting reached the table";
}

// Disconnecting while the parser is blocked on a hand-over to the window thread: the disconnect
// carries the waiting actions out, both workers end, and nothing hangs.
TEST_F(CFaultTest, DisconnectWhileTheParserWaitsOnTheWindowThread)
{
    ConnectToPty();
    STOP_IF_NOT_READY();
    const std::vector<uint8_t> report = PageZeroReport();
    m_pPty->WriteBytes(report);
    // No pumping here: once the parser has taken the report's last byte it can only wait.
    const int32_t nEnd = static_cast<int32_t>(report.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AWAIT_MS);
    while (m_pDlg->Ring().ReadPos() != nEnd && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(m_pDlg->Ring().ReadPos(), nEnd);
    ASSERT_EQ(Record(1).nOutputValid, 0) << "the report was applied without the window thread";

    ASSERT_TRUE(m_host.Click(IDC_CONNECT));
    EXPECT_FALSE(m_pDlg->IsConnected());
    EXPECT_FALSE(m_pDlg->WorkersRunning());
    EXPECT_EQ(m_host.GetText(IDC_STATUS), TEXT_NOT_CONNECTED);
    EXPECT_EQ(Record(1).nOutputOn, 1) << "the action the parser waited for was lost";
    EXPECT_EQ(Record(2).nCurrent, 80);
}
