// Maximum current: its lock states, the frames of both choices and the answers that follow.
#include "tests/ui/channel_fixture.h"

namespace {

// Differs from the values typed below (320, 500 and 123), so the edit cannot show it merely
// because a test put it there.
constexpr int32_t MEASURED_MAX = 350;

class MaxCurrentTest : public CColumnOnSim {
protected:
    // The simulator's channel is the column plus one: a column value of 0 gives --measured 1=350.
    std::vector<std::string> SimArgs() const override
    {
        return {"--measured", std::to_string(GetParam() + 1) + "=" + std::to_string(MEASURED_MAX)};
    }

    void ExpectEnabled(bool bAuto, bool bManual, bool bSpin, bool bEdit) const
    {
        EXPECT_EQ(Enabled(Col(), ROLE_MAX_AUTO), bAuto);
        EXPECT_EQ(Enabled(Col(), ROLE_MAX_MANUAL), bManual);
        EXPECT_EQ(Enabled(Col(), ROLE_MAX_SPIN), bSpin);
        EXPECT_EQ(Enabled(Col(), ROLE_MAX_EDIT), bEdit);
        // The two buttons follow only whether the controller reported the group.
        EXPECT_TRUE(Enabled(Col(), ROLE_MAX_SET));
        EXPECT_TRUE(Enabled(Col(), ROLE_MAX_CONFIRM));
    }
};

TEST_P(MaxCurrentTest, LockStates)
{
    struct SStep {
        EColumnRole clicked;
        bool bAuto, bManual, bSpin, bEdit;
    };
    // The rows run in order on one dialog, each giving the locks after its click. The third starts
    // with automatic still checked by the second, so it shows that set unlocks the spin and the
    // edit whichever radio is checked. Confirm comes last because it locks all four again.
    const SStep steps[] = {
        {ROLE_MAX_SET, true, true, true, true},
        {ROLE_MAX_AUTO, true, true, false, false},
        {ROLE_MAX_SET, true, true, true, true},  // even with automatic checked
        {ROLE_MAX_MANUAL, true, true, true, true},
        {ROLE_MAX_AUTO, true, true, false, false},
        {ROLE_MAX_MANUAL, true, true, true, true},
        {ROLE_MAX_CONFIRM, false, false, false, false},
    };
    ExpectEnabled(false, false, false, false);  // locked at rest
    for (const SStep& s : steps) {
        SCOPED_TRACE(s.clicked);
        ASSERT_TRUE(Click(Col(), s.clicked));
        ExpectEnabled(s.bAuto, s.bManual, s.bSpin, s.bEdit);
        if (s.clicked == ROLE_MAX_AUTO || s.clicked == ROLE_MAX_MANUAL) {
            EXPECT_TRUE(Checked(Col(), s.clicked));
            // The host checks the clicked radio and leaves its partner alone, so a cleared partner
            // is the dialog's own work.
            EXPECT_FALSE(Checked(Col(), s.clicked == ROLE_MAX_AUTO ? ROLE_MAX_MANUAL : ROLE_MAX_AUTO));
        }
    }
}

TEST_P(MaxCurrentTest, ByHandSendsTheEditsValueAsTypedAndLocks)
{
    // 500 lies beyond the spin's 400: a typed maximum is the operator's, and 16 bits carry it.
    for (int32_t nTyped : {320, 500}) {
        SCOPED_TRACE(nTyped);
        ASSERT_TRUE(Click(Col(), ROLE_MAX_SET));
        ASSERT_TRUE(Click(Col(), ROLE_MAX_MANUAL));
        // Type returns false on a disabled edit, so the set and manual clicks must come first. The
        // second pass needs them again because confirm has locked the group.
        ASSERT_TRUE(m_host.Type(Ctl(Col(), ROLE_MAX_EDIT), std::to_string(nTyped)));
        const int nRepaints = m_host.Repaints();
        ASSERT_TRUE(Click(Col(), ROLE_MAX_CONFIRM));
        // Looked at before the answer is awaited: the lock comes with the click itself.
        ExpectEnabled(false, false, false, false);
        const SCommandFrame expected = SetMaxCurrent(1, Channel(Col()), false, nTyped);
        EXPECT_EQ(AwaitAnswered(expected, nRepaints), HexText(expected));
        EXPECT_EQ(Text(Col(), ROLE_MAX_EDIT), std::to_string(nTyped));
        EXPECT_EQ(Record(Col()).nMaxCurrent, nTyped);
        EXPECT_EQ(Record(Col()).nMaxCurrentAuto, 0);
        // The current's bound follows the accepted maximum.
        EXPECT_EQ(m_host.Control(Ctl(Col(), ROLE_SLIDER)).nRangeMax, nTyped);
    }
}

TEST_P(MaxCurrentTest, AutomaticSendsZeroWhateverTheEditHoldsAndShowsTheMeasuredMaximum)
{
    ASSERT_TRUE(Click(Col(), ROLE_MAX_SET));
    // Typed before automatic is clicked, since that click disables the edit and Type would then
    // fail. The 123 must reach neither the frame, which carries 0, nor the final text, which
    // becomes 350.
    ASSERT_TRUE(m_host.Type(Ctl(Col(), ROLE_MAX_EDIT), "123"));
    ASSERT_TRUE(Click(Col(), ROLE_MAX_AUTO));
    const int nRepaints = m_host.Repaints();
    ASSERT_TRUE(Click(Col(), ROLE_MAX_CONFIRM));
    const SCommandFrame expected = SetMaxCurrent(1, Channel(Col()), true, 0);
    EXPECT_EQ(AwaitAnswered(expected, nRepaints), HexText(expected));
    EXPECT_EQ(Text(Col(), ROLE_MAX_EDIT), std::to_string(MEASURED_MAX));
    EXPECT_TRUE(Checked(Col(), ROLE_MAX_AUTO));
    EXPECT_EQ(Record(Col()).nMaxCurrentAuto, 1);
}

INSTANTIATE_TEST_SUITE_P(Columns, MaxCurrentTest, ::testing::Values(COLUMN_LEFT, COLUMN_RIGHT), ColumnName);

}  // namespace
