// The slider pick-up and the press on a channel's output area.
#include "tests/ui/dialog_fixture.h"
#include "ui/painting.h"

namespace {

TEST(PointInRectInclusive, AllFourEdgesAreInside)
{
    struct SCase {
        int x, y;
        bool bInside;
    };
    const SCase cases[] = {{10, 92, true},   {377, 292, true},  {10, 292, true},  {377, 92, true},
                           {9, 150, false},  {378, 150, false}, {200, 293, false}, {200, 91, false}};
    for (const SCase& c : cases)
        EXPECT_EQ(PointInRectInclusive(c.x, c.y, 10, 92, 377, 292), c.bInside) << c.x << "," << c.y;
}

// The write failure message tells that a press applied the current: the panel has no line.
class OutputAreaPress : public CDialogTest {
protected:
    void SetUp() override
    {
        CDialogTest::SetUp();
        for (int c = 0; c < COLUMN_COUNT; ++c)
            Record(c) = KnownRecord();
        m_pDlg->RefreshPage();
        // A current that differs from the one last shown, so the channel button would send it.
        m_host.SetText(IDC_L_CURRENT, "130");
        m_host.SetText(IDC_R_CURRENT, "140");
        m_host.ClearMessages();
    }
    bool Applied(int x, int y)
    {
        m_host.ClearMessages();
        m_host.PressMouse(x, y);
        return !m_host.Messages().empty();
    }
};

TEST_F(OutputAreaPress, AppliesInsideTheAreaAndOutsideTheSixControls)
{
    struct SCase {
        int x, y;
        bool bApplied;
    };
    const SCase cases[] = {
        {10, 92, true},   {377, 292, true},  {10, 311, true},  {377, 511, true},  // area corners
        {9, 150, false},  {378, 150, false}, {200, 293, false}, {200, 300, false}, {200, 310, false}, {200, 512, false},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(Applied(c.x, c.y), c.bApplied) << c.x << "," << c.y;
}

TEST_F(OutputAreaPress, ControlRectanglesTakeThePressOnAllEdges)
{
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        for (EColumnRole role : {ROLE_CHANNEL_BUTTON, ROLE_OUTPUT_ON, ROLE_OUTPUT_OFF, ROLE_CURRENT_SPIN,
                                 ROLE_CURRENT_EDIT, ROLE_SLIDER}) {
            const SRect r = m_host.GetControlRect(Ctl(c, role));
            EXPECT_FALSE(Applied(r.right, r.bottom)) << role;
            EXPECT_FALSE(Applied(r.left, r.top)) << role;
        }
        // Just past the slider's bottom edge is open area again.
        const SRect slider = m_host.GetControlRect(Ctl(c, ROLE_SLIDER));
        EXPECT_TRUE(Applied(slider.left + 5, slider.bottom + 1));
    }
}

TEST_F(OutputAreaPress, UnknownCurrentGroupAppliesNothing)
{
    Record(COLUMN_LEFT).nCurrentValid = 0;
    EXPECT_FALSE(Applied(12, 100));
    EXPECT_TRUE(Applied(12, 320));
}

using SliderPickUp = CDialogTest;

TEST_F(SliderPickUp, TakesOnlyItsOwnColumnsCurrentAndKeepsTypedText)
{
    for (int c = 0; c < COLUMN_COUNT; ++c)
        Record(c) = KnownRecord();
    m_pDlg->RefreshPage();
    m_host.SetText(IDC_L_FREQ, "77x");        // typed, not saved
    m_host.SetText(IDC_R_CURRENT, "55");      // the other column's current, typed
    m_host.SetText(IDC_DEVICE_NUMBER, "abc");

    m_host.DragSlider(IDC_L_SLIDER, 250);
    EXPECT_EQ(m_host.GetText(IDC_L_CURRENT), "250");
    EXPECT_EQ(m_host.GetText(IDC_L_FREQ), "77x");
    EXPECT_EQ(m_host.GetText(IDC_R_CURRENT), "55");
    EXPECT_EQ(m_host.GetText(IDC_DEVICE_NUMBER), "abc");
}

TEST_F(SliderPickUp, AnUnchangedSliderRaisesNoChange)
{
    const int nBefore = m_host.ChangeNotifications(IDC_R_CURRENT);
    m_host.DragSlider(IDC_R_SLIDER, 0);
    m_host.DragSlider(IDC_R_SLIDER, 0);
    EXPECT_EQ(m_host.ChangeNotifications(IDC_R_CURRENT), nBefore);
}

}  // namespace
