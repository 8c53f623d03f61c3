// The bridge's checks in-process: the configuration file, the set command document, and the
// simulator's control lines.

#include "bridge/bridge_config.h"
#include "bridge/bridge_log.h"
#include "bridge/command_doc.h"
#include "bridge/command_runner.h"
#include "bridge/ha_discovery.h"
#include "bridge/metrics_text.h"
#include "bridge/mqtt_front.h"
#include "bridge/port_check.h"
#include "tools/orvex-sim/sim_control.h"
#include "tools/orvex-sim/sim_controller.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using json = nlohmann::json;

SConfigEnvironment TestEnvironment(std::map<std::string, std::string> vars = {})
{
    SConfigEnvironment env;
    auto pVars = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
    env.getEnv = [pVars](const char* pszName) -> const char* {
        const auto it = pVars->find(pszName);
        return it == pVars->end() ? nullptr : it->second.c_str();
    };
    env.strHostName = "station-1";
    return env;
}

json GoodConfig()
{
    return json::parse(R"({"site": "plant", "broker": {"host": "127.0.0.1"},
        "lines": [{"port": "/dev/ttyUSB0", "controllers": [{"device_number": 1, "id": "top"}]}]})");
}

TEST(BridgeConfig, DefaultsOfAMinimalFile)
{
    const SBridgeConfig config = ParseBridgeConfig(GoodConfig().dump(), TestEnvironment());
    EXPECT_EQ(config.strHost, "station-1");
    EXPECT_EQ(config.broker.nPort, 1883);
    EXPECT_EQ(config.broker.strClientId, "orvex-bridge-plant-station-1");
    EXPECT_EQ(config.poll, std::chrono::milliseconds(5000));
    EXPECT_EQ(config.lines.at(0).timeout, std::chrono::milliseconds(2000));
    EXPECT_FALSE(config.bHaDiscovery);
}

TEST(BridgeConfig, ACheckLeavesServiceCredentialsForRunTimeAndSaysSo)
{
    for (const std::string strPath : {"/run/credentials/orvex-bridge.service/broker-password",
                                      "/nonexistent-credentials/broker-password"}) {
        json doc = GoodConfig();
        doc["broker"]["username"] = "u";
        doc["broker"]["password_file"] = strPath;
        doc["broker"]["tls"] = {{"ca_file", "/etc/hostname"}, {"cert_file", "/etc/hostname"},
                                {"key_file", "/run/credentials/orvex-bridge.service/client-key"}};
        SConfigEnvironment env = TestEnvironment({{"CREDENTIALS_DIRECTORY", "/nonexistent-credentials"}});
        // Started for real, the file must be there.
        EXPECT_THROW(ParseBridgeConfig(doc.dump(), env), CConfigError) << strPath;
        env.bCredentialsLater = true;
        const SBridgeConfig config = ParseBridgeConfig(doc.dump(), env);
        ASSERT_EQ(config.notes.size(), 2u) << strPath;
        EXPECT_EQ(config.notes[0], "broker.password_file: " + strPath +
                                       " is a service credential that exists only while the service runs; not checked");
        EXPECT_EQ(config.notes[1].rfind("broker.tls.key_file: ", 0), 0u) << config.notes[1];
    }
}

TEST(BridgeConfig, ACheckStillFailsOnAMissingFileThatIsNoCredential)
{
    json doc = GoodConfig();
    doc["broker"]["username"] = "u";
    doc["broker"]["password_file"] = "/etc/orvex-nonexistent/bridge.password";
    SConfigEnvironment env = TestEnvironment();
    env.bCredentialsLater = true;
    EXPECT_THROW(ParseBridgeConfig(doc.dump(), env), CConfigError);
}

TEST(BridgeConfig, PasswordFromTheEnvironment)
{
    json doc = GoodConfig();
    doc["broker"]["username"] = "u";
    doc["broker"]["password_env"] = "BRIDGE_PW";
    EXPECT_EQ(ParseBridgeConfig(doc.dump(), TestEnvironment({{"BRIDGE_PW", "pw"}})).broker.strPassword, "pw");
}

