// Network lines against a real device server: ser2net serving orvex-sim's pseudo-terminal as raw
// TCP and as RFC 2217. orvexctl, the C++ API and the C interface open the URLs; the simulator's
// frame log shows what reached the line, the pseudo-terminal's settings what ser2net applied.

#include "ser2net_process.h"
#include "tool_processes.h"

#include "orvex.h"
#include "orvex/controller.hpp"
#include "orvex/errors.hpp"
#include "protocol/commands.h"
#include "protocol/hex_text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <memory>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::string LastError(const orvex_controller* h)
{
    char message[ORVEX_MESSAGE_MAX] = {};
    orvex_last_error(h, message, sizeof message);
    return message;
}

struct SMode {
    const char* pszName;
    bool bRfc2217;
};

class NetworkLine : public ::testing::TestWithParam<SMode> {
protected:
    void SetUp() override { m_strDir = MakeNetTestDir("net"); }
    void TearDown() override
    {
        if (HasFailure() && m_pServer)
            std::fprintf(stderr, "--- ser2net log:\n%s\n", m_pServer->Log().c_str());
    }

    void StartLine(const std::vector<std::string>& simArgs = {}, const std::string& strSettings = "19200n81")
    {
        m_pServer.reset();
        m_pSim = std::make_unique<CSimProcess>(simArgs);
        ASSERT_FALSE(m_pSim->Path().empty());
        m_pServer = std::make_unique<CSer2netProcess>(m_strDir, m_pSim->Path(), strSettings);
    }
    std::string Url() const { return GetParam().bRfc2217 ? m_pServer->Rfc2217Url() : m_pServer->RawUrl(); }
    // One orvexctl run, once ser2net is ready for a new client.
    SCtlRun Ctl(std::vector<std::string> args) const
    {
        EXPECT_TRUE(m_pServer->WaitIdle()) << m_pServer->Log();
        args.insert(args.begin(), {"--port", Url()});
        return RunCtl(args);
    }

    std::string m_strDir;
    std::unique_ptr<CSimProcess> m_pSim;
    std::unique_ptr<CSer2netProcess> m_pServer;
};

// Every orvexctl command, in turn on one line, and the frames the controller received.
TEST_P(NetworkLine, EveryCommandReachesTheLineByteForByte)
{
    StartLine();
    const std::string strRead = HexText(ReadConfiguration(1));  // holds 0xFF: escaped on RFC 2217
    struct SStep {
        std::vector<std::string> args;
        std::vector<std::string> frames;
    };
    const SStep steps[] = {
        {{"read"}, {strRead}},
        {{"output", "1", "on"}, {HexText(SetOutputSwitch(1, 1, true))}},
        {{"current", "2", "300"}, {strRead, HexText(SetCurrent(1, 2, 300))}},
        {{"max-current", "3", "auto"}, {HexText(SetMaxCurrent(1, 3, true, 0))}},
        {{"max-current", "4", "350"}, {HexText(SetMaxCurrent(1, 4, false, 350))}},
        {{"trigger", "5", "--on", "--source", "external", "--frequency", "255", "--mode", "edge", "--polarity", "low",
          "--delay", "65535", "--delay-unit", "ms", "--duration", "255", "--duration-unit", "us"},
         {HexText(SetTriggerTiming(1, 5, STriggerTiming{true, true, 255, true, true, true, 65535, false, 255}))}},
        {{"boost", "6", "on", "255"}, {HexText(SetBoost(1, 6, true, 255))}},
        {{"boost", "6", "off"}, {HexText(SetBoost(1, 6, false, 0))}},
        {{"dump"}, {strRead}},
        {{"set-address", "2"}, {HexText(SetDeviceNumber(1, 2))}},
        {{"--timeout", "500", "scan"}, {}},
    };
    std::vector<std::string> expected;
    for (const SStep& step : steps) {
        const SCtlRun run = Ctl(step.args);
        EXPECT_EQ(run.nStatus, 0) << step.args[0] << ": " << run.strErr;
        expected.insert(expected.end(), step.frames.begin(), step.frames.end());
    }
    for (int n = 1; n <= 16; ++n)
        expected.push_back(HexText(ReadConfiguration(n)));
    EXPECT_EQ(m_pSim->LogLines(), expected);
}

