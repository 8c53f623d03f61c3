// The simulated controller in-process: its answers byte for byte, and its full report read back by
// the panel's own parser and decoder.

#include "tools/orvex-sim/sim_controller.h"

#include "protocol/commands.h"
#include "protocol/crc16.h"
#include "protocol/report_decoder.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FrameBytes(const SCommandFrame& frame) { return Bytes(frame.by, frame.by + frame.nLength); }

// Start() comes before Feed() or a look at m_pSim, which is null until then. The parser test
// builds its own controller instead, because it needs a table filled in beforehand.
class SimController : public ::testing::Test {
protected:
    void Start(int32_t nAddress = 1, SSimFaults faults = {})
    {
        CChannelTable table{};
        ResetTable(table);
        m_pSim = std::make_unique<CSimController>(table, nAddress, faults);
    }
    Bytes Feed(const Bytes& bytes)
    {
        Bytes answer;
        // OnByte() may return a part of the answer at any byte, so the parts are joined in order.
        // Bytes sent too early, in the middle of a frame, would therefore show up in the
        // comparison too.
        for (uint8_t by : bytes) {
            const Bytes part = m_pSim->OnByte(by);
            answer.insert(answer.end(), part.begin(), part.end());
        }
        return answer;
    }
    Bytes Feed(const SCommandFrame& frame) { return Feed(FrameBytes(frame)); }

    std::unique_ptr<CSimController> m_pSim;
};

TEST_F(SimController, FullReportIs843BytesAndItsLengthByteCarriesTheLowEightBits)
{
    Start();
    const Bytes report = Feed(ReadConfiguration(1));
    ASSERT_EQ(report.size(), 843u);
    static_assert(SIM_REPORT_LENGTH == 843);
    EXPECT_EQ(report[0], FRAME_HEAD);
    // 838 is 0x346, which does not fit in one byte, so only 0x46 is sent. The whole report is 5
    // bytes longer than L.
    EXPECT_EQ(report[1], 0x46);  // L = 838
    EXPECT_EQ(report[842], FRAME_TAIL);
    // The CRC runs over bytes 1 to 839, leaving out the head, the two CRC bytes and the tail. The
    // CRC is stored low byte first, at 840 and 841.
    const uint16_t crc = Crc16(report.data() + 1, 843 - 4);
    EXPECT_EQ(report[840], crc & 0xFF);
    EXPECT_EQ(report[841], crc >> 8);
}

// The panel's parser with a configuration read pending, as it runs on the window's side.
class CPanelSide : public IReplyActions, public IReportEffects {
public:
    // The leading :: is needed here and in ApplyReport(), since the member's name hides the free
    // function of the same name.
    void ResetTable() override { ::ResetTable(table); }
    void ApplyReport(const uint8_t* p, int n) override { ::ApplyReport(p, n, table, nAddress, *this); ++nReports; }
    void Accepted() override {}
    void Refused(int) override {}
    void CommitPage() override {}
    void ShowChannelFault(int) override {}
    void RefreshPage() override {}

    CChannelTable table{};
    int32_t nAddress = 0;
    int nReports = 0;
};

TEST_F(SimController, PanelParserRebuildsTheWholeTableFromTheReport)
{
    CChannelTable table{};
    ResetTable(table);
    // The values differ by channel, so swapped or shifted channels fail the comparison. 300 + n
    // needs more than one byte, and 60000 + n is above 32767, so it would come back wrong if read
    // as a signed 16-bit number.
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        table[n].nCurrent = 17 * n;
        table[n].nMaxCurrent = 300 + n;
        table[n].nMaxCurrentAuto = n % 2;
        table[n].nFrequency = n + 1;
        table[n].nTriggerSource = n % 3 == 0;
        table[n].nDelay = 60000 + n;
        table[n].nLampState = n % 3;
        table[n].nBoostPercent = 1000 - n;
    }
    CSimController sim(table, 9, {});
    const SCommandFrame read = ReadConfiguration(9);
    Bytes report;
    for (int i = 0; i < read.nLength; ++i) {
        const Bytes part = sim.OnByte(read.by[i]);
        report.insert(report.end(), part.begin(), part.end());
    }

    CPendingCommand pending;
    // The parser is handed the pending command with every byte, so the read has to be noted before
    // the first report byte goes in.
    pending.NoteSentCommand(read.by);
    CReplyParser parser;
    parser.Reset();
    CPanelSide panel;
    for (uint8_t by : report)
        parser.OnByte(by, pending, panel);
    ASSERT_EQ(panel.nReports, 1);
    // The panel's address starts at 0, so a 9 here was filled in while the report was applied.
    EXPECT_EQ(panel.nAddress, 9);
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        EXPECT_EQ(panel.table[n], sim.Table()[n]) << "channel " << n + 1;
}