TEST(BridgeConfig, PasswordEnvironmentVariableUnsetIsNamed)
{
    json doc = GoodConfig();
    doc["broker"]["username"] = "u";
    doc["broker"]["password_env"] = "BRIDGE_PW";
    try {
        ParseBridgeConfig(doc.dump(), TestEnvironment());
        FAIL() << "accepted";
    } catch (const CConfigError& e) {
        EXPECT_EQ(e.Field(), "broker.password_env");
    }
}

struct SBadConfig {
    const char* pszName;
    const char* pszPointer;  // JSON pointer of what is changed
    json value;              // null: removed
    const char* pszField;    // the field the error names
};

void PrintTo(const SBadConfig& c, std::ostream* pOut) { *pOut << c.pszName; }

class BridgeConfigErrors : public ::testing::TestWithParam<SBadConfig> {};

TEST_P(BridgeConfigErrors, NameTheField)
{
    json doc = GoodConfig();
    const json::json_pointer pointer(GetParam().pszPointer);
    if (GetParam().value.is_null())
        doc[pointer.parent_pointer()].erase(pointer.back());
    else
        doc[pointer] = GetParam().value;
    try {
        ParseBridgeConfig(doc.dump(), TestEnvironment());
        FAIL() << "accepted";
    } catch (const CConfigError& e) {
        EXPECT_EQ(e.Field(), GetParam().pszField) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeConfigErrors,
    ::testing::Values(
        SBadConfig{"SiteMissing", "/site", nullptr, "site"},
        SBadConfig{"SiteWildcard", "/site", "plant/+", "site"},
        SBadConfig{"HostHash", "/host", "a#b", "host"},
        SBadConfig{"BrokerHostMissing", "/broker/host", nullptr, "broker.host"},
        SBadConfig{"PortZero", "/broker/port", 0, "broker.port"},
        SBadConfig{"PasswordWithoutUser", "/broker/password_file", "/etc/hostname", "broker.username"},
        SBadConfig{"PasswordFileUnreadable", "/broker/password_file", "/nonexistent/pw", "broker.password_file"},
        SBadConfig{"TlsWithoutCa", "/broker/tls", json::object(), "broker.tls.ca_file"},
        SBadConfig{"TlsCertWithoutKey", "/broker/tls", {{"ca_path", "/etc/ssl/certs"}, {"cert_file", "/etc/hostname"}},
                   "broker.tls.key_file"},
        SBadConfig{"UnknownBrokerField", "/broker/pasword", "x", "broker.pasword"},
        SBadConfig{"NoLines", "/lines", json::array(), "lines"},
        SBadConfig{"DeviceNumber17", "/lines/0/controllers/0/device_number", 17, "lines[0].controllers[0].device_number"},
        SBadConfig{"IdWithSlash", "/lines/0/controllers/0/id", "a/b", "lines[0].controllers[0].id"},
        SBadConfig{"IdEmpty", "/lines/0/controllers/0/id", "", "lines[0].controllers[0].id"},
        SBadConfig{"SameDeviceTwice", "/lines/0/controllers/1", {{"device_number", 1}, {"id", "other"}},
                   "lines[0].controllers[1].device_number"},
        SBadConfig{"SameIdTwice", "/lines/1", {{"port", "/dev/ttyUSB1"}, {"controllers", {{{"device_number", 1}, {"id", "top"}}}}},
                   "lines[1].controllers[0].id"},
        SBadConfig{"PollZero", "/poll_interval", 0, "poll_interval"},
        SBadConfig{"EchoSometimes", "/lines/0/echo", "sometimes", "lines[0].echo"},
        SBadConfig{"DiscoveryNotFlag", "/home_assistant", {{"discovery", "yes"}}, "home_assistant.discovery"}),
    [](const auto& test) { return std::string(test.param.pszName); });

TEST(SetCommand, FieldsOfSeveralChannelsInChannelOrder)
{
    const SSetCommand command = ParseSetCommand(
        R"({"transaction": 7, "channels": [{"channel": 9, "boost": true, "boost_percent": 150},
            {"channel": 2, "output": false, "delay": 20, "delay_unit": "ms"}], "device_number": 4})");
    ASSERT_EQ(command.channels.size(), 2u);
    EXPECT_EQ(command.channels[0].nChannel, 2);
    EXPECT_EQ(command.channels[0].output, false);
    EXPECT_EQ(command.channels[0].trigger.delay, 20);
    EXPECT_EQ(command.channels[0].trigger.delay_ms, true);
    EXPECT_TRUE(command.channels[0].bTriggerGiven);
    EXPECT_FALSE(command.channels[0].bTriggerComplete);
    EXPECT_EQ(command.channels[1].boostPercent, 150);
    EXPECT_EQ(command.deviceNumber, 4);
    EXPECT_EQ(TransactionOf(ParseCommandObject(R"({"transaction": 7})")), 7);
}

