// The real window as the resources and the initialisation leave it: every control's class and
// styles, the client area, every pixel position and what is hidden.
#include "control_kinds.h"
#include "panel_fixture.h"
#include "res/resource.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace {

// Where every control stands, in client pixels; the lower block repeats the upper one 218 lower.
struct SPlace {
    int nId;
    int x;
    int y;
};
// Controls without a twin in the other block. The last two rows, at y 547 and 575, lie under the
// 545-pixel client area.
const SPlace HEADER[] = {
    {1000, 87, 60},  {1001, 336, 21}, {1002, 336, 58}, {1003, 411, 16}, {1004, 411, 50},
    {1123, 506, 16}, {1190, 506, 52}, {1005, 585, 21}, {1006, 585, 55}, {1007, 670, 16},
    {1008, 670, 50}, {1009, 728, 16}, {1010, 728, 50}, {1011, 835, 16}, {1012, 835, 50},
    {1188, 2, 547},  {1189, 2, 575},
};
// One control of the upper block and its twin in the lower; x and y are the upper one's. Both ids
// are listed because their distance varies: 1015 pairs with 1070, but 1013 with 1045.
struct SBlockPlace {
    int nUpper;
    int nLower;
    int x;
    int y;
};
// The 58 pairs make 116 controls; with the 17 in HEADER and the eight in PAGE_IDS that comes to
// the window's 141, so a new control needs a row here or a check of its own to have its position
// tested.
const SBlockPlace BLOCK[] = {
    {1015, 1070, 15, 190},  {1013, 1045, 80, 132},  {1016, 1071, 80, 194},  {1017, 1072, 80, 217},
    {1014, 1069, 134, 126}, {1195, 1197, 136, 180}, {1196, 1198, 288, 180}, {1018, 1073, 124, 201},
    {1020, 1075, 322, 203}, {1019, 1074, 354, 203}, {1021, 1076, 412, 95},  {1022, 1077, 415, 140},
    {1023, 1078, 415, 177}, {1024, 1079, 402, 226}, {1025, 1080, 430, 226}, {1026, 1081, 469, 233},
    {1125, 1126, 387, 264}, {1041, 1096, 454, 264}, {1055, 1109, 623, 95},  {1056, 1110, 530, 114},
    {1057, 1111, 584, 116}, {1058, 1112, 620, 116}, {1059, 1113, 550, 138}, {1060, 1114, 550, 160},
    {1061, 1115, 600, 160}, {1062, 1116, 557, 182}, {1063, 1117, 521, 205}, {1064, 1118, 591, 205},
    {1065, 1119, 530, 223}, {1066, 1120, 530, 241}, {1067, 1121, 600, 223}, {1068, 1122, 600, 241},
    {1027, 1082, 677, 116}, {1028, 1083, 677, 132}, {1029, 1084, 695, 132}, {1030, 1085, 740, 140},
    {1031, 1086, 699, 163}, {1032, 1087, 677, 181}, {1033, 1088, 695, 181}, {1035, 1090, 740, 181},
    {1034, 1089, 740, 194}, {1036, 1091, 700, 212}, {1037, 1092, 677, 232}, {1038, 1093, 695, 232},
    {1039, 1094, 740, 232}, {1040, 1095, 740, 245}, {1042, 1097, 572, 264}, {1043, 1098, 679, 264},
    {1044, 1099, 833, 95},  {1046, 1100, 797, 121}, {1047, 1101, 851, 123}, {1048, 1102, 886, 123},
    {1049, 1103, 835, 144}, {1050, 1104, 818, 165}, {1051, 1105, 836, 165}, {1052, 1106, 875, 173},
    {1053, 1107, 831, 204}, {1054, 1108, 831, 255},
};
// Added to y only: 1015 stands at (15, 190), so its twin 1070 is expected at (15, 408).
constexpr int BLOCK_PITCH = 218;

using PanelWindow = PanelFixture;

