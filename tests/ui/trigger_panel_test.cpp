// Trigger group with its timing numbers: lock states, rules, polarity pairs, units and the frame.
#include "tests/ui/channel_fixture.h"

#include <algorithm>
#include <initializer_list>

namespace {

// Every control the trigger group locks; its "设置" and "确认" buttons are never locked.
constexpr EColumnRole LOCKABLE[] = {
    ROLE_TRIGGER_ON, ROLE_TRIGGER_OFF, ROLE_SOURCE_INT, ROLE_SOURCE_EXT, ROLE_MODE_LEVEL,
    ROLE_MODE_EDGE, ROLE_LEVEL_HIGH, ROLE_LEVEL_LOW, ROLE_EDGE_RISING, ROLE_EDGE_FALLING,
    ROLE_FREQ_SPIN, ROLE_FREQ_EDIT, ROLE_DELAY_SPIN, ROLE_DELAY_EDIT, ROLE_DELAY_MS,
    ROLE_DELAY_US, ROLE_DURATION_SPIN, ROLE_DURATION_EDIT, ROLE_DURATION_MS, ROLE_DURATION_US,
};
using CRoles = std::vector<EColumnRole>;
// The sets from here to TIMING divide the roles of LOCKABLE without overlap, one set for each
// group of controls that locks and unlocks together. Expected states are written as unions of
// them.
const CRoles SWITCH = {ROLE_TRIGGER_ON, ROLE_TRIGGER_OFF};
const CRoles SOURCE = {ROLE_SOURCE_INT, ROLE_SOURCE_EXT};
const CRoles MODE = {ROLE_MODE_LEVEL, ROLE_MODE_EDGE};
const CRoles LEVELS = {ROLE_LEVEL_HIGH, ROLE_LEVEL_LOW};
const CRoles EDGES = {ROLE_EDGE_RISING, ROLE_EDGE_FALLING};
// Unlocked only with the internal source, in level and edge mode alike.
const CRoles FREQUENCY = {ROLE_FREQ_SPIN, ROLE_FREQ_EDIT};
// Unlocked only in edge mode, whatever the source.
const CRoles TIMING = {ROLE_DELAY_SPIN, ROLE_DELAY_EDIT, ROLE_DELAY_MS, ROLE_DELAY_US,
                       ROLE_DURATION_SPIN, ROLE_DURATION_EDIT, ROLE_DURATION_MS, ROLE_DURATION_US};

CRoles Join(std::initializer_list<CRoles> parts)
{
    CRoles all;
    for (const CRoles& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

class TriggerPanelTest : public CColumnOnSim {
protected:
    // Checks both directions: a listed role must be enabled and any other role of LOCKABLE
    // disabled. An empty list therefore means the whole group is locked.
    void ExpectEnabledExactly(const CRoles& enabled) const
    {
        for (EColumnRole role : LOCKABLE) {
            const bool bExpected = std::find(enabled.begin(), enabled.end(), role) != enabled.end();
            EXPECT_EQ(Enabled(Col(), role), bExpected) << "role " << role;
        }
        EXPECT_TRUE(Enabled(Col(), ROLE_TRIGGER_SET));
        EXPECT_TRUE(Enabled(Col(), ROLE_TRIGGER_CONFIRM));
    }

    // The order matters, since the set button unlocks only the on/off pair and the mode radios
    // follow once the trigger is on. The source stays as reported, which is internal. A failed
    // ASSERT here leaves this helper only, and the calling test goes on.
    void UnlockOnEdge()
    {
        ASSERT_TRUE(Click(Col(), ROLE_TRIGGER_SET));
        ASSERT_TRUE(Click(Col(), ROLE_TRIGGER_ON));
        ASSERT_TRUE(Click(Col(), ROLE_MODE_EDGE));
    }
};

TEST_P(TriggerPanelTest, LockStates)
{
    struct SStep {
        EColumnRole clicked;
        CRoles enabled;
    };
    // The steps build on each other, so a row is valid only after the rows above it. With the
    // external source and edge mode, for example, TIMING is open but FREQUENCY is not; going back
    // to the internal source adds FREQUENCY.
    const SStep steps[] = {
        {ROLE_TRIGGER_SET, SWITCH},  // the controller reported the trigger off
        {ROLE_TRIGGER_ON, Join({SWITCH, SOURCE, MODE, LEVELS, FREQUENCY})},  // internal, level
        {ROLE_SOURCE_EXT, Join({SWITCH, SOURCE, MODE, LEVELS})},
        {ROLE_MODE_EDGE, Join({SWITCH, SOURCE, MODE, EDGES, TIMING})},
        {ROLE_SOURCE_INT, Join({SWITCH, SOURCE, MODE, EDGES, TIMING, FREQUENCY})},
        {ROLE_MODE_LEVEL, Join({SWITCH, SOURCE, MODE, LEVELS, FREQUENCY})},
        {ROLE_TRIGGER_OFF, SWITCH},
        {ROLE_TRIGGER_ON, Join({SWITCH, SOURCE, MODE, LEVELS, FREQUENCY})},
        {ROLE_TRIGGER_CONFIRM, {}},
        {ROLE_TRIGGER_SET, Join({SWITCH, SOURCE, MODE, LEVELS, FREQUENCY})},  // unlocks with the trigger on
    };
    ExpectEnabledExactly({});
    for (const SStep& s : steps) {
        SCOPED_TRACE(s.clicked);
        ASSERT_TRUE(Click(Col(), s.clicked));
        ExpectEnabledExactly(s.enabled);
    }
}

TEST_P(TriggerPanelTest, RadiosUncheckTheirPartners)
{
    ASSERT_TRUE(Click(Col(), ROLE_TRIGGER_SET));
    struct SPair {
        EColumnRole clicked;
        EColumnRole partner;
    };
    // The order keeps every clicked radio enabled: the unit radios come between the change to edge
    // mode and the return to level mode, and trigger off comes last because it locks the others.
    const SPair pairs[] = {
        {ROLE_TRIGGER_ON, ROLE_TRIGGER_OFF}, {ROLE_SOURCE_EXT, ROLE_SOURCE_INT}, {ROLE_SOURCE_INT, ROLE_SOURCE_EXT},
        {ROLE_MODE_EDGE, ROLE_MODE_LEVEL},   {ROLE_DELAY_MS, ROLE_DELAY_US},     {ROLE_DELAY_US, ROLE_DELAY_MS},
        {ROLE_DURATION_MS, ROLE_DURATION_US}, {ROLE_DURATION_US, ROLE_DURATION_MS}, {ROLE_MODE_LEVEL, ROLE_MODE_EDGE},
        {ROLE_TRIGGER_OFF, ROLE_TRIGGER_ON},
    };
    for (const SPair& p : pairs) {
        SCOPED_TRACE(p.clicked);
        ASSERT_TRUE(Click(Col(), p.clicked));
        EXPECT_TRUE(Checked(Col(), p.clicked));
        EXPECT_FALSE(Checked(Col(), p.partner));
    }
    EXPECT_EQ(m_pDlg->Pending().m_nPendParam, 0) << "no rule sends anything";
}

TEST_P(TriggerPanelTest, PolarityPairsAreOneSetting)
{
    struct SCase {
        EColumnRole mode;
        EColumnRole clicked;
        bool bHigh;
    };
    // Low comes before high in both modes, so every click has to flip the polarity that the case
    // before it left.
    const SCase cases[] = {
        {ROLE_MODE_LEVEL, ROLE_LEVEL_LOW, false},
        {ROLE_MODE_LEVEL, ROLE_LEVEL_HIGH, true},
        {ROLE_MODE_EDGE, ROLE_EDGE_FALLING, false},
        {ROLE_MODE_EDGE, ROLE_EDGE_RISING, true},
    };
    ASSERT_TRUE(Click(Col(), ROLE_TRIGGER_SET));
    ASSERT_TRUE(Click(Col(), ROLE_TRIGGER_ON));
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.clicked);
        // Only the pair of the current mode is enabled, so the mode is chosen before the polarity
        // radio is clicked.
        ASSERT_TRUE(Click(Col(), c.mode));
        ASSERT_TRUE(Click(Col(), c.clicked));
        // All four radios are checked after one click: choosing low in level mode must also check
        // falling, although the edge pair is disabled then.
        EXPECT_EQ(Checked(Col(), ROLE_LEVEL_HIGH), c.bHigh);
        EXPECT_EQ(Checked(Col(), ROLE_EDGE_RISING), c.bHigh);
        EXPECT_EQ(Checked(Col(), ROLE_LEVEL_LOW), !c.bHigh);
        EXPECT_EQ(Checked(Col(), ROLE_EDGE_FALLING), !c.bHigh);
    }
}

TEST_P(TriggerPanelTest, LevelTriggeringSwitchesTheBoostOffInTheWindowOnly)
{
    // The boost is unlocked and switched on first, so that the change to level mode has something
    // to switch off.
    ASSERT_TRUE(Click(Col(), ROLE_BOOST_SET));
    ASSERT_TRUE(Click(Col(), ROLE_BOOST_ON));
    ASSERT_TRUE(Enabled(Col(), ROLE_BOOST_EDIT));
    UnlockOnEdge();
    ASSERT_TRUE(Click(Col(), ROLE_MODE_LEVEL));
    EXPECT_TRUE(Checked(Col(), ROLE_BOOST_OFF));
    EXPECT_FALSE(Checked(Col(), ROLE_BOOST_ON));
    EXPECT_FALSE(Enabled(Col(), ROLE_BOOST_SPIN));
    EXPECT_FALSE(Enabled(Col(), ROLE_BOOST_EDIT));
    EXPECT_TRUE(Enabled(Col(), ROLE_BOOST_ON)) << "the boost radios keep their enabled state";
    EXPECT_TRUE(Enabled(Col(), ROLE_BOOST_OFF));
    EXPECT_EQ(m_pDlg->Pending().m_nPendParam, 0);

    // The next boost confirmation sends boost off.
    const int nRepaints = m_host.Repaints();
    ASSERT_TRUE(Click(Col(), ROLE_BOOST_CONFIRM));
    // Built with boost off and 0 percent, although the operator never clicked the off radio; the
    // confirmation takes what the window shows.
    const SCommandFrame expected = SetBoost(1, Channel(Col()), false, 0);
    EXPECT_EQ(AwaitAnswered(expected, nRepaints), HexText(expected));
}

TEST_P(TriggerPanelTest, ConfirmSendsEverySettingAndLocksKeepingTheChecks)
{
    UnlockOnEdge();
    ASSERT_TRUE(Click(Col(), ROLE_SOURCE_EXT));
    ASSERT_TRUE(Click(Col(), ROLE_EDGE_FALLING));
    ASSERT_TRUE(Click(Col(), ROLE_DELAY_MS));
    ASSERT_TRUE(m_host.Type(Ctl(Col(), ROLE_DELAY_EDIT), "1000"));
    ASSERT_TRUE(m_host.Type(Ctl(Col(), ROLE_DURATION_EDIT), "30"));
    m_host.SetText(Ctl(Col(), ROLE_FREQ_EDIT), "75");  // disabled with the external source, sent all the same
    // Read before the click, so that a repaint brought by the answer raises the count above this
    // value.
    const int nRepaints = m_host.Repaints();
    ASSERT_TRUE(Click(Col(), ROLE_TRIGGER_CONFIRM));

    // Looked at before the answer is awaited: the click itself locks the group.
    ExpectEnabledExactly({});
    for (EColumnRole role : {ROLE_TRIGGER_ON, ROLE_SOURCE_EXT, ROLE_MODE_EDGE, ROLE_LEVEL_LOW, ROLE_EDGE_FALLING,
                             ROLE_DELAY_MS, ROLE_DURATION_US})
        EXPECT_TRUE(Checked(Col(), role)) << "role " << role;
    for (EColumnRole role : {ROLE_TRIGGER_OFF, ROLE_SOURCE_INT, ROLE_MODE_LEVEL, ROLE_LEVEL_HIGH, ROLE_EDGE_RISING,
                             ROLE_DELAY_US, ROLE_DURATION_MS})
        EXPECT_FALSE(Checked(Col(), role)) << "role " << role;

    // The values stand in the same order as the record fields compared below: on, source,
    // frequency, mode, polarity, delay unit and delay, duration unit and duration.
    const STriggerTiming sent{true, true, 75, true, true, true, 1000, false, 30};
    const SCommandFrame expected = SetTriggerTiming(1, Channel(Col()), sent);
    const std::string strLogged = AwaitAnswered(expected, nRepaints);
    EXPECT_EQ(strLogged, HexText(expected));
    // A byte takes three characters in the log text, two digits and a space, so this cuts out
    // bytes 22 and 23. 03 E8 is 1000 with the high byte first; a conversion to us would have
    // changed it.
    EXPECT_EQ(strLogged.substr(22 * 3, 5), "03 E8") << "the delay goes out as typed, only its unit entry says ms";

    const SChannelSettings& r = Record(Col());
    EXPECT_EQ((std::vector<int32_t>{r.nTriggerOn, r.nTriggerSource, r.nFrequency, r.nTriggerMode, r.nTriggerPolarity,
                                    r.nDelayUnit, r.nDelay, r.nDurationUnit, r.nDuration}),
              (std::vector<int32_t>{1, 1, 75, 1, 1, 1, 1000, 0, 30}));
    ExpectEnabledExactly({});  // the refresh after the answer shows it locked too
}

TEST_P(TriggerPanelTest, TypedTimingBeyondTheSpinsRangesGoesOutAsTyped)
{
    // The spins stop at 100 Hz and 1000; their fields carry up to 255 and 65535.
    UnlockOnEdge();
    ASSERT_TRUE(m_host.Type(Ctl(Col(), ROLE_FREQ_EDIT), "255"));
    ASSERT_TRUE(m_host.Type(Ctl(Col(), ROLE_DELAY_EDIT), "0"));
    ASSERT_TRUE(m_host.Type(Ctl(Col(), ROLE_DURATION_EDIT), "65535"));
    const int nRepaints = m_host.Repaints();
    ASSERT_TRUE(Click(Col(), ROLE_TRIGGER_CONFIRM));
    // The edits must keep the typed numbers; cutting them down to the spins' limits would show and
    // send something else.
    EXPECT_EQ(Text(Col(), ROLE_FREQ_EDIT), "255");
    EXPECT_EQ(Text(Col(), ROLE_DURATION_EDIT), "65535");
    // Source, polarity and both units were not touched after unlocking, so they go out as the
    // controller reported them: internal, high or rising, and us.
    const SCommandFrame expected =
        SetTriggerTiming(1, Channel(Col()), STriggerTiming{true, false, 255, true, false, false, 0, false, 65535});
    EXPECT_EQ(AwaitAnswered(expected, nRepaints), HexText(expected));
    EXPECT_EQ(Record(Col()).nFrequency, 255);
    EXPECT_EQ(Record(Col()).nDuration, 65535);
}

TEST_P(TriggerPanelTest, FailedConfirmLeavesTheGroupUnlocked)
{
    UnlockOnEdge();
    // A copy taken before the click, to show that a failed send leaves the pending command as it
    // was.
    const SPendingRecord before = m_pDlg->Pending();
    m_pPort->m_bFail = true;
    ASSERT_TRUE(Click(Col(), ROLE_TRIGGER_CONFIRM));
    EXPECT_EQ(m_host.Messages(), std::vector<std::string>{TEXT_SEND_FAILED});
    EXPECT_EQ(CommandOf(m_pDlg->Pending()), CommandOf(before));
    // The group stays open exactly as before the click, so the operator can confirm again without
    // setting it up anew.
    ExpectEnabledExactly(Join({SWITCH, SOURCE, MODE, EDGES, TIMING, FREQUENCY}));
}

INSTANTIATE_TEST_SUITE_P(Columns, TriggerPanelTest, ::testing::Values(COLUMN_LEFT, COLUMN_RIGHT), ColumnName);

// Not run per column, because the frame below is written out for channel 1 only.
class TriggerFrameTest : public CPanelOnSim {};

TEST_F(TriggerFrameTest, ConfirmOfTheReportedSettingsIsTheCataloguesFrame)
{
    // Locked, trigger off: "确认" sends the settings shown, every entry.
    const int nRepaints = m_host.Repaints();
    ASSERT_TRUE(Click(COLUMN_LEFT, ROLE_TRIGGER_CONFIRM));
    // The wait uses a frame from SetTriggerTiming, but the result is compared with fixed text, so
    // a mistake in the frame builder cannot hide by appearing on both sides.
    EXPECT_EQ(AwaitAnswered(SetTriggerTiming(1, 1, STriggerTiming{false, false, 50, false, false, false, 10, false, 100}),
                            nRepaints),
              "64 1E 10 01 10 01 00 00 11 01 00 32 12 01 00 00 13 01 00 00 14 01 00 0A 15 01 00 00 16 01 00 64 AC 4C 84");
}

}  // namespace