struct SBadCommand {
    const char* pszName;
    const char* pszPayload;
    int nChannel;  // the channel the error names, 0 for none
};

void PrintTo(const SBadCommand& c, std::ostream* pOut) { *pOut << c.pszName; }

class SetCommandErrors : public ::testing::TestWithParam<SBadCommand> {};

TEST_P(SetCommandErrors, AreInvalidArgumentsNamingTheChannel)
{
    try {
        ParseSetCommand(GetParam().pszPayload);
        FAIL() << "accepted";
    } catch (const orvex::Error& e) {
        EXPECT_EQ(e.kind(), orvex::ErrorKind::invalid_argument);
        EXPECT_EQ(e.channel(), GetParam().nChannel) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetCommandErrors,
    ::testing::Values(SBadCommand{"Empty", "{}", 0},
                      SBadCommand{"NotJson", "{\"channel\":", 0},
                      SBadCommand{"TransactionObject", R"({"transaction": {}, "channel": 1, "output": true})", 0},
                      SBadCommand{"FieldWithoutChannel", R"({"output": true})", 0},
                      SBadCommand{"NothingForChannel", R"({"channel": 4})", 4},
                      SBadCommand{"CurrentNegative", R"({"channel": 4, "current": -1})", 4},
                      SBadCommand{"CurrentFraction", R"({"channel": 4, "current": 1.5})", 4},
                      SBadCommand{"SourceUnknown", R"({"channel": 4, "source": "both"})", 4},
                      SBadCommand{"OutputString", R"({"channel": 4, "output": "on"})", 4},
                      SBadCommand{"AutoWithValue", R"({"channel": 4, "max_current_auto": true, "max_current": 300})", 4},
                      SBadCommand{"ManualWithoutValue", R"({"channel": 4, "max_current_auto": false})", 4},
                      SBadCommand{"ChannelTwice", R"({"channels": [{"channel": 2, "output": true}, {"channel": 2, "current": 1}]})", 2},
                      SBadCommand{"ChannelAndChannels", R"({"channel": 2, "output": true, "channels": []})", 0},
                      SBadCommand{"DeviceNumberZero", R"({"device_number": 0})", 0},
                      SBadCommand{"ApplyIncomplete", R"({"apply": {"channels": [{"channel": 1, "output": true}]}})", 0},
                      SBadCommand{"ApplyWithMore", R"({"apply": {}, "channel": 1})", 0},
                      // What fuzzing found: each was taken before.
                      SBadCommand{"DuplicateKey", R"({"channel": 1, "channel": 2, "output": true})", 0},
                      SBadCommand{"ApplyUnknownTopLevelKey",
                                  R"({"apply": {"adress": 5, "channels": [{"channel": 1, "output": false, "lamp": "normal", "current": 0, "max_current": 400, "max_current_auto": false, "trigger": false, "source": "internal", "frequency": 50, "mode": "level", "polarity": "high", "delay": 10, "delay_unit": "us", "duration": 100, "duration_unit": "us", "boost": false, "boost_percent": 100}]}})",
                                  0},
                      SBadCommand{"DeadlineNotATime", R"({"channel": 1, "output": true, "deadline": "soon"})", 0},
                      SBadCommand{"DeadlineNull", R"({"channel": 1, "output": true, "deadline": null})", 0},
                      // Found by fuzzing: the year overflowed the clock's nanoseconds.
                      SBadCommand{"DeadlineYear4052", R"({"channel": 1, "output": true, "deadline": "4052-12-15T12:00:00.000Z"})", 0}),
    [](const auto& test) { return std::string(test.param.pszName); });

TEST(SetCommand, NestingIsCappedWhileParsingAndGarbageAfterANulIsRefused)
{
    // 8,800 levels once overflowed the stack when the apply document was written out again.
    const std::string strDeep = "{\"apply\":{\"x\":" + std::string(8800, '[') + std::string(8800, ']') + "}}";
    try {
        ParseSetCommand(strDeep);
        FAIL() << "accepted";
    } catch (const orvex::Error& e) {
        EXPECT_NE(std::string(e.what()).find("nested deeper"), std::string::npos) << e.what();
    }
    const std::string strNul("{\"channel\": 1, \"output\": true}\0garbage", 39);
    EXPECT_THROW(ParseSetCommand(strNul), orvex::Error);
    // An apply document is handed on as parsed: the channels and values as given.
    const SSetCommand apply = ParseSetCommand(
        R"({"apply": {"channels": [{"channel": 3, "output": true, "lamp": "normal", "current": 120, "max_current": 400, "max_current_auto": false, "trigger": false, "source": "internal", "frequency": 50, "mode": "level", "polarity": "high", "delay": 10, "delay_unit": "us", "duration": 100, "duration_unit": "us", "boost": false, "boost_percent": 100}]}})");
    ASSERT_TRUE(apply.apply);
    ASSERT_EQ(apply.apply->channels.size(), 1u);
    EXPECT_EQ(apply.apply->channels[0].number, 3);
    EXPECT_EQ(apply.apply->channels[0].current_ma, 120);
}

TEST(SetCommand, DeadlineIsUtc)
{
    const auto deadline = DeadlineOf(ParseCommandObject(R"({"deadline": "2026-12-15T12:00:01.250Z"})"));
    ASSERT_TRUE(deadline);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(deadline->time_since_epoch()).count(),
              1797336001250LL);
}

