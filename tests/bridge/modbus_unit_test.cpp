// The Modbus front without a socket: the register map against the schema and the docs, the
// configuration's "modbus" section and unit ids, and request -> command/exception, case by case.

#include "bridge/bridge_config.h"
#include "bridge/modbus_map.h"
#include "bridge/modbus_request.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>

namespace {

using json = nlohmann::json;

// ---- the map

TEST(ModbusMap, EveryFieldOfTheSchemaIsInItForEveryChannel)
{
    for (const SChannelField& field : CHANNEL_FIELDS) {
        const EModbusTable table = field.bReported ? EModbusTable::InputRegister : EModbusTable::HoldingRegister;
        std::set<int> channels;
        for (const SModbusEntry& entry : ModbusMap())
            if (entry.pField == &field && entry.table == table) {
                channels.insert(entry.nChannel);
                EXPECT_EQ(entry.nAddress, MODBUS_CHANNEL_STRIDE * entry.nChannel + entry.nAddress % MODBUS_CHANNEL_STRIDE);
                EXPECT_EQ(entry.nMax, field.nMax) << field.pszKey;
                EXPECT_EQ(entry.bWritable, !field.bReported) << field.pszKey;
            }
        EXPECT_EQ(channels.size(), static_cast<size_t>(CHANNEL_COUNT)) << field.pszKey;
    }
}

TEST(ModbusMap, OutputsAreCoilsAndFaultsDiscreteInputsEachChannelInTurn)
{
    for (int n = 1; n <= CHANNEL_COUNT; ++n) {
        const SModbusEntry* pCoil = FindModbusEntry(EModbusTable::Coil, static_cast<uint16_t>(n - 1));
        ASSERT_NE(pCoil, nullptr);
        EXPECT_EQ(pCoil->strKey, "output");
        EXPECT_EQ(pCoil->nChannel, n);
        const SModbusEntry* pLamp = FindModbusEntry(EModbusTable::DiscreteInput, static_cast<uint16_t>(n - 1));
        ASSERT_NE(pLamp, nullptr);
        EXPECT_EQ(pLamp->strKey, "lamp");
        const SModbusEntry* pFault = FindModbusEntry(EModbusTable::DiscreteInput, static_cast<uint16_t>(16 + n - 1));
        ASSERT_NE(pFault, nullptr);
        EXPECT_EQ(pFault->strKey, "channel_fault");
    }
    EXPECT_EQ(FindModbusEntry(EModbusTable::Coil, 16), nullptr);
}

TEST(ModbusMap, NoAddressIsUsedTwiceAndTheDocumentedExampleHolds)
{
    std::set<std::pair<EModbusTable, uint16_t>> seen;
    for (const SModbusEntry& entry : ModbusMap())
        EXPECT_TRUE(seen.insert({entry.table, entry.nAddress}).second) << entry.strKey << " " << entry.nAddress;
    // docs/modbus.md: "channel 3 to 250 mA" is holding register 97; recipe select 0, status 3.
    const SModbusEntry* pCurrent = FindModbusEntry(EModbusTable::HoldingRegister, 97);
    ASSERT_NE(pCurrent, nullptr);
    EXPECT_EQ(pCurrent->strKey, "current");
    EXPECT_EQ(pCurrent->nChannel, 3);
    EXPECT_EQ(FindModbusEntry(EModbusTable::HoldingRegister, 0)->value, EControllerValue::RecipeSelect);
    EXPECT_EQ(FindModbusEntry(EModbusTable::InputRegister, 3)->value, EControllerValue::RecipeStatus);
    EXPECT_EQ(FindModbusEntry(EModbusTable::InputRegister, 4)->value, EControllerValue::RecipeActive);
}

TEST(ModbusMap, TheDocsHoldTheMapAsPrinted)
{
    std::ifstream file(ORVEX_SOURCE_DIR "/docs/modbus.md");
    ASSERT_TRUE(file) << "docs/modbus.md";
    std::stringstream text;
    text << file.rdbuf();
    const std::string strDocs = text.str();
    const std::string strBegin = "```csv\n";
    const size_t nBegin = strDocs.find(strBegin);
    ASSERT_NE(nBegin, std::string::npos);
    const size_t nEnd = strDocs.find("```", nBegin + strBegin.size());
    EXPECT_EQ(strDocs.substr(nBegin + strBegin.size(), nEnd - nBegin - strBegin.size()), ModbusMapCsv())
        << "run orvex-bridge --config FILE --modbus-map and put its output in docs/modbus.md";
}

// ---- configuration

SConfigEnvironment Environment()
{
    SConfigEnvironment env;
    env.strHostName = "station-1";
    return env;
}

json ConfigWith(const json& lines, const json& modbus = nullptr)
{
    json doc = {{"site", "plant"}, {"broker", {{"host", "127.0.0.1"}}}, {"lines", lines}};
    if (!modbus.is_null())
        doc["modbus"] = modbus;
    return doc;
}

json Line(const std::string& strPort, const std::vector<json>& controllers)
{
    json line = {{"port", strPort}, {"controllers", json::array()}};
    for (const json& controller : controllers)
        line["controllers"].push_back(controller);
    return line;
}

TEST(ModbusConfig, UnitIdsDefaultToTheOrderInTheFileAndMustBeUnique)
{
    struct SCase {
        json lines;
        std::vector<int> expected;  // empty: a configuration error naming unit_id
    };
    const json a = {{"device_number", 1}, {"id", "a"}};
    const json b = {{"device_number", 2}, {"id", "b"}};
    const json c = {{"device_number", 1}, {"id", "c"}};
    auto With = [](json controller, int nUnit) {
        controller["unit_id"] = nUnit;
        return controller;
    };
    const SCase cases[] = {
        {json::array({Line("/dev/a", {a, b}), Line("/dev/b", {c})}), {1, 2, 3}},
        {json::array({Line("/dev/a", {With(a, 247), b}), Line("/dev/b", {With(c, 10)})}), {247, 2, 10}},
        {json::array({Line("/dev/a", {a, b}), Line("/dev/b", {With(c, 2)})}), {}},
        {json::array({Line("/dev/a", {With(a, 2), b})}), {}},
        {json::array({Line("/dev/a", {With(a, 0)})}), {}},
        {json::array({Line("/dev/a", {With(a, 248)})}), {}},
    };
    for (const SCase& test : cases) {
        const std::string strText = ConfigWith(test.lines).dump();
        if (test.expected.empty()) {
            try {
                ParseBridgeConfig(strText, Environment());
                ADD_FAILURE() << "accepted " << strText;
            } catch (const CConfigError& e) {
                EXPECT_NE(e.Field().find("unit_id"), std::string::npos) << e.what();
            }
            continue;
        }
        const SBridgeConfig config = ParseBridgeConfig(strText, Environment());
        std::vector<int> units;
        for (const SLineConfig& line : config.lines)
            for (const SControllerConfig& controller : line.controllers)
                units.push_back(controller.nUnitId);
        EXPECT_EQ(units, test.expected) << strText;
    }
}

TEST(ModbusConfig, TheSectionItsDefaultsAndItsChecks)
{
    const json lines = json::array({Line("/dev/a", {{{"device_number", 1}, {"id", "a"}}})});
    EXPECT_FALSE(ParseBridgeConfig(ConfigWith(lines).dump(), Environment()).modbus.bEnabled);
    EXPECT_EQ(ParseBridgeConfig(ConfigWith(lines).dump(), Environment()).strRecipes, "/etc/orvex/recipes/");

    const SModbusConfig defaults = ParseBridgeConfig(ConfigWith(lines, json::object()).dump(), Environment()).modbus;
    EXPECT_TRUE(defaults.bEnabled);
    EXPECT_EQ(defaults.strHost, "127.0.0.1");
    EXPECT_EQ(defaults.nPort, 1502);
    EXPECT_FALSE(defaults.bReadOnly);
    EXPECT_EQ(defaults.allow, (std::vector<std::string>{"127.0.0.1", "::1"}));

    const SModbusConfig given = ParseBridgeConfig(
        ConfigWith(lines, {{"listen", "[::1]:502"}, {"read_only", true}, {"allow", {"10.0.0.7", "0:0::1"}}}).dump(),
        Environment()).modbus;
    EXPECT_EQ(given.strHost, "::1");
    EXPECT_EQ(given.nPort, 502);
    EXPECT_TRUE(given.bReadOnly);
    EXPECT_EQ(given.allow, (std::vector<std::string>{"10.0.0.7", "::1"}));

    const std::pair<json, std::string> bad[] = {
        {{{"listen", "127.0.0.1"}}, "modbus.listen"},
        {{{"listen", "127.0.0.1:0"}}, "modbus.listen"},
        {{{"listen", "127.0.0.1:65536"}}, "modbus.listen"},
        {{{"listen", "plc.example:502"}}, "modbus.listen"},
        {{{"listen", "127.0.0.1:+502"}}, "modbus.listen"},
        {{{"allow", "127.0.0.1"}}, "modbus.allow"},
        {{{"allow", {"127.0.0.0/8"}}}, "modbus.allow[0]"},
        {{{"allow", {"127.0.0.1", 7}}}, "modbus.allow[1]"},
        {{{"read_only", "yes"}}, "modbus.read_only"},
        {{{"port", 502}}, "modbus.port"},
    };
    for (const auto& [modbus, strField] : bad) {
        try {
            ParseBridgeConfig(ConfigWith(lines, modbus).dump(), Environment());
            ADD_FAILURE() << "accepted " << modbus.dump();
        } catch (const CConfigError& e) {
            EXPECT_EQ(e.Field(), strField) << e.what();
        }
    }
}

// Neither front authenticates: listening on every address, or letting no Modbus client in, is
// taken with a warning (logged at start and by --check); loopback and named interfaces are not.
TEST(ModbusConfig, EveryAddressAndAnEmptyAllowListAreTakenWithAWarning)
{
    const json lines = json::array({Line("/dev/a", {{{"device_number", 1}, {"id", "a"}}})});
    struct SCase {
        json modbus;
        json metrics;
        std::vector<std::string> warnings;  // each warning's beginning
    };
    const SCase cases[] = {
        {json::object(), {{"listen", "127.0.0.1:10117"}}, {}},
        {{{"listen", "192.168.10.5:1502"}, {"allow", {"192.168.10.20"}}}, {{"listen", "[::1]"}}, {}},
        {{{"listen", "0.0.0.0:1502"}}, nullptr, {"modbus.listen: 0.0.0.0 takes Modbus"}},
        {{{"listen", "[::]:1502"}}, nullptr, {"modbus.listen: :: takes Modbus"}},
        {{{"allow", json::array()}}, nullptr, {"modbus.allow is empty"}},
        {nullptr, {{"listen", "0.0.0.0:10117"}}, {"metrics.listen: 0.0.0.0 serves /metrics"}},
        {nullptr, {{"listen", "[::]"}}, {"metrics.listen: :: serves /metrics"}},
        {{{"listen", "0.0.0.0:1502"}, {"allow", json::array()}}, {{"listen", "0.0.0.0"}},
         {"modbus.listen: 0.0.0.0", "modbus.allow is empty", "metrics.listen: 0.0.0.0"}},
    };
    for (const SCase& test : cases) {
        json doc = ConfigWith(lines, test.modbus);
        if (!test.metrics.is_null())
            doc["metrics"] = test.metrics;
        const std::vector<std::string> warnings = ParseBridgeConfig(doc.dump(), Environment()).warnings;
        ASSERT_EQ(warnings.size(), test.warnings.size()) << doc.dump();
        for (size_t i = 0; i < warnings.size(); ++i)
            EXPECT_EQ(warnings[i].rfind(test.warnings[i], 0), 0u) << warnings[i];
    }
}

// ---- requests

std::vector<uint8_t> Adu(uint8_t nUnit, std::vector<uint8_t> pdu)
{
    std::vector<uint8_t> adu(MODBUS_TCP_HEADER + pdu.size());
    const uint8_t header[MODBUS_TCP_HEADER] = {0x12, 0x34, 0, 0, 0, static_cast<uint8_t>(pdu.size() + 1), nUnit};
    for (size_t i = 0; i < adu.size(); ++i)
        adu[i] = i < MODBUS_TCP_HEADER ? header[i] : pdu[i - MODBUS_TCP_HEADER];
    return adu;
}

TEST(ModbusRequest, ParsesWhatTheProtocolAllowsAndNothingElse)
{
    struct SCase {
        std::vector<uint8_t> pdu;
        EModbusException expected;
        uint16_t nAddress, nCount;
        std::vector<uint16_t> values;
    };
    const SCase cases[] = {
        {{0x03, 0x00, 0x61, 0x00, 0x02}, EModbusException::None, 97, 2, {}},
        {{0x01, 0x00, 0x00, 0x07, 0xD0}, EModbusException::None, 0, 2000, {}},
        {{0x01, 0x00, 0x00, 0x07, 0xD1}, EModbusException::IllegalValue, 0, 2001, {}},
        {{0x04, 0x00, 0x00, 0x00, 0x7E}, EModbusException::IllegalValue, 0, 126, {}},
        {{0x03, 0x00, 0x00, 0x00, 0x00}, EModbusException::IllegalValue, 0, 0, {}},
        {{0x03, 0xFF, 0xFF, 0x00, 0x02}, EModbusException::IllegalAddress, 0xFFFF, 2, {}},
        {{0x03, 0x00, 0x00, 0x00}, EModbusException::IllegalValue, 0, 0, {}},
        {{0x03, 0x00, 0x00, 0x00, 0x01, 0x00}, EModbusException::IllegalValue, 0, 1, {}},
        {{0x05, 0x00, 0x02, 0xFF, 0x00}, EModbusException::None, 2, 1, {1}},
        {{0x05, 0x00, 0x02, 0x00, 0x00}, EModbusException::None, 2, 1, {0}},
        {{0x05, 0x00, 0x02, 0x00, 0x01}, EModbusException::IllegalValue, 2, 1, {}},
        {{0x06, 0x00, 0x61, 0x00, 0xFA}, EModbusException::None, 97, 1, {250}},
        {{0x0F, 0x00, 0x00, 0x00, 0x0A, 0x02, 0x05, 0x02}, EModbusException::None, 0, 10, {1, 0, 1, 0, 0, 0, 0, 0, 0, 1}},
        {{0x0F, 0x00, 0x00, 0x00, 0x0A, 0x01, 0x05}, EModbusException::IllegalValue, 0, 10, {}},
        {{0x10, 0x00, 0x61, 0x00, 0x02, 0x04, 0x00, 0xFA, 0x01, 0x2C}, EModbusException::None, 97, 2, {250, 300}},
        {{0x10, 0x00, 0x61, 0x00, 0x02, 0x04, 0x00, 0xFA, 0x01}, EModbusException::IllegalValue, 97, 2, {}},
        {{0x10, 0x00, 0x61, 0x00, 0x02, 0x03, 0x00, 0xFA, 0x01}, EModbusException::IllegalValue, 97, 2, {}},
        {{0x10, 0x00, 0x61, 0x00, 0x7C, 0xF8}, EModbusException::IllegalValue, 97, 124, {}},
        {{0x17, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00}, EModbusException::IllegalFunction, 0, 0, {}},
        {{0x2B, 0x0E, 0x01, 0x00}, EModbusException::IllegalFunction, 0, 0, {}},
    };
    for (const SCase& test : cases) {
        const std::vector<uint8_t> adu = Adu(9, test.pdu);
        SModbusRequest request;
        EXPECT_EQ(ParseModbusRequest(adu.data(), adu.size(), request), test.expected) << int(test.pdu[0]);
        if (test.expected != EModbusException::None)
            continue;
        EXPECT_EQ(request.nUnit, 9);
        EXPECT_EQ(request.nAddress, test.nAddress);
        EXPECT_EQ(request.nCount, test.nCount);
        EXPECT_EQ(request.values, test.values);
    }
    SModbusRequest request;
    const uint8_t shortAdu[] = {0, 1, 0, 0, 0, 1, 9};
    EXPECT_NE(ParseModbusRequest(shortAdu, sizeof shortAdu, request), EModbusException::None);
}

// A controller known with channel 3 at 120 of 300 mA, lamp 5 open.
SControllerSnapshot KnownController()
{
    SControllerSnapshot controller;
    controller.strId = "top";
    controller.online = true;
    orvex::Configuration config;
    for (orvex::Channel& channel : config.channels) {
        channel.output_known = channel.current_known = channel.trigger_known = channel.boost_known = true;
    }
    config.channel(3).current_ma = 120;
    config.channel(3).max_current_ma = 300;
    config.channel(3).output_on = true;
    config.channel(5).lamp = orvex::Lamp::open;
    config.channel(7).trigger.edge = true;
    controller.known = config;
    controller.lastGoodRead = std::chrono::steady_clock::time_point{} + std::chrono::seconds(100);
    return controller;
}

SModbusAction Decide(const std::vector<uint8_t>& pdu, const SControllerSnapshot* pController, bool bReadOnly = false)
{
    const std::vector<uint8_t> adu = Adu(1, pdu);
    SModbusRequest request;
    EXPECT_EQ(ParseModbusRequest(adu.data(), adu.size(), request), EModbusException::None);
    SModbusView view;
    view.pController = pController;
    view.bReadOnly = bReadOnly;
    view.recipeStatus = ERecipeStatus::Done;
    view.nRecipeActive = 12;
    view.now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(107);
    return DecideModbusRequest(request, view);
}

TEST(ModbusRequest, ExceptionsAreChosenBeforeAnythingIsSent)
{
    const SControllerSnapshot known = KnownController();
    SControllerSnapshot unread = known;
    unread.known.reset();
    struct SCase {
        const char* pszWhat;
        std::vector<uint8_t> pdu;
        const SControllerSnapshot* pController;
        bool bReadOnly;
        EModbusException expected;
    };
    const SCase cases[] = {
        {"unknown unit id", {0x03, 0x00, 0x61, 0x00, 0x01}, nullptr, false, EModbusException::GatewayPath},
        {"read_only refuses a register write", {0x06, 0x00, 0x61, 0x00, 0x64}, &known, true, EModbusException::IllegalFunction},
        {"read_only refuses a coil write", {0x05, 0x00, 0x02, 0xFF, 0x00}, &known, true, EModbusException::IllegalFunction},
        {"an address between blocks", {0x03, 0x00, 0x10, 0x00, 0x01}, &known, false, EModbusException::IllegalAddress},
        {"a read that runs past a block", {0x03, 0x00, 0x6E, 0x00, 0x02}, &known, false, EModbusException::IllegalAddress},
        {"past the last channel", {0x06, 0x02, 0x21, 0x00, 0x01}, &known, false, EModbusException::IllegalAddress},
        {"a coil that is no output", {0x05, 0x00, 0x10, 0xFF, 0x00}, &known, false, EModbusException::IllegalAddress},
        {"a current above the channel's maximum", {0x06, 0x00, 0x61, 0x01, 0x2D}, &known, false, EModbusException::IllegalValue},
        {"a current above the maximum written with it", {0x10, 0x00, 0x61, 0x00, 0x02, 0x04, 0x00, 0xC9, 0x00, 0xC8},
         &known, false, EModbusException::IllegalValue},
        {"a frequency above its byte", {0x06, 0x00, 0x66, 0x01, 0x00}, &known, false, EModbusException::IllegalValue},
        {"a flag of 2", {0x06, 0x00, 0x64, 0x00, 0x02}, &known, false, EModbusException::IllegalValue},
        {"a boost percent with the boost off", {0x10, 0x00, 0x6D, 0x00, 0x02, 0x04, 0x00, 0x00, 0x00, 0x96}, &known, false,
         EModbusException::IllegalValue},
        {"recipe 0", {0x06, 0x00, 0x00, 0x00, 0x00}, &known, false, EModbusException::IllegalValue},
        {"a channel read before the first read", {0x03, 0x00, 0x61, 0x00, 0x01}, &unread, false, EModbusException::GatewayTarget},
    };
    for (const SCase& test : cases) {
        const SModbusAction action = Decide(test.pdu, test.pController, test.bReadOnly);
        EXPECT_EQ(action.kind, SModbusAction::EKind::Exception) << test.pszWhat;
        EXPECT_EQ(action.exception, test.expected) << test.pszWhat;
    }
}

TEST(ModbusRequest, ReadsComeFromTheKnownState)
{
    const SControllerSnapshot known = KnownController();
    struct SCase {
        const char* pszWhat;
        std::vector<uint8_t> pdu;
        std::vector<uint16_t> expected;
    };
    const SCase cases[] = {
        {"channel 3 output, current, max", {0x03, 0x00, 0x60, 0x00, 0x03}, {1, 120, 300}},
        {"outputs 1-4", {0x01, 0x00, 0x00, 0x00, 0x04}, {0, 0, 1, 0}},
        {"lamp faults 4-6", {0x02, 0x00, 0x03, 0x00, 0x03}, {0, 1, 0}},
        {"lamp states 5", {0x04, 0x00, 0xA0, 0x00, 0x01}, {1}},
        {"channel 7 mode (a choice)", {0x03, 0x00, 0xE7, 0x00, 0x01}, {1}},
        {"controller: available, lamp faults, read age, recipe status, active", {0x04, 0x00, 0x00, 0x00, 0x05},
         {1, 1, 7, 2, 12}},
        {"recipe select reads back the active one", {0x03, 0x00, 0x00, 0x00, 0x01}, {12}},
    };
    for (const SCase& test : cases) {
        const SModbusAction action = Decide(test.pdu, &known);
        ASSERT_EQ(action.kind, SModbusAction::EKind::Read) << test.pszWhat << " exception " << int(action.exception);
        EXPECT_EQ(action.values, test.expected) << test.pszWhat;
    }
    SControllerSnapshot unread = known;
    unread.known.reset();
    unread.online.reset();
    unread.lastGoodRead.reset();
    const SModbusAction action = Decide({0x04, 0x00, 0x00, 0x00, 0x03}, &unread);
    ASSERT_EQ(action.kind, SModbusAction::EKind::Read);
    EXPECT_EQ(action.values, (std::vector<uint16_t>{2, 0, READ_AGE_NONE}));
}

TEST(ModbusRequest, AWriteIsOneCommandCheckedWhole)
{
    const SControllerSnapshot known = KnownController();
    // Channel 3: current 250 with maximum 300 from the known state.
    SModbusAction action = Decide({0x06, 0x00, 0x61, 0x00, 0xFA}, &known);
    ASSERT_EQ(action.kind, SModbusAction::EKind::Command);
    ASSERT_EQ(action.command.channels.size(), 1u);
    EXPECT_EQ(action.command.channels[0].nChannel, 3);
    EXPECT_EQ(action.command.channels[0].current, 250);
    EXPECT_FALSE(action.command.channels[0].maxCurrent);

    // Function 16 over output, current and maximum of channel 4: one command.
    action = Decide({0x10, 0x00, 0x80, 0x00, 0x03, 0x06, 0x00, 0x01, 0x01, 0xF4, 0x02, 0x58}, &known);
    ASSERT_EQ(action.kind, SModbusAction::EKind::Command);
    ASSERT_EQ(action.command.channels.size(), 1u);
    EXPECT_EQ(action.command.channels[0].output, true);
    EXPECT_EQ(action.command.channels[0].current, 500);
    EXPECT_EQ(action.command.channels[0].maxCurrent, 600);

    // Coils 1-3 at once: three channels' outputs in one command.
    action = Decide({0x0F, 0x00, 0x00, 0x00, 0x03, 0x01, 0x05}, &known);
    ASSERT_EQ(action.kind, SModbusAction::EKind::Command);
    ASSERT_EQ(action.command.channels.size(), 3u);
    EXPECT_EQ(action.command.channels[0].output, true);
    EXPECT_EQ(action.command.channels[1].output, false);
    EXPECT_EQ(action.command.channels[2].output, true);

    // A choice goes out by its name's value: channel 2 mode edge.
    action = Decide({0x06, 0x00, 0x47, 0x00, 0x01}, &known);
    ASSERT_EQ(action.kind, SModbusAction::EKind::Command);
    EXPECT_EQ(action.command.channels[0].trigger.edge, true);
    EXPECT_TRUE(action.command.channels[0].bTriggerGiven);

    action = Decide({0x06, 0x00, 0x00, 0x00, 0x0C}, &known);
    ASSERT_EQ(action.kind, SModbusAction::EKind::SelectRecipe);
    EXPECT_EQ(action.nRecipe, 12);
}

TEST(ModbusRequest, OutcomesOfTheLineBecomeTheGatewayExceptions)
{
    const std::pair<ELineResult, EModbusException> cases[] = {
        {ELineResult::Accepted, EModbusException::None},
        {ELineResult::Refused, EModbusException::DeviceFailure},
        {ELineResult::Timeout, EModbusException::GatewayTarget},
        {ELineResult::Unreachable, EModbusException::GatewayPath},
        {ELineResult::Invalid, EModbusException::IllegalValue},
        {ELineResult::Busy, EModbusException::DeviceBusy},
    };
    for (const auto& [result, expected] : cases)
        EXPECT_EQ(ExceptionOf(result), expected) << static_cast<int>(result);
}

} // namespace
