// Output switch and drive current, both columns through the same tests.
#include "tests/ui/channel_fixture.h"

#include <algorithm>

namespace {

class OutputCurrentTest : public CColumnOnSim {};

struct SOutputCase {
    EColumnRole clicked;
    EColumnRole partner;
    bool bOn;
};
// On comes first so that off finds the record at 1 and has something to change; alone, off would
// match the record's initial 0.
constexpr SOutputCase OUTPUT_CASES[] = {
    {ROLE_OUTPUT_ON, ROLE_OUTPUT_OFF, true},
    {ROLE_OUTPUT_OFF, ROLE_OUTPUT_ON, false},
};

TEST_P(OutputCurrentTest, OutputRadioUnchecksPartnerAndSendsTheClickedValue)
{
    for (const SOutputCase& c : OUTPUT_CASES) {
        SCOPED_TRACE(c.bOn ? "on" : "off");
        const int nRepaints = m_host.Repaints();
        ASSERT_TRUE(Click(Col(), c.clicked));
        // Checked before the answer and once more after it: the partner must clear at the click,
        // and the answer must leave the pair as it is.
        EXPECT_TRUE(Checked(Col(), c.clicked));
        EXPECT_FALSE(Checked(Col(), c.partner));
        EXPECT_EQ(AwaitAnswered(SetOutputSwitch(1, Channel(Col()), c.bOn), nRepaints),
                  HexText(SetOutputSwitch(1, Channel(Col()), c.bOn)));
        EXPECT_EQ(Record(Col()).nOutputOn, c.bOn ? 1 : 0);
        EXPECT_TRUE(Checked(Col(), c.clicked));
        EXPECT_FALSE(Checked(Col(), c.partner));
    }
}

TEST_P(OutputCurrentTest, ClickingTheCheckedRadioSendsAgain)
{
    int nRepaints = m_host.Repaints();
    ASSERT_TRUE(Click(Col(), ROLE_OUTPUT_ON));
    AwaitAnswered(SetOutputSwitch(1, Channel(Col()), true), nRepaints);
    // Counted once the first frame is answered, so the one extra line must come from the second
    // click.
    const size_t nLines = LogLines().size();
    nRepaints = m_host.Repaints();
    ASSERT_TRUE(Click(Col(), ROLE_OUTPUT_ON));
    AwaitAnswered(SetOutputSwitch(1, Channel(Col()), true), nRepaints);
    EXPECT_EQ(LogLines().size(), nLines + 1);
}

TEST_P(OutputCurrentTest, CurrentIsBoundedByTheRecordsMaximumNotTheMaximumEdit)
{
    // The maximum edit is only what the operator may send next; the bound is the controller's.
    m_host.SetText(Ctl(Col(), ROLE_MAX_EDIT), "400");
    struct SCase {
        const char* pszTyped;
        const char* pszShown;
        int nSlider;
    };
    // 500 is cut to the record's 250 although the maximum edit says 400, -3 rises to 0, and 250
    // itself passes unchanged. The slider must follow the corrected text.
    const SCase cases[] = {{"500", "250", 250}, {"-3", "0", 0}, {"120", "120", 120}, {"250", "250", 250}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszTyped);
        ASSERT_TRUE(m_host.Type(Ctl(Col(), ROLE_CURRENT_EDIT), c.pszTyped));
        EXPECT_EQ(Text(Col(), ROLE_CURRENT_EDIT), c.pszShown);
        EXPECT_EQ(m_host.GetSliderPos(Ctl(Col(), ROLE_SLIDER)), c.nSlider);
    }
}

TEST_P(OutputCurrentTest, EmptiedCurrentEditBringsTheMessageAndThePreviousCurrentBack)
{
    ASSERT_TRUE(m_host.Type(Ctl(Col(), ROLE_CURRENT_EDIT), "120"));
    // The 120 was typed but never sent, so what comes back is the last current shown, not one the
    // controller confirmed.
    ASSERT_TRUE(m_host.Type(Ctl(Col(), ROLE_CURRENT_EDIT), ""));
    ASSERT_FALSE(m_host.Messages().empty());
    EXPECT_EQ(m_host.Messages().front(), TEXT_ENTER_INTEGER);
    EXPECT_EQ(Text(Col(), ROLE_CURRENT_EDIT), "120");
}

TEST_P(OutputCurrentTest, ChannelButtonSendsOnlyAChangedCurrent)
{
    // Right after the page was shown the current is the one shown: nothing to send.
    ASSERT_TRUE(Click(Col(), ROLE_CHANNEL_BUTTON));
    EXPECT_EQ(m_pDlg->Pending().m_nPendParam, 0);

    ASSERT_TRUE(m_host.Type(Ctl(Col(), ROLE_CURRENT_EDIT), "180"));
    const int nRepaints = m_host.Repaints();
    ASSERT_TRUE(Click(Col(), ROLE_CHANNEL_BUTTON));
    EXPECT_EQ(m_pDlg->Pending().m_nPendParam, PARAM_CURRENT);
    EXPECT_EQ(AwaitAnswered(SetCurrent(1, Channel(Col()), 180), nRepaints), HexText(SetCurrent(1, Channel(Col()), 180)));
    EXPECT_EQ(Record(Col()).nCurrent, 180);

    const size_t nLines = LogLines().size();
    // The 180 is now the shown current, so the same click that sent it before sends nothing.
    ASSERT_TRUE(Click(Col(), ROLE_CHANNEL_BUTTON));
    EXPECT_EQ(m_pDlg->Pending().m_nPendParam, 0);
    EXPECT_EQ(LogLines().size(), nLines);
}