TEST(SetCommand, IsCheckedWholeAgainstTheChannelsMaximumBeforeAnythingIsSent)
{
    orvex::Configuration known;
    known.channel(1).current_known = true;
    known.channel(1).max_current_ma = 200;
    struct SCase {
        const char* pszPayload;
        bool bAccepted;
    };
    const SCase cases[] = {
        {R"({"channel": 1, "current": 200})", true},
        {R"({"channel": 1, "current": 201})", false},
        {R"({"channel": 1, "max_current": 300, "current": 400})", false},  // once half applied
        {R"({"channel": 1, "max_current": 100, "current": 150})", false},  // once left at 100
        {R"({"channel": 1, "max_current": 300, "current": 300})", true},
        {R"({"channel": 2, "current": 65535})", true},  // nothing known of channel 2
    };
    for (const SCase& c : cases) {
        const SSetCommand command = ParseSetCommand(c.pszPayload);
        if (c.bAccepted)
            EXPECT_NO_THROW(CheckSetCommand(command, &known)) << c.pszPayload;
        else
            EXPECT_THROW(CheckSetCommand(command, &known), orvex::Error) << c.pszPayload;
    }
    EXPECT_THROW(CheckSetCommand(ParseSetCommand(R"({"channel": 1, "max_current": 300, "current": 400})"), nullptr),
                 orvex::Error);
}

