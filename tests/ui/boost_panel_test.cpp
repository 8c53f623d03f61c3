// Brightness boost: lock states and the two shapes of its frame.
#include "tests/ui/channel_fixture.h"

#include <ostream>

namespace {

// Drives the boost group through its buttons and checks which controls are live, which radio is
// checked and which frame reaches the simulator. The BoostPanelTest cases run once for each column
// and read control states through the two Expect helpers. A radio or the edit can be used only
// after ROLE_BOOST_SET has unlocked the group, so the clicks within a test build on one another.
// Tests that await an answer note the repaint count before confirming and hand it to
// AwaitAnswered. WriteFailureTest covers the opposite outcome, a write that fails, for the boost
// group and two others.
class BoostPanelTest : public CColumnOnSim {
protected:
    // The set and confirm buttons are expected live in each state, locked or not, so the flags
    // cover just the radios and the number. The spin and the edit share one flag because they lock
    // and unlock together.
    void ExpectEnabled(bool bRadios, bool bNumber) const
    {
        EXPECT_EQ(Enabled(Col(), ROLE_BOOST_ON), bRadios);
        EXPECT_EQ(Enabled(Col(), ROLE_BOOST_OFF), bRadios);
        EXPECT_EQ(Enabled(Col(), ROLE_BOOST_SPIN), bNumber);
        EXPECT_EQ(Enabled(Col(), ROLE_BOOST_EDIT), bNumber);
        EXPECT_TRUE(Enabled(Col(), ROLE_BOOST_SET));
        EXPECT_TRUE(Enabled(Col(), ROLE_BOOST_CONFIRM));
    }
    // Both radios are held against one flag, so neither checked or both checked fails whichever
    // value is passed.
    void ExpectChecks(bool bOn) const
    {
        EXPECT_EQ(Checked(Col(), ROLE_BOOST_ON), bOn);
        EXPECT_EQ(Checked(Col(), ROLE_BOOST_OFF), !bOn);
    }
};

TEST_P(BoostPanelTest, LockStates)
{
    struct SStep {
        EColumnRole clicked;
        bool bRadios, bNumber, bOn;
    };
    // The rows run on one dialog without a reset, so each starts from the state the row before
    // left, and reordering them changes what they test. The test does not wait for an answer after
    // the confirm row: the lock is expected as soon as the click returns.
    const SStep steps[] = {
        {ROLE_BOOST_SET, true, false, false},  // reported off
        {ROLE_BOOST_ON, true, true, true},
        {ROLE_BOOST_OFF, true, false, false},
        {ROLE_BOOST_ON, true, true, true},
        {ROLE_BOOST_CONFIRM, false, false, true},
        {ROLE_BOOST_SET, true, true, true},  // unlocks with the boost on
    };
    ExpectEnabled(false, false);
    ExpectChecks(false);
    for (const SStep& s : steps) {
        SCOPED_TRACE(s.clicked);
        ASSERT_TRUE(Click(Col(), s.clicked));
        ExpectEnabled(s.bRadios, s.bNumber);
        ExpectChecks(s.bOn);
    }
}

TEST_P(BoostPanelTest, UnlockWithNeitherRadioCheckedChoosesOff)
{
    // The fixture reports the boost off, so the off radio starts out checked. Both are cleared by
    // hand to reach the state the unlock has to resolve.
    m_host.SetCheck(Ctl(Col(), ROLE_BOOST_ON), false);
    m_host.SetCheck(Ctl(Col(), ROLE_BOOST_OFF), false);
    ASSERT_TRUE(Click(Col(), ROLE_BOOST_SET));
    ExpectChecks(false);
    ExpectEnabled(true, false);
}

TEST_P(BoostPanelTest, OnSendsTheMultipleOffSendsNone)
{
    struct SCase {
        EColumnRole clicked;
        const char* pszPercent;
        bool bOn;
        int32_t nPercent;
        int nLength;
    };
    // Turning the boost on takes 15 bytes and turning it off 11, as the off frame leaves out the
    // multiple. The off row still types 150, to show that a number left in the edit does not get
    // into the frame.
    const SCase cases[] = {
        {ROLE_BOOST_ON, "150", true, 150, 15},
        {ROLE_BOOST_OFF, "150", false, 150, 11},
        {ROLE_BOOST_ON, "1200", true, 1200, 15},  // beyond the spin's 1000, as typed
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszPercent);
        ASSERT_TRUE(Click(Col(), ROLE_BOOST_SET));
        // On is chosen first in each row, even the off row, because the edit takes a number only
        // while on is checked. The click on c.clicked then sets the state to be sent.
        ASSERT_TRUE(Click(Col(), ROLE_BOOST_ON));
        ASSERT_TRUE(m_host.Type(Ctl(Col(), ROLE_BOOST_EDIT), c.pszPercent));
        ASSERT_TRUE(Click(Col(), c.clicked));
        // Read before the confirmation: if the answer's repaint were already counted here,
        // AwaitAnswered would wait for one more that need not come.
        const int nRepaints = m_host.Repaints();
        ASSERT_TRUE(Click(Col(), ROLE_BOOST_CONFIRM));
        ExpectEnabled(false, false);
        ExpectChecks(c.bOn);
        const SCommandFrame expected = SetBoost(1, Channel(Col()), c.bOn, c.nPercent);
        ASSERT_EQ(expected.nLength, c.nLength);
        EXPECT_EQ(AwaitAnswered(expected, nRepaints), HexText(expected));
        EXPECT_EQ(Record(Col()).nBoostOn, c.bOn ? 1 : 0);
        // Checked again after the answer, because taking it in commits the page and shows it anew.
        ExpectChecks(c.bOn);
    }
}

