// The configuration file: what dump writes is what apply and the simulator read back, and a file
// with any fault is rejected whole, naming the fault.

#include "client/channel_json.h"
#include "client/strict_json.h"

#include <gtest/gtest.h>

namespace {

CChannelTable Defaults()
{
    CChannelTable table{};
    ResetTable(table);
    return table;
}

TEST(ChannelJson, RoundTripKeepsEverySettableField)
{
    CChannelTable table = Defaults();
    table[6] = SChannelSettings{1, 2, 1, 1, 900, 1, 850, 1, 1, 1, 1, 1, 77, 65535, 1, 0, 1, 1, 1, 1000};
    SConfiguration config;
    ASSERT_EQ(ParseConfiguration(ConfigurationToJson(table, 12), config), "");
    EXPECT_EQ(config.nAddress, 12);
    SChannelSettings expected = table[6];
    expected.nOutputValid = expected.nCurrentValid = expected.nTriggerValid = expected.nBoostValid = 0;
    EXPECT_EQ(config.table[6], expected);
    EXPECT_EQ(config.table[0], Defaults()[0]);
    EXPECT_TRUE(config.bPresent[15]);
}

struct SBadFile {
    const char* pszName;
    std::string strFind;     // text of a default dump to replace ...
    std::string strReplace;  // ... with this
    const char* pszProblem;
};

class ChannelJsonFaults : public ::testing::TestWithParam<SBadFile> {};

TEST_P(ChannelJsonFaults, AreNamedAndLeaveTheConfigurationAlone)
{
    const SBadFile& c = GetParam();
    std::string text = ConfigurationToJson(Defaults(), 1);
    const size_t nAt = text.find(c.strFind);
    ASSERT_NE(nAt, std::string::npos);
    text.replace(nAt, c.strFind.size(), c.strReplace);
    SConfiguration config;
    config.nAddress = 99;
    EXPECT_EQ(ParseConfiguration(text, config), c.pszProblem);
    EXPECT_EQ(config.nAddress, 99);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ChannelJsonFaults,
    ::testing::Values(
        SBadFile{"Truncated", "\"channels\"", "\"channels\": [ ,",
                 "not valid JSON at line 3, column 17: unexpected ','; expected '[', '{', or a literal"},
        SBadFile{"MissingField", "\"boost_percent\": 100,", "", "channel 1: \"boost_percent\" is missing"},
        SBadFile{"UnknownField", "\"boost_percent\": 100,", "\"unused\": 1, \"boost_percent\": 100,",
                 "channel 1: unknown field \"unused\""},
        SBadFile{"MisspeltField", "\"current\": 0", "\"curent\": 0",
                 "channel 1: unknown field \"curent\" (did you mean \"current\"?)"},
        SBadFile{"MisspeltChannel", "\"channel\": 1,", "\"chanel\": 1,",
                 "a channel entry: unknown field \"chanel\" (did you mean \"channel\"?)"},
        SBadFile{"MisspeltTopLevel", "\"address\": 1", "\"adress\": 1", "unknown field \"adress\" (did you mean \"address\"?)"},
        SBadFile{"ChannelFaultAsNumber", "\"channel_fault\": false", "\"channel_fault\": 1",
                 "channel 1: \"channel_fault\" must be true or false"},
        SBadFile{"Frequency", "\"frequency\": 50", "\"frequency\": 256", "channel 1: \"frequency\" must be 0 to 255"},
        SBadFile{"Percent", "\"boost_percent\": 100", "\"boost_percent\": 65536", "channel 1: \"boost_percent\" must be 0 to 65535"},
        SBadFile{"NegativeDelay", "\"delay\": 10", "\"delay\": -1", "channel 1: \"delay\" must be 0 to 65535"},
        SBadFile{"FlagAsNumber", "\"output\": false", "\"output\": 0", "channel 1: \"output\" must be true or false"},
        SBadFile{"Unit", "\"delay_unit\": \"us\"", "\"delay_unit\": \"s\"", "channel 1: \"delay_unit\" must be one of us|ms"},
        SBadFile{"CurrentAboveMax", "\"current\": 0", "\"current\": 401", "channel 1: \"current\" 401 is above \"max_current\" 400"},
        SBadFile{"Twice", "\"channel\": 2", "\"channel\": 1", "channel 1: listed twice"},
        SBadFile{"Channel17", "\"channel\": 16", "\"channel\": 17", "channel 17 is outside 1 to 16"},
        SBadFile{"Address", "\"address\": 1", "\"address\": 0", "\"address\" must be 1 to 16"}),
    [](const ::testing::TestParamInfo<SBadFile>& p) { return std::string(p.param.pszName); });

// A syntax error says where, as an editor counts: lines and characters from 1.
struct SSyntaxCase {
    const char* pszName;
    std::string strText;
    const char* pszProblem;
};

class StrictJsonSyntax : public ::testing::TestWithParam<SSyntaxCase> {};

TEST_P(StrictJsonSyntax, SaysWhere)
{
    std::string strProblem;
    EXPECT_TRUE(ParseStrictJson(GetParam().strText, strProblem).is_discarded());
    EXPECT_EQ(strProblem, GetParam().pszProblem);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, StrictJsonSyntax,
    ::testing::Values(
        SSyntaxCase{"FirstCharacter", "x", "not valid JSON at line 1, column 1: invalid literal"},
        SSyntaxCase{"SecondLine", "{\"a\": 1,\n  \"b\": }",
                    "not valid JSON at line 2, column 8: unexpected '}'; expected '[', '{', or a literal"},
        SSyntaxCase{"EndOfInput", "{\"a\": [1,\n2", "not valid JSON at line 2, column 2: unexpected end of input; expected ']'"},
        SSyntaxCase{"AfterWideCharacters", "{\"\u00e9\u00e9\": tru}",
                    "not valid JSON at line 1, column 11: invalid literal"},
        SSyntaxCase{"NulByte", std::string("{}\n \0x", 6), "holds a NUL byte at line 2, column 2"}),
    [](const ::testing::TestParamInfo<SSyntaxCase>& p) { return std::string(p.param.pszName); });

TEST(ChannelJson, MissingFieldIsIncomplete)
{
    SConfiguration config;
    EXPECT_EQ(ParseConfiguration(R"({"channels": [{"channel": 4, "output": true}]})", config),
              "channel 4: \"current\" is missing");
}

TEST(ChannelJson, ChannelFaultsGoOutAndComeBack)
{
    std::array<bool, CHANNEL_COUNT> faults{};
    faults[2] = true;
    faults[15] = true;
    SConfiguration config;
    ASSERT_EQ(ParseConfiguration(ConfigurationToJson(Defaults(), 1, faults), config), "");
    EXPECT_EQ(config.channelFault, faults);
}

TEST(ChannelJson, WhatTheControllerReportsMayBeLeftOut)
{
    // A document written by hand names only what apply sends.
    std::string text = ConfigurationToJson(Defaults(), 1);
    for (const std::string strKey : {"\"lamp\": \"normal\",", ",\n      \"channel_fault\": false"})
        for (size_t nAt = text.find(strKey); nAt != std::string::npos; nAt = text.find(strKey))
            text.erase(nAt, strKey.size());
    ASSERT_EQ(text.find("channel_fault"), std::string::npos);
    SConfiguration config;
    EXPECT_EQ(ParseConfiguration(text, config), "");
}

} // namespace