TEST(HomeAssistant, NodeIdsOfDifferentIdsNeverCollide)
{
    const CTopics topics("plant", "station-1");
    const std::vector<std::pair<const char*, const char*>> pairs = {{"kamera-ü", "kamera-ä"}, {"a.b", "a b"}, {"x_y", "x.y"}};
    for (const auto& [pszA, pszB] : pairs) {
        EXPECT_NE(DiscoveryNodeId(topics, pszA), DiscoveryNodeId(topics, pszB)) << pszA << " " << pszB;
        EXPECT_NE(DiscoveryMessages(topics, "homeassistant", pszA)[0].first,
                  DiscoveryMessages(topics, "homeassistant", pszB)[0].first);
    }
    for (const char c : DiscoveryNodeId(topics, "kamera-ü"))
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
    // The number entity goes up to the channel's maximum current when it is known.
    std::vector<int> maxima(16, -1);
    maxima[2] = 350;
    for (const auto& [strTopic, strPayload] : DiscoveryMessages(topics, "homeassistant", "top", maxima)) {
        if (strTopic.find("/ch3_current/") != std::string::npos) {
            EXPECT_EQ(json::parse(strPayload)["max"], 350);
        }
        if (strTopic.find("/ch4_current/") != std::string::npos) {
            EXPECT_EQ(json::parse(strPayload)["max"], 65535);
        }
    }
}

TEST(Response, CarriesTransactionStatusErrorAndData)
{
    const orvex::Error refused(orvex::ErrorKind::refused, "channel 7 output: refused", 7);
    const json error = json::parse(ResponseText("t1", &refused, {{"commands", 0}}));
    EXPECT_EQ(error["transaction"], "t1");
    EXPECT_EQ(error["status"], "error");
    EXPECT_EQ(error["error"]["code"], "refused");
    EXPECT_EQ(error["error"]["channel"], 7);
    EXPECT_EQ(error["data"]["commands"], 0);
    const json ok = json::parse(ResponseText(nullptr, nullptr, {{"commands", 2}}));
    EXPECT_EQ(ok["status"], "ok");
    EXPECT_FALSE(ok.contains("error"));
}

TEST(Summary, IsTheAgreedDocumentInItsOrder)
{
    SControllerSnapshot controller;
    controller.strId = "st1";
    EXPECT_EQ(SummaryDocument(controller, "station-1", std::chrono::milliseconds(1000), 0).dump(), R"({"availability":"offline","bridge":"station-1","lamp_faults":[],"channel_faults":[],)"
                            R"("outputs_on":[],"last_read":null,"poll_interval_s":1,"state_seq":0})");

    orvex::Configuration config;
    for (int n = 1; n <= orvex::channel_count; ++n)
        config.channel(n).number = n;
    config.channel(7).lamp = orvex::Lamp::open;
    config.channel(3).lamp = orvex::Lamp::short_circuit;
    config.channel(2).channel_fault = true;
    config.channel(1).output_known = config.channel(16).output_known = true;
    config.channel(1).output_on = config.channel(16).output_on = true;
    controller.known = config;
    controller.online = true;
    controller.lastGoodRead = std::chrono::steady_clock::now();
    const auto summary = SummaryDocument(controller, "station-1", std::chrono::milliseconds(2500), 17);
    EXPECT_EQ(summary["availability"], "online");
    EXPECT_EQ(summary["lamp_faults"], json({3, 7}));
    EXPECT_EQ(summary["channel_faults"], json({2}));
    EXPECT_EQ(summary["outputs_on"], json({1, 16}));
    EXPECT_EQ(summary["poll_interval_s"], 2.5);
    EXPECT_EQ(summary["state_seq"], 17);
    const std::string strRead = summary["last_read"].get<std::string>();
    EXPECT_EQ(strRead.size(), 24u) << strRead;  // 2026-12-16T02:00:00.000Z
    EXPECT_EQ(strRead.back(), 'Z');
}