// Walks the dialog's real children instead of a list of ids, so an unexpected control is noticed
// too. Each is checked against the rule for its kind, and the totals afterwards show kinds with
// too many or too few.
TEST_F(PanelWindow, EveryControlHasItsClassAndStyles)
{
    std::set<int> seen;
    // Indexed by kind, which relies on SPIN having the highest value in EKind.
    size_t counts[SPIN + 1] = {};
    for (HWND h = GetWindow(m_pPanel->Dialog(), GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) {
        const int nId = GetDlgCtrlID(h);
        // Lookups by id return just one window, so a second control with the same id would escape
        // the other tests.
        ASSERT_TRUE(seen.insert(nId).second) << "two controls with id " << nId;
        // Stops the test before an id outside the range reaches KindOf, whose result is used as an
        // array index.
        ASSERT_TRUE(nId >= 1000 && nId <= 1198) << nId;
        const EKind kind = KindOf(nId);
        ++counts[kind];
        wchar_t szClass[64] = {};
        GetClassNameW(h, szClass, 64);
        // Window class names are not case-sensitive, so neither is the comparison.
        EXPECT_EQ(lstrcmpiW(szClass, KIND_RULES[kind].szClass), 0) << "control " << nId;
        std::string strWhy;
        EXPECT_TRUE(StylesFit(kind, GetWindowLongPtrW(h, GWL_STYLE), GetWindowLongPtrW(h, GWL_EXSTYLE), strWhy))
            << "control " << nId << " lacks " << strWhy;
    }
    EXPECT_EQ(seen.size(), 141u);
    for (const SKindRule& rule : KIND_RULES)
        EXPECT_EQ(counts[rule.kind], rule.nCount) << "kind " << rule.kind;
}

// The positions in the tables hold for one window size, so the frame must offer neither a sizing
// border nor a maximize box.
TEST_F(PanelWindow, ClientAreaIs936By545AndTheFrameDoesNotResize)
{
    RECT rc{};
    GetClientRect(m_pPanel->Dialog(), &rc);
    EXPECT_EQ(rc.right - rc.left, 936);
    EXPECT_EQ(rc.bottom - rc.top, 545);
    const LONG_PTR style = GetWindowLongPtrW(m_pPanel->Dialog(), GWL_STYLE);
    EXPECT_EQ(style & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0);
    EXPECT_NE(style & WS_MINIMIZEBOX, 0);
    EXPECT_NE(GetWindowLongPtrW(m_pPanel->Dialog(), GWL_EXSTYLE) & WS_EX_APPWINDOW, 0);
    // The title is exactly three spaces; an empty one fails.
    EXPECT_EQ(m_pPanel->Text(m_pPanel->Dialog()), "   ");
}

// Checks top left corners against the tables, then the twins against each other, so a block
// control's size is compared without being written down. The page strip and a few fixed sizes
// follow as plain numbers.
TEST_F(PanelWindow, EveryControlStandsAtItsPixelPosition)
{
    auto expectAt = [&](int nId, int x, int y) {
        const RECT rc = m_pPanel->ClientRect(nId);
        EXPECT_EQ(rc.left, x) << "control " << nId;
        EXPECT_EQ(rc.top, y) << "control " << nId;
    };
    for (const SPlace& place : HEADER)
        expectAt(place.nId, place.x, place.y);
    for (const SBlockPlace& place : BLOCK) {
        expectAt(place.nUpper, place.x, place.y);
        expectAt(place.nLower, place.x, place.y + BLOCK_PITCH);
        // Twins: same kind and, converted by the same font, the same size.
        const RECT rcUpper = m_pPanel->ClientRect(place.nUpper);
        const RECT rcLower = m_pPanel->ClientRect(place.nLower);
        EXPECT_EQ(rcLower.top - rcUpper.top, BLOCK_PITCH) << place.nUpper;
        EXPECT_EQ(rcLower.right - rcLower.left, rcUpper.right - rcUpper.left) << place.nUpper;
        EXPECT_EQ(rcLower.bottom - rcLower.top, rcUpper.bottom - rcUpper.top) << place.nUpper;
    }
    // The eight stand edge to edge from x 2: the last, at i = 7, starts at 471 and ends at 538.
    for (int i = 0; i < 8; ++i) {
        const RECT rc = m_pPanel->ClientRect(PAGE_IDS[static_cast<size_t>(i)]);
        EXPECT_EQ(rc.left, 2 + 67 * i);
        EXPECT_EQ(rc.top, 518);
        EXPECT_EQ(rc.right - rc.left, 67);
        EXPECT_EQ(rc.bottom - rc.top, 24);
    }
    for (int nId : {IDC_REFRESH_PORTS, IDC_CONNECT}) {
        const RECT rc = m_pPanel->ClientRect(nId);
        EXPECT_EQ(rc.right - rc.left, 25);
        EXPECT_EQ(rc.bottom - rc.top, 25);
    }
    for (int nId : {IDC_TRACE1, IDC_TRACE2})
        EXPECT_EQ(m_pPanel->ClientRect(nId).right - m_pPanel->ClientRect(nId).left, 932);
}

TEST_F(PanelWindow, HiddenControlsAreHiddenAndTheTraceBoxesLieBelowTheClientArea)
{
    // Checked both ways: these three must be hidden and every other child visible. IsWindowVisible
    // reads the visible style of the window and its parents, so the trace boxes count as visible
    // although they lie outside the client area.
    const std::set<int> hidden = {IDC_VERSION, IDC_L_MAX_UNIT, IDC_R_MAX_UNIT};
    for (HWND h = GetWindow(m_pPanel->Dialog(), GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) {
        const int nId = GetDlgCtrlID(h);
        EXPECT_EQ(IsWindowVisible(h) != FALSE, hidden.count(nId) == 0) << "control " << nId;
    }
    // The client area is 545 pixels high, so a top of 545 or more leaves no row of the box in
    // view.
    EXPECT_GE(m_pPanel->ClientRect(IDC_TRACE1).top, 545);
    EXPECT_GE(m_pPanel->ClientRect(IDC_TRACE2).top, 545);
}

// Reads the state initialisation leaves, before any click or text is sent; the locked controls are
// a sample from both channels.
TEST_F(PanelWindow, StartsOnTheFirstPageWithEveryChannelGroupLocked)
{
    EXPECT_EQ(m_pPanel->Text(IDC_L_CHANNEL), "CH1");
    EXPECT_EQ(m_pPanel->Text(IDC_R_CHANNEL), "CH2");
    // Text() returns UTF-8 and is compared byte for byte, so this file must be saved and compiled
    // as UTF-8.
    EXPECT_EQ(m_pPanel->Text(IDC_STATUS), "未连接");
    EXPECT_EQ(m_pPanel->Text(IDC_DEVICE_NUMBER), "1");
    EXPECT_EQ(m_pPanel->Text(IDC_ADDRESS), "1");
    EXPECT_EQ(m_pPanel->Text(IDC_L_SCALE_MAX), "400");
    for (int nId : {IDC_L_CHANNEL, IDC_R_CHANNEL, IDC_L_SLIDER, IDC_L_CURRENT, IDC_L_TRIGGER_SET, IDC_R_BOOST_SET})
        EXPECT_FALSE(m_pPanel->IsEnabled(nId)) << nId;
    EXPECT_TRUE(m_pPanel->IsChecked(IDC_L_BOOST_OFF));
    EXPECT_FALSE(m_pPanel->IsChecked(IDC_L_TRIGGER_OFF));
    // Pending paints must be done before the picture is taken, or it could show a half-drawn
    // panel.
    m_pPanel->Settle();
    // No window is passed, so the picture is of the whole virtual screen.
    EXPECT_TRUE(SaveScreenshot("panel_started"));
}

}  // namespace
