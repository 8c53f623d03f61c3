/*
 * Runs CompletePortRecords over hand-made records and compares the fields afterwards. The table
 * drives a parameterised test with one record per case, while the last test passes two records
 * together to show that each is completed from its own fields and keeps its place. The cases cover
 * a port name taken from the display name, a description cut from it, and a display name taken
 * from the port name.
 */
#include <gtest/gtest.h>

#include "transport/ser_info.h"

namespace {

struct SCompletionCase {
    const char* pszName;
    SSerInfo in;
    SSerInfo expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of the raw bytes of the struct.
void PrintTo(const SCompletionCase& c, std::ostream* os)
{
    *os << '"' << c.pszName << '"';
}

SSerInfo Rec(std::string strCom, std::string strDisplay, std::string strDescription, int32_t bUsb = 0)
{
    SSerInfo info;
    info.strPath = "p";
    info.strCom = std::move(strCom);
    info.strDisplayName = std::move(strDisplay);
    info.strDescription = std::move(strDescription);
    info.bUsb = bUsb;
    return info;
}

// The marker must start at index 2 or later to give a port name: "XY(COM3)" yields COM3, while
// "X(COM3)" is taken whole. In "A) B (C)" the first closing bracket is at index 1 and not at the
// end, so the description is not cut.
const SCompletionCase COMPLETION_CASES[] = {
    {"UsbAdapter", Rec("", "USB Serial Port (COM12)", "USB Serial Port", 1),
     Rec("COM12", "USB Serial Port (COM12)", "USB Serial Port", 1)},
    {"NoComMarkerKeepsWholeName", Rec("", "Printer Port (LPT1)", "d"), Rec("Printer Port (LPT1)", "Printer Port (LPT1)", "d")},
    {"MarkerAtZero", Rec("", "(COM3)", "d"), Rec("(COM3)", "(COM3)", "d")},
    {"MarkerAtOne", Rec("", "X(COM3)", "d"), Rec("X(COM3)", "X(COM3)", "d")},
    {"MarkerAtTwo", Rec("", "XY(COM3)", "d"), Rec("COM3", "XY(COM3)", "d")},
    {"MarkerWithoutDigit", Rec("", "Port (COMx)", "d"), Rec("Port (COMx)", "Port (COMx)", "d")},
    {"DigitsUpToFirstNonDigit", Rec("", "Port (COM12a)", "d"), Rec("COM12", "Port (COM12a)", "d")},
    {"DescriptionCutAtFirstParen", Rec("COM1", "Communications Port (COM1)", ""),
     Rec("COM1", "Communications Port (COM1)", "Communications Port")},
    {"DescriptionKeptWhenParenNotLast", Rec("COM1", "Port (COM1) spare", ""),
     Rec("COM1", "Port (COM1) spare", "Port (COM1) spare")},
    {"DescriptionKeptWhenParenAtZero", Rec("COM1", " (COM1)", ""), Rec("COM1", " (COM1)", " (COM1)")},
    {"DescriptionKeptWhenFirstCloseIsEarlier", Rec("COM1", "A) B (C)", ""), Rec("COM1", "A) B (C)", "A) B (C)")},
    {"DisplayFromPortName", Rec("COM4", "", ""), Rec("COM4", "COM4", "COM4")},
    {"FilledFieldsStay", Rec("COM9", "Fancy (COM2)", "Mine"), Rec("COM9", "Fancy (COM2)", "Mine")},
    {"AllEmptyStayEmpty", Rec("", "", ""), Rec("", "", "")},
};

class CompletionTest : public testing::TestWithParam<SCompletionCase> {};

TEST_P(CompletionTest, CompletesByTheThreeRules)
{
    CSerInfoArray list{GetParam().in};
    CompletePortRecords(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].strCom, GetParam().expected.strCom);
    EXPECT_EQ(list[0].strDisplayName, GetParam().expected.strDisplayName);
    EXPECT_EQ(list[0].strDescription, GetParam().expected.strDescription);
    EXPECT_EQ(list[0].bUsb, GetParam().expected.bUsb);
    EXPECT_EQ(list[0].strPath, "p");
}

INSTANTIATE_TEST_SUITE_P(Rules, CompletionTest, testing::ValuesIn(COMPLETION_CASES),
                         [](const auto& param) { return std::string(param.param.pszName); });

TEST(Completion, CompletesEveryRecordInOrder)
{
    CSerInfoArray list{Rec("", "A (COM1)", ""), Rec("COM2", "", "")};
    CompletePortRecords(list);
    // One display name fills both other fields: "A (COM1)" gives COM1 and "A", without the space
    // before the bracket.
    EXPECT_EQ(list[0], Rec("COM1", "A (COM1)", "A"));
    EXPECT_EQ(list[1], Rec("COM2", "COM2", "COM2"));
}

}  // namespace
