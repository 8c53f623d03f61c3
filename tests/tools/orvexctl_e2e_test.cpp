// orvexctl against orvex-sim, both as real processes on a pseudo-terminal: what each command puts
// on the line (as the simulator logs it), what it makes of the answers, and its exit statuses.

#include "tool_processes.h"

#include "orvex/version.h"
#include "protocol/commands.h"
#include "client/channel_json.h"
#include "client/iso_time.h"
#include "protocol/hex_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <grp.h>
#include <pty.h>
#include <regex>
#include <termios.h>
#include <sys/stat.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

const std::string READ_FRAME = "64 06 10 01 03 FF 00 00 72 24 84";

std::vector<std::string> With(const CSimProcess& sim, std::vector<std::string> args)
{
    args.insert(args.begin(), {"--port", sim.Path()});
    return args;
}

// Polls the simulator's frame log until it holds n frames (false after a generous deadline).
bool AwaitLog(const CSimProcess& sim, size_t n)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sim.LogLines().size() < n)
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        else
            std::this_thread::yield();
    return true;
}

// A starting state that differs from the defaults in every group.
CChannelTable SampleTable()
{
    CChannelTable table{};
    ResetTable(table);
    for (int n = 1; n <= CHANNEL_COUNT; ++n) {
        SChannelSettings& r = table[n - 1];
        r.nOutputOn = n % 2;
        r.nMaxCurrent = 300 + n;
        r.nMaxCurrentAuto = n == 5 ? 1 : 0;
        r.nCurrent = 10 * n;
        r.nTriggerOn = n % 3 == 0;
        r.nTriggerSource = n % 4 == 0;
        r.nFrequency = n + 20;
        r.nTriggerMode = n % 5 == 0;
        r.nTriggerPolarity = n % 2 == 0;
        r.nDelay = 1000 + n;
        r.nDelayUnit = n % 2;
        r.nDuration = 2000 + n;
        r.nDurationUnit = (n + 1) % 2;
        r.nBoostOn = n % 7 == 0;
        // A switched-off boost carries no percent on the line, so only a switched-on one has its own.
        r.nBoostPercent = r.nBoostOn ? 100 + 10 * n : 100;
    }
    return table;
}

struct SFrameCase {
    const char* pszName;
    std::vector<std::string> simArgs;
    std::vector<std::string> ctlArgs;
    std::vector<std::string> expectedLog;
};

class CommandFrames : public ::testing::TestWithParam<SFrameCase> {};

TEST_P(CommandFrames, GoOutByteForByteAndAreAccepted)
{
    const SFrameCase& c = GetParam();
    CSimProcess sim(c.simArgs);
    ASSERT_FALSE(sim.Path().empty());
    const SCtlRun run = RunCtl(With(sim, c.ctlArgs));
    EXPECT_EQ(run.nStatus, 0) << run.strErr;
    EXPECT_EQ(sim.LogLines(), c.expectedLog);
}

STriggerTiming CatalogueTrigger() { return STriggerTiming{false, false, 50, false, false, false, 10, false, 100}; }

INSTANTIATE_TEST_SUITE_P(
    Catalogue, CommandFrames,
    ::testing::Values(
        SFrameCase{"OutputOn", {}, {"output", "1", "on"}, {"64 06 10 01 01 01 00 01 D3 AC 84"}},
        SFrameCase{"OutputOff", {}, {"output", "2", "off"}, {"64 06 10 01 01 02 00 00 E2 6C 84"}},
        SFrameCase{"Current", {}, {"current", "1", "300"}, {READ_FRAME, "64 06 10 01 02 01 01 2C 12 65 84"}},
        SFrameCase{"MaxAuto", {}, {"max-current", "1", "auto"}, {"64 06 10 01 04 01 00 00 12 A0 84"}},
        SFrameCase{"MaxManual", {}, {"max-current", "2", "350"}, {"64 06 10 01 05 02 01 5E 63 34 84"}},
        SFrameCase{"SetAddress", {}, {"set-address", "2"}, {"64 06 10 01 06 00 00 02 C3 19 84"}},
        SFrameCase{"SetAddressFrom3", {"--address", "3"}, {"--address", "3", "set-address", "1"},
                   {"64 06 10 03 06 00 00 01 FA D8 84"}},
        SFrameCase{"Read", {}, {"read"}, {READ_FRAME}},
        SFrameCase{"BoostOff", {}, {"boost", "1", "off"}, {"64 06 10 01 20 01 00 00 18 50 84"}},
        SFrameCase{"BoostOn", {}, {"boost", "1", "on", "150"}, {"64 0A 10 01 20 01 00 01 21 01 00 96 DF B3 84"}},
        SFrameCase{"TriggerComplete",
                   {},
                   {"trigger", "1", "--off", "--source", "internal", "--frequency", "50", "--mode", "level", "--polarity",
                    "high", "--delay", "10", "--delay-unit", "us", "--duration", "100", "--duration-unit", "us"},
                   {"64 1E 10 01 10 01 00 00 11 01 00 32 12 01 00 00 13 01 00 00 14 01 00 0A 15 01 00 00 16 01 00 64 AC 4C 84"}},
        SFrameCase{"TriggerChannel16", {}, {"trigger", "16", "--on", "--source", "external", "--frequency", "100", "--mode",
                    "edge", "--polarity", "low", "--delay", "1000", "--delay-unit", "ms", "--duration", "65535",
                    "--duration-unit", "ms"},
                   {HexText(SetTriggerTiming(1, 16, STriggerTiming{true, true, 100, true, true, true, 1000, true, 65535}))}},
        // Values that fit their fields on the wire go out as given, beyond the panel's spin ranges.
        SFrameCase{"TriggerBeyondSpinRanges", {}, {"trigger", "2", "--frequency", "150", "--delay", "5000"},
                   {READ_FRAME, HexText(SetTriggerTiming(1, 2, STriggerTiming{false, false, 150, false, false, false, 5000, false, 100}))}},
        SFrameCase{"BoostBeyondSpinRange", {}, {"boost", "1", "on", "1001"}, {HexText(SetBoost(1, 1, true, 1001))}}),
    [](const ::testing::TestParamInfo<SFrameCase>& p) { return std::string(p.param.pszName); });

