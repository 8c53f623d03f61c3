// Every spin button of both columns: one step per press (up reports -1), accelerated presses
// step by their sign, and the value stops at both of its bounds.
#include "tests/ui/channel_fixture.h"

#include <ostream>
#include <tuple>

namespace {

struct SSpinCase {
    const char* pszName;
    EColumnRole spin;
    EColumnRole edit;
    int32_t nMin;
    int32_t nMax;
};
void PrintTo(const SSpinCase& c, std::ostream* os) { *os << c.pszName; }

const SSpinCase SPINS[] = {
    {"Current", ROLE_CURRENT_SPIN, ROLE_CURRENT_EDIT, 0, START_MAX_CURRENT},  // the record's maximum
    {"MaxCurrent", ROLE_MAX_SPIN, ROLE_MAX_EDIT, 0, 400},
    {"Frequency", ROLE_FREQ_SPIN, ROLE_FREQ_EDIT, 1, 100},
    {"Delay", ROLE_DELAY_SPIN, ROLE_DELAY_EDIT, 0, 1000},
    {"Duration", ROLE_DURATION_SPIN, ROLE_DURATION_EDIT, 0, 1000},
    {"Boost", ROLE_BOOST_SPIN, ROLE_BOOST_EDIT, 0, 1000},
};

class SpinBoundsTest : public CPanelOnSim, public ::testing::WithParamInterface<std::tuple<int, SSpinCase>> {
protected:
    int Col() const { return std::get<0>(GetParam()); }
    const SSpinCase& Spin() const { return std::get<1>(GetParam()); }

    // Presses the spin from the given text and returns what the edit shows afterwards.
    std::string Press(int32_t nFrom, int nDelta)
    {
        m_host.SetText(Ctl(Col(), Spin().edit), std::to_string(nFrom));
        EXPECT_EQ(m_pDlg->OnDeltaPos(Ctl(Col(), Spin().spin), nDelta), 0);
        return Text(Col(), Spin().edit);
    }
};

TEST_P(SpinBoundsTest, StepsByOneAndStopsAtBothBounds)
{
    const SSpinCase& s = Spin();
    struct SPress {
        int32_t nFrom;
        int nDelta;
        int32_t nShown;
    };
    const SPress presses[] = {
        {s.nMin + 5, -1, s.nMin + 6}, {s.nMin + 5, +1, s.nMin + 4},  // up arrow adds, down subtracts
        {s.nMin + 5, -4, s.nMin + 6}, {s.nMin + 5, +3, s.nMin + 4},  // held arrows step by one
        {s.nMax, -1, s.nMax},         {s.nMin, +1, s.nMin},
        {s.nMax - 1, -1, s.nMax},     {s.nMin + 1, +1, s.nMin},
    };
    for (const SPress& p : presses) {
        SCOPED_TRACE(std::to_string(p.nFrom) + " by " + std::to_string(p.nDelta));
        EXPECT_EQ(Press(p.nFrom, p.nDelta), std::to_string(p.nShown));
        if (s.spin == ROLE_CURRENT_SPIN) {
            EXPECT_EQ(m_host.GetSliderPos(Ctl(Col(), ROLE_SLIDER)), p.nShown);
        }
    }
    EXPECT_EQ(m_pDlg->Pending().m_nPendParam, 0) << "a spin never sends";
}

INSTANTIATE_TEST_SUITE_P(
    AllSpins, SpinBoundsTest, ::testing::Combine(::testing::Values(COLUMN_LEFT, COLUMN_RIGHT), ::testing::ValuesIn(SPINS)),
    [](const ::testing::TestParamInfo<std::tuple<int, SSpinCase>>& p) {
        return std::string(std::get<0>(p.param) == COLUMN_LEFT ? "Left" : "Right") + std::get<1>(p.param).pszName;
    });

}  // namespace