TEST_P(NetworkLine, RefusalAndTimeoutEndWithTheirStatuses)
{
    StartLine({"--refuse", "3"});
    const SCtlRun refused = Ctl({"output", "3", "on"});
    EXPECT_EQ(refused.nStatus, 3) << refused.strErr;
    EXPECT_EQ(Ctl({"output", "4", "on"}).nStatus, 0);

    StartLine({"--silent"});
    const SCtlRun silent = Ctl({"--timeout", "500", "read"});
    EXPECT_EQ(silent.nStatus, 4) << silent.strErr;
    EXPECT_NE(silent.strErr.find("within 500 ms"), std::string::npos) << silent.strErr;
}

// Values whose wire bytes are 0xFF, sent and read back: on RFC 2217 they go out doubled and come
// back doubled in the report, and neither the controller nor the client may see the doubling.
TEST_P(NetworkLine, ValuesWithFfBytesGoOutAndComeBackInTheReport)
{
    StartLine();
    orvex::Controller controller(Url(), 1, 2000ms);
    orvex::Trigger trigger;
    trigger.frequency_hz = 255;
    trigger.delay = 0xFFFF;
    trigger.duration = 0xFF;
    controller.set_trigger(1, trigger);
    controller.set_max_current(2, 0x1FF);
    controller.boost_on(3, 0x3FF);
    const orvex::Configuration config = controller.read_config();
    EXPECT_EQ(config.channel(1).trigger, trigger);
    EXPECT_EQ(config.channel(2).max_current_ma, 0x1FF);
    EXPECT_EQ(config.channel(3).boost_percent, 0x3FF);
    EXPECT_EQ(m_pSim->LogLines().at(0), HexText(SetTriggerTiming(1, 1, STriggerTiming{false, false, 255, false, false, false,
                                                                              0xFFFF, false, 0xFF})));
}

// ser2net killed: the open handle's next command finds the port lost, opening fails while the
// server is away, and works again once it is back.
TEST_P(NetworkLine, ServerKilledIsPortLostAndOpensAgainOnceBack)
{
    StartLine();
    orvex_controller* h = nullptr;
    ASSERT_EQ(orvex_new(&h), ORVEX_OK);
    std::unique_ptr<orvex_controller, decltype(&orvex_free)> owner(h, &orvex_free);
    ASSERT_EQ(orvex_open(h, Url().c_str(), 1, 1000), ORVEX_OK) << LastError(h);
    orvex_config config{};
    config.size = sizeof config;
    orvex_channel channels[ORVEX_CHANNELS]{};
    channels[0].size = sizeof channels[0];
    ASSERT_EQ(orvex_read_config(h, &config, channels, ORVEX_CHANNELS), ORVEX_OK) << LastError(h);

    m_pServer->Kill();
    EXPECT_EQ(orvex_read_config(h, &config, channels, ORVEX_CHANNELS), ORVEX_E_LOST) << LastError(h);
    EXPECT_EQ(orvex_set_output(h, 1, 1), ORVEX_E_LOST);
    EXPECT_EQ(orvex_open(h, Url().c_str(), 1, 1000), ORVEX_E_OPEN);
    const SCtlRun down = RunCtl({"--port", Url(), "read"});
    EXPECT_EQ(down.nStatus, 2) << down.strErr;
    EXPECT_NE(down.strErr.find("Connection refused"), std::string::npos) << down.strErr;

    m_pServer->Start();
    ASSERT_EQ(orvex_open(h, Url().c_str(), 1, 1000), ORVEX_OK) << LastError(h);
    EXPECT_EQ(orvex_set_output(h, 1, 1), ORVEX_OK) << LastError(h);
    EXPECT_EQ(m_pSim->LogLines().back(), HexText(SetOutputSwitch(1, 1, true)));
}

// The C++ API: port_lost on the next command, and reopen() once the server is back.
TEST_P(NetworkLine, ControllerFindsThePortLostAndReopens)
{
    StartLine();
    orvex::Controller controller(Url(), 1, 2000ms);
    controller.read_config();
    m_pServer->Kill();
    try {
        controller.set_output(1, true);
        ADD_FAILURE() << "no error on a lost line";
    } catch (const orvex::Error& e) {
        EXPECT_EQ(e.kind(), orvex::ErrorKind::port_lost) << e.what();
    }
    m_pServer->Start();
    controller.reopen();
    EXPECT_NO_THROW(controller.set_output(1, true));
}