TEST(CatalogueTriggerExample, MatchesTheBuilder)
{
    EXPECT_EQ(HexText(SetTriggerTiming(1, 1, CatalogueTrigger())),
              "64 1E 10 01 10 01 00 00 11 01 00 32 12 01 00 00 13 01 00 00 14 01 00 0A 15 01 00 00 16 01 00 64 AC 4C 84");
}

class SimulatedState : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_table = SampleTable();
        m_strState = WriteTempFile("state.json", ConfigurationToJson(m_table, 1));
    }
    CChannelTable m_table;
    std::string m_strState;
};

TEST_F(SimulatedState, ReadJsonReproducesIt)
{
    CSimProcess sim({"--state", m_strState, "--lamp", "3=short", "--lamp", "4=open"});
    const SCtlRun run = RunCtl(With(sim, {"read", "--json"}));
    ASSERT_EQ(run.nStatus, 0) << run.strErr;
    SConfiguration read;
    ASSERT_EQ(ParseConfiguration(run.strOut, read), "");
    CChannelTable expected = m_table;
    expected[2].nLampState = 2;
    expected[3].nLampState = 1;
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        SChannelSettings got = read.table[n];
        got.nOutputValid = got.nCurrentValid = got.nTriggerValid = got.nBoostValid = 0;
        EXPECT_EQ(got, expected[n]) << "channel " << n + 1;
    }
}

TEST_F(SimulatedState, ReadTableShowsEveryChannel)
{
    CSimProcess sim({"--state", m_strState, "--lamp", "3=short"});
    const SCtlRun run = RunCtl(With(sim, {"read"}));
    ASSERT_EQ(run.nStatus, 0) << run.strErr;
    EXPECT_NE(run.strOut.find("3   short  on     30      303      on      internal 23   level high     1003ms  2003us   off"),
              std::string::npos)
        << run.strOut;
    EXPECT_NE(run.strOut.find("\n16  "), std::string::npos);
}

TEST_F(SimulatedState, TriggerChangesOnlyTheOptionsGiven)
{
    CSimProcess sim({"--state", m_strState});
    const SCtlRun run = RunCtl(With(sim, {"trigger", "3", "--delay", "20"}));
    ASSERT_EQ(run.nStatus, 0) << run.strErr;
    const SChannelSettings& r = m_table[2];
    const STriggerTiming expected{r.nTriggerOn != 0, r.nTriggerSource != 0, r.nFrequency, r.nTriggerMode != 0,
                                  r.nTriggerPolarity != 0, r.nDelayUnit != 0, 20, r.nDurationUnit != 0, r.nDuration};
    EXPECT_EQ(sim.LogLines(), (std::vector<std::string>{READ_FRAME, HexText(SetTriggerTiming(1, 3, expected))}));
}

TEST_F(SimulatedState, DumpThenApplyGivesASecondControllerTheSameState)
{
    CSimProcess first({"--state", m_strState});
    const SCtlRun dump = RunCtl(With(first, {"dump"}));
    ASSERT_EQ(dump.nStatus, 0) << dump.strErr;
    const std::string strFile = WriteTempFile("dump.json", dump.strOut);

    // The automatic maximum is measured by the controller, so the second one measures the same.
    CSimProcess second({"--noise", "--measured", "5=305"});
    const SCtlRun apply = RunCtl(With(second, {"apply", strFile}));
    ASSERT_EQ(apply.nStatus, 0) << apply.strErr;
    const SCtlRun again = RunCtl(With(second, {"dump"}));
    ASSERT_EQ(again.nStatus, 0) << again.strErr;
    EXPECT_EQ(again.strOut, dump.strOut);
}

