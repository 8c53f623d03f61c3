// The Modbus front without a socket: the register map against the schema and the docs, the
// configuration's "modbus" section and unit ids, and request -> command/exception, case by case.

#include "bridge/bridge_config.h"
#include "bridge/modbus_front.h"
#include "bridge/modbus_map.h"
#include "bridge/modbus_request.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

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
    EXPECT_EQ(strDocs.substr(nBegin + strBegin.size(), nEnd - nBegin - strBegin.size()), ModbusMapCsv({{1, "st12-top"}}))
        << "run orvex-bridge --config FILE --modbus-map and put its output in docs/modbus.md";
}

TEST(ModbusMap, TheTagListNamesEveryTagOnceWithItsTypeAndRealBounds)
{
    const std::string strCsv = ModbusMapCsv({{1, "st12-top"}, {2, "st12_top"}, {7, "4th-station"}, {9, "-a--b-"}});
    std::istringstream lines(strCsv);
    std::string strLine;
    std::getline(lines, strLine);
    EXPECT_EQ(strLine, "name,unit_id,table,address,channel,field,type,access,min,max,unit,description");
    std::set<std::string> names;
    std::map<std::string, std::string> maxOf;
    size_t nRows = 0;
    while (std::getline(lines, strLine)) {
        std::vector<std::string> cells;
        std::istringstream row(strLine);
        for (std::string strCell; cells.size() < 11 && std::getline(row, strCell, ',');)
            cells.push_back(strCell);
        ASSERT_EQ(cells.size(), 11u) << strLine;
        ++nRows;
        EXPECT_TRUE(names.insert(cells[0]).second) << "twice: " << cells[0];
        EXPECT_EQ(cells[0].find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"),
                  std::string::npos) << cells[0];
        EXPECT_EQ(cells[0].find("__"), std::string::npos) << cells[0];
        const bool bBits = cells[2] == "coil" || cells[2] == "discrete_input";
        EXPECT_EQ(cells[6], bBits ? "BOOL" : "UINT16") << cells[0];
        EXPECT_EQ(cells[10].find(' '), std::string::npos) << "one unit: " << cells[0] << " " << cells[10];
        maxOf[cells[0]] = cells[9];
    }
    EXPECT_EQ(nRows, 4 * ModbusMap().size());
    EXPECT_EQ(maxOf.at("st12_top_ch03_current"), "st12_top_ch03_max_current");
    EXPECT_TRUE(names.contains(maxOf.at("st12_top_ch03_current")));
    EXPECT_EQ(maxOf.at("st12_top_ch03_max_current"), "65535");
    EXPECT_TRUE(names.contains("unit2_ch03_current")) << "a second st12_top";
    EXPECT_TRUE(names.contains("unit7_recipe_select")) << "an id that starts with a digit";
    EXPECT_TRUE(names.contains("a_b_ch16_output_coil"));
    EXPECT_TRUE(names.contains("st12_top_ch01_lamp_bit"));
    const SModbusEntry* pSelect = FindModbusEntry(EModbusTable::HoldingRegister, 0);
    EXPECT_EQ(pSelect->nMin, 1) << "recipe 0 is refused";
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
        {{0x2B, 0x0E, 0x01, 0x00}, EModbusException::None, 0, 0, {}},
        {{0x2B, 0x0E, 0x05, 0x00}, EModbusException::IllegalValue, 0, 0, {}},
        {{0x2B, 0x0D, 0x00, 0x00}, EModbusException::IllegalFunction, 0, 0, {}},
        {{0x08, 0x00, 0x00, 0x12, 0x34}, EModbusException::IllegalFunction, 0, 0, {}},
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
        {"a read of nothing but gaps", {0x03, 0x00, 0x10, 0x00, 0x10}, &known, false, EModbusException::IllegalAddress},
        {"a write that runs past a block", {0x10, 0x00, 0x6E, 0x00, 0x02, 0x04, 0x00, 0x64, 0x00, 0x00}, &known, false,
         EModbusException::IllegalAddress},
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
        {"a read that runs past a block reads the gap as 0", {0x03, 0x00, 0x6E, 0x00, 0x03}, {100, 0, 0}},
        {"a gap between a block and the next", {0x03, 0x00, 0x5E, 0x00, 0x04}, {0, 0, 1, 120}},
        {"coils past the outputs", {0x01, 0x00, 0x0E, 0x00, 0x04}, {0, 0, 0, 0}},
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

    // Coils 1-3 at once: three channels' outputs in one command (channel 3 was on).
    action = Decide({0x0F, 0x00, 0x00, 0x00, 0x03, 0x01, 0x03}, &known);
    ASSERT_EQ(action.kind, SModbusAction::EKind::Command);
    ASSERT_EQ(action.command.channels.size(), 3u);
    EXPECT_EQ(action.command.channels[0].output, true);
    EXPECT_EQ(action.command.channels[1].output, true);
    EXPECT_EQ(action.command.channels[2].output, false);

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

namespace {

// ---- framing

TEST(ModbusFrame, TheHeaderGivesThePduLengthOrDoesNotHold)
{
    struct SCase {
        std::vector<uint8_t> header;
        size_t nExpected;  // 0: does not hold
    };
    const SCase cases[] = {
        {{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01}, 5},
        {{0xFF, 0xFF, 0x00, 0x00, 0x00, 0x02, 0xFF}, 1},
        {{0x00, 0x01, 0x00, 0x00, 0x00, 0xFE, 0x01}, 253},
        {{0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0x01}, 0},
        {{0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01}, 0},
        {{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}, 0},
        {{0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x01}, 0},
        {{0x00, 0x01, 0x00, 0x00, 0x01, 0x06, 0x01}, 0},
        {{0x00, 0x01, 0x00, 0x01, 0x00, 0x06, 0x01}, 0},
        {{0x00, 0x01, 0x12, 0x34, 0x00, 0x06, 0x01}, 0},
        {{0x00, 0x01, 0xFF, 0xFF, 0x00, 0x06, 0x01}, 0},
    };
    for (const SCase& test : cases)
        EXPECT_EQ(ModbusPduLength(test.header.data()), test.nExpected) << int(test.header[4]) << " " << int(test.header[5]);
}

TEST(ModbusFrame, AServedFunctionsOwnLengthMustAgree)
{
    struct SCase {
        std::vector<uint8_t> pdu;
        bool bAgrees;
    };
    const SCase cases[] = {
        {{0x03, 0x00, 0x60, 0x00, 0x03}, true},
        // A read with a write behind it, as one frame.
        {{0x03, 0x00, 0x60, 0x00, 0x03, 0x02, 0x02, 0x00, 0x00, 0x00, 0x06, 0x01, 0x06, 0x00, 0x61, 0x00, 0xC7}, false},
        {{0x06, 0x00, 0x61, 0x00}, false},
        {{0x05, 0x00, 0x02, 0xFF, 0x00, 0x00}, false},
        {{0x10, 0x00, 0x61, 0x00, 0x02, 0x04, 0x00, 0xFA, 0x01, 0x2C}, true},
        {{0x10, 0x00, 0x61, 0x00, 0x02, 0x04, 0x00, 0xFA, 0x01}, false},
        {{0x10, 0x00, 0x61, 0x00, 0x02, 0x04, 0x00, 0xFA, 0x01, 0x2C, 0x00}, false},
        {{0x10, 0x00, 0x61, 0x00, 0x02}, false},
        // Quantity and byte count that disagree with each other frame well: exception 03.
        {{0x10, 0x00, 0x61, 0x00, 0x02, 0x02, 0x00, 0xFA}, true},
        {{0x0F, 0x00, 0x00, 0x00, 0x0A, 0x02, 0x05, 0x02}, true},
        {{0x2B, 0x0E, 0x01, 0x00}, true},
        {{0x2B, 0x0E, 0x01, 0x00, 0x00}, false},
        // Functions not served are framed by the header alone.
        {{0x2B, 0x0D, 0x01, 0x00, 0x00}, true},
        {{0x08, 0x00, 0x00, 0x12, 0x34}, true},
        {{0x41}, true},
        {{}, false},
    };
    for (const SCase& test : cases)
        EXPECT_EQ(ModbusLengthAgrees(test.pdu.data(), test.pdu.size()), test.bAgrees)
            << (test.pdu.empty() ? -1 : int(test.pdu[0])) << " of " << test.pdu.size();
}

// ---- read, modify, write

TEST(ModbusRequest, WhatTheControllerHasIsNotSentAgain)
{
    SControllerSnapshot known = KnownController();
    known.known->channel(3).max_current_auto = true;
    known.known->channel(4).boost_on = true;
    known.known->channel(4).boost_percent = 150;
    // Channel 1 as read: output 0, current 0, max 400, auto 0, trigger off, internal, 50 Hz,
    // level, high, delay 10 us, duration 100 us, boost off with 100 %.
    const std::vector<uint16_t> block = {0, 0, 400, 0, 0, 0, 50, 0, 0, 10, 0, 100, 0, 0, 100};
    auto Write = [](int nChannel, std::vector<uint16_t> values, size_t nAt = 0) {
        std::vector<uint8_t> pdu = {0x10, 0x00, static_cast<uint8_t>(32 * nChannel + nAt), 0x00,
                                    static_cast<uint8_t>(values.size()), static_cast<uint8_t>(2 * values.size())};
        for (const uint16_t nValue : values) {
            pdu.push_back(static_cast<uint8_t>(nValue >> 8));
            pdu.push_back(static_cast<uint8_t>(nValue));
        }
        return pdu;
    };
    auto With = [&](size_t nAt, uint16_t nValue) {
        std::vector<uint16_t> values = block;
        values[nAt] = nValue;
        return values;
    };
    struct SCase {
        const char* pszWhat;
        std::vector<uint8_t> pdu;
        SModbusAction::EKind expected;
        std::string strSent;  // the command's fields, as "channel:field,field"
    };
    const SCase cases[] = {
        {"a block as read", Write(1, block), SModbusAction::EKind::Unchanged, ""},
        {"a register as it is", {0x06, 0x00, 0x61, 0x00, 0x78}, SModbusAction::EKind::Unchanged, ""},
        {"a coil as it is", {0x05, 0x00, 0x02, 0xFF, 0x00}, SModbusAction::EKind::Unchanged, ""},
        {"one register changed", Write(1, With(1, 123)), SModbusAction::EKind::Command, "1:current"},
        {"the boost switched on", Write(1, With(13, 1)), SModbusAction::EKind::Command, "1:boost"},
        {"the percent changed with the boost off", Write(1, With(14, 150)), SModbusAction::EKind::Exception, ""},
        {"a boost switched off keeps its percent", Write(4, {0, 150}, 13), SModbusAction::EKind::Command, "4:boost"},
        {"the percent of a boost that is on", Write(4, {1, 120}, 13), SModbusAction::EKind::Command, "4:boost_percent"},
        {"a measurement asked", Write(1, With(3, 1)), SModbusAction::EKind::Command, "1:max_current_auto"},
        // Channel 3 measured its maximum (300): written back as read, or with a maximum of its own.
        {"a measured maximum as read", Write(3, {1, 120, 300, 1}), SModbusAction::EKind::Unchanged, ""},
        {"a maximum changed beside a measured one", Write(3, {1, 120, 250, 1}), SModbusAction::EKind::Exception, ""},
        {"a measured maximum kept by hand", Write(3, {1, 120, 300, 0}), SModbusAction::EKind::Command,
         "3:max_current,max_current_auto"},
    };
    for (const SCase& test : cases) {
        const SModbusAction action = Decide(test.pdu, &known);
        EXPECT_EQ(action.kind, test.expected) << test.pszWhat << ": exception " << int(action.exception);
        if (test.expected == SModbusAction::EKind::Exception) {
            EXPECT_EQ(action.exception, EModbusException::IllegalValue) << test.pszWhat;
        }
        if (action.kind != SModbusAction::EKind::Command)
            continue;
        std::string strSent;
        for (const SChannelChange& c : action.command.channels) {
            strSent += std::to_string(c.nChannel) + ":";
            const std::pair<bool, const char*> fields[] = {
                {c.output.has_value(), "output"},  {c.current.has_value(), "current"},
                {c.maxCurrent.has_value(), "max_current"}, {c.maxCurrentAuto.has_value(), "max_current_auto"},
                {c.bTriggerGiven, "trigger"}, {c.boost.has_value(), "boost"}, {c.boostPercent.has_value(), "boost_percent"},
            };
            std::string strFields;
            for (const auto& [bGiven, pszName] : fields)
                if (bGiven)
                    strFields += (strFields.empty() ? "" : ",") + std::string(pszName);
            strSent += strFields;
        }
        EXPECT_EQ(strSent, test.strSent) << test.pszWhat;
    }
    // Nothing known of the controller yet: every value goes out.
    SControllerSnapshot unread = known;
    unread.known.reset();
    const SModbusAction action = Decide({0x06, 0x00, 0x61, 0x00, 0x78}, &unread);
    EXPECT_EQ(action.kind, SModbusAction::EKind::Command);
}

// ---- device identification

TEST(ModbusRequest, DeviceIdentificationStreamsObjectsAndGivesOneByItsId)
{
    SControllerSnapshot known = KnownController();
    auto Identify = [&](uint8_t nCode, uint8_t nObject, const std::string& strController = "top") {
        const std::vector<uint8_t> adu = Adu(1, {0x2B, 0x0E, nCode, nObject});
        SModbusRequest request;
        EXPECT_EQ(ParseModbusRequest(adu.data(), adu.size(), request), EModbusException::None);
        SModbusView view;
        view.pController = &known;
        view.bReadOnly = true;  // identification is a read
        view.identity = {"1.2.3", strController};
        return DecideModbusRequest(request, view);
    };
    // Objects as (id, text), after the head (function, type, code, conformity, more, next, count).
    auto Objects = [](const SModbusAction& action) {
        std::vector<std::pair<int, std::string>> objects;
        for (size_t n = 7; n + 2 <= action.pdu.size(); n += 2 + action.pdu[n + 1])
            objects.emplace_back(action.pdu[n],
                                 std::string(action.pdu.begin() + static_cast<long>(n) + 2,
                                             action.pdu.begin() + static_cast<long>(n) + 2 + action.pdu[n + 1]));
        return objects;
    };
    SModbusAction action = Identify(1, 0);
    ASSERT_EQ(action.kind, SModbusAction::EKind::Identify);
    EXPECT_EQ(std::vector<uint8_t>(action.pdu.begin(), action.pdu.begin() + 7),
              (std::vector<uint8_t>{0x2B, 0x0E, 0x01, 0x82, 0x00, 0x00, 0x03}));
    EXPECT_EQ(Objects(action), (std::vector<std::pair<int, std::string>>{{0, "Orvex"}, {1, "orvex-bridge"}, {2, "1.2.3"}}));

    action = Identify(2, 5);
    EXPECT_EQ(Objects(action), (std::vector<std::pair<int, std::string>>{
                                   {5, "sixteen-channel light-source controller"}, {6, "top"}}));
    EXPECT_EQ(Objects(Identify(2, 9)).size(), 7u) << "a stream from an object not held starts again at 0";
    EXPECT_EQ(Objects(Identify(1, 4)).size(), 3u);
    EXPECT_EQ(Objects(Identify(4, 6)), (std::vector<std::pair<int, std::string>>{{6, "top"}}));
    EXPECT_EQ(Identify(4, 7).exception, EModbusException::IllegalAddress);

    // Objects that do not fit one answer say where the next one starts.
    action = Identify(2, 0, std::string(240, 'x'));
    EXPECT_LE(action.pdu.size(), MODBUS_PDU_MAX);
    EXPECT_EQ(action.pdu[4], 0xFF);
    EXPECT_EQ(action.pdu[5], 6);
    EXPECT_EQ(Objects(Identify(2, 6, std::string(240, 'x'))).size(), 1u);
    EXPECT_EQ(Objects(Identify(4, 6, std::string(300, 'x')))[0].second.size(), MODBUS_PDU_MAX - 9);
}

// ---- the log of refused connections

TEST(ModbusConnectionLog, OnceAMinutePerKeyAndThenTheCount)
{
    using Clock = CConnectionLog::Clock;
    const Clock::time_point t0{};
    CConnectionLog log;
    EXPECT_FALSE(log.NextDue());
    EXPECT_TRUE(log.Note("a", "from a", t0));
    EXPECT_TRUE(log.Note("b", "from b", t0 + 1s));
    for (int i = 0; i < 1999; ++i)
        EXPECT_FALSE(log.Note("a", "from a", t0 + 2s));
    EXPECT_EQ(log.NextDue(), t0 + CConnectionLog::WINDOW);
    EXPECT_TRUE(log.Due(t0 + 59s).empty());
    std::vector<CConnectionLog::SCount> due = log.Due(t0 + 60s);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].strWhat, "from a");
    EXPECT_EQ(due[0].nCount, 1999u);
    EXPECT_EQ(due[0].over, 60s);
    // Still coming after the count: counted on for the next minute, not told at once.
    EXPECT_FALSE(log.Note("a", "from a", t0 + 61s));
    // b said nothing more: its next is told at once again.
    EXPECT_TRUE(log.Due(t0 + 62s).empty());
    EXPECT_TRUE(log.Note("b", "from b", t0 + 62s));
    due = log.Due(t0 + 70s, true);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].nCount, 1u);
    EXPECT_FALSE(log.NextDue());
}