// orvexctl watch on a network line that goes away ends with the port's status.
TEST_P(NetworkLine, WatchEndsWithStatusTwoWhenTheServerGoes)
{
    StartLine();
    SCtlRun run;
    std::thread watch([&] { run = Ctl({"watch", "--interval", "0.1"}); });
    // Two reads on the line: the watch is under way.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (m_pSim->LogLines().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    m_pServer->Kill();
    watch.join();
    EXPECT_EQ(run.nStatus, 2) << run.strErr;
    EXPECT_NE(run.strErr.find("lost"), std::string::npos) << run.strErr;
}

INSTANTIATE_TEST_SUITE_P(Modes, NetworkLine, ::testing::Values(SMode{"RawTcp", false}, SMode{"Rfc2217", true}),
                         [](const ::testing::TestParamInfo<SMode>& p) { return std::string(p.param.pszName); });

struct SLineSettings {
    speed_t speed;
    tcflag_t size;
    bool bParity;
    bool bTwoStops;
};

// The pseudo-terminal's settings as ser2net left them on its side of the line.
SLineSettings SettingsOf(const std::string& strPath)
{
    const int fd = ::open(strPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    const bool bOk = fd >= 0 && ::tcgetattr(fd, &tio) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!bOk)
        return {};
    return {::cfgetospeed(&tio), tio.c_cflag & CSIZE, (tio.c_cflag & PARENB) != 0, (tio.c_cflag & CSTOPB) != 0};
}

// ser2net is told to open the line 9600 7E2. Through its raw port the line stays so, which shows
// that the settings seen are ser2net's; through RFC 2217 it becomes what the client asked for.
// A pseudo-terminal keeps only the speed and the stop bits (Linux holds it at 8 bits without
// parity); the data size and parity ser2net applied are checked by the client from its answers.
TEST(Rfc2217Negotiation, TheSettingsAskedForAreTheOnesSer2netApplied)
{
    const std::string strDir = MakeNetTestDir("rfc2217");
    CSimProcess sim;
    ASSERT_FALSE(sim.Path().empty());
    CSer2netProcess server(strDir, sim.Path(), "9600e72");
    {
        orvex::Controller raw(server.RawUrl(), 1, 2000ms);
        raw.read_config();  // ser2net opens the device after it took the connection
        const SLineSettings s = SettingsOf(sim.Path());
        EXPECT_EQ(s.speed, B9600);
        EXPECT_TRUE(s.bTwoStops);
    }
    ASSERT_TRUE(server.WaitIdle());
    orvex::Controller telnet(server.Rfc2217Url(), 1, 2000ms);
    const SLineSettings s = SettingsOf(sim.Path());
    EXPECT_EQ(s.speed, B19200);
    EXPECT_EQ(s.size, CS8);
    EXPECT_FALSE(s.bParity);
    EXPECT_FALSE(s.bTwoStops);
    EXPECT_NO_THROW(telnet.read_config());
}

TEST(NetworkNames, Ipv6AndHostNamesReachTheServer)
{
    const std::string strDir = MakeNetTestDir("names");
    CSimProcess sim;
    ASSERT_FALSE(sim.Path().empty());
    CSer2netProcess server(strDir, sim.Path(), "19200n81", true);
    for (const std::string& strUrl :
         {server.Rfc2217Ipv6Url(), "tcp://localhost:" + std::to_string(server.RawPort())}) {
        ASSERT_TRUE(server.WaitIdle());
        const SCtlRun run = RunCtl({"--port", strUrl, "output", "7", "on"});
        EXPECT_EQ(run.nStatus, 0) << strUrl << ": " << run.strErr;
    }
    EXPECT_EQ(sim.LogLines().size(), 2u);
}

// The document's text with every run of blanks and line breaks as one space, as it reads.
std::string DocumentText(const char* pszPath)
{
    std::ifstream in(pszPath);
    std::string strText, strWord;
    while (in >> strWord)
        strText += (strText.empty() ? "" : " ") + strWord;
    return strText;
}

