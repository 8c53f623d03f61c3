// The resources built into Orvex.exe, read from the file as the system would load them: dialog 102
// in Chinese (PRC) with its controls in template order, the pictures, the icon and the manifest.
#include "control_kinds.h"
#include "panel_process.h"
#include "res/resource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr WORD LANG_PRC = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);
// Resource types by number (the system's names for them are narrow-text macros here).
constexpr WORD TYPE_BITMAP = 2;
constexpr WORD TYPE_DIALOG = 5;
constexpr WORD TYPE_GROUP_ICON = 14;
constexpr WORD TYPE_MANIFEST = 24;

// Reads a dialog template the way the dialog manager does.
class CTemplateReader {
public:
    explicit CTemplateReader(const BYTE* p) : m_p(p), m_pStart(p) {}
    template <typename T>
    T Take()
    {
        T value;
        std::memcpy(&value, m_p, sizeof value);
        m_p += sizeof value;
        return value;
    }
    // A name or an ordinal (0xFFFF then the number, returned as "#n").
    std::wstring TakeNameOrOrdinal()
    {
        const WORD first = Take<WORD>();
        if (first == 0xFFFF)
            return L"#" + std::to_wstring(Take<WORD>());
        std::wstring str;
        for (WORD ch = first; ch != 0; ch = Take<WORD>())
            str += static_cast<wchar_t>(ch);
        return str;
    }
    void AlignDword() { m_p += (4 - (m_p - m_pStart) % 4) % 4; }
    void Skip(size_t n) { m_p += n; }

private:
    const BYTE* m_p;
    const BYTE* m_pStart;
};

struct SItem {
    DWORD dwStyle;
    int cx;
    int cy;
    int nId;
    std::wstring strClass;
    std::wstring strText;
};

// Predefined classes appear in a template as ordinals.
std::wstring ClassName(const std::wstring& str)
{
    if (str == L"#128") return L"Button";
    if (str == L"#129") return L"Edit";
    if (str == L"#130") return L"Static";
    if (str == L"#133") return L"ComboBox";
    return str;
}

