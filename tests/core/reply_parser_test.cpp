#include "core_test_support.h"
#include "protocol/commands.h"
#include "protocol/crc16.h"
#include "protocol/reply_parser.h"

#include <gtest/gtest.h>

namespace {

using Log = std::vector<std::string>;

class ReplyParserTest : public testing::Test {
protected:
    void Send(const SCommandFrame& frame) { pending.NoteSentCommand(frame.by); }
    // One pass of the parser thread per byte.
    void Feed(const Bytes& bytes)
    {
        for (uint8_t by : bytes) {
            parser.OnByte(by, pending, actions);
            parser.CheckSilence(pending);
        }
    }
    void Silence(int nPolls)
    {
        for (int i = 0; i < nPolls; ++i) {
            parser.OnEmptyPoll(pending, actions);
            parser.CheckSilence(pending);
        }
    }
    int32_t PendingParam() const { return pending.Snapshot().m_nPendParam; }

    CPendingCommand pending;
    CRecordingActions actions;
    CReplyParser parser;
};

// Single-byte answers to a command that expects one (code 2, channel 3).
struct SAnswerCase {
    uint8_t by;
    Log log;
};

class SingleByteAnswer : public ReplyParserTest, public testing::WithParamInterface<SAnswerCase> {};

TEST_P(SingleByteAnswer, ActsOnceAndLeavesNothingPending)
{
    Send(SetCurrent(1, 3, 300));
    Feed({GetParam().by});
    EXPECT_EQ(actions.log, GetParam().log);
    EXPECT_EQ(PendingParam(), 0);
    EXPECT_EQ(parser.State(), EParserState::WaitHead);
    EXPECT_EQ(parser.Count(), 0);
}

// 0x55 is neither answer: it triggers no action, yet it uses up the wait like the other two.
INSTANTIATE_TEST_SUITE_P(Answers, SingleByteAnswer,
                         testing::Values(SAnswerCase{0x64, {"Accepted"}}, SAnswerCase{0x84, {"Refused(3)"}},
                                         SAnswerCase{0x55, {}}));

// The limit itself is still tolerated; the wait ends on the poll after it. With nothing pending,
// 0x64 can no longer be an acceptance, so the parser takes it as a head and waits for a length
// byte.
TEST_F(ReplyParserTest, SilenceEndsTheWaitOnThe101stEmptyPollAndALate0x64StartsAFrame)
{
    Send(SetOutputSwitch(1, 1, true));
    Silence(IDLE_LIMIT);
    EXPECT_EQ(PendingParam(), PARAM_OUTPUT_SWITCH);
    EXPECT_EQ(pending.Snapshot().m_nIdleCount, IDLE_LIMIT);
    Silence(1);
    EXPECT_EQ(PendingParam(), 0);
    EXPECT_EQ(pending.Snapshot().m_nIdleCount, 0);

    Feed({0x64});
    EXPECT_TRUE(actions.log.empty());
    EXPECT_EQ(parser.State(), EParserState::WaitLength);
}

// 0x11 is no head and is thrown away, but it still shows that the line is alive. Without the
// restart, the second run of polls would end the read.
TEST_F(ReplyParserTest, AByteRestartsTheSilenceCount)
{
    Send(ReadConfiguration(1));
    Silence(IDLE_LIMIT);
    Feed({0x11});
    Silence(IDLE_LIMIT);
    EXPECT_EQ(PendingParam(), PARAM_READ_CONFIG);
}

TEST_F(ReplyParserTest, ACommandSentDuringTheSilenceRestartsTheWait)
{
    Send(ReadConfiguration(1));
    Silence(IDLE_LIMIT);
    Send(SetCurrent(1, 2, 10));
    Silence(IDLE_LIMIT);
    EXPECT_EQ(PendingParam(), PARAM_CURRENT);
}

// One length byte gives the frame size only modulo 256. The 836 payload bytes plus 2 make 838, of
// which 0x46 (70) is kept, and 5 more bytes frame them. The parser tests for an end at 75, then
// every 256 bytes further: 331, 587 and at last 843.
TEST_F(ReplyParserTest, LongReportIsFoundAtTheRight256StepPosition)
{
    const Bytes frame = MakeReport(LampEntries(209));
    ASSERT_EQ(frame.size(), 843u);
    ASSERT_EQ(frame[1], 0x46);
    Send(ReadConfiguration(1));

    std::vector<int> tested;  // counts at which the end test failed
    for (uint8_t by : frame) {
        const int nExpected = parser.Expected();
        Feed({by});
        // Comparing the count with the old expectation leaves out the change made when the length
        // byte arrives; what remains is an end test that failed and moved on by 256.
        if (parser.State() == EParserState::Collect && parser.Expected() != nExpected && parser.Count() == nExpected)
            tested.push_back(nExpected);
    }
    EXPECT_EQ(tested, (std::vector<int>{75, 331, 587}));
    EXPECT_EQ(actions.log, (Log{"ResetTable", "ApplyReport(836)"}));
    ASSERT_EQ(actions.reports.size(), 1u);
    EXPECT_EQ(actions.reports[0], Bytes(frame.begin() + 4, frame.end() - 3));
    EXPECT_EQ(PendingParam(), 0);
}

TEST_F(ReplyParserTest, LengthByteZeroDropsTheHeadAndSearchesAgain)
{
    Feed({0x64, 0x00});
    EXPECT_EQ(parser.State(), EParserState::WaitHead);
    EXPECT_EQ(parser.Count(), 0);
    Feed(MakeReport(Hex("02 03 01 2C")));
    EXPECT_EQ(actions.log, (Log{"ApplyReport(4)"}));
}

// Length 1 gives 1 + 5 = 6 bytes in all, one fewer than the 7 that surround a payload. The payload
// length would come out as -1, and the parser must report 0 instead. The CRC covers the length
// byte and the one after it, and is sent low byte first.
TEST_F(ReplyParserTest, AFrameTooShortForItsAddressIsAReportWithoutEntries)
{
    // Length byte 1: six bytes whose tail and CRC check (found by fuzzing).
    Send(ReadConfiguration(1));
    Bytes frame = Hex("64 01 10");
    const uint16_t crc = Crc16(frame.data() + 1, 2);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    frame.push_back(0x84);
    Feed(frame);
    EXPECT_EQ(actions.log, (Log{"ResetTable", "ApplyReport(0)"}));
    EXPECT_EQ(PendingParam(), 0);
}

// A head is looked for only between frames. Payload bytes may take any value, so restarting on
// 0x64 would lose this report.
TEST_F(ReplyParserTest, AHeadByteInsideAFrameDoesNotRestartIt)
{
    const Bytes frame = MakeReport(Hex("64 64 64 64 02 01 00 64"));
    Feed(Bytes(frame.begin(), frame.begin() + 5));
    EXPECT_EQ(parser.State(), EParserState::Collect);
    EXPECT_EQ(parser.Count(), 5);
    Feed(Bytes(frame.begin() + 5, frame.end()));
    EXPECT_EQ(actions.log, (Log{"ApplyReport(8)"}));
    EXPECT_EQ(actions.reports.at(0), Hex("64 64 64 64 02 01 00 64"));
}

TEST_F(ReplyParserTest, BadCrcKeepsCollectingThenSilenceDropsIt)
{
    Send(ReadConfiguration(1));
    Bytes frame = MakeReport(Hex("02 03 01 2C"));
    // Changes the first CRC byte, which sits just before the second CRC byte and the tail.
    frame[frame.size() - 3] ^= 0x01;
    Feed(frame);
    EXPECT_TRUE(actions.log.empty());
    EXPECT_EQ(parser.State(), EParserState::Collect);
    // Length byte 6 put the first possible end at 11. After the failed check the parser cannot
    // tell a damaged frame from a longer one, so it waits for the end at 267.
    EXPECT_EQ(parser.Expected(), 11 + 256);

    Silence(IDLE_LIMIT + 1);
    EXPECT_EQ(parser.State(), EParserState::WaitHead);
    EXPECT_EQ(parser.Count(), 0);
    EXPECT_EQ(PendingParam(), 0);
    EXPECT_TRUE(actions.log.empty());
}

TEST_F(ReplyParserTest, MissingTailKeepsCollecting)
{
    Bytes frame = MakeReport(Hex("02 03 01 2C"));
    frame.back() = 0x85;
    Feed(frame);
    EXPECT_TRUE(actions.log.empty());
    EXPECT_EQ(parser.Expected(), 11 + 256);
}

// Which pending codes reset the table before a report is applied.
struct SReportCase {
    const char* name;
    SCommandFrame (*send)();  // nullptr: nothing pending
    Log log;
};

// A report settles whatever command was pending, but the table is cleared beforehand only for a
// configuration read; after other commands the report updates the existing records.
class ReportWhilePending : public ReplyParserTest, public testing::WithParamInterface<SReportCase> {};

TEST_P(ReportWhilePending, ResetsOnlyForAConfigurationRead)
{
    if (GetParam().send)
        Send(GetParam().send());
    Feed(MakeReport(Hex("02 03 01 2C")));
    EXPECT_EQ(actions.log, GetParam().log);
    EXPECT_EQ(PendingParam(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pending, ReportWhilePending,
    testing::Values(SReportCase{"Nothing", nullptr, {"ApplyReport(4)"}},
                    SReportCase{"ConfigurationRead", [] { return ReadConfiguration(1); }, {"ResetTable", "ApplyReport(4)"}},
                    SReportCase{"MaxCurrentAuto", [] { return SetMaxCurrent(1, 2, true, 0); }, {"ApplyReport(4)"}}),
    CaseName<SReportCase>);

// While a report is awaited, a single byte is not an answer. 0x84 is no head either, so it is
// skipped and the read goes on waiting.
TEST_F(ReplyParserTest, ARefusalWhileAReportIsExpectedIsDropped)
{
    Send(ReadConfiguration(1));
    Feed({0x84});
    EXPECT_TRUE(actions.log.empty());
    EXPECT_EQ(PendingParam(), PARAM_READ_CONFIG);
}

// The pending command is looked at before the collecting state. The 20 bytes gathered so far are
// given up, and 0x64 counts as the acceptance even if it belonged to the report.
TEST_F(ReplyParserTest, ACommandSentMidReportTakesTheNextByteAsItsAnswer)
{
    Send(ReadConfiguration(1));
    const Bytes frame = MakeReport(LampEntries(8));
    Feed(Bytes(frame.begin(), frame.begin() + 20));
    ASSERT_EQ(parser.Count(), 20);

    Send(SetOutputSwitch(1, 5, true));
    Feed({0x64});
    EXPECT_EQ(actions.log, (Log{"Accepted"}));
    EXPECT_EQ(parser.State(), EParserState::WaitHead);
    EXPECT_EQ(parser.Count(), 0);
    EXPECT_EQ(PendingParam(), 0);
}

// The handler notes a new command while the parser is still dealing with the old one's answer.
// Clearing must apply to the answered command alone, or the new one would lose its wait. Its own
// answer then names channel 2.
TEST_F(ReplyParserTest, ACommandSentWhileTheWindowActsStaysPending)
{
    Send(SetOutputSwitch(1, 1, true));
    actions.onAction = [this] {
        Send(SetBoost(1, 2, true, 120));
        actions.onAction = nullptr;
    };
    Feed({0x64});
    EXPECT_EQ(actions.log, (Log{"Accepted"}));
    EXPECT_EQ(PendingParam(), PARAM_BOOST_SWITCH);

    Feed({0x84});
    EXPECT_EQ(actions.log, (Log{"Accepted", "Refused(2)"}));
    EXPECT_EQ(PendingParam(), 0);
}

// Here the record has been replaced and restored by the time the parser clears it. It is still the
// answered command, so it must not survive as if it were new.
TEST_F(ReplyParserTest, ACommandPutBackAfterAFailedWriteIsStillClearedByItsAnswer)
{
    Send(SetOutputSwitch(1, 1, true));
    actions.onAction = [this] {
        const SPendingRecord previous = pending.NoteSentCommand(SetCurrent(1, 2, 9).by);
        pending.Restore(previous);
        actions.onAction = nullptr;
    };
    Feed({0x64});
    EXPECT_EQ(PendingParam(), 0);
}

TEST_F(ReplyParserTest, BytesAfterARecordPutBackStillRestartTheSilenceCount)
{
    Send(ReadConfiguration(1));
    Silence(90);  // the report is slow to begin
    // A command goes out while a byte arrives; its write fails and the read, with its count of 90,
    // is pending again.
    const SPendingRecord previous = pending.NoteSentCommand(SetCurrent(1, 2, 9).by);
    Feed({0x55});
    pending.Restore(previous);

    const Bytes report = MakeReport(LampEntries(2));
    Feed(Bytes(report.begin(), report.end() - 1));
    // Had the count gone on from 90, these polls would take it to 110, past the limit, and the
    // read would be dropped before its last byte.
    Silence(20);  // a pause mid-report, far below the limit since its last byte
    Feed({report.back()});
    EXPECT_EQ(actions.log, (Log{"ResetTable", "ApplyReport(8)"}));
    EXPECT_EQ(PendingParam(), 0);
}

// Frames whose only valid end lies at or beyond the end of the 1024-byte buffer.
struct SBufferCase {
    int nEntries;
    bool bApplied;
};

// With 255 entries the possible ends are 259, 515, 771 and 1027, so the frame is dropped at byte
// 771. With 273 they are 75, 331, 587, 843 and 1099, and it goes at 843. With 254 the last one,
// 1023, still fits.
class FrameBufferLimit : public ReplyParserTest, public testing::WithParamInterface<SBufferCase> {};

TEST_P(FrameBufferLimit, AFrameThatWouldOutgrowTheBufferIsDroppedNotStored)
{
    const Bytes frame = MakeReport(LampEntries(GetParam().nEntries));
    const int nSize = static_cast<int>(frame.size());
    Send(ReadConfiguration(1));

    int nDroppedAt = 0;
    for (int i = 0; i < nSize; ++i) {
        Feed({frame[static_cast<size_t>(i)]});
        if (!nDroppedAt && parser.State() == EParserState::WaitHead)
            nDroppedAt = i + 1;
    }
    if (GetParam().bApplied) {
        EXPECT_EQ(actions.log, (Log{"ResetTable", "ApplyReport(" + std::to_string(nSize - 7) + ")"}));
        EXPECT_EQ(nDroppedAt, nSize);
    } else {
        EXPECT_TRUE(actions.log.empty());
        // Dropped as soon as the next candidate end lay past the buffer.
        EXPECT_LE(nDroppedAt, FRAME_BUFFER_SIZE);
        EXPECT_GT(nDroppedAt, FRAME_BUFFER_SIZE - 256);
    }

    // The parser is in order again: the next report is taken in.
    Silence(IDLE_LIMIT + 1);
    actions.log.clear();
    Feed(MakeReport(Hex("02 03 01 2C")));
    EXPECT_EQ(actions.log, (Log{"ApplyReport(4)"}));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameBufferLimit,
                         testing::Values(SBufferCase{254, true},    // 1023 bytes: fits
                                         SBufferCase{255, false},   // 1027 bytes
                                         SBufferCase{273, false})); // 1099 bytes, length byte 0x46

TEST_F(ReplyParserTest, ResetReturnsToWaitHead)
{
    Feed(Hex("64 0A 10"));
    parser.Reset();
    EXPECT_EQ(parser.State(), EParserState::WaitHead);
    EXPECT_EQ(parser.Count(), 0);
}

} // namespace

namespace {

// The panel's parser on a line that may echo: the frame sent, what comes back (empty-poll passes
// between chunks), and what the window is told. A whole copy of the command is the adapter's
// echo, never the answer; one that breaks off answers nothing.
struct SEchoCase {
    const char* pszName;
    // One pass of the ring each, with one empty poll after it (a burst adapter's pause is shorter
    // than the panel's poll interval); the line falls silent after the last.
    std::vector<Bytes> chunks;
    Log log;
};
void PrintTo(const SEchoCase& c, std::ostream* os) { *os << c.pszName; }

const SCommandFrame ECHOED = SetCurrent(1, 3, 300);
Bytes EchoOf(const SCommandFrame& frame) { return Bytes(frame.by, frame.by + frame.nLength); }
Bytes Join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes EchoWithByte(int nAt, uint8_t by)
{
    Bytes echo = EchoOf(ECHOED);
    echo[static_cast<size_t>(nAt)] = by;
    return echo;
}

class PanelEcho : public ReplyParserTest, public testing::WithParamInterface<SEchoCase> {};

TEST_P(PanelEcho, IsNeverTheAnswer)
{
    pending.NoteSentCommand(ECHOED.by, ECHOED.nLength);
    for (const Bytes& chunk : GetParam().chunks) {
        Feed(chunk);
        Silence(1);
    }
    Silence(IDLE_LIMIT + 1);
    EXPECT_EQ(actions.log, GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PanelEcho,
    testing::Values(
        SEchoCase{"EchoThenAcceptance", {Join(EchoOf(ECHOED), {0x64})}, {"Accepted"}},
        SEchoCase{"EchoThenRefusal", {Join(EchoOf(ECHOED), {0x84})}, {"Refused(3)"}},
        SEchoCase{"EchoAloneFromASilentController", {EchoOf(ECHOED)}, {}},
        SEchoCase{"EchoInBurstsThenAcceptance",
                  {Bytes(ECHOED.by, ECHOED.by + 1), Bytes(ECHOED.by + 1, ECHOED.by + ECHOED.nLength), {0x64}},
                  {"Accepted"}},
        SEchoCase{"NoEchoAcceptance", {{0x64}}, {"Accepted"}},
        SEchoCase{"NoEchoRefusal", {{0x84}}, {"Refused(3)"}},
        SEchoCase{"AcceptanceThenNoise", {{0x64, 0x55, 0x12}}, {"Accepted"}},
        SEchoCase{"EchoDiffersInItsFourthByte", {Join(EchoWithByte(3, 0x02), {0x64})}, {}},
        SEchoCase{"EchoDiffersInItsLastByte", {Join(EchoWithByte(ECHOED.nLength - 1, 0x00), {0x64})}, {}}),
    [](const testing::TestParamInfo<SEchoCase>& p) { return std::string(p.param.pszName); });

TEST_F(ReplyParserTest, ALineSeenToEchoMustEchoEveryCommandWhole)
{
    pending.NoteSentCommand(ECHOED.by, ECHOED.nLength);
    Feed(Join(EchoOf(ECHOED), {0x64}));
    const SCommandFrame next = SetOutputSwitch(1, 4, true);
    pending.NoteSentCommand(next.by, next.nLength);
    // A lone 0x64 on a line known to echo is the head of an echo that never came whole.
    Feed({0x64});
    Silence(IDLE_LIMIT + 1);
    EXPECT_EQ(actions.log, Log{"Accepted"});
}

TEST_F(ReplyParserTest, AReportAfterTheEchoOfItsCommandIsTaken)
{
    // The automatic maximum's report begins as its command does, up to the value.
    const SCommandFrame command = SetMaxCurrent(1, 2, true, 0);
    const Bytes report = MakeReport({PARAM_MAX_CURRENT_AUTO, 2, 0x01, 0x90});
    for (const bool bEcho : {false, true}) {
        SCOPED_TRACE(bEcho ? "with echo" : "without");
        actions.log.clear();
        parser.Reset();
        pending.NoteSentCommand(command.by, command.nLength);
        Feed(bEcho ? Join(EchoOf(command), report) : report);
        EXPECT_EQ(actions.log, Log{"ApplyReport(4)"});
    }
}

}  // namespace

namespace {

TEST_F(ReplyParserTest, AReadsEchoHeldApartLongerThanTheHoldIsStillNoReport)
{
    // A stalled adapter hands on the echo's head alone, and the rest after the hold has passed:
    // the head is handed on, and the read's own frame then checks as a frame; it is still the
    // echo, and the report after it is the answer.
    const SCommandFrame read = ReadConfiguration(1);
    pending.NoteSentCommand(read.by, read.nLength);
    Feed({read.by[0]});
    Silence(ECHO_HOLD_POLLS + 1);
    EXPECT_TRUE(actions.log.empty());
    Feed(Bytes(read.by + 1, read.by + read.nLength));
    EXPECT_TRUE(actions.log.empty()) << "the read's own frame was taken for its report";
    EXPECT_EQ(PendingParam(), PARAM_READ_CONFIG);
    Feed(MakeReport({PARAM_OUTPUT_SWITCH, 1, 0, 1}));
    EXPECT_EQ(actions.log, (Log{"ResetTable", "ApplyReport(4)"}));
}

TEST_F(ReplyParserTest, ALineThatAnsweredWithNoEchoIsNotHeldForOneAgain)
{
    pending.NoteSentCommand(ECHOED.by, ECHOED.nLength);
    Feed({0x84});
    EXPECT_EQ(actions.log, Log{"Refused(3)"});
    // The next acceptance is taken as it comes, with no poll interval waited for an echo.
    const SCommandFrame next = SetOutputSwitch(1, 4, true);
    pending.NoteSentCommand(next.by, next.nLength);
    Feed({0x64});
    EXPECT_EQ(actions.log, (Log{"Refused(3)", "Accepted"}));
}

}  // namespace