// tcp:// on an RFC 2217 port opens, and the box's Telnet negotiation is what comes first. A read,
// whose frame holds 0xFF (Telnet's escape), never gets through: it fails as malformed (status 5),
// saying what came and which scheme to use, as docs/network-lines.md quotes it. A setting without
// 0xFF reaches the controller all the same, and is told as the controller answered it.
TEST(NetworkNames, RawTcpOnAnRfc2217PortSaysATelnetNegotiationCame)
{
    const std::string strDir = MakeNetTestDir("rawonrfc");
    CSimProcess sim;
    ASSERT_FALSE(sim.Path().empty());
    CSer2netProcess server(strDir, sim.Path());
    const std::string strTelnet = server.Rfc2217Url();
    const std::string strAsRaw = "tcp://" + strTelnet.substr(strTelnet.find("://") + 3);
    for (const char* pszCommand : {"read", "output"}) {
        ASSERT_TRUE(server.WaitIdle());
        std::vector<std::string> args{"--port", strAsRaw, "--settle", "100", pszCommand};
        if (std::string(pszCommand) == "output")
            args.insert(args.end(), {"1", "on"});
        const SCtlRun run = RunCtl(args);
        if (std::string(pszCommand) == "output") {
            EXPECT_EQ(run.nStatus, 0) << run.strErr;
            const std::vector<std::string> frames = sim.LogLines();
            EXPECT_NE(std::find(frames.begin(), frames.end(), HexText(SetOutputSwitch(1, 1, true))), frames.end());
            continue;
        }
        EXPECT_EQ(run.nStatus, 5) << pszCommand << ": " << run.strErr;
        EXPECT_NE(run.strErr.find("a Telnet negotiation: FF "), std::string::npos) << run.strErr;
        EXPECT_NE(run.strErr.find("open it as " + strTelnet + ", not tcp://"), std::string::npos) << run.strErr;
        if (std::string(pszCommand) != "read")
            continue;
        const std::string strDoc = DocumentText(ORVEX_NETWORK_LINES_DOC);
        const std::string strMessage = run.strErr.substr(run.strErr.find("configuration read:"));
        const size_t nHex = strMessage.find("negotiation: ") + std::string("negotiation: ").size();
        const std::string strHead = strMessage.substr(0, nHex + std::string("FF FB 03 FF FD 03").size());
        const size_t nTail = strMessage.find("); ");
        const std::string strTail = strMessage.substr(nTail, strMessage.find("rfc2217://") + 10 - nTail);
        EXPECT_NE(strDoc.find(strHead), std::string::npos) << "the document lacks: " << strHead;
        EXPECT_NE(strDoc.find(strTail), std::string::npos) << "the document lacks: " << strTail;
        EXPECT_NE(strDoc.find(", not tcp://`. "), std::string::npos);
        EXPECT_NE(strDoc.find("(exit status 5)"), std::string::npos);
    }
}

// What cannot be opened says why, with orvexctl's port status; nothing hangs past the timeout.
TEST(NetworkNames, FailuresToOpenNameTheReason)
{
    const std::string strDir = MakeNetTestDir("fail");
    CSimProcess sim;
    CSer2netProcess server(strDir, sim.Path());
    const std::string strRawAsRfc2217 = "rfc2217://127.0.0.1:" + std::to_string(server.RawPort());
    const std::pair<std::string, std::string> cases[] = {
        {"tcp://127.0.0.1:" + std::to_string(FreeTcpPort()), "Connection refused"},
        {"tcp://127.0.0.1", "no port"},
        {"socket://127.0.0.1:1", "unknown scheme"},
        {"tcp://no-such-host.invalid:4001", "cannot resolve"},
        // A raw port never answers the negotiation: the open ends with the caller's timeout.
        {strRawAsRfc2217, "did not agree to the COM-port option"},
    };
    for (const auto& [strUrl, strWhy] : cases) {
        ASSERT_TRUE(server.WaitIdle());
        const SCtlRun run = RunCtl({"--port", strUrl, "--timeout", "300", "read"});
        EXPECT_EQ(run.nStatus, 2) << strUrl;
        EXPECT_NE(run.strErr.find(strWhy), std::string::npos) << strUrl << ": " << run.strErr;
    }
    EXPECT_TRUE(sim.LogLines().empty());
}

} // namespace