// A log whose reader has stopped: a line is never waited for; what does not fit the queue is
// counted for the metrics and said, with its number, once the reader goes on.
TEST(BridgeLog, AFullQueueDropsCountsAndSaysSoWithoutEverWaiting)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE* pOut = ::fdopen(fds[1], "w");
    ASSERT_NE(pOut, nullptr);
    const size_t nLines = 3 * CBridgeLog::QUEUE_MAX;
    long nDropped = 0;
    std::string strText;
    std::thread reader;
    {
        CBridgeLog log(false, pOut);
        for (size_t i = 0; i < nLines; ++i)
            log.Info("line " + std::to_string(i) + std::string(80, '.'));
        nDropped = log.Dropped();
        reader = std::thread([&] {
            char buffer[65536];
            for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
                strText.append(buffer, static_cast<size_t>(n));
        });
    }
    std::fclose(pOut);
    reader.join();
    ::close(fds[0]);
    EXPECT_GE(nDropped, static_cast<long>(CBridgeLog::QUEUE_MAX) / 2);
    size_t nWritten = 0;
    for (size_t at = strText.find("line "); at != std::string::npos; at = strText.find("line ", at + 1))
        ++nWritten;
    EXPECT_EQ(nWritten + static_cast<size_t>(nDropped), nLines);
    // Said as they were dropped: each time the log wrote again, the number since it last said so.
    long nSaid = 0;
    const std::regex SAID("warning: (\\d+) log lines dropped: the log's reader did not keep up\n");
    for (auto it = std::sregex_iterator(strText.begin(), strText.end(), SAID); it != std::sregex_iterator(); ++it)
        nSaid += std::stol((*it)[1].str());
    EXPECT_EQ(nSaid, nDropped);

    SMetricsInput input;
    input.nLogDropped = nDropped;
    EXPECT_NE(MetricsText(input, std::chrono::steady_clock::now()).find("\norvex_log_lines_dropped_total " + std::to_string(nDropped) + "\n"),
              std::string::npos);
}

TEST(PortCheck, WarnsOfAMissingPortOrOneThatIsNoSerialDevice)
{
    SBridgeConfig config;
    const std::string strFile = ::testing::TempDir() + "/not-a-port";
    { std::ofstream(strFile) << "x"; }
    for (const char* pszPort : {"/nonexistent/ttyUSB9", "tcp://127.0.0.1:4001", "/dev/null"}) {
        SLineConfig line;
        line.strPort = pszPort;
        config.lines.push_back(line);
    }
    SLineConfig regular;
    regular.strPort = strFile;
    config.lines.push_back(regular);
    const std::vector<std::string> warnings = PortWarnings(config);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "lines[0].port: /nonexistent/ttyUSB9 does not exist; the bridge will keep trying to open it");
    EXPECT_EQ(warnings[1], "lines[3].port: " + strFile + " is not a serial device");
}

TEST(LampEvents, AFaultAndARecoveryInOneReadGoOutInChannelOrder)
{
    orvex::Configuration before;
    for (int n = 1; n <= orvex::channel_count; ++n)
        before.channels[n - 1].number = n;
    before.channel(2).lamp = orvex::Lamp::short_circuit;
    orvex::Configuration now = before;
    now.channel(2).lamp = orvex::Lamp::normal;
    now.channel(9).lamp = orvex::Lamp::open;
    now.channel(4).current_ma = 50;  // a change, but no lamp event
    now.channel(6).channel_fault = true;  // a fault the events do not carry
    const std::vector<orvex::Event> events = LampChanges(&before, now);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].channel, 2);
    EXPECT_EQ(events[0].kind, orvex::Event::Kind::lamp_normal);
    EXPECT_EQ(events[1].channel, 9);
    EXPECT_EQ(events[1].kind, orvex::Event::Kind::lamp_fault);
    EXPECT_EQ(static_cast<orvex::Lamp>(events[1].new_value), orvex::Lamp::open);

    // The first read tells only the lamps already faulty.
    const std::vector<orvex::Event> first = LampChanges(nullptr, now);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].channel, 9);
}

struct SBadText {
    const char* pszName;
    std::string strFile;  // the whole configuration text
    const char* pszField;
};

void PrintTo(const SBadText& c, std::ostream* pOut) { *pOut << c.pszName; }

class BridgeConfigTextErrors : public ::testing::TestWithParam<SBadText> {};

TEST_P(BridgeConfigTextErrors, NameTheField)
{
    try {
        ParseBridgeConfig(GetParam().strFile, TestEnvironment());
        FAIL() << "accepted";
    } catch (const CConfigError& e) {
        EXPECT_EQ(e.Field(), GetParam().pszField) << e.what();
    }
}