// The first click must count 60 as shown when it is sent, not when it is answered; otherwise the
// second click would send the same frame again and the log would hold it twice.
TEST_P(OutputCurrentTest, SentCurrentCountsAsShownBeforeTheAnswerArrives)
{
    ASSERT_TRUE(m_host.Type(Ctl(Col(), ROLE_CURRENT_EDIT), "60"));
    ASSERT_TRUE(Click(Col(), ROLE_CHANNEL_BUTTON));
    ASSERT_TRUE(Click(Col(), ROLE_CHANNEL_BUTTON));  // the window has not taken in any answer yet
    // A later command's answer means the simulator has logged everything sent before it.
    const int nRepaints = m_host.Repaints();
    ASSERT_TRUE(Click(Col(), ROLE_OUTPUT_ON));
    AwaitAnswered(SetOutputSwitch(1, Channel(Col()), true), nRepaints);
    const std::string strCurrent = HexText(SetCurrent(1, Channel(Col()), 60));
    const std::vector<std::string> lines = LogLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), strCurrent), 1);
}

// The opposite of the test above: a send that fails must not count as shown. The 90 is not typed
// again, so the second click sends it only if the failure left it marked as changed.
TEST_P(OutputCurrentTest, FailedCurrentSendIsTriedAgainOnTheNextClick)
{
    ASSERT_TRUE(m_host.Type(Ctl(Col(), ROLE_CURRENT_EDIT), "90"));
    m_pPort->m_bFail = true;
    ASSERT_TRUE(Click(Col(), ROLE_CHANNEL_BUTTON));
    ASSERT_EQ(m_host.Messages(), std::vector<std::string>{TEXT_SEND_FAILED});
    EXPECT_EQ(m_pDlg->Pending().m_nPendParam, 0);

    m_pPort->m_bFail = false;
    const int nRepaints = m_host.Repaints();
    ASSERT_TRUE(Click(Col(), ROLE_CHANNEL_BUTTON));
    AwaitAnswered(SetCurrent(1, Channel(Col()), 90), nRepaints);
    EXPECT_EQ(Record(Col()).nCurrent, 90);
}

TEST_P(OutputCurrentTest, FailedOutputSendLeavesTheRadioAsClicked)
{
    m_pPort->m_bFail = true;
    // A copy taken before the click, so the later comparison shows that the failed send left
    // nothing new pending.
    const SPendingRecord before = m_pDlg->Pending();
    ASSERT_TRUE(Click(Col(), ROLE_OUTPUT_ON));
    EXPECT_EQ(m_host.Messages(), std::vector<std::string>{TEXT_SEND_FAILED});
    EXPECT_EQ(m_pDlg->Pending(), before);
    EXPECT_TRUE(Checked(Col(), ROLE_OUTPUT_ON));
    EXPECT_FALSE(Checked(Col(), ROLE_OUTPUT_OFF));
    EXPECT_EQ(Record(Col()).nOutputOn, 0);
}

INSTANTIATE_TEST_SUITE_P(Columns, OutputCurrentTest, ::testing::Values(COLUMN_LEFT, COLUMN_RIGHT), ColumnName);

class ChannelNumberTest : public CPanelOnSim {};

// Pages count from zero: page 7 starts at channel 2 * 7 + 1 = 15 on the left, with 16 on the
// right. Channels() counts from zero too, hence the indexes 14 and 15.
TEST_F(ChannelNumberTest, ColumnsOfPageSevenCarryChannelsFifteenAndSixteen)
{
    ASSERT_TRUE(m_host.Click(IDC_PAGE7));
    int nRepaints = m_host.Repaints();
    ASSERT_TRUE(Click(COLUMN_RIGHT, ROLE_OUTPUT_ON));
    const std::string strRight = AwaitAnswered(SetOutputSwitch(1, 16, true), nRepaints);
    // Six bytes take 5 * 3 + 2 = 17 characters, since the last has no space after it. The sixth
    // byte is the channel in hexadecimal: 10 for 16 here, 0F for 15 below.
    EXPECT_EQ(strRight.substr(0, 5 * 3 + 2), "64 06 10 01 01 10");
    EXPECT_EQ(m_pDlg->Channels()[15].nOutputOn, 1);

    nRepaints = m_host.Repaints();
    ASSERT_TRUE(Click(COLUMN_LEFT, ROLE_OUTPUT_ON));
    EXPECT_EQ(AwaitAnswered(SetOutputSwitch(1, 15, true), nRepaints).substr(0, 17), "64 06 10 01 01 0F");
    EXPECT_EQ(m_pDlg->Channels()[14].nOutputOn, 1);
}

// Compares with literal bytes, so it also catches a change in SetOutputSwitch itself, which tests
// that take their whole expectation from that function would not notice.
TEST_F(ChannelNumberTest, ChannelOneOnIsTheCataloguesFrame)
{
    const int nRepaints = m_host.Repaints();
    ASSERT_TRUE(Click(COLUMN_LEFT, ROLE_OUTPUT_ON));
    EXPECT_EQ(AwaitAnswered(SetOutputSwitch(1, 1, true), nRepaints), "64 06 10 01 01 01 00 01 D3 AC 84");
}

// The change does reach the dialog through SetEvents, yet 500 must stay uncut and bring no
// message.
TEST(CurrentBeforeInitialisation, ChangeBeforeAnyPageIsShownIsLeftAlone)
{
    CMemoryHost host;
    COrvexDlg dlg(host);
    host.SetEvents(&dlg);
    host.SetText(IDC_L_CURRENT, "500");
    EXPECT_EQ(host.GetText(IDC_L_CURRENT), "500");
    EXPECT_TRUE(host.Messages().empty());
    // dlg is destroyed before host, so host must drop its pointer while dlg still exists.
    host.SetEvents(nullptr);
}

}  // namespace
