// The bridge's checks in-process: the configuration file, the set command document, and the
// simulator's control lines.

#include "bridge/bridge_config.h"
#include "bridge/command_doc.h"
#include "bridge/line_owner.h"
#include "tools/orvex-sim/sim_control.h"
#include "tools/orvex-sim/sim_controller.h"

#include <gtest/gtest.h>

#include <map>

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
    EXPECT_EQ(TransactionOf(R"({"transaction": 7})"), 7);
    EXPECT_TRUE(TransactionOf("not json").is_null());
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
                      SBadCommand{"ApplyWithMore", R"({"apply": {}, "channel": 1})", 0}),
    [](const auto& test) { return std::string(test.param.pszName); });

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
