// The controller misbehaves, the line is sound: orvex-sim's fault options at the far end.
#include "tests/faults/fault_fixture.h"

#include "protocol/commands.h"

// No answer at all: the configuration read and a later command are each forgotten after the
// idle limit, silently, and the table keeps what it held.
TEST_F(CFaultTest, SilentControllerCommandsAreDroppedAfterTheIdleLimit)
{
    StartSim({"--silent"});
    STOP_IF_NOT_READY();
    OpenPanel();
    const CChannelTable initial = m_pDlg->Channels();
    Connect();
    STOP_IF_NOT_READY();
    EXPECT_EQ(m_pDlg->Pending().m_nPendParam, PARAM_READ_CONFIG);
    ASSERT_TRUE(AwaitNothingPending()) << "the unanswered configuration read stayed pending";
    EXPECT_EQ(m_pDlg->Channels(), initial);

    // Channel 1's output group as if reported, so that its switch can be used.
    const std::vector<uint8_t> payload = Entry16(PARAM_OUTPUT_SWITCH, 1, 0);
    m_pDlg->ReplyActions().ApplyReport(payload.data(), static_cast<int>(payload.size()));
    const CChannelTable before = m_pDlg->Channels();
    ASSERT_TRUE(Click(COLUMN_LEFT, ROLE_OUTPUT_ON));
    ASSERT_TRUE(m_pSim->WaitForLog(HexText(SetOutputSwitch(1, 1, true)))) << "the command never reached the line";
    EXPECT_EQ(m_pDlg->Pending().m_nPendParam, PARAM_OUTPUT_SWITCH);
    ASSERT_TRUE(AwaitNothingPending()) << "the unanswered command stayed pending";
    EXPECT_EQ(m_pDlg->Channels(), before);
    EXPECT_TRUE(m_host.Messages().empty());
    EXPECT_TRUE(m_host.IsChecked(IDC_L_OUTPUT_ON)) << "the page keeps what the operator chose";
}

// A refusal names the pending channel and leaves that channel's record alone.
TEST_F(CFaultTest, RefusalShowsTheChannelAndKeepsItsRecord)
{
    ConnectToSim({"--refuse", "3"});
    STOP_IF_NOT_READY();
    ASSERT_TRUE(m_host.Click(IDC_PAGE1));
    const SChannelSettings channel3 = Record(3);
    ASSERT_EQ(channel3.nOutputOn, 0);

    ASSERT_TRUE(Click(COLUMN_LEFT, ROLE_OUTPUT_ON));
    ASSERT_TRUE(m_host.PumpUntil([&] { return !m_host.Messages().empty() && m_pDlg->Pending().m_nPendParam == 0; },
                                 AWAIT_MS));
    EXPECT_EQ(m_host.Messages(), std::vector<std::string>{"通道3数据异常！"});
    EXPECT_EQ(Record(3), channel3);
    EXPECT_TRUE(m_host.IsChecked(IDC_L_OUTPUT_ON)) << "the page keeps what the operator chose";
}

// A report whose CRC is wrong is never applied: the parser gives up when it outgrows the frame
// buffer, the read is dropped after silence, and the line serves the next command as usual.
TEST_F(CFaultTest, CorruptedReportIsDroppedAndTheLineRecovers)
{
    StartSim({"--corrupt-report"});
    STOP_IF_NOT_READY();
    OpenPanel();
    const CChannelTable initial = m_pDlg->Channels();
    Connect();
    STOP_IF_NOT_READY();
    ASSERT_TRUE(AwaitNothingPending()) << "the configuration read stayed pending";
    EXPECT_EQ(m_pDlg->Channels(), initial);
    EXPECT_TRUE(m_host.Messages().empty());
    EXPECT_GT(m_pDlg->Ring().ReadPos(), 260) << "no report came back at all";

    const std::vector<uint8_t> payload = Entry16(PARAM_OUTPUT_SWITCH, 1, 0);
    m_pDlg->ReplyActions().ApplyReport(payload.data(), static_cast<int>(payload.size()));
    ASSERT_TRUE(Click(COLUMN_LEFT, ROLE_OUTPUT_ON));
    ASSERT_TRUE(m_host.PumpUntil([&] { return Record(1).nOutputOn == 1 && m_pDlg->Pending().m_nPendParam == 0; },
                                 AWAIT_MS))
        << "the acceptance after the dropped report was not taken in";
}
