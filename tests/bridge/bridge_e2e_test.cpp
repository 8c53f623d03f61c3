// orvex-bridge end to end: the real daemon against real mosquitto brokers and simulated
// controllers on pseudo-terminals. Every wait is for a message or a frame, bounded.

#include "bridge_test_support.h"
#include "ser2net_process.h"

#include "bridge/line_schedule.h"
#include "orvex/controller.hpp"
#include "protocol/commands.h"
#include "protocol/hex_text.h"
#include "protocol/line_timing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <memory>
#include <thread>

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto WAIT = 15s;  // for what should come at once; only a failing test waits this long

bool IsRead(const std::string& strFrame)
{
    return strFrame == HexText(ReadConfiguration(1)) || strFrame == HexText(ReadConfiguration(2));
}

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strDir = MakeTestDir("bridge");
        m_strSite = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                    std::to_string(::getpid());
        m_nPort = SharedBrokerPort();
        ASSERT_GT(m_nPort, 0) << "the broker fixture did not run (ORVEX_TEST_BROKER_DIR)";
    }
    void TearDown() override
    {
        if (HasFailure())
            std::fprintf(stderr, "--- bridge log:\n%s\n", ReadTextFile(m_strDir + "/bridge.log").c_str());
    }

    void StartBridge(const std::vector<STestLine>& lines, const std::string& strBrokerExtra = "",
                     const std::vector<std::string>& env = {})
    {
        WriteTextFile(m_strDir + "/bridge.json", BridgeConfigText(m_strSite, m_nPort, lines, strBrokerExtra));
        m_bridge.Start({ORVEX_BRIDGE_BIN, "--verbose", "--config", m_strDir + "/bridge.json"}, m_strDir + "/bridge.log", env);
    }

    std::unique_ptr<CMqttProbe> Probe(CMqttProbe::SOptions options = {})
    {
        if (options.nPort == 0)
            options.nPort = m_nPort;
        auto pProbe = std::make_unique<CMqttProbe>(options, "orvex/" + m_strSite + "/#");
        EXPECT_TRUE(pProbe->WaitConnected(WAIT));
        return pProbe;
    }

    std::string Topic(const std::string& strId, const std::string& strLeaf) const
    {
        return "orvex/" + m_strSite + "/" + strId + "/" + strLeaf;
    }
    std::string StatusTopic() const { return "orvex/" + m_strSite + "/bridge/test-host/status"; }

    // Publishes a set (or get) with a transaction and returns its response (null when none came).
    json Command(CMqttProbe& probe, const std::string& strId, json command, const char* pszLeaf = "set")
    {
        const std::string strTransaction = "t" + std::to_string(++m_nTransaction);
        command["transaction"] = strTransaction;
        const size_t nFrom = probe.Count();
        probe.Publish(Topic(strId, pszLeaf), command.dump());
        SReceived response;
        if (!probe.WaitFor(TopicHas(Topic(strId, "response"), "\"" + strTransaction + "\""), WAIT, &response, nFrom))
            return nullptr;
        return json::parse(response.strPayload);
    }

    bool WaitOnline(CMqttProbe& probe, const std::string& strId, size_t nFrom = 0)
    {
        return probe.WaitFor(TopicPayload(Topic(strId, "availability"), "online"), WAIT, nullptr, nFrom);
    }

    std::string m_strDir;
    std::string m_strSite;
    int m_nPort = 0;
    int m_nTransaction = 0;
    CChildProcess m_bridge;
};

TEST_F(BridgeTest, RetainedStateAndAvailabilityAfterStartAndOfflineAfterSigterm)
{
    CTestSim sim(m_strDir, "sim", {"--lamp", "5=short"});
    StartBridge({{sim.LinkPath(), {{1, "ctl"}}}});
    {
        auto pFirst = Probe();
        ASSERT_TRUE(WaitOnline(*pFirst, "ctl"));
        ASSERT_TRUE(pFirst->WaitFor(TopicIs(Topic("ctl", "ch/16")), WAIT));
    }

    // A client that comes later gets everything from the broker's retained copies.
    auto pLate = Probe();
    SReceived state;
    ASSERT_TRUE(pLate->WaitFor(TopicIs(Topic("ctl", "state")), WAIT, &state));
    EXPECT_TRUE(state.bRetained);
    const json doc = json::parse(state.strPayload);
    EXPECT_EQ(doc["address"], 1);
    ASSERT_EQ(doc["channels"].size(), 16u);
    EXPECT_EQ(doc["channels"][4]["lamp"], "short");
    // Each document names its bridge: the controller's availability counts while that one is online.
    EXPECT_EQ(doc["bridge"], "test-host");
    EXPECT_EQ(doc["channels"][4]["bridge"], "test-host");
    SReceived channel;
    ASSERT_TRUE(pLate->WaitFor(TopicIs(Topic("ctl", "ch/5")), WAIT, &channel));
    EXPECT_TRUE(channel.bRetained);
    EXPECT_EQ(json::parse(channel.strPayload), doc["channels"][4]);
    SReceived availability;
    ASSERT_TRUE(pLate->WaitFor(TopicIs(Topic("ctl", "availability")), WAIT, &availability));
    EXPECT_EQ(availability.strPayload, "online");
    EXPECT_TRUE(availability.bRetained);
    ASSERT_TRUE(pLate->WaitFor(TopicPayload(StatusTopic(), "online"), WAIT));

    const size_t nFrom = pLate->Count();
    m_bridge.Signal(SIGTERM);
    EXPECT_EQ(m_bridge.Wait(), 0);
    EXPECT_TRUE(pLate->WaitFor(TopicPayload(Topic("ctl", "availability"), "offline"), WAIT, nullptr, nFrom));
    EXPECT_TRUE(pLate->WaitFor(TopicPayload(StatusTopic(), "offline"), WAIT, nullptr, nFrom));
}

// A channel as the state carries it, to the byte: the dump's fields in the dump's order.
std::string ChannelText(int nChannel, const std::string& strLamp = "normal", bool bChannelFault = false)
{
    return "{\"channel\":" + std::to_string(nChannel) +
           R"(,"output":false,"lamp":")" + strLamp +
           R"(","current":0,"max_current":400,"max_current_auto":false,"trigger":false,"source":"internal",)"
           R"("frequency":50,"mode":"level","polarity":"high","delay":10,"delay_unit":"us","duration":100,)"
           R"("duration_unit":"us","boost":false,"boost_percent":100,"channel_fault":)" +
           (bChannelFault ? "true" : "false") + "}";
}

