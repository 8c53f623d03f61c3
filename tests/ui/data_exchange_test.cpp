// The integer rules of the data exchange and its two directions.
#include "tests/ui/dialog_fixture.h"
#include "ui/data_exchange.h"

#include <limits>

namespace {

// Checks how the text of an edit becomes an integer and how the dialog moves such values both
// ways. The ParseDialogInteger tests need no dialog. The DataExchange tests call UpdateData(true)
// to take the texts into the members and UpdateData(false) to write the members back, and they see
// what a member holds by loading it into its control again.
constexpr int32_t MAX32 = std::numeric_limits<int32_t>::max();
constexpr int32_t MIN32 = std::numeric_limits<int32_t>::min();

struct SParseCase {
    const char* pszText;
    bool bOk;
    int32_t nValue;
};

// A sign counts only when a digit follows it directly, so "- 1" and "+-1" hold no number. Values
// out of range saturate and still succeed: 2147483648 is one too many and gives MAX32.
constexpr SParseCase PARSE_CASES[] = {
    {"12", true, 12},
    {"12a", true, 12},
    {"-5", true, -5},
    {"+7", true, 7},
    {"  \t 42 ", true, 42},
    {"0", true, 0},
    {"2147483647", true, MAX32},
    {"2147483648", true, MAX32},
    {"99999999999999999999999", true, MAX32},
    {"-2147483648", true, MIN32},
    {"-2147483649", true, MIN32},
    {"-99999999999999999999999", true, MIN32},
    {"", false, 0},
    {"   ", false, 0},
    {"abc", false, 0},
    {"-", false, 0},
    {"+-1", false, 0},
    {"- 1", false, 0},
    {"a12", false, 0},
};

TEST(ParseDialogInteger, ReadsTheLeadingIntegerAndSaturates)
{
    for (const SParseCase& c : PARSE_CASES) {
        SCOPED_TRACE(c.pszText);
        const std::optional<int32_t> value = ParseDialogInteger(c.pszText);
        ASSERT_EQ(value.has_value(), c.bOk);
        if (c.bOk) {
            // nValue means nothing in the failing rows, and reading an empty optional would be
            // undefined, hence the condition.
            EXPECT_EQ(*value, c.nValue);
        }
    }
}

TEST(ParseDialogInteger, ReadsOnlyTheFirstSixtyThreeCharacters)
{
    // With 62 blanks the 7 is character 63 and is still read. With 63 blanks it is character 64,
    // which leaves only blanks and so no value. With 60 blanks three digits fit, and 12345 reads
    // as 123.
    EXPECT_EQ(ParseDialogInteger(std::string(62, ' ') + "7"), 7);
    EXPECT_EQ(ParseDialogInteger(std::string(63, ' ') + "7"), std::nullopt);
    EXPECT_EQ(ParseDialogInteger(std::string(60, ' ') + "12345"), 123);
}

using DataExchange = CDialogTest;

TEST_F(DataExchange, SavingStopsAtTheFirstBadFieldWithMessageAndFocus)
{
    // 1029 comes after 1020 and 1025 and before 1033 in the exchange order.
    m_host.SetText(IDC_L_MAX, "77");
    m_host.SetText(IDC_L_FREQ, "abc");
    m_host.SetText(IDC_L_DELAY, "33");
    EXPECT_FALSE(m_pDlg->UpdateData(true));
    ASSERT_EQ(m_host.Messages().size(), 1u);
    EXPECT_EQ(m_host.Messages()[0], "请输入一个整数。");
    EXPECT_EQ(m_host.FocusedControl(), IDC_L_FREQ);
    EXPECT_TRUE(m_host.SelectedAll());

    // Members before the bad field took their texts; the one after it did not.
    m_pDlg->UpdateData(false);
    EXPECT_EQ(m_host.GetText(IDC_L_MAX), "77");
    // The member never took "abc" and still holds its initial 0, which the load writes over the
    // bad text. The 33 in the delay edit is lost in the same way.
    EXPECT_EQ(m_host.GetText(IDC_L_FREQ), "0");
    EXPECT_EQ(m_host.GetText(IDC_L_DELAY), "0");
}

TEST_F(DataExchange, EmptyScaleLabelIsABadFieldToo)
{
    m_host.SetText(IDC_R_SCALE_MAX, "");
    EXPECT_FALSE(m_pDlg->UpdateData(true));
    EXPECT_EQ(m_host.FocusedControl(), IDC_R_SCALE_MAX);
}

TEST_F(DataExchange, TrailingCharactersAndNegativeValuesAreTakenAsTheyStand)
{
    m_host.SetText(IDC_L_FREQ, "12a");
    // The exchange applies no range of its own, so a negative delay passes through unchanged.
    m_host.SetText(IDC_R_DELAY, "-5");
    ASSERT_TRUE(m_pDlg->UpdateData(true));
    m_pDlg->UpdateData(false);
    EXPECT_EQ(m_host.GetText(IDC_L_FREQ), "12");
    EXPECT_EQ(m_host.GetText(IDC_R_DELAY), "-5");
}

TEST_F(DataExchange, LoadingLeavesUnchangedTextsAloneSoNoChangeFires)
{
    const int nBefore = m_host.ChangeNotifications(IDC_L_CURRENT);
    const int nWrites = m_host.Control(IDC_L_CURRENT).nSetTexts;
    const int nLabelWrites = m_host.Control(IDC_R_SCALE_MAX).nSetTexts;
    m_pDlg->UpdateData(false);
    m_pDlg->UpdateData(false);
    EXPECT_EQ(m_host.ChangeNotifications(IDC_L_CURRENT), nBefore);
    EXPECT_EQ(m_host.Control(IDC_L_CURRENT).nSetTexts, nWrites);
    EXPECT_EQ(m_host.Control(IDC_R_SCALE_MAX).nSetTexts, nLabelWrites);

    // A different text is written, and raises exactly one change.
    m_host.SetText(IDC_DEVICE_NUMBER, "9");
    ASSERT_TRUE(m_pDlg->UpdateData(true));
    // The member holds 9, the same number, but the texts "09" and "9" differ, and the comparison
    // is by text. The count is read after this line, so that a change raised by the typing itself
    // is not included.
    m_host.SetText(IDC_DEVICE_NUMBER, "09");
    const int nDevice = m_host.ChangeNotifications(IDC_DEVICE_NUMBER);
    m_pDlg->UpdateData(false);
    EXPECT_EQ(m_host.GetText(IDC_DEVICE_NUMBER), "9");
    EXPECT_EQ(m_host.ChangeNotifications(IDC_DEVICE_NUMBER), nDevice + 1);
}

}  // namespace