TEST_F(SimulatedState, ApplyCheckReadsOnceAndNamesTheFieldsThatDiffer)
{
    CSimProcess sim({"--state", m_strState});
    const SCtlRun dump = RunCtl(With(sim, {"dump"}));
    ASSERT_EQ(dump.nStatus, 0) << dump.strErr;
    const SCtlRun same = RunCtl(With(sim, {"apply", "--check", WriteTempFile("same.json", dump.strOut)}));
    EXPECT_EQ(same.nStatus, 0) << same.strErr;
    EXPECT_EQ(same.strOut.rfind("matches ", 0), 0u) << same.strOut;

    nlohmann::json doc = nlohmann::json::parse(dump.strOut);
    doc["channels"][2]["current"] = doc["channels"][2]["current"].get<int>() == 7 ? 8 : 7;
    doc["channels"][2]["max_current_auto"] = false;
    doc["channels"][2]["max_current"] = 400;
    doc["channels"][5]["mode"] = doc["channels"][5]["mode"] == "edge" ? "level" : "edge";
    const SCtlRun differ = RunCtl(With(sim, {"apply", "--check", WriteTempFile("differ.json", doc.dump())}));
    EXPECT_EQ(differ.nStatus, 7) << differ.strErr;
    EXPECT_NE(differ.strOut.find("channel 3 current: file " + doc["channels"][2]["current"].dump() + ", controller "),
              std::string::npos) << differ.strOut;
    EXPECT_NE(differ.strOut.find("channel 6 mode: file " + doc["channels"][5]["mode"].get<std::string>()), std::string::npos)
        << differ.strOut;
    EXPECT_NE(differ.strErr.find(" fields differ from "), std::string::npos) << differ.strErr;

    nlohmann::json one = nlohmann::json::parse(dump.strOut);
    one["channels"][5]["mode"] = doc["channels"][5]["mode"];
    const SCtlRun single = RunCtl(With(sim, {"apply", "--check", WriteTempFile("one.json", one.dump())}));
    EXPECT_EQ(single.nStatus, 7) << single.strErr;
    EXPECT_NE(single.strErr.find("orvexctl: 1 field differs from "), std::string::npos) << single.strErr;
    // Four reads (dump and the three checks), nothing else on the line.
    EXPECT_EQ(sim.LogLines(), (std::vector<std::string>{READ_FRAME, READ_FRAME, READ_FRAME, READ_FRAME}));
}

struct SFaultCase {
    const char* pszName;
    std::vector<std::string> simArgs;
    std::vector<std::string> ctlArgs;
    int nStatus;
    const char* pszMessage;
};

class ControllerFaults : public ::testing::TestWithParam<SFaultCase> {};

TEST_P(ControllerFaults, EndWithTheirStatus)
{
    const SFaultCase& c = GetParam();
    CSimProcess sim(c.simArgs);
    const SCtlRun run = RunCtl(With(sim, c.ctlArgs));
    EXPECT_EQ(run.nStatus, c.nStatus) << run.strErr;
    EXPECT_NE(run.strErr.find(c.pszMessage), std::string::npos) << run.strErr;
    EXPECT_EQ(std::count(run.strErr.begin(), run.strErr.end(), '\n'), 1) << run.strErr;
}

INSTANTIATE_TEST_SUITE_P(
    Line, ControllerFaults,
    ::testing::Values(
        SFaultCase{"Refused", {"--refuse", "3"}, {"output", "3", "on"}, 3, "refused by the controller (channel 3)"},
        SFaultCase{"RefusedAutoMax", {"--refuse", "4"}, {"max-current", "4", "auto"}, 3, "(channel 4)"},
        SFaultCase{"Silent", {"--silent"}, {"--timeout", "200", "output", "1", "on"}, 4, "no answer"},
        SFaultCase{"OtherAddress", {"--address", "2"}, {"--timeout", "500", "read"}, 4, "no answer from device 1"},
        SFaultCase{"CorruptReport", {"--corrupt-report"}, {"--timeout", "500", "read"}, 5, "malformed answer"},
        SFaultCase{"TimeoutShorterThanTheReport", {}, {"--timeout", "300", "read"}, 1, "445 ms on the wire"}),
    [](const ::testing::TestParamInfo<SFaultCase>& p) { return std::string(p.param.pszName); });

struct SOpenCase {
    const char* pszName;
    const char* pszPort;
    const char* pszMessage;
};

class PortThatCannotBeOpened : public ::testing::TestWithParam<SOpenCase> {};