std::string WithId(const std::string& strId)
{
    json doc = GoodConfig();
    doc["lines"][0]["controllers"][0]["id"] = strId;
    return doc.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeConfigTextErrors,
    ::testing::Values(
        SBadText{"TlsNull", R"({"site": "plant", "broker": {"host": "h", "tls": null}, "lines": []})", "broker.tls"},
        SBadText{"SiteNull", R"({"site": null, "broker": {"host": "h"}, "lines": []})", "site"},
        SBadText{"DuplicateKey", R"({"site": "a", "site": "b", "broker": {"host": "h"}, "lines": []})", "(top level)"},
        SBadText{"Garbage", std::string(R"({"site": "a"})") + std::string(1, '\0') + "x", "(top level)"},
        SBadText{"EmptyKey", R"({"": 1, "site": "plant", "broker": {"host": "h"}, "lines": [{"port": "/dev/ttyS0", "controllers": [{"device_number": 1, "id": "a"}]}]})",
                 "\"\" (an empty key)"},
        // A slip in a key is named, not the field it leaves missing.
        SBadText{"MisspeltRequired", R"({"site": "plant", "broker": {"hots": "h"}, "lines": []})", "broker.hots"},
        SBadText{"MisspeltTopLevel", R"({"stie": "plant", "broker": {"host": "h"}, "lines": []})", "stie"},
        SBadText{"IdControlU0001", WithId("a\x01"), "lines[0].controllers[0].id"},
        SBadText{"IdControlU001F", WithId("a\x1f"), "lines[0].controllers[0].id"},
        SBadText{"IdDelete", WithId("a\x7f"), "lines[0].controllers[0].id"},
        SBadText{"IdC1Control", WithId("a\xc2\x85"), "lines[0].controllers[0].id"},
        SBadText{"IdU009F", WithId("a\xc2\x9f"), "lines[0].controllers[0].id"},
        SBadText{"IdUFFFF", WithId("a\xef\xbf\xbf"), "lines[0].controllers[0].id"}),
    [](const auto& test) { return std::string(test.param.pszName); });

// The file is read up to 1 MiB, whatever it is; one that cannot be read says why.
TEST(BridgeConfig, AFileThatCannotBeReadSaysWhy)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/dev/zero", "/dev/zero: cannot read the configuration file: larger than 1 MiB, the limit"},
        {"/", "/: cannot read the configuration file: a directory, not a file"},
        {"/nonexistent/bridge.json", "/nonexistent/bridge.json: cannot read the configuration file: no such file"},
    };
    for (const auto& [pszPath, pszMessage] : cases) {
        try {
            LoadBridgeConfig(pszPath, TestEnvironment());
            ADD_FAILURE() << pszPath << " accepted";
        } catch (const CConfigError& e) {
            EXPECT_STREQ(e.what(), pszMessage);
        }
    }
}

TEST(BridgeConfig, ClientIdAndUserNameAreCheckedAsTheBrokerChecksThem)
{
    for (const char* pszKey : {"client_id", "username"}) {
        json doc = GoodConfig();
        doc["broker"][pszKey] = "a\x7f";
        doc["broker"]["password_env"] = "PW";
        if (std::string(pszKey) == "client_id")
            doc["broker"].erase("password_env");
        try {
            ParseBridgeConfig(doc.dump(), TestEnvironment({{"PW", "x"}}));
            FAIL() << pszKey << " accepted";
        } catch (const CConfigError& e) {
            EXPECT_EQ(e.Field(), std::string("broker.") + pszKey);
        }
    }
}