TEST_F(SimController, AcceptsASettingAndAppliesIt)
{
    Start();
    EXPECT_EQ(Feed(SetCurrent(1, 3, 250)), Bytes{ANSWER_ACCEPTED});
    // Commands count channels from 1 and the table from 0, so channel 3 is entry 2.
    EXPECT_EQ(m_pSim->Table()[2].nCurrent, 250);
}

TEST_F(SimController, RefusesACurrentAboveTheMaximumAndKeepsItsState)
{
    Start();
    EXPECT_EQ(Feed(SetCurrent(1, 3, 401)), Bytes{ANSWER_REFUSED});
    EXPECT_EQ(m_pSim->Table()[2].nCurrent, 0);
}

TEST_F(SimController, RefusedChannelGets0x84AndNothingChanges)
{
    SSimFaults faults;
    faults.refusedChannels = {4};
    Start(1, faults);
    EXPECT_EQ(Feed(SetBoost(1, 4, true, 300)), Bytes{ANSWER_REFUSED});
    EXPECT_EQ(m_pSim->Table()[3].nBoostOn, 0);
    // The same command to channel 5 is accepted, which shows that the refusal belongs to channel 4
    // and not to the setting.
    EXPECT_EQ(Feed(SetBoost(1, 5, true, 300)), Bytes{ANSWER_ACCEPTED});
}

TEST_F(SimController, FrameWithBadCrcGetsNoAnswerAndTheNextFrameIsRecognised)
{
    Start();
    Bytes bad = FrameBytes(SetOutputSwitch(1, 1, true));
    // One flipped bit is enough, as a CRC-16 detects every single-bit error.
    bad[8] ^= 0x01;
    std::vector<Bytes> logged;
    m_pSim->m_onFrame = [&](const Bytes& frame) { logged.push_back(frame); };
    EXPECT_TRUE(Feed(bad).empty());
    // The gap is signalled before the second frame, so this covers recovery after a pause, not
    // frames sent back to back.
    m_pSim->OnGap();
    EXPECT_EQ(Feed(SetOutputSwitch(1, 2, true)), Bytes{ANSWER_ACCEPTED});
    EXPECT_EQ(m_pSim->Table()[0].nOutputOn, 0);
    EXPECT_EQ(m_pSim->Table()[1].nOutputOn, 1);
    // The hook sees the bad frame as well as the good one, although the bad one gets no answer.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], bad);
}

TEST_F(SimController, FrameForAnotherAddressGetsNoAnswer)
{
    Start(3);
    EXPECT_TRUE(Feed(SetOutputSwitch(1, 1, true)).empty());
    EXPECT_EQ(m_pSim->Table()[0].nOutputOn, 0);
}

TEST_F(SimController, NewDeviceNumberTakesEffectAfterTheAnswer)
{
    Start(1);
    EXPECT_EQ(Feed(SetDeviceNumber(1, 5)), Bytes{ANSWER_ACCEPTED});
    // The change itself was answered under the old number 1. From here on 1 gets silence and 5
    // gets the report.
    EXPECT_TRUE(Feed(ReadConfiguration(1)).empty());
    EXPECT_EQ(Feed(ReadConfiguration(5)).size(), 843u);
}

TEST_F(SimController, AutomaticMaximumIsAnsweredWithTheMeasuredValue)
{
    Start();
    m_pSim->SetMeasured(2, 0x0123);
    // The 0 passed along with automatic mode is not what ends up in the table; the measured 0x0123
    // is.
    const Bytes report = Feed(SetMaxCurrent(1, 2, true, 0));
    ASSERT_EQ(report.size(), 11u);
    // The value travels high byte first, 0x01 then 0x23, the reverse of the CRC's order.
    EXPECT_EQ(Bytes(report.begin() + 4, report.begin() + 8), (Bytes{PARAM_MAX_CURRENT_AUTO, 2, 0x01, 0x23}));
    EXPECT_EQ(m_pSim->Table()[1].nMaxCurrent, 0x0123);
    EXPECT_EQ(m_pSim->Table()[1].nMaxCurrentAuto, 1);
}

TEST_F(SimController, CorruptReportFailsItsCrc)
{
    SSimFaults faults;
    faults.bCorruptReport = true;
    Start(1, faults);
    const Bytes report = Feed(ReadConfiguration(1));
    // The length stays right, so the CRC is what gives the damage away.
    ASSERT_EQ(report.size(), 843u);
    const uint16_t crc = Crc16(report.data() + 1, 843 - 4);
    EXPECT_NE(report[840] | (report[841] << 8), crc);
}

TEST_F(SimController, SilentControllerAppliesNothingAndAnswersNothing)
{
    SSimFaults faults;
    faults.bSilent = true;
    Start(1, faults);
    EXPECT_TRUE(Feed(ReadConfiguration(1)).empty());
    EXPECT_TRUE(Feed(SetOutputSwitch(1, 1, true)).empty());
    // An empty answer alone would not reveal a setting applied in silence, so the table is checked
    // too.
    EXPECT_EQ(m_pSim->Table()[0].nOutputOn, 0);
}

} // namespace