TEST_P(PortThatCannotBeOpened, EndsWithStatus2AndSaysWhy)
{
    const SOpenCase& c = GetParam();
    const SCtlRun run = RunCtl({"--port", c.pszPort, "read"});
    EXPECT_EQ(run.nStatus, 2);
    EXPECT_EQ(run.strErr, std::string("orvexctl: cannot open port ") + c.pszPort + ": " + c.pszMessage + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Causes, PortThatCannotBeOpened,
    ::testing::Values(SOpenCase{"Missing", "/nonexistent/tty", "no such port (nothing at /nonexistent/tty)"},
                      SOpenCase{"DevNull", "/dev/null", "not a serial device (a device that is not a terminal)"},
                      SOpenCase{"Directory", "/tmp", "not a serial device (a directory)"}),
    [](const ::testing::TestParamInfo<SOpenCase>& p) { return std::string(p.param.pszName); });

TEST(Port, HeldByAWatchIsBusyAndNamesTheWatch)
{
    CSimProcess sim;
    CCtlProcess watch(With(sim, {"watch", "--interval", "0.05"}));
    // The watch holds the port once its first read has reached the simulator.
    ASSERT_TRUE(AwaitLog(sim, 1));
    const SCtlRun run = RunCtl(With(sim, {"read"}));
    EXPECT_EQ(run.nStatus, 2);
    EXPECT_EQ(run.strErr, "orvexctl: cannot open port " + sim.Path() + ": port busy (held by PID " +
                              std::to_string(watch.Pid()) + ", orvexctl, through an exclusive lock (flock))\n");
}

TEST(Port, WithoutPermissionNamesTheGroupToJoin)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the pseudo-terminal to another group and drop to nobody";
    CSimProcess sim;
    const group* pDialout = ::getgrnam("dialout");
    ASSERT_NE(pDialout, nullptr);
    ASSERT_EQ(::chown(sim.Path().c_str(), 0, pDialout->gr_gid), 0);
    ASSERT_EQ(::chmod(sim.Path().c_str(), 0660), 0);
    // nobody, in no group: what a user not yet in dialout meets.
    const SCtlRun run = RunProgram("/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                                        ORVEXCTL_BIN, "--port", sim.Path(), "read"});
    EXPECT_EQ(run.nStatus, 2) << run.strErr;
    EXPECT_EQ(run.strErr, "orvexctl: cannot open port " + sim.Path() +
                              ": no permission (the port belongs to group dialout: add yourself to dialout, e.g. "
                              "sudo usermod -aG dialout $USER, then log in again)\n");
    EXPECT_TRUE(sim.LogLines().empty());
}

// A line that does not drain (its output held, as by an XOFF from the far end) keeps the command
// from being written: the timeout's status, as exit_status.h states, not the lost port's.
TEST(Port, AWriteThatCannotFinishEndsWithTheTimeoutStatus)
{
    int nMaster = -1, nSlave = -1;
    char szName[256] = {};
    ASSERT_EQ(::openpty(&nMaster, &nSlave, szName, nullptr, nullptr), 0);
    ASSERT_EQ(::tcflow(nSlave, TCOOFF), 0);
    const SCtlRun run = RunCtl({"--port", szName, "--timeout", "500", "read"});
    ::close(nSlave);
    ::close(nMaster);
    EXPECT_EQ(run.nStatus, 4) << run.strErr;
    EXPECT_EQ(run.strErr, "orvexctl: configuration read: the port did not take the command within 206 ms; it was "
                          "closed\n");
}

TEST(LineNoise, IsSkippedBetweenAnswers)
{
    CSimProcess sim({"--noise", "--lamp", "2=open"});
    for (const char* pszState : {"on", "off", "on"}) {
        const SCtlRun run = RunCtl(With(sim, {"output", "1", pszState}));
        ASSERT_EQ(run.nStatus, 0) << run.strErr;
    }
    const SCtlRun read = RunCtl(With(sim, {"read", "--json"}));
    ASSERT_EQ(read.nStatus, 0) << read.strErr;
    SConfiguration config;
    ASSERT_EQ(ParseConfiguration(read.strOut, config), "");
    EXPECT_EQ(config.table[0].nOutputOn, 1);
    EXPECT_EQ(config.table[1].nLampState, 1);
}

TEST(DeviceNumber, TakesEffectAfterTheAnswer)
{
    CSimProcess sim;
    ASSERT_EQ(RunCtl(With(sim, {"set-address", "5"})).nStatus, 0);
    EXPECT_EQ(RunCtl(With(sim, {"--timeout", "200", "output", "1", "on"})).nStatus, 4);
    const SCtlRun read = RunCtl(With(sim, {"--address", "5", "read", "--json"}));
    ASSERT_EQ(read.nStatus, 0) << read.strErr;
    SConfiguration config;
    ASSERT_EQ(ParseConfiguration(read.strOut, config), "");
    EXPECT_EQ(config.nAddress, 5);
}

TEST(Scan, ListsTheNumbersThatAnswer)
{
    CSimProcess sim({"--address", "7"});
    const SCtlRun run = RunCtl(With(sim, {"--timeout", "450", "--settle", "0", "scan"}));
    EXPECT_EQ(run.nStatus, 0) << run.strErr;
    EXPECT_EQ(run.strOut, "7\n");
    EXPECT_EQ(run.strErr, "orvexctl: asking device numbers 1 to 16 on " + sim.Path() +
                              ": 306 ms for a number nobody holds, at most 450 ms for one that answers\n");
    EXPECT_EQ(sim.LogLines().size(), 16u);
}

TEST(AutomaticMaximum, PrintsTheMeasuredValue)
{
    CSimProcess sim({"--measured", "6=275"});
    const SCtlRun run = RunCtl(With(sim, {"max-current", "6", "auto"}));
    EXPECT_EQ(run.nStatus, 0) << run.strErr;
    EXPECT_EQ(run.strOut, "275\n");
}

TEST(Trace, WritesEveryFrameBothWays)
{
    CSimProcess sim;
    const SCtlRun run = RunCtl(With(sim, {"--trace", "output", "1", "on"}));
    ASSERT_EQ(run.nStatus, 0);
    EXPECT_NE(run.strErr.find(" TX 64 06 10 01 01 01 00 01 D3 AC 84\n"), std::string::npos) << run.strErr;
    EXPECT_NE(run.strErr.find(" RX 64\n"), std::string::npos) << run.strErr;
}

struct SBadInput {
    const char* pszName;
    std::vector<std::string> ctlArgs;
    const char* pszMessage;
    size_t nReadsBefore;  // configuration reads the check needs first
};

class BadInput : public ::testing::TestWithParam<SBadInput> {};

TEST_P(BadInput, IsRejectedWithUsageStatusAndNothingSent)
{
    const SBadInput& c = GetParam();
    CSimProcess sim;
    std::vector<std::string> args = c.ctlArgs;
    for (std::string& arg : args)
        if (arg == "@malformed")
            arg = WriteTempFile("malformed.json", "{\"channels\": [ {\"channel\": 1, ");
        else if (arg == "@incomplete")
            arg = WriteTempFile("incomplete.json", "{\"channels\": [{\"channel\": 2, \"output\": true}]}");
    const SCtlRun run = RunCtl(With(sim, args));
    EXPECT_EQ(run.nStatus, 1) << run.strErr;
    EXPECT_NE(run.strErr.find(c.pszMessage), std::string::npos) << run.strErr;
    EXPECT_EQ(std::count(run.strErr.begin(), run.strErr.end(), '\n'), 1) << run.strErr;
    // A read afterwards is the first command (after any the check needed) the controller saw.
    ASSERT_EQ(RunCtl(With(sim, {"read"})).nStatus, 0);
    EXPECT_EQ(sim.LogLines(), std::vector<std::string>(c.nReadsBefore + 1, READ_FRAME));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, BadInput,
    ::testing::Values(
        SBadInput{"Channel17", {"output", "17", "on"}, "channel must be 1 to 16, got 17", 0},
        SBadInput{"Channel0", {"boost", "0", "off"}, "channel must be 1 to 16", 0},
        SBadInput{"ChannelText", {"output", "one", "on"}, "channel must be a whole number", 0},
        SBadInput{"OutputWord", {"output", "1", "yes"}, "output must be off or on", 0},
        SBadInput{"Address17", {"--address", "17", "read"}, "--address must be 1 to 16", 0},
        SBadInput{"Address0", {"--address", "0", "read"}, "--address must be 1 to 16", 0},
        SBadInput{"EchoSometimes", {"--echo", "sometimes", "read"}, "--echo must be auto, on or off, got \"sometimes\"", 0},
        SBadInput{"SetAddress17", {"set-address", "17"}, "device number must be 1 to 16", 0},
        SBadInput{"NegativeCurrent", {"current", "1", "-5"}, "must not be negative", 0},
        SBadInput{"TextCurrent", {"current", "1", "abc"}, "must be a whole number", 0},
        SBadInput{"CurrentAboveMax", {"current", "1", "401"}, "above channel 1's maximum of 400 mA", 1},
        SBadInput{"NegativeMax", {"max-current", "1", "-1"}, "must not be negative", 0},
        SBadInput{"Percent65536", {"boost", "1", "on", "65536"}, "boost percent must be 0 to 65535", 0},
        SBadInput{"BoostNoPercent", {"boost", "1", "on"}, "needs a PERCENT", 0},
        SBadInput{"Frequency256", {"trigger", "1", "--frequency", "256"}, "frequency (Hz) must be 0 to 255", 0},
        SBadInput{"WatchInterval", {"watch", "--interval", "0"}, "interval must be seconds from 0.05 to 3600", 0},
        SBadInput{"Delay65536", {"trigger", "1", "--delay", "65536"}, "delay must be 0 to 65535", 0},
        SBadInput{"NegativeDuration", {"trigger", "1", "--duration", "-1"}, "duration must not be negative", 0},
        SBadInput{"DelayUnit", {"trigger", "1", "--delay-unit", "s"}, "delay unit must be us or ms", 0},
        SBadInput{"MalformedJson", {"apply", "@malformed"}, "malformed.json: not valid JSON at line 1, column 31: unexpected end of input", 0},
        SBadInput{"IncompleteJson", {"apply", "@incomplete"}, "channel 2: \"current\" is missing", 0},
        SBadInput{"MissingFile", {"apply", "/nonexistent.json"}, "cannot read /nonexistent.json: no such file", 0},
        SBadInput{"Directory", {"apply", "/"}, "cannot read /: a directory, not a file", 0},
        SBadInput{"EndlessFile", {"apply", "/dev/zero"}, "cannot read /dev/zero: larger than 1 MiB, the limit", 0}),
    [](const ::testing::TestParamInfo<SBadInput>& p) { return std::string(p.param.pszName); });

TEST(Watch, UntilFaultEndsWithItsOwnStatusOnALampFault)
{
    CSimProcess sim({"--lamp", "4=short", "--lamp", "2=open"});
    const SCtlRun text = RunCtl(With(sim, {"watch", "--interval", "0.05", "--until-fault"}));
    EXPECT_EQ(text.nStatus, 6) << text.strErr;
    EXPECT_EQ(text.strOut, "channel 2 lamp open\n");
    EXPECT_EQ(text.strErr, "orvexctl: channel 2 lamp open\n");
    const std::string strBefore = IsoTime(std::chrono::system_clock::now());
    const SCtlRun json = RunCtl(With(sim, {"watch", "--json", "--until-fault"}));
    const std::string strAfter = IsoTime(std::chrono::system_clock::now());
    EXPECT_EQ(json.nStatus, 6) << json.strErr;
    // One object a line, stamped with the read that saw it (ISO 8601 UTC text compares in time order).
    ASSERT_EQ(std::count(json.strOut.begin(), json.strOut.end(), '\n'), 1) << json.strOut;
    nlohmann::ordered_json event = nlohmann::ordered_json::parse(json.strOut);
    const std::string strWhen = event.value("timestamp", "");
    EXPECT_TRUE(std::regex_match(strWhen, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)"))) << strWhen;
    EXPECT_LE(strBefore, strWhen);
    EXPECT_LE(strWhen, strAfter);
    event.erase("timestamp");
    EXPECT_EQ(event.dump(), R"({"event":"lamp_fault","channel":2,"field":"lamp","old":"normal","new":"open"})");
}

TEST(IsoTime, IsUtcToTheMillisecond)
{
    using namespace std::chrono;
    const std::pair<system_clock::time_point, const char*> cases[] = {
        {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
        {sys_days{2024y / February / 29} + 23h + 59min + 59s + 999ms, "2024-02-29T23:59:59.999Z"},
        {sys_days{2026y / December / 16} + 2h + 500us, "2026-12-16T02:00:00.000Z"},  // cut, not rounded
        {sys_days{1969y / December / 31} + 23h + 59min + 59s + 999ms, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& [when, pszText] : cases)
        EXPECT_EQ(IsoTime(when), pszText);
}

TEST(Watch, UntilFaultEndsWhenALampGoesOpenWhileWatching)
{
    const std::string strControl = WriteTempFile("watch-control.sock", "");
    ::unlink(strControl.c_str());
    CSimProcess sim({"--control", strControl});
    std::thread lamp([&] {
        // Once the watch has made its first read, the lamp fails.
        while (sim.LogLines().empty())
            std::this_thread::yield();
        SimControl(strControl, "lamp 5 open");
    });
    const SCtlRun run = RunCtl(With(sim, {"watch", "--interval", "0.05", "--until-fault"}));
    lamp.join();
    EXPECT_EQ(run.nStatus, 6) << run.strErr;
    EXPECT_EQ(run.strOut, "channel 5 lamp open\n");
}

TEST(Watch, EndsWithTheLineStatusWhenTheControllerFallsSilent)
{
    CSimProcess sim({"--silent"});
    const SCtlRun run = RunCtl(With(sim, {"--timeout", "450", "watch", "--until-fault"}));
    EXPECT_EQ(run.nStatus, 4) << run.strErr;
}

TEST(Watch, UntilFaultEndsWithThePortStatusWhenThePortIsLost)
{
    CSimProcess sim;
    CCtlProcess watch(With(sim, {"watch", "--interval", "0.05", "--until-fault"}));
    ASSERT_TRUE(AwaitLog(sim, 1));
    sim.Kill();
    const SCtlRun run = watch.Wait();
    EXPECT_EQ(run.nStatus, 2) << run.strErr;
    EXPECT_NE(run.strErr.find("was lost"), std::string::npos) << run.strErr;
}

TEST(Watch, AnInterruptIsTheOneEndingALineScriptLetsPass)
{
    // The README's idiom tells an interrupt (130 in the shell: death by SIGINT) from every other end.
    CSimProcess sim;
    CCtlProcess watch(With(sim, {"watch", "--interval", "0.05", "--until-fault"}));
    ASSERT_TRUE(AwaitLog(sim, 1));
    watch.Signal(SIGINT);
    const SCtlRun run = watch.Wait();
    EXPECT_EQ(run.nSignal, SIGINT) << run.nStatus << " " << run.strErr;
}

TEST(Watch, ToleratesTheGivenNumberOfFailedReadsInARowThenEnds)
{
    CSimProcess sim({"--silent"});
    const SCtlRun run = RunCtl(With(sim, {"--timeout", "500", "--settle", "0", "watch", "--interval", "0.05", "--tolerate", "2"}));
    EXPECT_EQ(run.nStatus, 4) << run.strErr;
    EXPECT_EQ(sim.LogLines().size(), 3u);
    EXPECT_NE(run.strErr.find("(failed read 2 of 2 tolerated)\n"), std::string::npos) << run.strErr;
}

TEST(Watch, RidesOutSilentReadsAndStillSeesTheFault)
{
    const std::string strControl = WriteTempFile("tolerate-control.sock", "");
    ::unlink(strControl.c_str());
    CSimProcess sim({"--control", strControl});
    ASSERT_EQ(SimControl(strControl, "silent on"), "ok");
    CCtlProcess watch(With(sim, {"--timeout", "500", "--settle", "0", "watch", "--interval", "0.05", "--tolerate", "1000", "--until-fault"}));
    ASSERT_TRUE(AwaitLog(sim, 2));
    ASSERT_EQ(SimControl(strControl, "lamp 3 open"), "ok");
    ASSERT_EQ(SimControl(strControl, "silent off"), "ok");
    const SCtlRun run = watch.Wait();
    EXPECT_EQ(run.nStatus, 6) << run.strErr;
    EXPECT_EQ(run.strOut, "channel 3 lamp open\n");
}

TEST(SimControlSocket, TakesALastLineWithoutANewline)
{
    const std::string strControl = WriteTempFile("no-newline.sock", "");
    ::unlink(strControl.c_str());
    CSimProcess sim({"--control", strControl});
    ASSERT_EQ(SimControl(strControl, "lamp 2 open", false), "ok");
    const SCtlRun read = RunCtl(With(sim, {"read"}));
    ASSERT_EQ(read.nStatus, 0) << read.strErr;
    EXPECT_NE(read.strOut.find("\n2   open "), std::string::npos) << read.strOut;
}

// A second simulator on a link in use is refused and names the holder, whose line stays reachable
// through the link; a link whose holder was killed is taken over; a clean end removes link and lock.
TEST(SimLink, InUseIsRefusedNamingItsHolderAndAStaleOneIsTakenOver)
{
    const std::string strLink = WriteTempFile("sim-link", "");
    ::unlink(strLink.c_str());
    auto first = std::make_unique<CSimProcess>(std::vector<std::string>{"--link", strLink});
    const SCtlRun second = RunProgram(SimulatorProgram(), {"--link", strLink});
    EXPECT_EQ(second.nStatus, 1) << second.strErr;
    EXPECT_EQ(second.strErr, "orvex-sim: " + strLink + " is in use by orvex-sim (PID " + std::to_string(first->Pid()) +
                                 "); end it or choose another --link\n");
    ASSERT_EQ(RunCtl({"--port", strLink, "read"}).nStatus, 0);
    EXPECT_EQ(first->LogLines(), std::vector<std::string>{READ_FRAME});

    first->Kill();
    CSimProcess third({"--link", strLink});
    ASSERT_EQ(RunCtl({"--port", strLink, "read"}).nStatus, 0);
    EXPECT_EQ(third.LogLines(), std::vector<std::string>{READ_FRAME});
    first.reset();

    {
        CSimProcess last({"--link", strLink + "-2"});
    }
    struct stat info {};
    EXPECT_NE(::lstat((strLink + "-2").c_str(), &info), 0);
    EXPECT_NE(::lstat((strLink + "-2.lock").c_str(), &info), 0);
}

TEST(SimLink, WhatIsNoLinkIsLeftAlone)
{
    const std::string strFile = WriteTempFile("sim-link-file", "keep");
    const SCtlRun run = RunProgram(SimulatorProgram(), {"--link", strFile});
    EXPECT_EQ(run.nStatus, 1);
    EXPECT_EQ(run.strErr, "orvex-sim: " + strFile + " exists and is not a link; it is left as it is\n");
    std::ifstream file(strFile);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "keep");
}

TEST(Usage, AnUnknownCommandIsNamed)
{
    const SCtlRun run = RunCtl({"--port", "/dev/null", "frobnicate"});
    EXPECT_EQ(run.nStatus, 1);
    EXPECT_EQ(run.strErr, "orvexctl: unknown command \"frobnicate\" (orvexctl --help lists the commands)\n");
}

TEST(Usage, HelpLabelsNumbersByWhatTheyAre)
{
    for (const char* pszCommand : {"current", "trigger", "watch"}) {
        const SCtlRun run = RunCtl({pszCommand, "--help"});
        EXPECT_EQ(run.nStatus, 0);
        EXPECT_EQ(run.strOut.find("TEXT"), std::string::npos) << run.strOut;
    }
    EXPECT_EQ(RunCtl({"--help"}).strOut.find("TEXT"), std::string::npos);
}

TEST(Version, IsTheProjectVersion)
{
    const SCtlRun run = RunCtl({"--version"});
    EXPECT_EQ(run.nStatus, 0);
    EXPECT_EQ(run.strOut, "orvexctl " ORVEX_VERSION_STRING "\n");
}

TEST(BadInput, ApplyChecksTheWholeFileBeforeTheFirstFrame)
{
    CChannelTable table{};
    ResetTable(table);
    std::string text = ConfigurationToJson(table, 1);
    // Channel 16 is the last one listed: a fault there must stop channel 1 from going out too.
    const size_t nLast = text.rfind("\"frequency\": 50");
    text.replace(nLast, 15, "\"frequency\": 256");
    CSimProcess sim;
    const SCtlRun run = RunCtl(With(sim, {"apply", WriteTempFile("late-fault.json", text)}));
    EXPECT_EQ(run.nStatus, 1);
    EXPECT_NE(run.strErr.find("channel 16: \"frequency\" must be 0 to 255"), std::string::npos) << run.strErr;
    EXPECT_TRUE(sim.LogLines().empty());
}

std::string DefaultsFile(const std::string& strName)
{
    CChannelTable table{};
    ResetTable(table);
    return WriteTempFile(strName, ConfigurationToJson(table, 1));
}

TEST(ApplyReport, DryRunPrintsTheFramesAndSendsNothing)
{
    CSimProcess sim;
    const SCtlRun run = RunCtl(With(sim, {"--address", "3", "apply", "--dry-run", DefaultsFile("dry.json")}));
    ASSERT_EQ(run.nStatus, 0) << run.strErr;
    std::vector<std::string> lines;
    std::istringstream out(run.strOut);
    for (std::string strLine; std::getline(out, strLine);)
        lines.push_back(strLine);
    ASSERT_EQ(lines.size(), 80u);
    EXPECT_EQ(lines[0], "channel 1 maximum current: " + HexText(SetMaxCurrent(3, 1, false, 400)));
    EXPECT_EQ(lines[79], "channel 16 boost: " + HexText(SetBoost(3, 16, false, 100)));
    EXPECT_TRUE(sim.LogLines().empty());
}

TEST(ApplyReport, AFailureSaysWhatWasAppliedAndWhereItStopped)
{
    CSimProcess sim({"--refuse", "3"});
    const SCtlRun run = RunCtl(With(sim, {"apply", DefaultsFile("refused.json")}));
    EXPECT_EQ(run.nStatus, 3) << run.strErr;
    EXPECT_EQ(run.strOut, "applied: channels 1, 2\nfailed at: channel 3 maximum current\n");
    EXPECT_NE(run.strErr.find("applied before the failure: channels 1, 2"), std::string::npos) << run.strErr;
}

TEST(ChannelFault, ReadShowsItAndTheReadSucceeds)
{
    CSimProcess sim({"--channel-fault", "5"});
    const SCtlRun table = RunCtl(With(sim, {"read"}));
    ASSERT_EQ(table.nStatus, 0) << table.strErr;
    EXPECT_NE(table.strOut.find("\nchannel 5: fault reported by the controller\n"), std::string::npos) << table.strOut;
    const SCtlRun json = RunCtl(With(sim, {"read", "--json"}));
    ASSERT_EQ(json.nStatus, 0) << json.strErr;
    SConfiguration config;
    ASSERT_EQ(ParseConfiguration(json.strOut, config), "");
    for (int n = 1; n <= CHANNEL_COUNT; ++n)
        EXPECT_EQ(config.channelFault[n - 1], n == 5) << n;
}

} // namespace