// The level rule shows the boost off without sending it: the table must keep the boost the
// controller has until a frame carries another.
TEST_P(BoostPanelTest, OffShownByTheLevelRuleIsNotTakenAsTheControllersBoost)
{
    // Channels count from 1 and the table from 0, so channel 2 is entry 1. The index is kept
    // because Record() follows the page being shown and would read another channel once the page
    // is left.
    const size_t nRecord = static_cast<size_t>(Channel(Col()) - 1);
    ASSERT_TRUE(Click(Col(), ROLE_BOOST_SET));
    ASSERT_TRUE(Click(Col(), ROLE_BOOST_ON));
    ASSERT_TRUE(m_host.Type(Ctl(Col(), ROLE_BOOST_EDIT), "150"));
    int nRepaints = m_host.Repaints();
    ASSERT_TRUE(Click(Col(), ROLE_BOOST_CONFIRM));
    AwaitAnswered(SetBoost(1, Channel(Col()), true, 150), nRepaints);
    ASSERT_EQ(Record(Col()).nBoostOn, 1);

    // Trigger on in level mode: the window shows the boost off, nothing is sent.
    ASSERT_TRUE(Click(Col(), ROLE_TRIGGER_SET));
    ASSERT_TRUE(Click(Col(), ROLE_TRIGGER_ON));
    ExpectChecks(false);
    // The trigger's frame carries no boost entry; its acceptance commits the page.
    nRepaints = m_host.Repaints();
    ASSERT_TRUE(Click(Col(), ROLE_TRIGGER_CONFIRM));
    // The numbers 50, 10 and 100 are the ones ChannelJson starts each channel with, as this test
    // types none of its own into the trigger group.
    AwaitAnswered(SetTriggerTiming(1, Channel(Col()), STriggerTiming{true, false, 50, false, false, false, 10, false, 100}),
                  nRepaints);
    EXPECT_EQ(Record(Col()).nBoostOn, 1);
    ExpectChecks(true);

    // Unlocked in level mode again, then the page is left and shown again.
    ASSERT_TRUE(Click(Col(), ROLE_TRIGGER_SET));
    ExpectChecks(false);
    ASSERT_TRUE(m_host.Click(IDC_PAGE1));
    EXPECT_EQ(m_pDlg->Channels()[nRecord].nBoostOn, 1);
    ASSERT_TRUE(m_host.Click(IDC_PAGE0));
    ExpectChecks(true);

    // The boost's own confirmation still sends what the window shows: off.
    ASSERT_TRUE(Click(Col(), ROLE_TRIGGER_SET));
    nRepaints = m_host.Repaints();
    ASSERT_TRUE(Click(Col(), ROLE_BOOST_CONFIRM));
    // The 0 stands in place of the 150 typed earlier, since an off frame carries no multiple to
    // compare.
    const SCommandFrame off = SetBoost(1, Channel(Col()), false, 0);
    EXPECT_EQ(AwaitAnswered(off, nRepaints), HexText(off));
    EXPECT_EQ(Record(Col()).nBoostOn, 0);
    ExpectChecks(false);
}