class PanelResources : public testing::Test {
protected:
    void SetUp() override
    {
        m_hModule = LoadLibraryExW(WindowsPath(ORVEX_EXE_PATH).c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(m_hModule, nullptr) << "cannot read " << ORVEX_EXE_PATH;
    }
    void TearDown() override
    {
        if (m_hModule)
            FreeLibrary(m_hModule);
    }
    const BYTE* Resource(LPCWSTR type, int nId, DWORD* pdwSize = nullptr) const
    {
        HRSRC hRes = FindResourceExW(m_hModule, type, MAKEINTRESOURCEW(nId), LANG_PRC);
        if (!hRes)
            return nullptr;
        if (pdwSize)
            *pdwSize = SizeofResource(m_hModule, hRes);
        return static_cast<const BYTE*>(LockResource(LoadResource(m_hModule, hRes)));
    }
    HMODULE m_hModule = nullptr;
};

struct SDialog {
    DWORD dwExStyle = 0;
    DWORD dwStyle = 0;
    int cx = 0;
    int cy = 0;
    std::wstring strMenu, strClass, strCaption, strFont;
    int nPoints = 0;
    std::vector<SItem> items;
};

SDialog ParseDialog(const BYTE* p)
{
    SDialog dlg;
    CTemplateReader in(p);
    if (in.Take<WORD>() != 1 || in.Take<WORD>() != 0xFFFF)
        return dlg;  // not an extended template: no items
    in.Take<DWORD>();  // help id
    dlg.dwExStyle = in.Take<DWORD>();
    dlg.dwStyle = in.Take<DWORD>();
    const WORD nItems = in.Take<WORD>();
    in.Take<short>();
    in.Take<short>();
    dlg.cx = in.Take<short>();
    dlg.cy = in.Take<short>();
    dlg.strMenu = in.TakeNameOrOrdinal();
    dlg.strClass = in.TakeNameOrOrdinal();
    dlg.strCaption = in.TakeNameOrOrdinal();
    dlg.nPoints = in.Take<WORD>();
    in.Take<WORD>();
    in.Take<BYTE>();
    in.Take<BYTE>();
    dlg.strFont = in.TakeNameOrOrdinal();
    for (int i = 0; i < nItems; ++i) {
        in.AlignDword();
        in.Take<DWORD>();  // help id
        in.Take<DWORD>();
        SItem item{};
        item.dwStyle = in.Take<DWORD>();
        in.Take<short>();
        in.Take<short>();
        item.cx = in.Take<short>();
        item.cy = in.Take<short>();
        item.nId = static_cast<int>(in.Take<DWORD>());
        item.strClass = ClassName(in.TakeNameOrOrdinal());
        item.strText = in.TakeNameOrOrdinal();
        in.Skip(in.Take<WORD>());
        dlg.items.push_back(item);
    }
    return dlg;
}

TEST_F(PanelResources, DialogTemplateIsTheChinesePanelWithEveryControlInOrder)
{
    const BYTE* p = Resource(MAKEINTRESOURCEW(TYPE_DIALOG), IDD_ORVEX_DIALOG);
    ASSERT_NE(p, nullptr) << "no dialog 102 in Chinese (PRC)";
    const SDialog dlg = ParseDialog(p);
    EXPECT_EQ(dlg.cx, 551);
    EXPECT_EQ(dlg.cy, 391);
    EXPECT_EQ(dlg.strMenu, L"");
    EXPECT_EQ(dlg.strClass, L"");
    EXPECT_EQ(dlg.strCaption, L"   ");
    const DWORD dwWanted = WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME | DS_SHELLFONT;
    EXPECT_EQ(dlg.dwStyle & dwWanted, dwWanted);
    EXPECT_EQ(dlg.dwStyle & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0u);
    EXPECT_NE(dlg.dwExStyle & WS_EX_APPWINDOW, 0u);
    EXPECT_EQ(dlg.nPoints, 9);
    EXPECT_EQ(dlg.strFont, L"MS Shell Dlg");
    const std::vector<SItem>& items = dlg.items;

// The order is also the Tab order.
    std::vector<int> order;
    for (int n = 1000; n <= 1044; ++n) order.push_back(n);
    for (int n = 1046; n <= 1068; ++n) order.push_back(n);
    order.push_back(1045);
    for (int n = 1069; n <= 1122; ++n) order.push_back(n);
    for (int n : {1123, 1124, 1181, 1182, 1183, 1184, 1185, 1186, 1188, 1189, 1180, 1190, 1195, 1196, 1197, 1198, 1125, 1126})
        order.push_back(n);
    ASSERT_EQ(order.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const SItem& item = items[i];
        EXPECT_EQ(item.nId, order[i]) << "template position " << i;
        const EKind kind = KindOf(item.nId);
        // Class names compare without regard to case, as the system compares them.
        EXPECT_EQ(lstrcmpiW(item.strClass.c_str(), KIND_RULES[kind].szClass), 0)
            << "control " << item.nId << " is " << Utf8(item.strClass);
        std::string strWhy;
        EXPECT_TRUE(StylesFit(kind, item.dwStyle, 0, strWhy)) << "control " << item.nId << " lacks " << strWhy;
        EXPECT_NE(item.dwStyle & WS_VISIBLE, 0u) << "control " << item.nId;
        if (kind == COMBO) {
            EXPECT_NE(item.dwStyle & WS_VSCROLL, 0u);
        }
    }
}

// Template texts and sizes where they tell controls of a kind apart.
struct STemplateText {
    int nId;
    const char* szText;
    int cx;
    int cy;
};
const STemplateText TEXTS[] = {
    {1000, "Ver:1.0", 24, 8},         {1001, "通信端口选择", 42, 8}, {1003, "", 52, 47},
    {1004, "未连接", 50, 14},          {1123, "〇", 12, 12},          {1190, "√", 12, 12},
    {1012, "退出", 50, 14},            {1124, "CH1-CH2", 50, 14},    {1186, "CH15-CH16", 50, 14},
    {1188, "", 536, 14},              {1015, "CH1", 34, 23},        {1070, "CH2", 34, 23},
    {1014, "ON", 50, 14},             {1018, "", 113, 15},          {1059, "触发信号源选择", 49, 8},
    {1027, "内部触发信号频率", 56, 8}, {1035, "mS", 26, 8},          {1089, "uS", 24, 8},
    {1052, "%", 8, 8},                {1106, "%", 8, 8},            {1195, "0", 12, 8},
    {1198, "400", 12, 8},             {1125, "设置", 30, 14},        {1108, "确认", 30, 14},
};

TEST_F(PanelResources, TemplateTextsAndSizes)
{
    const BYTE* p = Resource(MAKEINTRESOURCEW(TYPE_DIALOG), IDD_ORVEX_DIALOG);
    ASSERT_NE(p, nullptr);
    const SDialog dlg = ParseDialog(p);
    for (const STemplateText& want : TEXTS) {
        const auto it = std::find_if(dlg.items.begin(), dlg.items.end(), [&](const SItem& item) { return item.nId == want.nId; });
        ASSERT_NE(it, dlg.items.end()) << want.nId;
        EXPECT_EQ(Utf8(it->strText), want.szText) << want.nId;
        EXPECT_EQ(it->cx, want.cx) << want.nId;
        EXPECT_EQ(it->cy, want.cy) << want.nId;
    }
}

struct SPicture {
    int nId;
    LONG nWidth;
    LONG nHeight;
};

TEST_F(PanelResources, PicturesAre24BitAtTheirSizes)
{
    std::vector<SPicture> pictures = {{IDB_BACKGROUND, 936, 644}};
    for (int n = 135; n <= 150; ++n)
        pictures.push_back({n, 64, 24});
    for (const SPicture& picture : pictures) {
        const BYTE* p = Resource(MAKEINTRESOURCEW(TYPE_BITMAP), picture.nId);
        ASSERT_NE(p, nullptr) << "bitmap " << picture.nId;
        BITMAPINFOHEADER header;
        std::memcpy(&header, p, sizeof header);
        EXPECT_EQ(header.biWidth, picture.nWidth) << picture.nId;
        EXPECT_EQ(header.biHeight, picture.nHeight) << picture.nId;
        EXPECT_EQ(header.biBitCount, 24) << picture.nId;
    }
}

TEST_F(PanelResources, IconHasThreeSizesAtThreeDepths)
{
    const BYTE* p = Resource(MAKEINTRESOURCEW(TYPE_GROUP_ICON), IDR_MAINFRAME);
    ASSERT_NE(p, nullptr);
    WORD header[3];
    std::memcpy(header, p, sizeof header);
    ASSERT_EQ(header[2], 9);
    std::vector<std::pair<int, int>> seen;
    for (int i = 0; i < header[2]; ++i) {
        const BYTE* pEntry = p + 6 + 14 * i;  // width, height, colours, reserved, planes, bit count, size, id
        WORD wBits;
        std::memcpy(&wBits, pEntry + 6, sizeof wBits);
        seen.emplace_back(pEntry[0], wBits);
    }
    for (int nSize : {48, 32, 16})
        for (int nBits : {4, 8, 24})
            EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(nSize, nBits)), seen.end())
                << nSize << " px at " << nBits << " bits";
}

TEST_F(PanelResources, ManifestAsksForCommonControls6AsInvokerAndDpiAwareness)
{
    DWORD dwSize = 0;
    const BYTE* p = Resource(MAKEINTRESOURCEW(TYPE_MANIFEST), 1, &dwSize);
    ASSERT_NE(p, nullptr) << "no manifest as resource 1 of type 24";
    const std::string strManifest(reinterpret_cast<const char*>(p), dwSize);
    // Per-monitor v2 where the system knows it, the older system-wide awareness elsewhere; each
    // element counts only in its own namespace.
    for (const char* szPart :
         {"Microsoft.Windows.Common-Controls", "version=\"6.0.0.0\"", "level=\"asInvoker\"",
          "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true</dpiAware>",
          "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2</dpiAwareness>"})
        EXPECT_NE(strManifest.find(szPart), std::string::npos) << szPart;
}

}  // namespace
