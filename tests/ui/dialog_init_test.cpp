// Construction, initialisation, layout, page switching and the ways the window closes.
#include "tests/ui/dialog_fixture.h"
#include "ui/layout.h"
#include "ui/page_buttons.h"

#include <set>

namespace {

// Checks the dialog from construction to its end: the state after initialisation, where each
// control lies, what a page button changes, and how Enter, Escape and the exit button close the
// window. The construction tests build COrvexDlg themselves to see it before OnInitDialog. The
// others start from CDialogTest, already initialised with no ports and no line, so the channels
// have reported nothing and their groups are locked. Results are read from what the in-memory host
// recorded, such as texts, bitmaps, moves, messages and repaints.
constexpr int CHANNEL_EDIT_ROLES[] = {ROLE_CURRENT_EDIT, ROLE_MAX_EDIT, ROLE_FREQ_EDIT,
                                      ROLE_DELAY_EDIT,   ROLE_DURATION_EDIT, ROLE_BOOST_EDIT};

TEST(DialogConstruction, StartsClosedWithBuffersAndNoPage)
{
    // Declared before the dialog, which works on it by reference, so that it is destroyed after
    // it.
    CMemoryHost host;
    COrvexDlg dlg(host);
    EXPECT_FALSE(dlg.IsConnected());
    EXPECT_EQ(dlg.Page(), -1);
    EXPECT_EQ(dlg.Ring().Size(), RING_SIZE);
    EXPECT_FALSE(dlg.WorkersRunning());
}

TEST(DialogConstruction, ColumnNotificationsBeforeAnyPageTouchNothing)
{
    // The first exchange of the initialisation changes the empty edits while no page is shown.
    CMemoryHost host;
    COrvexDlg dlg(host);
    // The dialog is made the host's event receiver, but OnInitDialog is left out on purpose: the
    // notifications below must reach a dialog whose page is still -1, where a column has no
    // channel to file a value under.
    host.SetEvents(&dlg);
    const CChannelTable before = dlg.Channels();
    host.SetText(IDC_L_CURRENT, "50");
    host.SetText(IDC_R_CURRENT, "60");
    dlg.OnDeltaPos(IDC_L_CURRENT_SPIN, -1);
    dlg.OnCommand(IDC_R_OUTPUT_ON, NOTIFY_CLICKED);
    host.PressMouse(12, 100);
    EXPECT_EQ(dlg.Channels(), before);
    EXPECT_TRUE(host.Messages().empty());
    EXPECT_EQ(dlg.Pending(), SPendingRecord{});
}

using DialogInit = CDialogTest;

TEST_F(DialogInit, EndStateIsTheListedOne)
{
    EXPECT_EQ(m_host.ClientWidth(), 936);
    EXPECT_EQ(m_host.ClientHeight(), 545);
    EXPECT_EQ(m_pDlg->Page(), 0);
    EXPECT_EQ(m_host.Control(IDC_PAGE0).nBitmap, IDB_PAGE_SELECTED_FIRST);
    EXPECT_EQ(m_host.GetText(IDC_L_CHANNEL), "CH1");
    EXPECT_EQ(m_host.GetText(IDC_R_CHANNEL), "CH2");
    EXPECT_EQ(m_host.GetText(IDC_STATUS), "未连接");
    EXPECT_EQ(m_host.GetText(IDC_DEVICE_NUMBER), "1");
    EXPECT_EQ(m_host.GetText(IDC_ADDRESS), "1");
    EXPECT_EQ(m_pDlg->Pending(), SPendingRecord{});

    for (int c = 0; c < COLUMN_COUNT; ++c) {
        SCOPED_TRACE(c);
        for (int role : CHANNEL_EDIT_ROLES)
            EXPECT_EQ(Text(c, static_cast<EColumnRole>(role)), "0");
        EXPECT_EQ(Text(c, ROLE_SCALE_MIN), "0");
        EXPECT_EQ(Text(c, ROLE_SCALE_MAX), "400");
        // The slider's range and the scale label above must agree, so a change of the 400 concerns
        // both checks.
        EXPECT_EQ(m_host.Control(Ctl(c, ROLE_SLIDER)).nRangeMax, 400);
        EXPECT_EQ(m_host.GetSliderPos(Ctl(c, ROLE_SLIDER)), 0);

        // Nothing reported yet: every group locked, trigger radios off and empty, boost "off".
        for (int r = 0; r < ROLE_COUNT; ++r) {
            const auto role = static_cast<EColumnRole>(r);
            // The unit label is skipped here and has its own check further down, where it must be
            // hidden.
            if (role == ROLE_MAX_UNIT)
                continue;  // a label, never disabled
            EXPECT_FALSE(Enabled(c, role)) << "role " << r;
        }
        EXPECT_FALSE(Checked(c, ROLE_TRIGGER_ON));
        EXPECT_FALSE(Checked(c, ROLE_TRIGGER_OFF));
        EXPECT_FALSE(Checked(c, ROLE_BOOST_ON));
        EXPECT_TRUE(Checked(c, ROLE_BOOST_OFF));
        for (EColumnRole role : {ROLE_OUTPUT_ON, ROLE_OUTPUT_OFF, ROLE_MAX_AUTO, ROLE_MAX_MANUAL, ROLE_SOURCE_INT,
                                 ROLE_SOURCE_EXT, ROLE_MODE_LEVEL, ROLE_MODE_EDGE, ROLE_LEVEL_HIGH, ROLE_LEVEL_LOW,
                                 ROLE_EDGE_RISING, ROLE_EDGE_FALLING, ROLE_DELAY_MS, ROLE_DELAY_US, ROLE_DURATION_MS,
                                 ROLE_DURATION_US})
            EXPECT_FALSE(Checked(c, role)) << "role " << role;
        EXPECT_FALSE(m_host.IsControlVisible(Ctl(c, ROLE_MAX_UNIT)));
        // The lamp buttons keep the template's caption, so the commit of page 0 read "short".
        EXPECT_EQ(Text(c, ROLE_LAMP), "ON");
        EXPECT_EQ(Record(c).nLampState, 2);
    }
    EXPECT_FALSE(m_host.IsControlVisible(IDC_VERSION));
}

// Every pixel position is proven on the real window under Wine; here, what the in-memory host
// can tell without the placement table: each control moved once, away from where it was created.
TEST_F(DialogInit, EveryControlIsMovedOnceLowerBlockTwoHundredEighteenBelow)
{
    std::set<int> ids;
    for (const SControlPlacement& p : ControlPlacements()) {
        // The insertion reports false for an id already in the set, so a control listed twice in
        // the placements fails here.
        EXPECT_TRUE(ids.insert(p.nId).second) << p.nId;
        EXPECT_EQ(m_host.Control(p.nId).nMoves, 1) << p.nId;
        const SRect r = m_host.GetControlRect(p.nId);
        EXPECT_TRUE(r.left != 0 || r.top != 0) << "control " << p.nId << " still at the origin";
    }
    // Together with the duplicate check above this pins the number of placements. Adding or
    // removing a control means changing it.
    EXPECT_EQ(ids.size(), 141u);
    for (int r = 0; r < ROLE_COUNT; ++r) {
        const SRect upper = m_host.GetControlRect(Ctl(COLUMN_LEFT, static_cast<EColumnRole>(r)));
        const SRect lower = m_host.GetControlRect(Ctl(COLUMN_RIGHT, static_cast<EColumnRole>(r)));
        EXPECT_EQ(lower.left, upper.left) << r;
        // The right column is the left one shifted straight down: same left edge, top 218 pixels
        // lower. The last check of this test uses the same shift, 255 + 218 = 473.
        EXPECT_EQ(lower.top, upper.top + 218) << r;
    }
    for (int p = 0; p < PAGE_BUTTON_COUNT; ++p) {
        const SRect r = m_host.GetControlRect(PAGE_BUTTONS[p]);
        // The page buttons adjoin without a gap. Button 0 starts at 2 and button 7 at 2 + 67 * 7 =
        // 471, so its exclusive right edge is 538 and its last pixel column 537.
        EXPECT_EQ(r.left, 2 + 67 * p);
        EXPECT_EQ(r.right - r.left, 67);
        EXPECT_EQ(r.top, 518);
    }
    EXPECT_EQ(m_host.GetControlRect(IDC_PAGE7).right - 1, 537);  // last pixel column of the strip
    // The client area is 545 pixels high, so a top of 545 or more puts the trace controls below
    // what the window shows.
    EXPECT_GE(m_host.GetControlRect(IDC_TRACE1).top, 545);
    EXPECT_GE(m_host.GetControlRect(IDC_TRACE2).top, 545);
    EXPECT_EQ(m_host.GetControlRect(IDC_CONNECT).right - m_host.GetControlRect(IDC_CONNECT).left, 25);
    EXPECT_EQ(m_host.GetControlRect(IDC_L_CHANNEL).left, 15);
    EXPECT_EQ(m_host.GetControlRect(IDC_L_CHANNEL).top, 190);
    EXPECT_EQ(m_host.GetControlRect(IDC_R_BOOST_CONFIRM).left, 831);
    EXPECT_EQ(m_host.GetControlRect(IDC_R_BOOST_CONFIRM).top, 255 + 218);
}

struct SPageCase {
    int nButton;
    int nPage;
    const char* pszLeft;
    const char* pszRight;
};
// Page p shows channels 2p + 1 and 2p + 2, so page 3 has CH7 on the left and CH8 on the right.
constexpr SPageCase PAGE_CASES[] = {
    {IDC_PAGE0, 0, "CH1", "CH2"},   {IDC_PAGE1, 1, "CH3", "CH4"},   {IDC_PAGE2, 2, "CH5", "CH6"},
    {IDC_PAGE3, 3, "CH7", "CH8"},   {IDC_PAGE4, 4, "CH9", "CH10"},  {IDC_PAGE5, 5, "CH11", "CH12"},
    {IDC_PAGE6, 6, "CH13", "CH14"}, {IDC_PAGE7, 7, "CH15", "CH16"},
};

class PageButtons : public CDialogTest, public ::testing::WithParamInterface<SPageCase> {};

TEST_P(PageButtons, ShowCaptionsAndOnlyTheirOwnSelectedBitmap)
{
    const SPageCase& c = GetParam();
    if (c.nPage == 0) {
        ASSERT_TRUE(m_host.Click(IDC_PAGE3));  // come from elsewhere so the switch is seen
    }
    ASSERT_TRUE(m_host.Click(c.nButton));
    EXPECT_EQ(m_pDlg->Page(), c.nPage);
    EXPECT_EQ(m_host.GetText(IDC_L_CHANNEL), c.pszLeft);
    EXPECT_EQ(m_host.GetText(IDC_R_CHANNEL), c.pszRight);
    for (int p = 0; p < PAGE_BUTTON_COUNT; ++p) {
        // The bitmaps of each set have consecutive ids in page order. On page 3 button 3 shows
        // IDB_PAGE_SELECTED_FIRST + 3, and the other buttons show IDB_PAGE_NORMAL_FIRST plus their
        // own index.
        const int nExpected = p == c.nPage ? IDB_PAGE_SELECTED_FIRST + p : IDB_PAGE_NORMAL_FIRST + p;
        EXPECT_EQ(m_host.Control(PAGE_BUTTONS[p]).nBitmap, nExpected) << "page " << p;
    }
    // Before any report every group stays locked.
    EXPECT_FALSE(m_host.IsControlEnabled(IDC_L_CHANNEL));
    EXPECT_FALSE(m_host.IsControlEnabled(IDC_R_TRIGGER_SET));
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, which "Page" and
// the number satisfy.
std::string PageName(const ::testing::TestParamInfo<SPageCase>& page)
{
    return "Page" + std::to_string(page.param.nPage);
}

INSTANTIATE_TEST_SUITE_P(AllPages, PageButtons, ::testing::ValuesIn(PAGE_CASES), PageName);

TEST_F(DialogInit, PageAboveSevenIsPageZero)
{
    // Page 3 comes first because page 0 is already shown after initialisation. If SelectPage(8)
    // were simply ignored, the page would still be 3 and the test would fail.
    m_pDlg->SelectPage(3);
    m_pDlg->SelectPage(8);
    EXPECT_EQ(m_pDlg->Page(), 0);
    EXPECT_EQ(m_host.GetText(IDC_L_CHANNEL), "CH1");
}

TEST_F(DialogInit, EnterWithABadFieldStaysOpen)
{
    m_host.SetText(IDC_L_FREQ, "x");
    m_pDlg->OnCommand(DIALOG_OK, NOTIFY_CLICKED);
    EXPECT_FALSE(m_host.Ended());
    ASSERT_EQ(m_host.Messages().size(), 1u);
    EXPECT_EQ(m_host.Messages()[0], "请输入一个整数。");
    EXPECT_EQ(m_host.FocusedControl(), IDC_L_FREQ);

    // The same dialog goes on after the refusal: once the field reads as a number, the second
    // Enter closes it.
    m_host.SetText(IDC_L_FREQ, "5");
    m_pDlg->OnCommand(DIALOG_OK, NOTIFY_CLICKED);
    EXPECT_TRUE(m_host.Ended());
    EXPECT_EQ(m_host.EndResult(), DIALOG_OK);
}

TEST_F(DialogInit, EscapeAndCloseEndTheDialog)
{
    m_host.SetText(IDC_L_FREQ, "x");  // Escape does not look at the fields
    m_pDlg->OnCommand(DIALOG_CANCEL, NOTIFY_CLICKED);
    EXPECT_TRUE(m_host.Ended());
    EXPECT_TRUE(m_host.Messages().empty());

    // Replaces the dialog that Escape ended: Start closes the old one, then builds and initialises
    // a new one on the same host.
    Start();
    ASSERT_TRUE(m_host.Click(IDC_EXIT));
    EXPECT_EQ(m_host.CloseRequests(), 1);
    EXPECT_TRUE(m_host.Ended());
}

TEST_F(DialogInit, NotificationsOutsideTheMessageMapAreIgnored)
{
    const CChannelTable before = m_pDlg->Channels();
    const int nRepaints = m_host.Repaints();
    // Each call pairs a control with a notification it has no handler for. The page button reacts
    // to a click but not to a change, and the lamp and status controls do not react to clicks.
    m_pDlg->OnCommand(IDC_L_FREQ, NOTIFY_CHANGE);
    m_pDlg->OnCommand(IDC_PAGE2, NOTIFY_CHANGE);
    m_pDlg->OnCommand(IDC_L_LAMP, NOTIFY_CLICKED);
    m_pDlg->OnCommand(IDC_STATUS, NOTIFY_CLICKED);
    // The id belongs to an edit and not to a spin, so the call must return 0 and leave everything
    // as it was.
    EXPECT_EQ(m_pDlg->OnDeltaPos(IDC_L_FREQ, 1), 0);
    EXPECT_EQ(m_pDlg->Page(), 0);
    EXPECT_EQ(m_pDlg->Channels(), before);
    EXPECT_EQ(m_host.Repaints(), nRepaints);
    EXPECT_TRUE(m_host.Messages().empty());
}

}  // namespace