INSTANTIATE_TEST_SUITE_P(Columns, BoostPanelTest, ::testing::Values(COLUMN_LEFT, COLUMN_RIGHT), ColumnName);

class BoostFrameTest : public CPanelOnSim {};

// The logged frame is compared with literal bytes, not with the result of SetBoost. A mistake in
// SetBoost that the panel shared would pass the other tests but fail here.
TEST_F(BoostFrameTest, ChannelOneAtOneHundredFiftyIsTheCataloguesFrame)
{
    ASSERT_TRUE(Click(COLUMN_LEFT, ROLE_BOOST_SET));
    ASSERT_TRUE(Click(COLUMN_LEFT, ROLE_BOOST_ON));
    ASSERT_TRUE(m_host.Type(Ctl(COLUMN_LEFT, ROLE_BOOST_EDIT), "150"));
    const int nRepaints = m_host.Repaints();
    ASSERT_TRUE(Click(COLUMN_LEFT, ROLE_BOOST_CONFIRM));
    EXPECT_EQ(AwaitAnswered(SetBoost(1, 1, true, 150), nRepaints), "64 0A 10 01 20 01 00 01 21 01 00 96 DF B3 84");
}

// A write that fails leaves every group as the operator had it, with the message shown.
struct SFailCase {
    const char* pszName;
    EColumnRole unlock;
    EColumnRole confirm;
    // Serves as the probe for the lock. The set and confirm buttons would not do for the boost, as
    // they stay live when that group locks.
    EColumnRole stillEnabled;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SFailCase. Failures then print the case name.
void PrintTo(const SFailCase& c, std::ostream* os) { *os << c.pszName; }
class WriteFailureTest : public CPanelOnSim, public ::testing::WithParamInterface<SFailCase> {};

TEST_P(WriteFailureTest, GroupStaysUnlockedAndPendingUnchanged)
{
    const SFailCase& c = GetParam();
    ASSERT_TRUE(Click(COLUMN_RIGHT, c.unlock));
    ASSERT_TRUE(Enabled(COLUMN_RIGHT, c.stillEnabled));
    const SPendingRecord before = m_pDlg->Pending();
    // Switched on only now, since SetUp needs working writes to connect and read the
    // configuration.
    m_pPort->m_bFail = true;
    ASSERT_TRUE(Click(COLUMN_RIGHT, c.confirm));
    EXPECT_EQ(m_host.Messages(), std::vector<std::string>{TEXT_SEND_FAILED});
    EXPECT_EQ(m_pDlg->Pending(), before);
    EXPECT_TRUE(Enabled(COLUMN_RIGHT, c.stillEnabled));
}

INSTANTIATE_TEST_SUITE_P(Groups, WriteFailureTest,
                         ::testing::Values(SFailCase{"MaxCurrent", ROLE_MAX_SET, ROLE_MAX_CONFIRM, ROLE_MAX_EDIT},
                                           SFailCase{"Trigger", ROLE_TRIGGER_SET, ROLE_TRIGGER_CONFIRM, ROLE_TRIGGER_ON},
                                           SFailCase{"Boost", ROLE_BOOST_SET, ROLE_BOOST_CONFIRM, ROLE_BOOST_ON}),
                         [](const ::testing::TestParamInfo<SFailCase>& p) { return std::string(p.param.pszName); });

}  // namespace
