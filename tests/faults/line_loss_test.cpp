// The line goes away under the panel, or the port refuses to write.
#include "tests/faults/fault_fixture.h"

// The simulator ends mid-session, closing the pty's far end: commands fail with the send
// message, nothing crashes or hangs, the disconnect works, and a new simulator can be reached.
TEST_F(CFaultTest, LineVanishingMidSessionThenReconnect)
{
    ConnectToSim();
    STOP_IF_NOT_READY();
    ASSERT_EQ(Record(1).nLampState, 0);
    m_pSim.reset();

    const SPendingRecord before = m_pDlg->Pending();
    const CChannelTable table = m_pDlg->Channels();
    ASSERT_TRUE(Click(COLUMN_LEFT, ROLE_OUTPUT_ON));
    EXPECT_EQ(m_host.Messages(), std::vector<std::string>{TEXT_SEND_FAILED});
    // The command pending is still the one before; its idle count goes on with the parser's polls.
    EXPECT_EQ(m_pDlg->Pending().m_nPendParam, before.m_nPendParam);
    EXPECT_EQ(m_pDlg->Pending().m_nPendChannel, before.m_nPendChannel);
    EXPECT_TRUE(m_pDlg->WorkersRunning()) << "a worker ended on the dead line";
    EXPECT_EQ(m_pDlg->Channels(), table);

    ASSERT_TRUE(m_host.Click(IDC_CONNECT));
    EXPECT_FALSE(m_pDlg->IsConnected());
    EXPECT_FALSE(m_pDlg->WorkersRunning());
    EXPECT_EQ(m_host.GetText(IDC_STATUS), TEXT_NOT_CONNECTED);
    EXPECT_TRUE(m_host.IsControlEnabled(IDC_PORT_COMBO));

    // A new controller with a lamp open on channel 1: the table must come from it.
    StartSim({"--lamp", "1=open"});
    STOP_IF_NOT_READY();
    Connect();
    STOP_IF_NOT_READY();
    ASSERT_TRUE(m_host.PumpUntil([&] { return Record(1).nLampState == 1 && m_pDlg->Pending().m_nPendParam == 0; },
                                 AWAIT_MS))
        << "the new controller's configuration was not read";
    EXPECT_EQ(m_host.GetText(IDC_STATUS), TEXT_CONNECTED);
    EXPECT_EQ(m_pDlg->Ring().ReadPos(), m_pDlg->Ring().WritePos());
}

// A write that fails puts the previous pending command back (here the configuration read still
// awaiting its answer), tells the operator, and sends nothing; the next write goes out whole.
TEST_F(CFaultTest, WriteFailureKeepsThePendingCommandAndSendsNothing)
{
    ConnectToPty();
    STOP_IF_NOT_READY();
    // Channel 1's output group as if reported, so that its switch can be used.
    const std::vector<uint8_t> payload = Entry16(PARAM_OUTPUT_SWITCH, 1, 0);
    m_pDlg->ReplyActions().ApplyReport(payload.data(), static_cast<int>(payload.size()));
    const SPendingRecord before = m_pDlg->Pending();
    ASSERT_EQ(before.m_nPendParam, PARAM_READ_CONFIG);
    const CChannelTable table = m_pDlg->Channels();

    m_pPort->m_bFailWrites = true;
    ASSERT_TRUE(Click(COLUMN_LEFT, ROLE_OUTPUT_ON));
    EXPECT_EQ(m_host.Messages(), std::vector<std::string>{TEXT_SEND_FAILED});
    const SPendingRecord after = m_pDlg->Pending();
    EXPECT_EQ(after.m_nPendParam, PARAM_READ_CONFIG);
    EXPECT_EQ(after.m_nPendChannel, CHANNEL_WHOLE_CONTROLLER);
    EXPECT_EQ(m_pDlg->Channels(), table);

    // The next frame on the line is the one sent after the failure: the failed one never left.
    m_pPort->m_bFailWrites = false;
    ASSERT_TRUE(Click(COLUMN_LEFT, ROLE_OUTPUT_OFF));
    EXPECT_EQ(m_pPty->ReadBytes(11), ToBytes(SetOutputSwitch(1, 1, false)));
    m_pPty->WriteBytes({ANSWER_ACCEPTED});
    ASSERT_TRUE(AwaitNothingPending());
    EXPECT_EQ(m_host.Messages().size(), 1u);
}
