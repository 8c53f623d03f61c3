// The simulator's line behaviours in the model's own time: when each byte reaches the client, for
// every behaviour and the combinations a plant has.

#include "tests/tools/sim_line_schedule.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const std::vector<uint8_t> COMMAND = {0x64, 0x06, 0x10, 0x01, 0x03, 0xFF, 0x00, 0x00, 0x72, 0x24, 0x84};
const std::vector<uint8_t> ANSWER = {0xA1, 0xA2, 0xA3};

// One delivery: nBytes, at nByteTimes of the line plus nMs after the command was written.
struct SExpected {
    int nByteTimes;
    int nMs;
    size_t nBytes;
};

struct SLineCase {
    const char* pszName;
    std::vector<std::string> names;
    uint32_t dwBaud;
    std::vector<SExpected> expected;
};

std::vector<SExpected> EachByte(int nFirstByteTime, int nCount)
{
    std::vector<SExpected> each;
    for (int i = 0; i < nCount; ++i)
        each.push_back({nFirstByteTime + i, 0, 1});
    return each;
}

std::vector<SExpected> Join(std::vector<SExpected> a, const std::vector<SExpected>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class SimLineModel : public ::testing::TestWithParam<SLineCase> {};

TEST_P(SimLineModel, DeliversTheEchoAndTheAnswerWhenTheLineWould)
{
    const SLineCase& c = GetParam();
    SSimLineBehaviour behaviour;
    ASSERT_EQ(ParseLineBehaviours(c.names, behaviour), "");
    const CLineTiming timing(c.dwBaud, 8, false, 2);
    const std::vector<SSimDelivery> got = ScheduleOf(behaviour, timing, COMMAND, ANSWER);

    std::vector<uint8_t> want = behaviour.bEcho ? COMMAND : std::vector<uint8_t>{};
    want.insert(want.end(), ANSWER.begin(), ANSWER.end());
    std::vector<uint8_t> all;
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].at, timing.ByteTime() * c.expected[i].nByteTimes + milliseconds(c.expected[i].nMs)) << "delivery " << i;
        EXPECT_EQ(got[i].bytes.size(), c.expected[i].nBytes) << "delivery " << i;
        all.insert(all.end(), got[i].bytes.begin(), got[i].bytes.end());
    }
    EXPECT_EQ(all, want);
}

// The command has 11 bytes, the answer 3.
INSTANTIATE_TEST_SUITE_P(
    Behaviours, SimLineModel,
    ::testing::Values(
        SLineCase{"None", {}, 19200, {{0, 0, 3}}},
        SLineCase{"Usb", {"usb"}, 19200, {{0, 0, 3}}},
        SLineCase{"Uart", {"uart"}, 19200, EachByte(12, 3)},
        SLineCase{"UartAt9600", {"uart"}, 9600, EachByte(12, 3)},
        // The answer follows the echo's last byte at once.
        SLineCase{"Echo", {"echo"}, 19200, Join(EachByte(1, 10), {{11, 0, 4}})},
        SLineCase{"UsbEcho", {"usb", "echo"}, 19200, Join(EachByte(1, 10), {{11, 0, 4}})},
        SLineCase{"EchoAt9600", {"echo"}, 9600, Join(EachByte(1, 10), {{11, 0, 4}})},
        SLineCase{"EchoUart", {"echo", "uart"}, 19200, EachByte(1, 14)},
        SLineCase{"Burst", {"burst"}, 19200, {{0, 16, 3}}},
        SLineCase{"BurstUart", {"burst", "uart"}, 19200, {{12, 16, 3}}},
        // The adapter delivers echo and answer alike: one chunk, 16 ms after the echo's first byte.
        SLineCase{"BurstEcho", {"burst", "echo"}, 19200, {{1, 16, 14}}},
        SLineCase{"BurstEchoUart", {"burst", "echo", "uart"}, 19200, {{1, 16, 14}}},
        // 16 ms hold two byte times at 1200 baud and not three.
        SLineCase{"BurstEchoAt1200", {"echo", "burst"}, 1200,
                  {{1, 16, 2}, {3, 16, 2}, {5, 16, 2}, {7, 16, 2}, {9, 16, 2}, {11, 16, 4}}}),
    [](const ::testing::TestParamInfo<SLineCase>& p) { return std::string(p.param.pszName); });

