// The table shown in the columns, and taken back from them.
#include "tests/ui/dialog_fixture.h"

namespace {

// Runs every test once per column; the parameter is the column index that Col() hands to the
// fixture's helpers. The dialog is the one SetUp starts without a port, so the tests work on the
// channel table and the controls alone.
class Pages : public CDialogTest, public ::testing::WithParamInterface<int> {
protected:
    int Col() const { return GetParam(); }
    // Overwrites the channel's record in the dialog's own table, since Record returns a reference,
    // and then lets RefreshPage carry it to the controls. Nothing is committed first, so text
    // typed before the call is lost wherever the refresh writes.
    void Show(const SChannelSettings& r)
    {
        Record(Col()) = r;
        m_pDlg->RefreshPage();
    }
};

// The trigger controls that must be disabled after a refresh. The group's set and confirm buttons
// are left out on purpose, because they stay enabled while the group is known.
constexpr EColumnRole TRIGGER_CONTROLS[] = {
    ROLE_TRIGGER_ON,  ROLE_TRIGGER_OFF,  ROLE_SOURCE_INT,    ROLE_SOURCE_EXT,    ROLE_MODE_LEVEL, ROLE_MODE_EDGE,
    ROLE_LEVEL_HIGH,  ROLE_LEVEL_LOW,    ROLE_EDGE_RISING,   ROLE_EDGE_FALLING,  ROLE_FREQ_SPIN,  ROLE_FREQ_EDIT,
    ROLE_DELAY_SPIN,  ROLE_DELAY_EDIT,   ROLE_DURATION_SPIN, ROLE_DURATION_EDIT, ROLE_DELAY_MS,   ROLE_DELAY_US,
    ROLE_DURATION_MS, ROLE_DURATION_US,
};

TEST_P(Pages, KnownGroupsShowValuesLocked)
{
    Show(KnownRecord());
    EXPECT_EQ(Text(Col(), ROLE_LAMP), "开路");
    EXPECT_TRUE(Enabled(Col(), ROLE_LAMP));
    EXPECT_TRUE(Checked(Col(), ROLE_OUTPUT_ON));
    EXPECT_FALSE(Checked(Col(), ROLE_OUTPUT_OFF));

    // A known group keeps its set and confirm buttons usable, while the trigger and boost values
    // behind them are disabled until the operator unlocks them. The current edit, spin and slider
    // need no unlocking.
    for (EColumnRole role : {ROLE_CHANNEL_BUTTON, ROLE_SLIDER, ROLE_CURRENT_EDIT, ROLE_CURRENT_SPIN, ROLE_MAX_SET,
                             ROLE_MAX_CONFIRM, ROLE_SCALE_MIN, ROLE_SCALE_MAX, ROLE_TRIGGER_SET, ROLE_TRIGGER_CONFIRM,
                             ROLE_BOOST_SET, ROLE_BOOST_CONFIRM})
        EXPECT_TRUE(Enabled(Col(), role)) << role;
    for (EColumnRole role : TRIGGER_CONTROLS)
        EXPECT_FALSE(Enabled(Col(), role)) << role;
    for (EColumnRole role : {ROLE_BOOST_ON, ROLE_BOOST_OFF, ROLE_BOOST_SPIN, ROLE_BOOST_EDIT})
        EXPECT_FALSE(Enabled(Col(), role)) << role;

    EXPECT_EQ(Text(Col(), ROLE_CURRENT_EDIT), "120");
    EXPECT_EQ(Text(Col(), ROLE_MAX_EDIT), "300");
    EXPECT_EQ(Text(Col(), ROLE_SCALE_MAX), "300");
    // The slider's upper end comes from the record's maximum, so position 120 is read on a scale
    // that ends at 300, not at the host's default of 100.
    EXPECT_EQ(m_host.Control(Ctl(Col(), ROLE_SLIDER)).nRangeMax, 300);
    EXPECT_EQ(m_host.GetSliderPos(Ctl(Col(), ROLE_SLIDER)), 120);
    EXPECT_TRUE(Checked(Col(), ROLE_MAX_MANUAL));
    EXPECT_FALSE(Checked(Col(), ROLE_MAX_AUTO));

    // Edge mode, trigger on, low/falling polarity, delay in ms, duration in us.
    EXPECT_TRUE(Checked(Col(), ROLE_TRIGGER_ON));
    EXPECT_FALSE(Checked(Col(), ROLE_TRIGGER_OFF));
    EXPECT_TRUE(Checked(Col(), ROLE_SOURCE_INT));
    EXPECT_TRUE(Checked(Col(), ROLE_MODE_EDGE));
    EXPECT_FALSE(Checked(Col(), ROLE_MODE_LEVEL));
    // The record has one polarity field for two pairs of radios. Polarity 1 checks both low and
    // falling, even though only the edge pair matters in edge mode.
    EXPECT_TRUE(Checked(Col(), ROLE_LEVEL_LOW));
    EXPECT_TRUE(Checked(Col(), ROLE_EDGE_FALLING));
    EXPECT_FALSE(Checked(Col(), ROLE_EDGE_RISING));
    // In both unit fields 1 stands for ms and 0 for us, so nDelayUnit 1 checks the ms radio and
    // nDurationUnit 0 checks the us radio.
    EXPECT_TRUE(Checked(Col(), ROLE_DELAY_MS));
    EXPECT_FALSE(Checked(Col(), ROLE_DELAY_US));
    EXPECT_TRUE(Checked(Col(), ROLE_DURATION_US));
    EXPECT_FALSE(Checked(Col(), ROLE_DURATION_MS));
    EXPECT_EQ(Text(Col(), ROLE_FREQ_EDIT), "60");
    EXPECT_EQ(Text(Col(), ROLE_DELAY_EDIT), "15");
    EXPECT_EQ(Text(Col(), ROLE_DURATION_EDIT), "250");

    EXPECT_TRUE(Checked(Col(), ROLE_BOOST_ON));
    EXPECT_FALSE(Checked(Col(), ROLE_BOOST_OFF));
    EXPECT_EQ(Text(Col(), ROLE_BOOST_EDIT), "150");
}

TEST_P(Pages, UnknownGroupsLockEverythingAndChangeNothingElse)
{
    // Fills the controls with known values first. Without this the later checks could not tell a
    // kept value from one that was never written.
    Show(KnownRecord());
    SChannelSettings r = KnownRecord();
    r.nOutputValid = r.nCurrentValid = r.nTriggerValid = r.nBoostValid = 0;
    // These values all differ from the ones on display. If the refresh wrote an unknown group
    // anyway, the caption, the current of 120, the edge radio or the boost radio would change.
    r.nLampState = 0;
    r.nCurrent = 5;
    r.nTriggerMode = 0;
    r.nBoostOn = 0;
    Show(r);
    for (int role = 0; role < ROLE_COUNT; ++role) {
        // ROLE_MAX_UNIT is the one role left out; the test makes no claim about its enabled state.
        if (role != ROLE_MAX_UNIT) {
            EXPECT_FALSE(Enabled(Col(), static_cast<EColumnRole>(role))) << role;
        }
    }
    EXPECT_EQ(Text(Col(), ROLE_LAMP), "开路");
    EXPECT_EQ(Text(Col(), ROLE_CURRENT_EDIT), "120");
    EXPECT_TRUE(Checked(Col(), ROLE_MODE_EDGE));
    EXPECT_TRUE(Checked(Col(), ROLE_BOOST_ON));
}

TEST_P(Pages, LampCaptionsByState)
{
    // Only 0 and 1 have captions of their own. Any other state tried here, 7 and -1 included,
    // falls through to the same caption as 2.
    const std::pair<int32_t, const char*> cases[] = {{0, "正常"}, {1, "开路"}, {2, "短路"}, {7, "短路"}, {-1, "短路"}};
    for (const auto& [nState, pszCaption] : cases) {
        SChannelSettings r = KnownRecord();
        r.nLampState = nState;
        Show(r);
        EXPECT_EQ(Text(Col(), ROLE_LAMP), pszCaption) << nState;
    }
}

TEST_P(Pages, CurrentAboveTheMaximumIsLoweredInTheRecordToo)
{
    SChannelSettings r = KnownRecord();
    r.nCurrent = 500;
    r.nMaxCurrent = 300;
    Show(r);
    // The refresh writes back into the table: a current of 500 with a maximum of 300 becomes 300
    // in the record as well as in the edit and the slider, so a later commit finds the two in
    // agreement.
    EXPECT_EQ(Record(Col()).nCurrent, 300);
    EXPECT_EQ(Text(Col(), ROLE_CURRENT_EDIT), "300");
    EXPECT_EQ(m_host.GetSliderPos(Ctl(Col(), ROLE_SLIDER)), 300);
    EXPECT_EQ(Text(Col(), ROLE_SCALE_MAX), "300");
}

TEST_P(Pages, AutomaticMaximumLocksItsEditAndSpin)
{
    SChannelSettings r = KnownRecord();
    r.nMaxCurrentAuto = 1;
    Show(r);
    EXPECT_TRUE(Checked(Col(), ROLE_MAX_AUTO));
    EXPECT_FALSE(Checked(Col(), ROLE_MAX_MANUAL));
    EXPECT_FALSE(Enabled(Col(), ROLE_MAX_EDIT));
    EXPECT_FALSE(Enabled(Col(), ROLE_MAX_SPIN));
}

TEST_P(Pages, LevelModeWithUnknownBoostShowsBoostOffLocked)
{
    SChannelSettings r = KnownRecord();
    r.nTriggerMode = 0;
    r.nTriggerOn = 0;
    r.nTriggerSource = 1;
    // The record still holds nBoostOn 1, but its group is unknown. Boost off is expected because
    // level mode shows it that way, not because the record asks for it.
    r.nBoostValid = 0;
    Show(r);
    EXPECT_TRUE(Checked(Col(), ROLE_MODE_LEVEL));
    EXPECT_FALSE(Checked(Col(), ROLE_MODE_EDGE));
    EXPECT_TRUE(Checked(Col(), ROLE_TRIGGER_OFF));
    EXPECT_TRUE(Checked(Col(), ROLE_SOURCE_EXT));
    EXPECT_TRUE(Checked(Col(), ROLE_BOOST_OFF));
    EXPECT_FALSE(Checked(Col(), ROLE_BOOST_ON));
    EXPECT_FALSE(Enabled(Col(), ROLE_BOOST_ON));
    EXPECT_FALSE(Enabled(Col(), ROLE_BOOST_OFF));
    EXPECT_TRUE(Enabled(Col(), ROLE_TRIGGER_SET));
}

TEST_P(Pages, CommitTakesEveryFieldFromTheControls)
{
    Show(KnownRecord());
    // A copy, not a reference: CommitPage writes into this same record, and the expectation has to
    // start from the values before that.
    const SChannelSettings before = Record(Col());
    // Change every control the commit reads.
    m_host.SetText(Ctl(Col(), ROLE_LAMP), "正常");
    // SetCheck on this host changes one control and leaves its partner alone, so the lines below
    // also pin which radio of a pair the commit reads. Clearing ROLE_OUTPUT_ON must give nOutputOn
    // 0 although ROLE_OUTPUT_OFF was never checked.
    m_host.SetCheck(Ctl(Col(), ROLE_OUTPUT_ON), false);
    m_host.SetText(Ctl(Col(), ROLE_MAX_EDIT), "280");
    m_host.SetText(Ctl(Col(), ROLE_CURRENT_EDIT), "90");
    m_host.SetCheck(Ctl(Col(), ROLE_MAX_MANUAL), false);
    m_host.SetCheck(Ctl(Col(), ROLE_MODE_LEVEL), true);
    // ROLE_EDGE_FALLING stays checked, yet polarity 0 is expected: the commit takes the polarity
    // from the level pair.
    m_host.SetCheck(Ctl(Col(), ROLE_LEVEL_LOW), false);
    m_host.SetText(Ctl(Col(), ROLE_FREQ_EDIT), "70");
    m_host.SetText(Ctl(Col(), ROLE_DELAY_EDIT), "16");
    // Both units are read from their us radio. Checking it turns the delay unit from 1 to 0, and
    // clearing it below turns the duration unit from 0 to 1.
    m_host.SetCheck(Ctl(Col(), ROLE_DELAY_US), true);
    m_host.SetText(Ctl(Col(), ROLE_DURATION_EDIT), "251");
    m_host.SetCheck(Ctl(Col(), ROLE_DURATION_US), false);
    m_host.SetCheck(Ctl(Col(), ROLE_BOOST_OFF), true);
    m_host.SetText(Ctl(Col(), ROLE_BOOST_EDIT), "151");
    m_host.SetCheck(Ctl(Col(), ROLE_SOURCE_INT), false);
    m_host.SetCheck(Ctl(Col(), ROLE_TRIGGER_OFF), true);
    m_pDlg->CommitPage();

    // Fields not listed below, the valid flags among them, must come through the commit unchanged.
    SChannelSettings expected = before;
    expected.nLampState = 0;
    expected.nOutputOn = 0;
    expected.nMaxCurrent = 280;
    expected.nCurrent = 90;
    expected.nMaxCurrentAuto = 1;
    expected.nTriggerMode = 0;
    expected.nTriggerPolarity = 0;
    expected.nFrequency = 70;
    expected.nDelay = 16;
    expected.nDelayUnit = 0;
    expected.nDuration = 251;
    expected.nDurationUnit = 1;
    expected.nBoostOn = 0;
    expected.nBoostPercent = 151;
    expected.nTriggerSource = 1;
    expected.nTriggerOn = 0;
    EXPECT_EQ(Record(Col()), expected);
}

TEST_P(Pages, CommitKeepsKnownFlagsAndReadsDisabledGroups)
{
    // Fresh table: every group unknown; the commit still takes what the controls show.
    m_host.SetText(Ctl(Col(), ROLE_BOOST_EDIT), "42");
    m_pDlg->CommitPage();
    // The value is taken although the boost group is unknown, and the commit does not mark the
    // group as known.
    EXPECT_EQ(Record(Col()).nBoostPercent, 42);
    EXPECT_EQ(Record(Col()).nBoostValid, 0);
    EXPECT_EQ(Record(Col()).nOutputValid, 0);
}

TEST_P(Pages, TypedValuesSurviveAPageRoundTrip)
{
    Show(KnownRecord());
    m_host.SetText(Ctl(Col(), ROLE_FREQ_EDIT), "77");
    m_host.SetText(Ctl(Col(), ROLE_BOOST_EDIT), "130");
    m_host.SetText(Ctl(Col(), ROLE_DURATION_EDIT), "999");
    // 2 + Col() is the zero-based table index of the channel this column shows on page 1; column 0
    // gets index 2, which is channel 3.
    m_pDlg->Channels()[static_cast<size_t>(2 + Col())] = KnownRecord();
    // Leaving a page must commit it before the other one is shown. The edit then reads 60 from the
    // other channel, and 77 returns only because it was saved in the first channel's record.
    ASSERT_TRUE(m_host.Click(IDC_PAGE1));
    EXPECT_EQ(Text(Col(), ROLE_FREQ_EDIT), "60");
    ASSERT_TRUE(m_host.Click(IDC_PAGE0));
    EXPECT_EQ(Text(Col(), ROLE_FREQ_EDIT), "77");
    EXPECT_EQ(Text(Col(), ROLE_BOOST_EDIT), "130");
    EXPECT_EQ(Text(Col(), ROLE_DURATION_EDIT), "999");
}

TEST_P(Pages, RefreshRemembersTheShownCurrentAndRepaints)
{
    const int nRepaints = m_host.Repaints();
    Show(KnownRecord());
    EXPECT_EQ(m_host.Repaints(), nRepaints + 1);
    // The channel button applies nothing while the shown current is the one last shown.
    m_host.ClearMessages();
    // With no port, an attempt to send would end in a message box, so an empty list shows that the
    // button sent nothing.
    ASSERT_TRUE(m_host.Click(Ctl(Col(), ROLE_CHANNEL_BUTTON)));
    EXPECT_TRUE(m_host.Messages().empty());
}

// GoogleTest appends this to the test name, where it must be unique and free of spaces and
// punctuation.
std::string ColumnName(const ::testing::TestParamInfo<int>& column)
{
    return column.param == COLUMN_LEFT ? "Left" : "Right";
}

INSTANTIATE_TEST_SUITE_P(Columns, Pages, ::testing::Values(COLUMN_LEFT, COLUMN_RIGHT), ColumnName);

}  // namespace