TEST(ModbusConfig, TheIdleTimeoutItsDefaultAndBounds)
{
    const json lines = json::array({Line("/dev/a", {{{"device_number", 1}, {"id", "a"}}})});
    auto Parse = [&](const json& modbus) { return ParseBridgeConfig(ConfigWith(lines, modbus).dump(), Environment()).modbus; };
    EXPECT_EQ(Parse(json::object()).idleTimeout, 60s);
    EXPECT_EQ(Parse({{"idle_timeout_s", 1}}).idleTimeout, 1s);
    EXPECT_EQ(Parse({{"idle_timeout_s", 86400}}).idleTimeout, 86400s);
    for (const json& bad : {json(0), json(86401), json("60"), json(1.5)}) {
        try {
            Parse({{"idle_timeout_s", bad}});
            ADD_FAILURE() << "accepted " << bad.dump();
        } catch (const CConfigError& e) {
            EXPECT_EQ(e.Field(), "modbus.idle_timeout_s") << e.what();
        }
    }
}

} // namespace

namespace {

TEST(ModbusFrame, TheFramerCutsAStreamInAnyPiecesAtTheSamePlaces)
{
    const std::vector<uint8_t> read = Adu(1, {0x03, 0x00, 0x61, 0x00, 0x01});
    const std::vector<uint8_t> write = Adu(2, {0x10, 0x00, 0x61, 0x00, 0x01, 0x02, 0x00, 0xFA});
    const std::vector<uint8_t> unknown = Adu(3, {0x41, 0x01});
    const std::vector<uint8_t> hidden = Adu(1, {0x03, 0x00, 0x60, 0x00, 0x03, 0x06, 0x00, 0x61, 0x00, 0xC7});
    std::vector<uint8_t> stream;
    for (const auto* pFrame : {&read, &write, &unknown, &hidden, &read})
        stream.insert(stream.end(), pFrame->begin(), pFrame->end());
    for (const size_t nPiece : {size_t{1}, size_t{3}, size_t{7}, size_t{64}}) {
        CModbusFramer framer;
        std::vector<std::vector<uint8_t>> frames;
        size_t nAt = 0;
        while (nAt < stream.size() && framer.State() != CModbusFramer::EState::Broken) {
            nAt += framer.Take(stream.data() + nAt, std::min(nPiece, stream.size() - nAt));
            if (framer.State() == CModbusFramer::EState::Whole) {
                frames.emplace_back(framer.Frame(), framer.Frame() + framer.FrameSize());
                framer.Next();
            }
        }
        EXPECT_EQ(frames, (std::vector<std::vector<uint8_t>>{read, write, unknown})) << nPiece;
        EXPECT_EQ(framer.State(), CModbusFramer::EState::Broken) << nPiece;
        // Nothing past the frame that broke was taken.
        EXPECT_EQ(nAt, read.size() + write.size() + unknown.size() + hidden.size()) << nPiece;
        EXPECT_EQ(framer.Wanted(), 0u);
    }
    CModbusFramer framer;
    const uint8_t header[] = {0x00, 0x01, 0x12, 0x34, 0x00, 0x06, 0x01, 0x03};
    EXPECT_EQ(framer.Take(header, sizeof header), 7u);
    EXPECT_EQ(framer.State(), CModbusFramer::EState::Broken);
    EXPECT_NE(framer.Fault().find("protocol id 4660"), std::string::npos) << framer.Fault();
}

} // namespace