TEST_F(BridgeTest, StateChannelAndGetPayloadsAreTheDumpToTheByte)
{
    const std::string strChannel2 =
        R"({"channel":2,"output":true,"lamp":"normal","current":123,"max_current":300,"max_current_auto":false,)"
        R"("trigger":true,"source":"external","frequency":77,"mode":"edge","polarity":"low","delay":5,"delay_unit":"ms",)"
        R"("duration":9,"duration_unit":"ms","boost":true,"boost_percent":150,"channel_fault":false})";
    WriteTextFile(m_strDir + "/state.json", R"({"address": 1, "channels": [)" + strChannel2 + "]}");
    CTestSim sim(m_strDir, "sim", {"--state", m_strDir + "/state.json", "--lamp", "5=short", "--channel-fault", "3"});
    StartBridge({{sim.LinkPath(), {{1, "ctl"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "ctl"));

    std::vector<std::string> channels;
    for (int n = 1; n <= 16; ++n)
        channels.push_back(n == 2 ? strChannel2 : ChannelText(n, n == 5 ? "short" : "normal", n == 3));
    auto WithBridge = [](const std::string& strDoc) {
        return strDoc.substr(0, strDoc.size() - 1) + R"(,"bridge":"test-host"})";
    };
    std::string strState = R"({"address":1,"channels":[)", strData = strState;
    for (int n = 1; n <= 16; ++n) {
        strState += (n == 1 ? "" : ",") + WithBridge(channels[n - 1]);
        strData += (n == 1 ? "" : ",") + channels[n - 1];
    }
    strState += R"(],"bridge":"test-host"})";
    strData += "]}";

    SReceived state, channel;
    ASSERT_TRUE(pProbe->WaitFor(TopicIs(Topic("ctl", "state")), WAIT, &state));
    EXPECT_EQ(state.strPayload, strState);
    for (int n : {2, 3, 5, 16}) {
        ASSERT_TRUE(pProbe->WaitFor(TopicIs(Topic("ctl", "ch/" + std::to_string(n))), WAIT, &channel));
        EXPECT_EQ(channel.strPayload, WithBridge(channels[n - 1])) << "channel " << n;
    }
    // A get answers with the dump itself, without the bridge's name.
    const size_t nFrom = pProbe->Count();
    pProbe->Publish(Topic("ctl", "get"), R"({"transaction": "g1"})");
    SReceived response;
    ASSERT_TRUE(pProbe->WaitFor(TopicIs(Topic("ctl", "response")), WAIT, &response, nFrom));
    EXPECT_EQ(response.strPayload, R"({"transaction":"g1","status":"ok","data":)" + strData + "}");
}

TEST_F(BridgeTest, SetReachesTheLineAnswersOkAndTheStateFollows)
{
    CTestSim sim(m_strDir, "sim");
    StartBridge({{sim.LinkPath(), {{1, "ctl"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "ctl"));

    const size_t nFrom = pProbe->Count();
    const json response = Command(*pProbe, "ctl", {{"channel", 3}, {"output", true}, {"current", 120}});
    ASSERT_FALSE(response.is_null());
    EXPECT_EQ(response["status"], "ok") << response.dump();
    EXPECT_EQ(response["data"]["commands"], 2);
    EXPECT_TRUE(sim.WaitForFrame(HexText(SetCurrent(1, 3, 120)), WAIT));
    EXPECT_TRUE(sim.WaitForFrame(HexText(SetOutputSwitch(1, 3, true)), WAIT));

    SReceived channel;
    ASSERT_TRUE(pProbe->WaitFor(TopicHas(Topic("ctl", "ch/3"), "\"current\":120"), WAIT, &channel, nFrom));
    EXPECT_EQ(json::parse(channel.strPayload)["output"], true);

    // A partial trigger change keeps the other entries as read; get answers with the state.
    const json trigger = Command(*pProbe, "ctl", {{"channels", {{{"channel", 2}, {"delay", 20}, {"trigger", true}}}}});
    EXPECT_EQ(trigger["status"], "ok") << trigger.dump();
    const json get = Command(*pProbe, "ctl", json::object(), "get");
    ASSERT_EQ(get["status"], "ok") << get.dump();
    EXPECT_EQ(get["data"]["channels"][1]["delay"], 20);
    EXPECT_EQ(get["data"]["channels"][1]["trigger"], true);
    EXPECT_EQ(get["data"]["channels"][1]["duration"], 100);
}

TEST_F(BridgeTest, RefusalTimeoutAndBadInputGiveErrorResponses)
{
    CTestSim sim(m_strDir, "sim", {"--refuse", "7"});
    StartBridge({{sim.LinkPath(), {{1, "ctl"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "ctl"));

    const json refused = Command(*pProbe, "ctl", {{"channel", 7}, {"output", true}});
    EXPECT_EQ(refused["status"], "error");
    EXPECT_EQ(refused["error"]["code"], "refused");
    EXPECT_EQ(refused["error"]["channel"], 7);

    // Nothing reaches the line for input that is not a command or does not fit its field.
    const std::vector<std::string> before = sim.Frames();
    struct SBad {
        const char* pszPayload;
        const char* pszMessagePart;
    };
    const SBad bad[] = {
        {"{\"channel\": 3, \"output\": tru", "not valid JSON at line 1, column 29"},
        {"[1, 2]", "JSON object"},
        {"{\"channel\": 3, \"current\": 65536}", "0 to 65535"},
        {"{\"channel\": 3, \"frequency\": 256}", "0 to 255"},
        {"{\"channel\": 17, \"output\": true}", "1 to 16"},
        {"{\"channel\": 3, \"lamp\": \"normal\"}", "lamp"},
        {"{\"channel\": 3, \"colour\": 1}", "unknown field"},
        {"{\"channel\": 3, \"boost\": false, \"boost_percent\": 150}", "boost_percent"},
    };
    for (const SBad& b : bad) {
        const size_t nFrom = pProbe->Count();
        pProbe->Publish(Topic("ctl", "set"), b.pszPayload);
        SReceived response;
        ASSERT_TRUE(pProbe->WaitFor(TopicIs(Topic("ctl", "response")), WAIT, &response, nFrom)) << b.pszPayload;
        const json doc = json::parse(response.strPayload);
        EXPECT_EQ(doc["status"], "error") << b.pszPayload;
        EXPECT_EQ(doc["error"]["code"], "invalid_argument") << b.pszPayload;
        EXPECT_NE(doc["error"]["message"].get<std::string>().find(b.pszMessagePart), std::string::npos) << doc.dump();
    }
    // A command behind them is answered, so every frame they could have caused is logged by now.
    EXPECT_EQ(Command(*pProbe, "ctl", {{"channel", 1}, {"output", true}})["status"], "ok");
    std::vector<std::string> sent;
    for (size_t i = before.size(); i < sim.Frames().size(); ++i)
        if (!IsRead(sim.Frames()[i]))
            sent.push_back(sim.Frames()[i]);
    EXPECT_EQ(sent, std::vector<std::string>{HexText(SetOutputSwitch(1, 1, true))});

    ASSERT_EQ(sim.Control("silent on"), "ok");
    const json timeout = Command(*pProbe, "ctl", {{"channel", 4}, {"current", 50}});
    EXPECT_EQ(timeout["status"], "error");
    EXPECT_EQ(timeout["error"]["code"], "timeout");
    EXPECT_EQ(timeout["error"]["channel"], 4);
}

TEST_F(BridgeTest, LampFaultGivesOneEventAndTheStateWithinAPoll)
{
    CTestSim sim(m_strDir, "sim");
    StartBridge({{sim.LinkPath(), {{1, "ctl"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "ctl"));
    ASSERT_TRUE(pProbe->WaitFor(TopicIs(Topic("ctl", "ch/3")), WAIT));

    const size_t nFrom = pProbe->Count();
    ASSERT_EQ(sim.Control("lamp 3 open"), "ok");
    SReceived event;
    ASSERT_TRUE(pProbe->WaitFor(TopicIs(Topic("ctl", "events")), WAIT, &event, nFrom));
    const json doc = json::parse(event.strPayload);
    EXPECT_EQ(doc["event"], "lamp_fault");
    EXPECT_EQ(doc["channel"], 3);
    EXPECT_EQ(doc["lamp"], "open");
    EXPECT_EQ(doc["timestamp"].get<std::string>().size(), 24u);  // 2026-12-15T12:00:00.000Z
    EXPECT_FALSE(event.bRetained);
    EXPECT_TRUE(pProbe->WaitFor(TopicHas(Topic("ctl", "ch/3"), "\"lamp\":\"open\""), WAIT, nullptr, nFrom));

    // Later reads that see the same fault tell nothing more; the recovery is told once.
    ASSERT_EQ(Command(*pProbe, "ctl", json::object(), "get")["status"], "ok");
    ASSERT_EQ(sim.Control("lamp 3 normal"), "ok");
    SReceived recovery;
    ASSERT_TRUE(pProbe->WaitFor(TopicHas(Topic("ctl", "events"), "lamp_normal"), WAIT, &recovery, nFrom));
    ASSERT_EQ(Command(*pProbe, "ctl", json::object(), "get")["status"], "ok");
    int nEvents = 0;
    for (const SReceived& m : pProbe->Messages())
        nEvents += m.strTopic == Topic("ctl", "events") ? 1 : 0;
    EXPECT_EQ(nEvents, 2);
}

TEST_F(BridgeTest, SimulatorKilledAndRestartedGoesOfflineThenOnlineAndTakesCommands)
{
    auto pSim = std::make_unique<CTestSim>(m_strDir, "sim");
    StartBridge({{pSim->LinkPath(), {{1, "ctl"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "ctl"));

    const size_t nFrom = pProbe->Count();
    pSim->Kill();
    ASSERT_TRUE(pProbe->WaitFor(TopicPayload(Topic("ctl", "availability"), "offline"), WAIT, nullptr, nFrom));
    const json down = Command(*pProbe, "ctl", {{"channel", 1}, {"output", true}});
    EXPECT_EQ(down["error"]["code"], "port_lost") << down.dump();

    const size_t nBack = pProbe->Count();
    pSim->Start();
    ASSERT_TRUE(WaitOnline(*pProbe, "ctl", nBack));
    EXPECT_TRUE(pProbe->WaitFor(TopicIs(Topic("ctl", "state")), WAIT, nullptr, nBack));
    const json up = Command(*pProbe, "ctl", {{"channel", 1}, {"output", true}});
    EXPECT_EQ(up["status"], "ok") << up.dump();
    EXPECT_TRUE(pSim->WaitForFrame(HexText(SetOutputSwitch(1, 1, true)), WAIT));
}

// A line behind a device server (ser2net, raw TCP): the same availability and commands as a
// serial line; the server killed is a lost port, and the bridge's reconnect brings it back.
TEST_F(BridgeTest, TcpLineThroughADeviceServerGoesOfflineAndComesBack)
{
    CTestSim sim(m_strDir, "sim");
    CSer2netProcess server(m_strDir, sim.LinkPath());
    StartBridge({{server.RawUrl(), {{1, "ctl"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "ctl"));
    const json set = Command(*pProbe, "ctl", {{"channel", 3}, {"output", true}});
    EXPECT_EQ(set["status"], "ok") << set.dump();
    EXPECT_TRUE(sim.WaitForFrame(HexText(SetOutputSwitch(1, 3, true)), WAIT));

    const size_t nFrom = pProbe->Count();
    server.Kill();
    ASSERT_TRUE(pProbe->WaitFor(TopicPayload(Topic("ctl", "availability"), "offline"), WAIT, nullptr, nFrom));
    const json down = Command(*pProbe, "ctl", {{"channel", 1}, {"output", true}});
    EXPECT_EQ(down["error"]["code"], "port_lost") << down.dump();

    const size_t nBack = pProbe->Count();
    server.Start();
    ASSERT_TRUE(WaitOnline(*pProbe, "ctl", nBack));
    const json up = Command(*pProbe, "ctl", {{"channel", 4}, {"output", true}});
    EXPECT_EQ(up["status"], "ok") << up.dump();
    EXPECT_TRUE(sim.WaitForFrame(HexText(SetOutputSwitch(1, 4, true)), WAIT));
}

TEST_F(BridgeTest, BrokerRestartedGetsSubscriptionsAndRetainedMessagesBack)
{
    // A broker of its own: killing the shared one would disturb the other tests.
    CTestBroker broker(m_strDir);
    m_nPort = broker.Port();
    CTestSim sim(m_strDir, "sim");
    StartBridge({{sim.LinkPath(), {{1, "ctl"}}}});
    {
        auto pProbe = Probe();
        ASSERT_TRUE(WaitOnline(*pProbe, "ctl"));
    }

    broker.Kill();
    broker.Start();  // nothing retained survives: what comes back, the bridge published again
    auto pProbe = Probe();
    EXPECT_TRUE(WaitOnline(*pProbe, "ctl"));
    EXPECT_TRUE(pProbe->WaitFor(TopicIs(Topic("ctl", "state")), WAIT));
    EXPECT_TRUE(pProbe->WaitFor(TopicIs(Topic("ctl", "ch/8")), WAIT));
    EXPECT_TRUE(pProbe->WaitFor(TopicPayload(StatusTopic(), "online"), WAIT));
    const json response = Command(*pProbe, "ctl", {{"channel", 2}, {"boost", true}, {"boost_percent", 150}});
    EXPECT_EQ(response["status"], "ok") << response.dump();
    EXPECT_TRUE(sim.WaitForFrame(HexText(SetBoost(1, 2, true, 150)), WAIT));
}

TEST_F(BridgeTest, TwoControllersOnALineAndALostLineThatStallsNoOther)
{
    CTestSim shared(m_strDir, "shared", {"--address", "1,2"});
    CTestSim other(m_strDir, "other", {"--address", "3"});
    StartBridge({{shared.LinkPath(), {{1, "top"}, {2, "side"}}}, {other.LinkPath(), {{3, "back"}}}});
    auto pProbe = Probe();
    for (const char* pszId : {"top", "side", "back"})
        ASSERT_TRUE(WaitOnline(*pProbe, pszId)) << pszId;

    // Each command goes to its own device number on the shared line.
    EXPECT_EQ(Command(*pProbe, "top", {{"channel", 1}, {"current", 11}})["status"], "ok");
    EXPECT_EQ(Command(*pProbe, "side", {{"channel", 1}, {"current", 22}})["status"], "ok");
    EXPECT_TRUE(shared.WaitForFrame(HexText(SetCurrent(1, 1, 11)), WAIT));
    EXPECT_TRUE(shared.WaitForFrame(HexText(SetCurrent(2, 1, 22)), WAIT));
    EXPECT_TRUE(pProbe->WaitFor(TopicHas(Topic("side", "ch/1"), "\"current\":22"), WAIT));
    EXPECT_TRUE(pProbe->WaitFor(TopicHas(Topic("top", "ch/1"), "\"current\":11"), WAIT));

    const size_t nFrom = pProbe->Count();
    other.Kill();
    ASSERT_TRUE(pProbe->WaitFor(TopicPayload(Topic("back", "availability"), "offline"), WAIT, nullptr, nFrom));
    EXPECT_EQ(Command(*pProbe, "back", {{"channel", 1}, {"output", true}})["error"]["code"], "port_lost");
    // The shared line works on while the other is being reopened.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Command(*pProbe, "top", {{"channel", 2}, {"current", 30 + i}})["status"], "ok");
        EXPECT_EQ(Command(*pProbe, "side", {{"channel", 2}, {"current", 40 + i}})["status"], "ok");
    }
    const std::vector<SReceived> messages = pProbe->Messages();
    for (size_t i = nFrom; i < messages.size(); ++i) {
        const SReceived& m = messages[i];
        if (m.strTopic == Topic("top", "availability") || m.strTopic == Topic("side", "availability")) {
            EXPECT_EQ(m.strPayload, "online");
        }
    }
}

TEST_F(BridgeTest, HomeAssistantDiscoveryIsRetainedAndRepublishedWhenItComesOnline)
{
    CTestSim sim(m_strDir, "sim");
    const std::string strPrefix = "ha-" + m_strSite;
    json config = json::parse(BridgeConfigText(m_strSite, m_nPort, {{sim.LinkPath(), {{1, "ctl"}}}}));
    config["home_assistant"] = {{"discovery", true}, {"prefix", strPrefix}};
    WriteTextFile(m_strDir + "/bridge.json", config.dump());
    m_bridge.Start({ORVEX_BRIDGE_BIN, "--config", m_strDir + "/bridge.json"}, m_strDir + "/bridge.log");
    {
        auto pProbe = Probe();
        ASSERT_TRUE(WaitOnline(*pProbe, "ctl"));
    }

    CMqttProbe ha({m_nPort, "", "", ""}, strPrefix + "/#");
    ASSERT_TRUE(ha.WaitConnected(WAIT));
    // The node id: the ids readable, then a hash of the raw ids.
    const std::string strNodeStart = strPrefix + "/switch/orvex_" + m_strSite + "_ctl_";
    SReceived announced;
    ASSERT_TRUE(ha.WaitFor(
        [&](const SReceived& m) {
            const std::string strEnd = "/ch3_output/config";
            return m.strTopic.rfind(strNodeStart, 0) == 0 && m.strTopic.size() > strEnd.size() &&
                   m.strTopic.compare(m.strTopic.size() - strEnd.size(), strEnd.size(), strEnd) == 0;
        },
        WAIT, &announced));
    const std::string strSwitch = announced.strTopic;
    const std::string strNode = strSwitch.substr(strPrefix.size() + 8, strSwitch.size() - strPrefix.size() - 8 - 18);
    EXPECT_TRUE(announced.bRetained);
    const json doc = json::parse(announced.strPayload);
    EXPECT_EQ(doc["command_topic"], Topic("ctl", "set"));
    EXPECT_EQ(doc["state_topic"], Topic("ctl", "ch/3"));
    EXPECT_EQ(json::parse(doc["payload_on"].get<std::string>()), (json{{"channel", 3}, {"output", true}}));
    ASSERT_TRUE(ha.WaitFor(TopicIs(strPrefix + "/sensor/" + strNode + "/ch16_lamp/config"), WAIT));
    // Availability: the controller's and the bridge's status, both needed.
    EXPECT_EQ(doc["availability_mode"], "all");
    EXPECT_EQ(doc["availability"].size(), 2u);

    // Many "online" messages in a burst are answered with one republish.
    const size_t nFrom = ha.Count();
    for (int i = 0; i < 20; ++i)
        ha.Publish(strPrefix + "/status", "online");
    SReceived again;
    ASSERT_TRUE(ha.WaitFor(TopicIs(strSwitch), WAIT, &again, nFrom));
    EXPECT_FALSE(again.bRetained);  // a live publish, not the broker's copy
    // A marker behind the republish: the bridge's log line comes after it.
    ASSERT_TRUE(WaitForFileText(m_strDir + "/bridge.log", "Home Assistant is online", WAIT));
    ha.Publish(strPrefix + "/marker", "x");
    ASSERT_TRUE(ha.WaitFor(TopicIs(strPrefix + "/marker"), WAIT, nullptr, nFrom));
    int nRepublished = 0;
    for (const SReceived& m : ha.Messages())
        nRepublished += m.strTopic == strSwitch && !m.bRetained ? 1 : 0;
    EXPECT_LE(nRepublished, 2);

    // A controller no longer configured: its discovery is taken back by the next run.
    m_bridge.Signal(SIGTERM);
    ASSERT_EQ(m_bridge.Wait(), 0);
    config["lines"][0]["controllers"][0]["id"] = "renamed";
    WriteTextFile(m_strDir + "/bridge.json", config.dump());
    const size_t nRestart = ha.Count();
    m_bridge.Start({ORVEX_BRIDGE_BIN, "--config", m_strDir + "/bridge.json"}, m_strDir + "/bridge2.log");
    EXPECT_TRUE(ha.WaitFor(TopicPayload(strSwitch, ""), WAIT, nullptr, nRestart));
}

TEST_F(BridgeTest, RetainedCommandsAreNeverRunAndAnsweredOncePerRun)
{
    CTestSim sim(m_strDir, "sim");
    StartBridge({{sim.LinkPath(), {{1, "ctl"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "ctl"));

    // A set published with the retain flag (a tool's mistake) stays on the broker.
    const size_t nFrom = pProbe->Count();
    pProbe->Publish(Topic("ctl", "set"), json{{"transaction", "kept"}, {"channel", 1}, {"current", 111}}.dump(), true);
    pProbe->Publish(Topic("ctl", "get"), json{{"transaction", "kept-get"}}.dump(), true);
    SReceived refused;
    ASSERT_TRUE(pProbe->WaitFor(TopicHas(Topic("ctl", "response"), "\"kept\""), WAIT, &refused, nFrom));
    EXPECT_EQ(json::parse(refused.strPayload)["error"]["code"], "retained");
    EXPECT_EQ(Command(*pProbe, "ctl", {{"channel", 1}, {"current", 222}})["status"], "ok");

    // A restart gets the retained set again from the broker: it is answered once and not run.
    m_bridge.Signal(SIGTERM);
    ASSERT_EQ(m_bridge.Wait(), 0);
    const size_t nRestart = pProbe->Count();
    m_bridge.Start({ORVEX_BRIDGE_BIN, "--verbose", "--config", m_strDir + "/bridge.json"}, m_strDir + "/bridge2.log");
    ASSERT_TRUE(WaitOnline(*pProbe, "ctl", nRestart));
    ASSERT_TRUE(pProbe->WaitFor(TopicHas(Topic("ctl", "response"), "\"kept\""), WAIT, nullptr, nRestart));
    const json get = Command(*pProbe, "ctl", json::object(), "get");
    ASSERT_EQ(get["status"], "ok") << get.dump();
    EXPECT_EQ(get["data"]["channels"][0]["current"], 222);
    for (const std::string& strFrame : sim.Frames())
        EXPECT_NE(strFrame, HexText(SetCurrent(1, 1, 111)));
    EXPECT_NE(ReadTextFile(m_strDir + "/bridge2.log").find("retained set"), std::string::npos);
    pProbe->Publish(Topic("ctl", "set"), "", true);  // the broker forgets it
    pProbe->Publish(Topic("ctl", "get"), "", true);
}

TEST_F(BridgeTest, ExpiredTooLargeAndDuplicateKeyCommandsAreNotSent)
{
    CTestSim sim(m_strDir, "sim");
    StartBridge({{sim.LinkPath(), {{1, "ctl"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "ctl"));
    const std::vector<std::string> before = sim.Frames();

    const json expired = Command(*pProbe, "ctl", {{"channel", 2}, {"current", 5}, {"deadline", "2020-01-01T00:00:00Z"}});
    EXPECT_EQ(expired["error"]["code"], "expired") << expired.dump();

    const size_t nFrom = pProbe->Count();
    pProbe->Publish(Topic("ctl", "set"), "{\"channel\": 2, \"current\": 6, \"x\": \"" + std::string(100 * 1024, 'a') + "\"}");
    SReceived large;
    ASSERT_TRUE(pProbe->WaitFor(TopicIs(Topic("ctl", "response")), WAIT, &large, nFrom));
    EXPECT_NE(json::parse(large.strPayload)["error"]["message"].get<std::string>().find("larger than"), std::string::npos);

    const size_t nDuplicate = pProbe->Count();
    pProbe->Publish(Topic("ctl", "set"), R"({"transaction": "dup", "channel": 1, "channel": 2, "output": true})");
    SReceived duplicate;
    ASSERT_TRUE(pProbe->WaitFor(TopicIs(Topic("ctl", "response")), WAIT, &duplicate, nDuplicate));
    EXPECT_NE(duplicate.strPayload.find("given twice"), std::string::npos) << duplicate.strPayload;
    EXPECT_EQ(json::parse(duplicate.strPayload)["error"]["code"], "invalid_argument");

    EXPECT_EQ(Command(*pProbe, "ctl", {{"channel", 3}, {"output", true}})["status"], "ok");
    std::vector<std::string> sent;
    for (size_t i = before.size(); i < sim.Frames().size(); ++i)
        if (!IsRead(sim.Frames()[i]))
            sent.push_back(sim.Frames()[i]);
    EXPECT_EQ(sent, std::vector<std::string>{HexText(SetOutputSwitch(1, 3, true))});
}

TEST_F(BridgeTest, ACommandWaitingPastItsMqtt5ExpiryIsNotSent)
{
    CTestSim sim(m_strDir, "sim", {"--address", "1,2"});
    WriteTextFile(m_strDir + "/bridge.json",
                  BridgeConfigText(m_strSite, m_nPort, {{sim.LinkPath(), {{1, "ctl"}, {2, "next"}}}}, "", 60.0, "test-host", 3000));
    m_bridge.Start({ORVEX_BRIDGE_BIN, "--config", m_strDir + "/bridge.json"}, m_strDir + "/bridge.log");
    CMqttProbe::SOptions options;
    options.nPort = m_nPort;
    options.bMqtt5 = true;
    auto pProbe = Probe(options);
    ASSERT_TRUE(WaitOnline(*pProbe, "ctl"));
    ASSERT_TRUE(WaitOnline(*pProbe, "next"));
    ASSERT_EQ(sim.Control("silent on 1"), "ok");

    // The first command holds the line for its 3 s timeout; the second, for the neighbour, may
    // wait 1 s.
    const size_t nFrom = pProbe->Count();
    pProbe->Publish(Topic("ctl", "set"), json{{"transaction", "slow"}, {"channel", 1}, {"output", true}}.dump());
    pProbe->PublishExpiring(Topic("next", "set"), json{{"transaction", "late"}, {"channel", 2}, {"output", true}}.dump(), 1);
    SReceived late;
    ASSERT_TRUE(pProbe->WaitFor(TopicHas(Topic("next", "response"), "\"late\""), WAIT, &late, nFrom));
    EXPECT_EQ(json::parse(late.strPayload)["error"]["code"], "expired") << late.strPayload;
    for (const std::string& strFrame : sim.Frames())
        EXPECT_NE(strFrame, HexText(SetOutputSwitch(2, 2, true)));
}

TEST_F(BridgeTest, SigtermAnswersEveryWaitingCommandAndEndsSoonWithSilentControllers)
{
    // Four silent controllers with a long timeout: polling them through once took 12 s.
    CTestSim sim(m_strDir, "sim", {"--address", "1,2,3,4"});
    WriteTextFile(m_strDir + "/bridge.json",
                  BridgeConfigText(m_strSite, m_nPort, {{sim.LinkPath(), {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}}}, "", 0.3,
                                   "test-host", 3000));
    m_bridge.Start({ORVEX_BRIDGE_BIN, "--config", m_strDir + "/bridge.json"}, m_strDir + "/bridge.log");
    auto pProbe = Probe();
    for (const char* pszId : {"a", "b", "c", "d"})
        ASSERT_TRUE(WaitOnline(*pProbe, pszId));
    ASSERT_EQ(sim.Control("silent on"), "ok");

    const size_t nFrom = pProbe->Count();
    for (int i = 0; i < 6; ++i)
        pProbe->Publish(Topic("a", "set"), json{{"transaction", "q" + std::to_string(i)}, {"channel", 1}, {"output", true}}.dump());
    // The first is on the line (or a poll is); the others wait.
    ASSERT_TRUE(sim.WaitForFrame(HexText(SetOutputSwitch(1, 1, true)), WAIT));
    m_bridge.Signal(SIGTERM);
    EXPECT_EQ(m_bridge.Wait(8s), 0);  // systemd's TimeoutStopSec is 15 s; the bridge takes at most 5
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(pProbe->WaitFor(TopicHas(Topic("a", "response"), "\"q" + std::to_string(i) + "\""), WAIT, nullptr, nFrom))
            << i;
    size_t nShuttingDown = 0;
    for (const SReceived& m : pProbe->Messages())
        nShuttingDown += m.strTopic == Topic("a", "response") && m.strPayload.find("shutting_down") != std::string::npos;
    EXPECT_GE(nShuttingDown, 5u);
    for (const char* pszId : {"a", "b", "c", "d"})
        EXPECT_TRUE(pProbe->WaitFor(TopicPayload(Topic(pszId, "availability"), "offline"), WAIT, nullptr, nFrom)) << pszId;
    EXPECT_TRUE(pProbe->WaitFor(TopicPayload(StatusTopic(), "offline"), WAIT, nullptr, nFrom));
}

TEST_F(BridgeTest, SighupReadsTheConfigurationAgainAndKeepsTheOldOneWhenItIsBad)
{
    CTestSim sim(m_strDir, "sim", {"--address", "1,2"});
    StartBridge({{sim.LinkPath(), {{1, "first"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "first"));

    // A broken file: the bridge runs on as it was.
    WriteTextFile(m_strDir + "/bridge.json", "{\"site\": ");
    m_bridge.Signal(SIGHUP);
    ASSERT_TRUE(WaitForFileText(m_strDir + "/bridge.log", "running on with the one loaded before", WAIT));
    EXPECT_EQ(Command(*pProbe, "first", {{"channel", 1}, {"output", true}})["status"], "ok");

    // A good one: the removed controller goes offline, the new one comes online.
    const size_t nFrom = pProbe->Count();
    WriteTextFile(m_strDir + "/bridge.json", BridgeConfigText(m_strSite, m_nPort, {{sim.LinkPath(), {{2, "second"}}}}));
    m_bridge.Signal(SIGHUP);
    // The removed controller's retained topics are emptied.
    EXPECT_TRUE(pProbe->WaitFor(TopicPayload(Topic("first", "availability"), ""), WAIT, nullptr, nFrom));
    ASSERT_TRUE(WaitOnline(*pProbe, "second", nFrom));
    EXPECT_EQ(Command(*pProbe, "second", {{"channel", 2}, {"output", true}})["status"], "ok");
    EXPECT_TRUE(sim.WaitForFrame(HexText(SetOutputSwitch(2, 2, true)), WAIT));
    m_bridge.Signal(SIGTERM);
    EXPECT_EQ(m_bridge.Wait(), 0);
}

// A reload that changes only the poll interval: the line runs at the new one, and the log says
// what changed.
TEST_F(BridgeTest, SighupThatChangesThePollIntervalAppliesItAndSaysSo)
{
    CTestSim sim(m_strDir, "sim");
    WriteTextFile(m_strDir + "/bridge.json", BridgeConfigText(m_strSite, m_nPort, {{sim.LinkPath(), {{1, "ctl"}}}}, "", 60.0));
    m_bridge.Start({ORVEX_BRIDGE_BIN, "--config", m_strDir + "/bridge.json"}, m_strDir + "/bridge.log");
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "ctl"));
    WriteTextFile(m_strDir + "/bridge.json", BridgeConfigText(m_strSite, m_nPort, {{sim.LinkPath(), {{1, "ctl"}}}}, "", 0.3));
    m_bridge.Signal(SIGHUP);
    ASSERT_TRUE(WaitForFileText(m_strDir + "/bridge.log", "changed (poll_interval 60000 ms -> 300 ms)", WAIT));
    const size_t nFrom = sim.Frames().size();
    // At 60 s the swapped line would read once, at its opening; at 300 ms it reads on.
    const auto Reads = [&] {
        const std::vector<std::string> frames = sim.Frames();
        return std::count_if(frames.begin() + static_cast<long>(std::min(nFrom, frames.size())), frames.end(), IsRead);
    };
    const Clock::time_point start = Clock::now();
    while (Reads() < 4 && Clock::now() - start < WAIT)
        std::this_thread::sleep_for(50ms);
    EXPECT_GE(Reads(), 4);
}

TEST_F(BridgeTest, StateFromTheAcceptedCommandGoesOutBeforeTheResponse)
{
    CTestSim sim(m_strDir, "sim", {"--pace"});
    WriteTextFile(m_strDir + "/bridge.json",
                  BridgeConfigText(m_strSite, m_nPort, {{sim.LinkPath(), {{1, "ctl"}}}}, "", 60.0));
    m_bridge.Start({ORVEX_BRIDGE_BIN, "--config", m_strDir + "/bridge.json"}, m_strDir + "/bridge.log");
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "ctl"));
    ASSERT_TRUE(pProbe->WaitFor(TopicIs(Topic("ctl", "ch/16")), WAIT));

    // Lowering the maximum below the current lowers the current too, as the controller does.
    ASSERT_EQ(Command(*pProbe, "ctl", {{"channel", 4}, {"current", 300}})["status"], "ok");
    const size_t nFrom = pProbe->Count();
    const json response = Command(*pProbe, "ctl", {{"channel", 4}, {"max_current", 250}});
    ASSERT_EQ(response["status"], "ok") << response.dump();
    const std::vector<SReceived> messages = pProbe->Messages();
    size_t nState = 0, nResponse = 0;
    for (size_t i = nFrom; i < messages.size(); ++i) {
        if (nState == 0 && messages[i].strTopic == Topic("ctl", "ch/4"))
            nState = i;
        if (nResponse == 0 && messages[i].strTopic == Topic("ctl", "response"))
            nResponse = i;
    }
    ASSERT_NE(nState, 0u);
    EXPECT_LT(nState, nResponse);
    const json channel = json::parse(messages[nState].strPayload);
    EXPECT_EQ(channel["max_current"], 250);
    EXPECT_EQ(channel["current"], 250);

    // A set checked whole against the known maximum: nothing of it is sent.
    const json refused = Command(*pProbe, "ctl", {{"channel", 4}, {"current", 260}});
    EXPECT_EQ(refused["error"]["code"], "invalid_argument") << refused.dump();
    EXPECT_EQ(refused["data"]["commands"], 0);
}

TEST_F(BridgeTest, LampFaultIsToldWhileManyCommandsWaitOnTheLine)
{
    CTestSim sim(m_strDir, "sim", {"--pace", "--address", "1,2"});
    WriteTextFile(m_strDir + "/bridge.json",
                  BridgeConfigText(m_strSite, m_nPort, {{sim.LinkPath(), {{1, "busy"}, {2, "quiet"}}}}, "", 1.0));
    m_bridge.Start({ORVEX_BRIDGE_BIN, "--config", m_strDir + "/bridge.json"}, m_strDir + "/bridge.log");
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "busy"));
    ASSERT_TRUE(WaitOnline(*pProbe, "quiet"));

    // More commands than the line answers in two poll intervals: the quiet controller's poll,
    // starved by then, takes its turn ahead of those still waiting.
    const size_t nFrom = pProbe->Count();
    constexpr int COMMANDS = 900;
    for (int i = 0; i < COMMANDS; ++i)
        pProbe->Publish(Topic("busy", "set"),
                        json{{"transaction", "b" + std::to_string(i)}, {"channel", 1 + i % 16}, {"current", i % 400}}.dump());
    ASSERT_TRUE(sim.WaitForFrame(HexText(SetCurrent(1, 1, 0)), WAIT));
    ASSERT_EQ(sim.Control("lamp 6 open 2"), "ok");
    ASSERT_TRUE(pProbe->WaitFor(TopicHas(Topic("quiet", "events"), "lamp_fault"), WAIT, nullptr, nFrom));
    SReceived last;
    const size_t nEvent = pProbe->Count();
    EXPECT_TRUE(pProbe->WaitFor(TopicHas(Topic("busy", "response"), "\"b" + std::to_string(COMMANDS - 1) + "\""), WAIT * 4,
                                &last, nEvent - 1))
        << "the last command was answered before the lamp fault was told";

    // The line's diagnostics, retained.
    SReceived diagnostics;
    ASSERT_TRUE(pProbe->WaitFor(TopicIs("orvex/" + m_strSite + "/bridge/test-host/lines/0/diagnostics"), WAIT, &diagnostics));
    const json doc = json::parse(diagnostics.strPayload);
    EXPECT_EQ(doc["port"], sim.LinkPath());
    EXPECT_EQ(doc["controllers"], 2);  // what a dashboard counts the plant against
    EXPECT_TRUE(doc.contains("queue_depth"));
    EXPECT_TRUE(doc.contains("last_good_read_age_s"));
}

TEST_F(BridgeTest, AControllerThatNeverAnsweredIsLogged)
{
    CTestSim sim(m_strDir, "sim");
    StartBridge({{sim.LinkPath(), {{1, "here"}, {5, "wrong-number"}}}});
    EXPECT_TRUE(WaitForFileText(m_strDir + "/bridge.log", "wrong-number (device 5 on " + sim.LinkPath() + ") has not answered", WAIT));
}

TEST_F(BridgeTest, ATakeoverByAnotherClientWithTheSameIdIsNamed)
{
    CTestSim sim(m_strDir, "sim");
    CTestSim other(m_strDir, "other");
    StartBridge({{sim.LinkPath(), {{1, "ctl"}}}}, R"({"client_id": "cloned-station"})");
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "ctl"));
    WriteTextFile(m_strDir + "/clone.json", BridgeConfigText(m_strSite + "-clone", m_nPort, {{other.LinkPath(), {{1, "ctl"}}}},
                                                              R"({"client_id": "cloned-station"})"));
    CChildProcess clone;
    clone.Start({ORVEX_BRIDGE_BIN, "--config", m_strDir + "/clone.json"}, m_strDir + "/clone.log");
    EXPECT_TRUE(WaitForFileText(m_strDir + "/bridge.log", "client id \"cloned-station\" take", WAIT));
    clone.Signal(SIGTERM);
    clone.Wait();
}

// A master that waits for each answer: nothing is read between its commands, so each goes out
// as soon as it comes (the poll is far away here).
TEST_F(BridgeTest, AWaitingMasterFindsNoReadInFrontOfItsNextCommand)
{
    CTestSim sim(m_strDir, "sim", {"--pace", "--address", "1,2"});
    WriteTextFile(m_strDir + "/bridge.json",
                  BridgeConfigText(m_strSite, m_nPort, {{sim.LinkPath(), {{1, "a"}, {2, "b"}}}}, "", 60.0));
    m_bridge.Start({ORVEX_BRIDGE_BIN, "--config", m_strDir + "/bridge.json"}, m_strDir + "/bridge.log");
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "a"));
    ASSERT_TRUE(WaitOnline(*pProbe, "b"));
    ASSERT_TRUE(pProbe->WaitFor(TopicIs(Topic("b", "ch/16")), WAIT));
    const size_t nBefore = sim.Frames().size();
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(Command(*pProbe, i % 2 ? "b" : "a", {{"channel", 1 + i}, {"current", 10 + i}})["status"], "ok") << i;
    const std::vector<std::string> frames = sim.Frames();
    std::vector<std::string> sent(frames.begin() + static_cast<long>(nBefore), frames.end());
    std::vector<std::string> expected;
    for (int i = 0; i < 8; ++i)
        expected.push_back(HexText(SetCurrent(i % 2 ? 2 : 1, 1 + i, 10 + i)));
    EXPECT_EQ(sent, expected);
    // The state followed the commands without a read.
    EXPECT_TRUE(pProbe->WaitFor(TopicHas(Topic("b", "ch/8"), "\"current\":17"), WAIT));
}

// A master that waits for each answer, at spacings from none to longer than a read, on a line
// whose reads alone would need more than all of it (three controllers polled every second):
// every command is answered, the polls keep to their share, a master that sends within the
// hold finds no poll in its gaps (polls come only when starved), and every controller is read.
TEST_F(BridgeTest, AWaitingMasterAtEverySpacingSharesTheLineByRule)
{
    constexpr auto POLL = 1000ms;
    const Clock::duration read = CONTROLLER_LINE.WireTime(FRAME_OVERHEAD + 4 + CONFIG_REPORT_LENGTH);
    CTestSim sim(m_strDir, "sim", {"--pace", "--address", "1,2,3"});
    WriteTextFile(m_strDir + "/bridge.json",
                  BridgeConfigText(m_strSite, m_nPort, {{sim.LinkPath(), {{1, "a"}, {2, "b"}, {3, "c"}}}}, "", 1.0));
    m_bridge.Start({ORVEX_BRIDGE_BIN, "--config", m_strDir + "/bridge.json"}, m_strDir + "/bridge.log");
    auto pProbe = Probe();
    for (const char* pszId : {"a", "b", "c"})
        ASSERT_TRUE(WaitOnline(*pProbe, pszId));
    const auto CountReads = [&](size_t nFrom, int nDevice) {
        const std::vector<std::string> frames = sim.Frames();
        long nReads = 0;
        for (size_t i = nFrom; i < frames.size(); ++i)
            for (int n = 1; n <= 3; ++n)
                nReads += (nDevice == 0 || nDevice == n) && frames[i] == HexText(ReadConfiguration(n));
        return nReads;
    };

    const size_t nFirst = sim.Frames().size();
    const Clock::time_point first = Clock::now();
    int nCommand = 0;
    for (const auto spacing : {0ms, 2ms, 5ms, 20ms, 50ms, 200ms, 600ms}) {
        SCOPED_TRACE(::testing::Message() << "spacing " << spacing.count() << " ms");
        const size_t nFrom = sim.Frames().size();
        const Clock::time_point start = Clock::now();
        while (Clock::now() - start < 4s) {
            ++nCommand;
            const json response = Command(*pProbe, "a", {{"channel", 1 + nCommand % 16}, {"current", nCommand % 300}});
            ASSERT_EQ(response["status"], "ok") << response.dump();
            std::this_thread::sleep_for(spacing);  // the master's own pace, not a wait for the bridge
        }
        const Clock::duration elapsed = Clock::now() - start;
        const long nReads = CountReads(nFrom, 0);
        EXPECT_LE(nReads * read * 100, elapsed * CLineSchedule::POLL_SHARE_PERCENT + 150 * read)
            << nReads << " reads in " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
        if (spacing < CLineSchedule::HOLD / 2) {
            EXPECT_LE(nReads, 3 * (elapsed / (2 * POLL) + 1)) << "polls in the master's gaps";
        }
    }
    // Never starved: each controller read within the stated bound all along.
    const Clock::duration bound = CLineSchedule::ReadAgeBound(POLL, 3, read, 20ms);
    for (int n = 1; n <= 3; ++n)
        EXPECT_GE(CountReads(nFirst, n), (Clock::now() - first) / bound - 1) << "controller " << n;
}

// One silent controller of three: two missed answers mark it unreachable, its commands are then
// answered at once without a frame, and its neighbours' commands go out as before.
TEST_F(BridgeTest, ASilentNeighbourIsMarkedUnreachableAndLeftAlone)
{
    CTestSim sim(m_strDir, "sim", {"--address", "1,2,3"});
    WriteTextFile(m_strDir + "/bridge.json",
                  BridgeConfigText(m_strSite, m_nPort, {{sim.LinkPath(), {{1, "dead"}, {2, "b"}, {3, "c"}}}}, "", 60.0,
                                   "test-host", 500));
    m_bridge.Start({ORVEX_BRIDGE_BIN, "--config", m_strDir + "/bridge.json"}, m_strDir + "/bridge.log");
    auto pProbe = Probe();
    for (const char* pszId : {"dead", "b", "c"})
        ASSERT_TRUE(WaitOnline(*pProbe, pszId));
    ASSERT_EQ(sim.Control("silent on 1"), "ok");
    const size_t nFrames = sim.Frames().size();
    const size_t nFrom = pProbe->Count();
    for (int i = 0; i < 4; ++i)
        pProbe->Publish(Topic("dead", "set"), json{{"transaction", "d" + std::to_string(i)}, {"channel", 1}, {"current", i}}.dump());
    for (int i = 0; i < 4; ++i)
        pProbe->Publish(Topic("b", "set"), json{{"transaction", "b" + std::to_string(i)}, {"channel", 2}, {"current", i}}.dump());
    std::vector<std::string> codes;
    for (int i = 0; i < 4; ++i) {
        SReceived response;
        ASSERT_TRUE(pProbe->WaitFor(TopicHas(Topic("dead", "response"), "\"d" + std::to_string(i) + "\""), WAIT, &response, nFrom));
        const json doc = json::parse(response.strPayload);
        codes.push_back(doc["error"]["code"].get<std::string>());
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"timeout", "timeout", "unreachable", "unreachable"}));
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(pProbe->WaitFor(TopicHas(Topic("b", "response"), "\"b" + std::to_string(i) + "\",\"status\":\"ok\""), WAIT,
                                    nullptr, nFrom))
            << i;
    EXPECT_TRUE(pProbe->WaitFor(TopicPayload(Topic("dead", "availability"), "offline"), WAIT, nullptr, nFrom));
    // A later command is answered at once; the dead controller saw its two commands and nothing
    // more (no read after a timeout).
    EXPECT_EQ(Command(*pProbe, "dead", {{"channel", 3}, {"output", true}})["error"]["code"], "unreachable");
    EXPECT_EQ(Command(*pProbe, "c", {{"channel", 3}, {"output", true}})["status"], "ok");
    const std::vector<std::string> frames = sim.Frames();
    std::vector<std::string> toDead;
    for (size_t i = nFrames; i < frames.size(); ++i)
        for (const std::string& strDead : {HexText(SetCurrent(1, 1, 0)), HexText(SetCurrent(1, 1, 1)), HexText(SetCurrent(1, 1, 2)),
                                           HexText(SetCurrent(1, 1, 3)), HexText(SetOutputSwitch(1, 3, true)),
                                           HexText(ReadConfiguration(1))})
            if (frames[i] == strDead)
                toDead.push_back(frames[i]);
    EXPECT_EQ(toDead, (std::vector<std::string>{HexText(SetCurrent(1, 1, 0)), HexText(SetCurrent(1, 1, 1))}));
    // Back: its probe (one poll interval later, here 60 s) would find it; a reload is not needed.
    EXPECT_TRUE(WaitForFileText(m_strDir + "/bridge.log", "dead offline: 2 answers missed in a row", WAIT));
}

// Five sets for a controller that has just gone silent, then five for its healthy neighbour, at
// short and long line timeouts: after the silent one's first missed answer the neighbour's sets
// go first and its polls are short probes, so none of them waits out a second timeout or
// expires; the silent one's second miss marks it unreachable and the rest of its sets are
// answered at once.
TEST_F(BridgeTest, ADeadNeighbourCostsItsHealthyNeighbourOneTimeoutAtMost)
{
    for (const int nTimeoutMs : {500, 2000, 8000}) {
        SCOPED_TRACE(::testing::Message() << "timeout_ms " << nTimeoutMs);
        const std::string strName = "t" + std::to_string(nTimeoutMs);
        CTestSim sim(m_strDir, strName, {"--pace", "--address", "1,2,3"});
        WriteTextFile(m_strDir + "/" + strName + ".json",
                      BridgeConfigText(m_strSite, m_nPort, {{sim.LinkPath(), {{1, strName + "-dead"}, {2, strName + "-ok"}, {3, strName + "-c"}}}},
                                       "", 5.0, strName, nTimeoutMs));
        CChildProcess bridge;
        bridge.Start({ORVEX_BRIDGE_BIN, "--config", m_strDir + "/" + strName + ".json"}, m_strDir + "/" + strName + ".log");
        auto pProbe = Probe();
        for (const std::string& strId : {strName + "-dead", strName + "-ok", strName + "-c"})
            ASSERT_TRUE(WaitOnline(*pProbe, strId));
        ASSERT_EQ(sim.Control("silent on 1"), "ok");
        const size_t nFrom = pProbe->Count();
        for (int i = 0; i < 5; ++i)
            pProbe->Publish(Topic(strName + "-dead", "set"), json{{"transaction", "d" + std::to_string(i)}, {"channel", 1}, {"current", i}}.dump());
        for (int i = 0; i < 5; ++i)
            pProbe->Publish(Topic(strName + "-ok", "set"), json{{"transaction", "h" + std::to_string(i)}, {"channel", 2}, {"current", i}}.dump());
        const auto Answer = [&](const std::string& strId, const std::string& strTransaction) {
            SReceived response;
            EXPECT_TRUE(pProbe->WaitFor(TopicHas(Topic(strId, "response"), "\"" + strTransaction + "\""),
                                        std::chrono::milliseconds(4 * nTimeoutMs) + WAIT, &response, nFrom))
                << strTransaction;
            return std::make_pair(json::parse(response.strPayload.empty() ? "{}" : response.strPayload), response.at);
        };
        std::vector<std::string> deadCodes;
        Clock::time_point firstMiss{};
        for (int i = 0; i < 5; ++i) {
            const auto [doc, at] = Answer(strName + "-dead", "d" + std::to_string(i));
            deadCodes.push_back(doc.value("error", json::object()).value("code", ""));
            if (i == 0)
                firstMiss = at;
        }
        // The second miss is its next set's timeout, or a poll's probe when one fell due first.
        EXPECT_EQ(deadCodes[0], "timeout");
        EXPECT_TRUE(deadCodes[1] == "timeout" || deadCodes[1] == "unreachable") << deadCodes[1];
        EXPECT_EQ(std::vector<std::string>(deadCodes.begin() + 2, deadCodes.end()),
                  (std::vector<std::string>{"unreachable", "unreachable", "unreachable"}));
        for (int i = 0; i < 5; ++i) {
            const auto [doc, at] = Answer(strName + "-ok", "h" + std::to_string(i));
            EXPECT_EQ(doc.value("status", ""), "ok") << doc.dump();
            // After a miss the line settles before its next frame, since a late answer may still come.
            EXPECT_LT(at, firstMiss + orvex::Controller::default_settle_time + std::chrono::milliseconds(nTimeoutMs))
                << "h" << i << " waited out a second timeout: "
                << std::chrono::duration_cast<std::chrono::milliseconds>(at - firstMiss).count() << " ms after the first";
        }
        bridge.Signal(SIGTERM);
        EXPECT_EQ(bridge.Wait(), 0);
    }
}

// The daemon's output into a pipe whose reader has paused: once the pipe is full, commands are
// still answered (the log waits in the daemon's queue, not on the line), and everything comes
// out once the reader goes on.
TEST_F(BridgeTest, AStalledLogPipeHoldsUpNoCommand)
{
    CTestSim sim(m_strDir, "sim", {"--pace"});
    WriteTextFile(m_strDir + "/bridge.json", BridgeConfigText(m_strSite, m_nPort, {{sim.LinkPath(), {{1, "ctl"}}}}, "", 60.0));
    const std::string strFifo = m_strDir + "/output.fifo";
    ASSERT_EQ(::mkfifo(strFifo.c_str(), 0600), 0);
    const int fd = ::open(strFifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    m_bridge.Start({ORVEX_BRIDGE_BIN, "--verbose", "--config", m_strDir + "/bridge.json"}, strFifo);
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "ctl"));
    const auto Waiting = [fd] {
        int nBytes = 0;
        return ::ioctl(fd, FIONREAD, &nBytes) == 0 ? nBytes : -1;
    };
    const int nCapacity = ::fcntl(fd, F_GETPIPE_SZ);
    int nCommand = 0;
    // Until the pipe is full, and as many again after.
    int nAfterFull = 0;
    while (nAfterFull < 100 && nCommand < 5000) {
        ++nCommand;
        const json response = Command(*pProbe, "ctl", {{"channel", 1 + nCommand % 16}, {"current", nCommand % 300}});
        ASSERT_FALSE(response.is_null()) << "command " << nCommand << " not answered; " << Waiting() << " bytes in the pipe";
        ASSERT_EQ(response["status"], "ok") << response.dump();
        if (Waiting() + 4096 > nCapacity)
            ++nAfterFull;
    }
    EXPECT_EQ(nAfterFull, 100) << "the pipe never filled";
    // The reader goes on: the stop and every audit line come through.
    m_bridge.Signal(SIGTERM);
    ::fcntl(fd, F_SETFL, 0);
    std::string strOutput;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        strOutput.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_EQ(m_bridge.Wait(), 0);
    EXPECT_NE(strOutput.find("stopped"), std::string::npos);
    EXPECT_NE(strOutput.find("\"current\":" + std::to_string(nCommand % 300) + "}]} result=ok"), std::string::npos);
}

// A controller marked unreachable by its polls is probed with a backoff and seen online again at
// the first probe it answers; its neighbour is read all along.
TEST_F(BridgeTest, AnUnreachableControllerIsProbedAndComesBackOnline)
{
    CTestSim sim(m_strDir, "sim", {"--address", "1,2"});
    WriteTextFile(m_strDir + "/bridge.json",
                  BridgeConfigText(m_strSite, m_nPort, {{sim.LinkPath(), {{1, "back"}, {2, "steady"}}}}, "", 0.5, "test-host", 500));
    m_bridge.Start({ORVEX_BRIDGE_BIN, "--config", m_strDir + "/bridge.json"}, m_strDir + "/bridge.log");
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "back"));
    ASSERT_TRUE(WaitOnline(*pProbe, "steady"));
    const size_t nFrom = pProbe->Count();
    ASSERT_EQ(sim.Control("silent on 1"), "ok");
    ASSERT_TRUE(pProbe->WaitFor(TopicPayload(Topic("back", "availability"), "offline"), WAIT, nullptr, nFrom));
    EXPECT_EQ(Command(*pProbe, "back", {{"channel", 1}, {"output", true}})["error"]["code"], "unreachable");
    EXPECT_EQ(Command(*pProbe, "steady", {{"channel", 1}, {"output", true}})["status"], "ok");
    ASSERT_EQ(sim.Control("silent off 1"), "ok");
    EXPECT_TRUE(WaitOnline(*pProbe, "back", nFrom));
    EXPECT_EQ(Command(*pProbe, "back", {{"channel", 1}, {"output", true}})["status"], "ok");
}

// A reload while a controller is silent and the line's timeout is long: the daemon runs on, the
// unchanged line keeps answering, the changed one is swapped after its exchange, the removed
// controller's retained topics are cleared, and a standing lamp fault is not told again.
TEST_F(BridgeTest, SighupWithASlowSilentControllerSwapsOnlyTheChangedLine)
{
    CTestSim steady(m_strDir, "steady", {"--address", "1,2"});
    CTestSim slow(m_strDir, "slow", {"--address", "1,2"});
    auto Config = [&](bool bAfter) {
        std::vector<STestLine> lines = {{steady.LinkPath(), {{1, "keep"}, {2, "gone"}}}, {slow.LinkPath(), {{1, "mute"}}}};
        if (bAfter)
            lines = {{steady.LinkPath(), {{1, "keep"}, {2, "gone"}}}, {slow.LinkPath(), {{1, "mute"}, {2, "fresh"}}}};
        return BridgeConfigText(m_strSite, m_nPort, lines, "", 0.3, "test-host", 2500);
    };
    WriteTextFile(m_strDir + "/bridge.json", Config(false));
    m_bridge.Start({ORVEX_BRIDGE_BIN, "--config", m_strDir + "/bridge.json"}, m_strDir + "/bridge.log");
    auto pProbe = Probe();
    for (const char* pszId : {"keep", "gone", "mute"})
        ASSERT_TRUE(WaitOnline(*pProbe, pszId));
    ASSERT_EQ(steady.Control("lamp 5 open 1"), "ok");
    ASSERT_TRUE(pProbe->WaitFor(TopicHas(Topic("keep", "events"), "lamp_fault"), WAIT));
    ASSERT_TRUE(pProbe->WaitFor(TopicIs(Topic("gone", "summary")), WAIT));

    ASSERT_EQ(slow.Control("silent on"), "ok");
    const size_t nFrom = pProbe->Count();
    pProbe->Publish(Topic("mute", "set"), json{{"transaction", "m0"}, {"channel", 1}, {"output", true}}.dump());
    ASSERT_TRUE(slow.WaitForFrame(HexText(SetOutputSwitch(1, 1, true)), WAIT));
    // The removed controller goes with the first (unchanged) line's next reload; here the line
    // with "gone" stays, and the second line changes.
    WriteTextFile(m_strDir + "/bridge.json", Config(true));
    m_bridge.Signal(SIGHUP);
    pProbe->Publish(Topic("mute", "set"), json{{"transaction", "m1"}, {"channel", 1}, {"output", true}}.dump());
    // The unchanged line answers while the other one's exchange runs out.
    EXPECT_EQ(Command(*pProbe, "keep", {{"channel", 1}, {"output", true}})["status"], "ok");
    SReceived m1;
    ASSERT_TRUE(pProbe->WaitFor(TopicHas(Topic("mute", "response"), "\"m1\""), WAIT, &m1, nFrom));
    EXPECT_EQ(json::parse(m1.strPayload)["error"]["code"], "shutting_down") << m1.strPayload;
    EXPECT_TRUE(pProbe->WaitFor(TopicHas(Topic("mute", "response"), "\"m0\""), WAIT, nullptr, nFrom));
    ASSERT_EQ(slow.Control("silent off"), "ok");
    ASSERT_TRUE(WaitOnline(*pProbe, "fresh", nFrom));
    EXPECT_TRUE(m_bridge.Running());

    // Now without "gone": its retained topics are emptied.
    const size_t nRemoved = pProbe->Count();
    WriteTextFile(m_strDir + "/bridge.json",
                  BridgeConfigText(m_strSite, m_nPort, {{steady.LinkPath(), {{1, "keep"}}}, {slow.LinkPath(), {{1, "mute"}, {2, "fresh"}}}},
                                   "", 0.3, "test-host", 2500));
    m_bridge.Signal(SIGHUP);
    for (const char* pszLeaf : {"state", "ch/16", "availability", "summary"})
        EXPECT_TRUE(pProbe->WaitFor(TopicPayload(Topic("gone", pszLeaf), ""), WAIT, nullptr, nRemoved)) << pszLeaf;
    EXPECT_EQ(Command(*pProbe, "keep", {{"channel", 2}, {"output", true}})["status"], "ok");
    EXPECT_EQ(Command(*pProbe, "fresh", {{"channel", 2}, {"output", true}})["status"], "ok");
    size_t nFaults = 0;
    for (const SReceived& m : pProbe->Messages())
        nFaults += m.strTopic == Topic("keep", "events") && m.strPayload.find("lamp_fault") != std::string::npos;
    EXPECT_EQ(nFaults, 1u);
    m_bridge.Signal(SIGTERM);
    EXPECT_EQ(m_bridge.Wait(), 0);
}

// Commands that come while the bridge stops are answered with their own transaction.
TEST_F(BridgeTest, CommandsDuringAStopKeepTheirTransaction)
{
    CTestSim sim(m_strDir, "sim");
    WriteTextFile(m_strDir + "/bridge.json",
                  BridgeConfigText(m_strSite, m_nPort, {{sim.LinkPath(), {{1, "a"}}}}, "", 0.3, "test-host", 1500));
    m_bridge.Start({ORVEX_BRIDGE_BIN, "--config", m_strDir + "/bridge.json"}, m_strDir + "/bridge.log");
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "a"));
    ASSERT_EQ(sim.Control("silent on"), "ok");
    const size_t nFrom = pProbe->Count();
    pProbe->Publish(Topic("a", "set"), json{{"transaction", "first"}, {"channel", 1}, {"output", true}}.dump());
    ASSERT_TRUE(sim.WaitForFrame(HexText(SetOutputSwitch(1, 1, true)), WAIT));
    m_bridge.Signal(SIGTERM);
    ASSERT_TRUE(WaitForFileText(m_strDir + "/bridge.log", "stopping on SIGTERM", WAIT));
    for (int i = 0; i < 5; ++i)
        pProbe->Publish(Topic("a", i % 2 ? "get" : "set"),
                        json{{"transaction", "late" + std::to_string(i)}, {"channel", 1}, {"output", true}}.dump());
    EXPECT_EQ(m_bridge.Wait(8s), 0);
    size_t nAnswered = 0;
    for (const SReceived& m : pProbe->Messages())
        if (m.strTopic == Topic("a", "response")) {
            const json doc = json::parse(m.strPayload);
            EXPECT_FALSE(doc["transaction"].is_null()) << m.strPayload;
            nAnswered += doc["transaction"].get<std::string>().rfind("late", 0) == 0;
        }
    EXPECT_EQ(nAnswered, 5u);
    (void)nFrom;
}

// "deadline" with more fractional digits than milliseconds is a time like any other; a wrong
// one is answered with the command's transaction, and an unreadable transaction is named.
TEST_F(BridgeTest, AnOddDeadlineIsTakenAndEveryRefusalKeepsItsTransaction)
{
    CTestSim sim(m_strDir, "sim");
    StartBridge({{sim.LinkPath(), {{1, "ctl"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "ctl"));
    const json odd = Command(*pProbe, "ctl", {{"channel", 1}, {"output", true}, {"deadline", "2099-01-01T00:00:00.1234567Z"}});
    EXPECT_EQ(odd["status"], "ok") << odd.dump();
    const json past = Command(*pProbe, "ctl", {{"channel", 1}, {"output", true}, {"deadline", "2020-01-01T00:00:00.1234567Z"}});
    EXPECT_EQ(past["error"]["code"], "expired") << past.dump();
    const json bad = Command(*pProbe, "ctl", {{"channel", 1}, {"output", true}, {"deadline", "soon"}});
    EXPECT_EQ(bad["error"]["code"], "invalid_argument") << bad.dump();
    const json wrong = Command(*pProbe, "ctl", {{"channel", 99}, {"output", true}});
    EXPECT_EQ(wrong["error"]["code"], "invalid_argument") << wrong.dump();
    const json get = Command(*pProbe, "ctl", {{"deadline", "2099-01-01T00:00:00.1234567Z"}}, "get");
    EXPECT_EQ(get["status"], "ok") << get.dump();

    const size_t nFrom = pProbe->Count();
    pProbe->Publish(Topic("ctl", "set"), "{\"transaction\": \"x\", \"channel\": ");
    SReceived broken;
    ASSERT_TRUE(pProbe->WaitFor(TopicIs(Topic("ctl", "response")), WAIT, &broken, nFrom));
    const json doc = json::parse(broken.strPayload);
    EXPECT_TRUE(doc["transaction"].is_null());
    EXPECT_NE(doc["error"]["message"].get<std::string>().find("\"transaction\" could not be read"), std::string::npos) << broken.strPayload;
}

// An empty retained message clears a retained command: no answer. Any other retained one is
// answered once per run, JSON or not.
TEST_F(BridgeTest, ARetainedClearIsNotAnsweredAndRetainedGarbageOnlyOnce)
{
    CTestSim sim(m_strDir, "sim");
    StartBridge({{sim.LinkPath(), {{1, "ctl"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "ctl"));
    const size_t nFrom = pProbe->Count();
    pProbe->Publish(Topic("ctl", "set"), "not json", true);
    pProbe->Publish(Topic("ctl", "set"), "", true);
    pProbe->Publish(Topic("ctl", "set"), "still not json", true);
    pProbe->Publish(Topic("ctl", "set"), "", true);
    EXPECT_EQ(Command(*pProbe, "ctl", {{"channel", 1}, {"output", true}})["status"], "ok");
    std::vector<std::string> codes;
    for (const SReceived& m : pProbe->Messages())
        if (m.strTopic == Topic("ctl", "response") && pProbe->Messages().size() > nFrom) {
            const json doc = json::parse(m.strPayload);
            codes.push_back(doc["status"] == "ok" ? "ok" : doc["error"]["code"].get<std::string>());
        }
    EXPECT_EQ(codes, (std::vector<std::string>{"retained", "ok"}));
}

long MemoryKib(pid_t pid, const std::string& strField)
{
    const std::string strStatus = ReadTextFile("/proc/" + std::to_string(pid) + "/status");
    const size_t n = strStatus.find(strField + ":");
    return n == std::string::npos ? -1 : std::atol(strStatus.c_str() + n + strField.size() + 1);
}

// The bridge asks the broker for a maximum packet size: a 10 MB publish never reaches it.
TEST_F(BridgeTest, ATenMegabytePublishNeverReachesTheBridgesMemory)
{
    CTestSim sim(m_strDir, "sim");
    StartBridge({{sim.LinkPath(), {{1, "ctl"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "ctl"));
    EXPECT_EQ(Command(*pProbe, "ctl", {{"channel", 1}, {"output", true}})["status"], "ok");
    const long nBefore = MemoryKib(m_bridge.Pid(), "VmHWM");
    ASSERT_GT(nBefore, 0);
    pProbe->Publish(Topic("ctl", "set"), std::string(10 * 1000 * 1000, 'x'));
    // Ordered behind it on the same topic: once this is answered, the large one was dealt with.
    EXPECT_EQ(Command(*pProbe, "ctl", {{"channel", 2}, {"output", true}})["status"], "ok");
    const long nAfter = MemoryKib(m_bridge.Pid(), "VmHWM");
    std::printf("bridge peak RSS %ld KiB before, %ld KiB after a 10 MB publish\n", nBefore, nAfter);
    EXPECT_LT(nAfter - nBefore, 4 * 1024);
}

// The summary topic: retained, what an overview needs, republished when it changes.
TEST_F(BridgeTest, TheSummaryFollowsOutputsFaultsAndTheStateAndGoesOfflineOnAStop)
{
    CTestSim sim(m_strDir, "sim");
    StartBridge({{sim.LinkPath(), {{1, "ctl"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "ctl"));
    SReceived first;
    ASSERT_TRUE(pProbe->WaitFor(TopicHas(Topic("ctl", "summary"), "\"online\""), WAIT, &first));
    const json before = json::parse(first.strPayload);
    EXPECT_EQ(before["bridge"], "test-host");
    EXPECT_EQ(before["lamp_faults"], json::array());
    EXPECT_EQ(before["poll_interval_s"], 0.3);
    EXPECT_TRUE(before["last_read"].is_string());

    const size_t nFrom = pProbe->Count();
    ASSERT_EQ(Command(*pProbe, "ctl", {{"channel", 3}, {"output", true}})["status"], "ok");
    SReceived on;
    ASSERT_TRUE(pProbe->WaitFor(TopicHas(Topic("ctl", "summary"), "\"outputs_on\":[3]"), WAIT, &on, nFrom));
    EXPECT_GT(json::parse(on.strPayload)["state_seq"].get<long>(), before["state_seq"].get<long>());
    ASSERT_EQ(sim.Control("lamp 5 open"), "ok");
    ASSERT_TRUE(pProbe->WaitFor(TopicHas(Topic("ctl", "summary"), "\"lamp_faults\":[5]"), WAIT, nullptr, nFrom));

    const size_t nStop = pProbe->Count();
    m_bridge.Signal(SIGTERM);
    EXPECT_EQ(m_bridge.Wait(), 0);
    EXPECT_TRUE(pProbe->WaitFor(TopicHas(Topic("ctl", "summary"), "\"availability\":\"offline\""), WAIT, nullptr, nStop));
}

// The shipped example ACL covers every topic the bridge publishes: run against it, everything
// arrives at a reader of orvex/#, and a command from the operator is answered.
TEST_F(BridgeTest, EveryTopicArrivesThroughTheShippedExampleAcl)
{
    ASSERT_EQ(RunToEnd({MOSQUITTO_PASSWD_BIN, "-b", "-c", m_strDir + "/passwd", "bridge-st1", "bridge-pw"}), 0);
    ASSERT_EQ(RunToEnd({MOSQUITTO_PASSWD_BIN, "-b", m_strDir + "/passwd", "operator", "operator-pw"}), 0);
    CTestBroker broker(m_strDir, "allow_anonymous false\npassword_file " + m_strDir + "/passwd\nacl_file " +
                                     std::string(ORVEX_EXAMPLE_ACL) + "\n");
    CTestSim sim(m_strDir, "sim", {"--address", "1,2"});
    WriteTextFile(m_strDir + "/bridge.json",
                  BridgeConfigText("plant-a", broker.Port(), {{sim.LinkPath(), {{1, "st1-top"}, {2, "st1-side"}}}},
                                   R"({"username": "bridge-st1", "password_env": "ORVEX_TEST_BROKER_PASSWORD"})", 0.3,
                                   "station-1"));
    m_bridge.Start({ORVEX_BRIDGE_BIN, "--config", m_strDir + "/bridge.json"}, m_strDir + "/bridge.log",
                   {"ORVEX_TEST_BROKER_PASSWORD=bridge-pw"});
    CMqttProbe probe({broker.Port(), "operator", "operator-pw", ""}, "orvex/#");
    ASSERT_TRUE(probe.WaitConnected(WAIT));
    const std::string strBridge = "orvex/plant-a/bridge/station-1/";
    for (const std::string& strTopic : {strBridge + "status", strBridge + "lines/0/diagnostics"})
        EXPECT_TRUE(probe.WaitFor(TopicIs(strTopic), WAIT)) << strTopic;
    for (const std::string strId : {"st1-top", "st1-side"}) {
        const std::string strRoot = "orvex/plant-a/" + strId + "/";
        for (const char* pszLeaf : {"availability", "state", "ch/1", "ch/16", "summary"})
            EXPECT_TRUE(probe.WaitFor(TopicIs(strRoot + pszLeaf), WAIT)) << strRoot + pszLeaf;
        probe.Publish(strRoot + "set", R"({"transaction": "acl", "channel": 1, "output": true})");
        EXPECT_TRUE(probe.WaitFor(TopicHas(strRoot + "response", "\"acl\""), WAIT)) << strId;
    }
    ASSERT_EQ(sim.Control("lamp 4 open 1"), "ok");
    EXPECT_TRUE(probe.WaitFor(TopicHas("orvex/plant-a/st1-top/events", "lamp_fault"), WAIT));
    m_bridge.Signal(SIGTERM);
    EXPECT_EQ(m_bridge.Wait(), 0);
}

// Credentials and TLS: a broker that takes only TLS clients with a name and password.
class BridgeTlsTest : public BridgeTest {
protected:
    void SetUp() override
    {
        BridgeTest::SetUp();
        const std::string& d = m_strDir;
        const std::vector<std::vector<std::string>> steps = {
            {OPENSSL_BIN, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=orvex test CA",
             "-keyout", d + "/ca.key", "-out", d + "/ca.crt"},
            {OPENSSL_BIN, "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", d + "/server.key",
             "-out", d + "/server.csr"},
            {OPENSSL_BIN, "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
             "-CAcreateserial", "-days", "1", "-extfile", d + "/san.ext", "-out", d + "/server.crt"},
            {MOSQUITTO_PASSWD_BIN, "-b", "-c", d + "/passwd", "station-7", m_strPassword},
        };
        WriteTextFile(d + "/san.ext", "subjectAltName=IP:127.0.0.1\n");
        for (const auto& step : steps)
            ASSERT_EQ(RunToEnd(step), 0) << step[0] << " " << step[1];
        m_pBroker = std::make_unique<CTestBroker>(
            d, "allow_anonymous false\npassword_file " + d + "/passwd\ncafile " + d + "/ca.crt\ncertfile " + d +
                   "/server.crt\nkeyfile " + d + "/server.key\n");
        m_nPort = m_pBroker->Port();
    }

    CMqttProbe::SOptions ProbeOptions() const { return {m_nPort, "station-7", m_strPassword, m_strDir + "/ca.crt"}; }
    std::string BrokerExtra(const std::string& strPasswordSource) const
    {
        return json{{"username", "station-7"}, {"password_env", strPasswordSource}, {"tls", {{"ca_file", m_strDir + "/ca.crt"}}}}
            .dump();
    }

    const std::string m_strPassword = "s3cret-Pa55";
    std::unique_ptr<CTestBroker> m_pBroker;
};

TEST_F(BridgeTlsTest, ConnectsWithTlsAndCredentialsAndNeverLogsThePassword)
{
    CTestSim sim(m_strDir, "sim");
    StartBridge({{sim.LinkPath(), {{1, "ctl"}}}}, BrokerExtra("ORVEX_TEST_PASSWORD"),
                {"ORVEX_TEST_PASSWORD=" + m_strPassword});
    auto pProbe = Probe(ProbeOptions());
    ASSERT_TRUE(WaitOnline(*pProbe, "ctl"));
    EXPECT_TRUE(pProbe->WaitFor(TopicIs(Topic("ctl", "state")), WAIT));
    EXPECT_EQ(Command(*pProbe, "ctl", {{"channel", 1}, {"output", true}})["status"], "ok");
    m_bridge.Signal(SIGTERM);
    EXPECT_EQ(m_bridge.Wait(), 0);
    const std::string strLog = ReadTextFile(m_strDir + "/bridge.log");
    EXPECT_NE(strLog.find("connected to the broker 127.0.0.1:" + std::to_string(m_nPort) + " (TLS)"), std::string::npos)
        << strLog;
    EXPECT_EQ(strLog.find(m_strPassword), std::string::npos);
}

TEST_F(BridgeTlsTest, WrongPasswordIsRefusedAndNotLogged)
{
    CTestSim sim(m_strDir, "sim");
    StartBridge({{sim.LinkPath(), {{1, "ctl"}}}}, BrokerExtra("ORVEX_TEST_PASSWORD"),
                {"ORVEX_TEST_PASSWORD=not-the-Pa55word"});
    auto pProbe = Probe(ProbeOptions());
    // The bridge keeps trying; the broker's refusal is in its log, and nothing of it on the broker.
    const std::string strLogPath = m_strDir + "/bridge.log";
    EXPECT_TRUE(WaitForFileText(strLogPath, "refused the connection: Not authorized", WAIT))
        << ReadTextFile(strLogPath);
    m_bridge.Signal(SIGTERM);
    EXPECT_EQ(m_bridge.Wait(), 0);
    EXPECT_EQ(ReadTextFile(strLogPath).find("not-the-Pa55word"), std::string::npos);
    EXPECT_EQ(pProbe->Count(), 0u);
}

TEST_F(BridgeTlsTest, ATlsFailureIsLoggedWithItsCause)
{
    // A CA that did not sign the broker's certificate.
    ASSERT_EQ(RunToEnd({OPENSSL_BIN, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=another CA", "-keyout", m_strDir + "/other.key", "-out", m_strDir + "/other.crt"}),
              0);
    CTestSim sim(m_strDir, "sim");
    StartBridge({{sim.LinkPath(), {{1, "ctl"}}}},
                json{{"username", "station-7"}, {"password_env", "ORVEX_TEST_PASSWORD"}, {"tls", {{"ca_file", m_strDir + "/other.crt"}}}}
                    .dump(),
                {"ORVEX_TEST_PASSWORD=" + m_strPassword});
    const std::string strLogPath = m_strDir + "/bridge.log";
    EXPECT_TRUE(WaitForFileText(strLogPath, "certificate verify failed", WAIT)) << ReadTextFile(strLogPath);
    m_bridge.Signal(SIGTERM);
    EXPECT_EQ(m_bridge.Wait(), 0);
}

} // namespace