// A configuration report through a USB adapter: a chunk goes as soon as it holds 62 bytes, the
// rest when the latency timer runs out.
TEST(SimLineModelReport, ComesInChunksOf62BytesAndTheTailAfterTheLatencyTimer)
{
    SSimLineBehaviour burst;
    burst.bBurst = true;
    const std::vector<uint8_t> report(843, 0xA5);
    const std::vector<SSimDelivery> got = ScheduleOf(burst, CONTROLLER_LINE, COMMAND, report);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].at, nanoseconds(0));
    EXPECT_EQ(got[0].bytes.size(), 13 * SIM_BURST_CHUNK_BYTES);
    EXPECT_EQ(got[1].at, SIM_BURST_LATENCY);
    EXPECT_EQ(got[1].bytes.size(), 843 - 13 * SIM_BURST_CHUNK_BYTES);
}

// At wire speed a chunk holds what arrives within 16 ms of its first byte: 31 bytes at 19200 baud.
TEST(SimLineModelReport, AtWireSpeedComesEvery16MsInChunksOf31Bytes)
{
    SSimLineBehaviour line;
    line.bBurst = true;
    line.bUart = true;
    std::vector<uint8_t> report(843);
    for (size_t i = 0; i < report.size(); ++i)
        report[i] = static_cast<uint8_t>(i);
    const std::vector<SSimDelivery> got = ScheduleOf(line, CONTROLLER_LINE, COMMAND, report);
    ASSERT_EQ(got.size(), 28u);
    std::vector<uint8_t> all;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].bytes.size(), i + 1 < got.size() ? 31u : 843u - 27 * 31) << "chunk " << i;
        EXPECT_EQ(got[i].at, CONTROLLER_LINE.ByteTime() * (12 + 31 * static_cast<int64_t>(i)) + SIM_BURST_LATENCY) << "chunk " << i;
        all.insert(all.end(), got[i].bytes.begin(), got[i].bytes.end());
    }
    EXPECT_EQ(all, report);
}

// A late answer waits for its time; what is sent after it (noise) goes out behind it.
TEST(SimLineModelSend, ALateAnswerGoesOutAtItsTimeAndWhatFollowsGoesBehindIt)
{
    SSimLineBehaviour uart;
    uart.bUart = true;
    CSimLineModel model(uart, CONTROLLER_LINE);
    const SimTime start{};
    const auto byteTime = CONTROLLER_LINE.ByteTime();
    EXPECT_EQ(model.Send({0x64}, start + milliseconds(100)), start + milliseconds(100));
    EXPECT_EQ(model.Send({0x11, 0x22}, start), start + milliseconds(100) + byteTime);
    std::vector<uint8_t> out;
    model.Deliver(start + milliseconds(100), out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(model.NextDue(), start + milliseconds(100) + byteTime);
    model.Deliver(start + milliseconds(100) + 3 * byteTime, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x64, 0x11, 0x22}));
    EXPECT_EQ(model.NextDue(), SimTime::max());
}

struct SNamesCase {
    std::vector<std::string> names;
    std::string strProblem;
};

class LineBehaviourNames : public ::testing::TestWithParam<SNamesCase> {};

TEST_P(LineBehaviourNames, MakeALineOrSayWhyNot)
{
    SSimLineBehaviour behaviour;
    behaviour.bEcho = true;  // left as it was when the names are refused
    const std::string strProblem = ParseLineBehaviours(GetParam().names, behaviour);
    EXPECT_EQ(strProblem, GetParam().strProblem);
    if (!strProblem.empty()) {
        EXPECT_TRUE(behaviour.bEcho);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, LineBehaviourNames,
    ::testing::Values(SNamesCase{{}, ""}, SNamesCase{{"echo", "uart", "burst"}, ""}, SNamesCase{{"usb", "echo"}, ""},
                      SNamesCase{{"uart", "uart"}, ""},
                      SNamesCase{{"uart", "usb"}, "a line is uart or usb, not both (--pace is uart)"},
                      SNamesCase{{"usb", "burst", "uart"}, "a line is uart or usb, not both (--pace is uart)"},
                      SNamesCase{{"rs485"}, "unknown line behaviour rs485 (uart, usb, burst, echo)"},
                      SNamesCase{{""}, "unknown line behaviour  (uart, usb, burst, echo)"}));

// Each name sets its own behaviour and no other.
TEST(LineBehaviourName, SetsItsOwnBehaviourAndNoOther)
{
    const struct {
        const char* pszName;
        bool SSimLineBehaviour::*pFlag;
    } names[] = {{"uart", &SSimLineBehaviour::bUart}, {"usb", &SSimLineBehaviour::bUsb},
                 {"burst", &SSimLineBehaviour::bBurst}, {"echo", &SSimLineBehaviour::bEcho}};
    for (const auto& name : names) {
        SSimLineBehaviour behaviour;
        ASSERT_EQ(ParseLineBehaviours({name.pszName}, behaviour), "");
        for (const auto& other : names)
            EXPECT_EQ(behaviour.*other.pFlag, other.pFlag == name.pFlag) << name.pszName << " " << other.pszName;
    }
}

}  // namespace
