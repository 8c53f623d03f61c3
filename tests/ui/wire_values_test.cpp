// Numbers go out exactly as the window holds them, typed or reported, when their field on the
// wire carries them; one that does not fit is refused before anything is sent.
#include "tests/ui/channel_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

const std::string TEXT_WORD_RANGE = "请输入0到65535之间的整数。";
const std::string TEXT_BYTE_RANGE = "请输入0到255之间的整数。";

// Channel 1's settings as set on the controller by other means: beyond every spin's range, inside
// what the protocol carries.
constexpr STriggerTiming STORED_TRIGGER{false, false, 177, true, false, false, 16377, true, 38439};
constexpr int32_t STORED_BOOST_PERCENT = 2887;
constexpr int32_t STORED_MAX_CURRENT = 2986;

// Sends frames to the controller over the line, as another program would, each answered with
// one byte before the next goes out.
void SendByHand(const std::vector<SCommandFrame>& frames)
{
    const int fd = open(LINE_LINK_NAME, O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << "cannot open the simulator's line";
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    for (const SCommandFrame& frame : frames) {
        ASSERT_EQ(write(fd, frame.by, static_cast<size_t>(frame.nLength)), frame.nLength);
        pollfd p{fd, POLLIN, 0};
        uint8_t byAnswer = 0;
        ASSERT_EQ(poll(&p, 1, 5000), 1) << "no answer to " << HexText(frame);
        ASSERT_EQ(read(fd, &byAnswer, 1), 1);
        EXPECT_EQ(byAnswer, ANSWER_ACCEPTED) << HexText(frame);
    }
    close(fd);
}

class ReportedBeyondTheSpins : public CPanelOnSim {
protected:
    void PrepareController() override
    {
        SendByHand({SetTriggerTiming(1, 1, STORED_TRIGGER), SetBoost(1, 1, true, STORED_BOOST_PERCENT),
                    SetMaxCurrent(1, 1, false, STORED_MAX_CURRENT)});
    }
};

// A group confirmed without touching a value: the frame carries what the controller reported.
struct SUntouchedCase {
    const char* pszName;
    EColumnRole unlock;
    EColumnRole confirm;
    SCommandFrame (*expected)();
};
void PrintTo(const SUntouchedCase& c, std::ostream* os) { *os << c.pszName; }

const SUntouchedCase UNTOUCHED_CASES[] = {
    {"Trigger", ROLE_TRIGGER_SET, ROLE_TRIGGER_CONFIRM, [] { return SetTriggerTiming(1, 1, STORED_TRIGGER); }},
    {"Boost", ROLE_BOOST_SET, ROLE_BOOST_CONFIRM, [] { return SetBoost(1, 1, true, STORED_BOOST_PERCENT); }},
    {"MaxCurrent", ROLE_MAX_SET, ROLE_MAX_CONFIRM, [] { return SetMaxCurrent(1, 1, false, STORED_MAX_CURRENT); }},
};

class UntouchedConfirm : public ReportedBeyondTheSpins, public ::testing::WithParamInterface<SUntouchedCase> {};

TEST_P(UntouchedConfirm, SendsTheReportedValuesUnchanged)
{
    // The page shows them as reported.
    EXPECT_EQ(Text(COLUMN_LEFT, ROLE_FREQ_EDIT), "177");
    EXPECT_EQ(Text(COLUMN_LEFT, ROLE_DELAY_EDIT), "16377");
    EXPECT_EQ(Text(COLUMN_LEFT, ROLE_DURATION_EDIT), "38439");
    EXPECT_EQ(Text(COLUMN_LEFT, ROLE_BOOST_EDIT), "2887");
    EXPECT_EQ(Text(COLUMN_LEFT, ROLE_MAX_EDIT), "2986");

    const SUntouchedCase& c = GetParam();
    ASSERT_TRUE(Click(COLUMN_LEFT, c.unlock));
    const int nRepaints = m_host.Repaints();
    ASSERT_TRUE(Click(COLUMN_LEFT, c.confirm));
    EXPECT_EQ(AwaitAnswered(c.expected(), nRepaints), HexText(c.expected()));
    EXPECT_TRUE(m_host.Messages().empty());
    EXPECT_EQ(Text(COLUMN_LEFT, ROLE_FREQ_EDIT), "177");
    EXPECT_EQ(Text(COLUMN_LEFT, ROLE_BOOST_EDIT), "2887");
    EXPECT_EQ(Text(COLUMN_LEFT, ROLE_MAX_EDIT), "2986");
}

INSTANTIATE_TEST_SUITE_P(Groups, UntouchedConfirm, ::testing::ValuesIn(UNTOUCHED_CASES),
                         [](const ::testing::TestParamInfo<SUntouchedCase>& p) { return std::string(p.param.pszName); });

// A typed number that its field cannot carry: the clicks that make its edit live, the text, and
// the box that names the range that travels.
struct SRefusalCase {
    const char* pszName;
    std::vector<EColumnRole> unlock;
    EColumnRole edit;
    const char* pszTyped;
    EColumnRole confirm;
    const std::string* pMessage;
};
void PrintTo(const SRefusalCase& c, std::ostream* os) { *os << c.pszName; }

const std::vector<EColumnRole> TRIGGER_ON_EDGE = {ROLE_TRIGGER_SET, ROLE_TRIGGER_ON, ROLE_MODE_EDGE};
const SRefusalCase REFUSAL_CASES[] = {
    {"MaxBelowZero", {ROLE_MAX_SET, ROLE_MAX_MANUAL}, ROLE_MAX_EDIT, "-1", ROLE_MAX_CONFIRM, &TEXT_WORD_RANGE},
    {"MaxAbove16Bits", {ROLE_MAX_SET, ROLE_MAX_MANUAL}, ROLE_MAX_EDIT, "70000", ROLE_MAX_CONFIRM, &TEXT_WORD_RANGE},
    {"FrequencyAboveItsByte", TRIGGER_ON_EDGE, ROLE_FREQ_EDIT, "300", ROLE_TRIGGER_CONFIRM, &TEXT_BYTE_RANGE},
    {"FrequencyBelowZero", TRIGGER_ON_EDGE, ROLE_FREQ_EDIT, "-1", ROLE_TRIGGER_CONFIRM, &TEXT_BYTE_RANGE},
    {"DelayBelowZero", TRIGGER_ON_EDGE, ROLE_DELAY_EDIT, "-1", ROLE_TRIGGER_CONFIRM, &TEXT_WORD_RANGE},
    {"DurationAbove16Bits", TRIGGER_ON_EDGE, ROLE_DURATION_EDIT, "70000", ROLE_TRIGGER_CONFIRM, &TEXT_WORD_RANGE},
    {"BoostAbove16Bits", {ROLE_BOOST_SET, ROLE_BOOST_ON}, ROLE_BOOST_EDIT, "70000", ROLE_BOOST_CONFIRM,
     &TEXT_WORD_RANGE},
};

class Refusal : public CPanelOnSim, public ::testing::WithParamInterface<SRefusalCase> {
protected:
    // Nothing went out before this: the next command is the only frame the controller logs.
    void ExpectNothingSentSince(size_t nLines)
    {
        const int nRepaints = m_host.Repaints();
        ASSERT_TRUE(Click(COLUMN_RIGHT, ROLE_OUTPUT_ON));
        const SCommandFrame next = SetOutputSwitch(1, Channel(COLUMN_RIGHT), true);
        EXPECT_EQ(AwaitAnswered(next, nRepaints), HexText(next));
        EXPECT_EQ(LogLines().size(), nLines + 1);
    }
};

TEST_P(Refusal, NamesTheRangeSelectsTheEditAndSendsNothing)
{
    const SRefusalCase& c = GetParam();
    for (EColumnRole role : c.unlock)
        ASSERT_TRUE(Click(COLUMN_RIGHT, role));
    ASSERT_TRUE(m_host.Type(Ctl(COLUMN_RIGHT, c.edit), c.pszTyped));
    const SPendingRecord before = m_pDlg->Pending();
    const size_t nLines = LogLines().size();

    ASSERT_TRUE(Click(COLUMN_RIGHT, c.confirm));
    EXPECT_EQ(m_host.Messages(), std::vector<std::string>{*c.pMessage});
    EXPECT_EQ(m_host.FocusedControl(), Ctl(COLUMN_RIGHT, c.edit));
    EXPECT_TRUE(m_host.SelectedAll());
    EXPECT_EQ(Text(COLUMN_RIGHT, c.edit), c.pszTyped) << "the typed text stays for the operator to mend";
    EXPECT_TRUE(Enabled(COLUMN_RIGHT, c.edit)) << "the group stays unlocked";
    EXPECT_EQ(CommandOf(m_pDlg->Pending()), CommandOf(before)) << "the pending record was touched";
    ExpectNothingSentSince(nLines);
}

INSTANTIATE_TEST_SUITE_P(Values, Refusal, ::testing::ValuesIn(REFUSAL_CASES),
                         [](const ::testing::TestParamInfo<SRefusalCase>& p) { return std::string(p.param.pszName); });

// A maximum typed but not confirmed is committed by a page switch and then bounds the current
// edit; the current the channel button would send cannot travel in 16 bits.
TEST_F(Refusal, CurrentBeyondSixteenBitsThroughAnUnconfirmedMaximumIsRefused)
{
    ASSERT_TRUE(Click(COLUMN_RIGHT, ROLE_MAX_SET));
    ASSERT_TRUE(Click(COLUMN_RIGHT, ROLE_MAX_MANUAL));
    ASSERT_TRUE(m_host.Type(Ctl(COLUMN_RIGHT, ROLE_MAX_EDIT), "70000"));
    ASSERT_TRUE(m_host.Click(IDC_PAGE1));
    ASSERT_TRUE(m_host.Click(IDC_PAGE0));
    ASSERT_EQ(Record(COLUMN_RIGHT).nMaxCurrent, 70000);
    ASSERT_TRUE(m_host.Type(Ctl(COLUMN_RIGHT, ROLE_CURRENT_EDIT), "70000"));
    ASSERT_EQ(Text(COLUMN_RIGHT, ROLE_CURRENT_EDIT), "70000");
    const SPendingRecord before = m_pDlg->Pending();
    const size_t nLines = LogLines().size();

    ASSERT_TRUE(Click(COLUMN_RIGHT, ROLE_CHANNEL_BUTTON));
    EXPECT_EQ(m_host.Messages(), std::vector<std::string>{TEXT_WORD_RANGE});
    EXPECT_EQ(m_host.FocusedControl(), Ctl(COLUMN_RIGHT, ROLE_CURRENT_EDIT));
    EXPECT_TRUE(m_host.SelectedAll());
    EXPECT_EQ(CommandOf(m_pDlg->Pending()), CommandOf(before));
    ExpectNothingSentSince(nLines);
}

}  // namespace