TEST(BridgeConfig, DefaultClientIdIsUniquePerMachine)
{
    SConfigEnvironment a = TestEnvironment();
    SConfigEnvironment b = TestEnvironment();
    a.strMachineId = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    b.strMachineId = "0f1e2d3c4b5a69788796a5b4c3d2e1f1";
    const std::string strA = ParseBridgeConfig(GoodConfig().dump(), a).broker.strClientId;
    const std::string strB = ParseBridgeConfig(GoodConfig().dump(), b).broker.strClientId;
    EXPECT_NE(strA, strB);
    EXPECT_EQ(strA.rfind("orvex-bridge-plant-station-1-", 0), 0u) << strA;
    EXPECT_EQ(strA.find(a.strMachineId), std::string::npos);  // hashed, not sent as it is
}

TEST(BridgeConfig, SecretFilesAreSmallRegularFilesAndAWideOpenOneIsWarnedOf)
{
    char szDir[] = "/tmp/orvex-secret-XXXXXX";
    ASSERT_NE(::mkdtemp(szDir), nullptr);
    const std::string strDir = szDir;
    auto Config = [](const std::string& strPath) {
        json doc = GoodConfig();
        doc["broker"]["username"] = "u";
        doc["broker"]["password_file"] = strPath;
        return doc.dump();
    };
    // An endless device, a folder, a FIFO and a large file are refused, not read.
    ASSERT_EQ(::mkfifo((strDir + "/fifo").c_str(), 0600), 0);
    std::ofstream(strDir + "/large") << std::string(64 * 1024, 'x');
    for (const std::string& strPath : {std::string("/dev/zero"), strDir, strDir + "/fifo", strDir + "/large"}) {
        try {
            ParseBridgeConfig(Config(strPath), TestEnvironment());
            ADD_FAILURE() << strPath << " accepted";
        } catch (const CConfigError& e) {
            EXPECT_EQ(e.Field(), "broker.password_file") << e.what();
        }
    }
    const std::string strPrivate = strDir + "/private";
    std::ofstream(strPrivate) << "s3cret\nsecond line\n";
    ASSERT_EQ(::chmod(strPrivate.c_str(), 0600), 0);
    SBridgeConfig config = ParseBridgeConfig(Config(strPrivate), TestEnvironment());
    EXPECT_EQ(config.broker.strPassword, "s3cret");
    EXPECT_TRUE(config.warnings.empty());
    ASSERT_EQ(::chmod(strPrivate.c_str(), 0644), 0);
    config = ParseBridgeConfig(Config(strPrivate), TestEnvironment());
    ASSERT_EQ(config.warnings.size(), 1u);
    EXPECT_NE(config.warnings[0].find("chmod 600"), std::string::npos);
    for (const char* pszName : {"/fifo", "/large", "/private"})
        ::unlink((strDir + pszName).c_str());
    ::rmdir(szDir);
}

TEST(TopicLevel, RejectsWildcardsSeparatorsAndEmpty)
{
    for (const char* psz : {"", "+", "#", "a/b", "a+", "b#"})
        EXPECT_FALSE(IsTopicLevel(psz)) << psz;
    EXPECT_FALSE(IsTopicLevel(std::string("a\0b", 3)));
    for (const char* psz : {"station-12", "Linie 3", "线体1"})
        EXPECT_TRUE(IsTopicLevel(psz)) << psz;
}

TEST(SimControl, LinesChangeTheAddressedControllers)
{
    CChannelTable table{};
    ResetTable(table);
    std::deque<CSimController> sims;
    sims.emplace_back(table, 1, SSimFaults{});
    sims.emplace_back(table, 2, SSimFaults{});
    EXPECT_EQ(ApplyControlLine("lamp 3 open 2", sims), "ok");
    EXPECT_EQ(sims[0].Table()[2].nLampState, 0);
    EXPECT_EQ(sims[1].Table()[2].nLampState, 1);
    EXPECT_EQ(ApplyControlLine("lamp 4 short", sims), "ok");
    EXPECT_EQ(sims[0].Table()[3].nLampState, 2);
    EXPECT_EQ(sims[1].Table()[3].nLampState, 2);
    for (const char* psz : {"lamp 17 open", "lamp 3 dim", "silent maybe", "silent on 3", "refuse x on", "jump", ""})
        EXPECT_EQ(ApplyControlLine(psz, sims).rfind("error: ", 0), 0u) << psz;
}

} // namespace
