// orvex.h is written by hand and stays stable; its names, numbers and sizes must still be those
// of the channel schema the library is built from. The header is read as text (names) and
// compiled (sizes).

#include "model/channel_schema.h"
#include "orvex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// A header that can't be opened gives an empty string, not an exception; HeaderIsRead turns that
// into a failure that shows the path.
std::string HeaderText()
{
    std::ifstream in(ORVEX_HEADER_PATH);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Upper(std::string str)
{
    // toupper is undefined for negative values other than EOF, which a plain char may hold, hence
    // the cast to unsigned char first.
    for (char& c : str)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return str;
}

// Every "#define ORVEX_<PREFIX>_NAME number" of the header.
std::map<std::string, long> Defines(const std::string& strPrefix)
{
    std::map<std::string, long> defines;
    // The regex iterator keeps positions in this string and a pointer to the regex, so both must
    // be named locals that outlive the loop.
    const std::string text = HeaderText();
    // Matches single spaces and a bare number only. A define that is aligned with more spaces or
    // has its value in parentheses is not found, and the comparing test then reports it as
    // missing.
    const std::regex line("#define (ORVEX_" + strPrefix + "_\\w+) (0x[0-9A-Fa-f]+|-?[0-9]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        defines[(*it)[1]] = std::stol((*it)[2], nullptr, 0);
    return defines;
}

// The members of "typedef struct NAME { ... } NAME;", as type and name, in order.
std::vector<std::pair<std::string, std::string>> Members(const std::string& strStruct)
{
    const std::string text = HeaderText();
    std::smatch body;
    // The body runs up to the first closing brace, so a struct with a nested one would not match
    // and Members would return an empty list.
    const std::regex whole("typedef struct " + strStruct + " \\{([^}]*)\\} " + strStruct + ";");
    if (!std::regex_search(text, body, whole))
        return {};
    const std::string strBody = body[1];
    std::vector<std::pair<std::string, std::string>> members;
    // Members of other types, and arrays, are skipped here; the sizeof checks in the tests notice
    // them, as they expect 4 bytes for each member found in the schema.
    const std::regex member("(u?int32_t) (\\w+);");
    for (auto it = std::sregex_iterator(strBody.begin(), strBody.end(), member); it != std::sregex_iterator(); ++it)
        members.emplace_back((*it)[1], (*it)[2]);
    return members;
}

// Orders the schema by nField, whatever the order of CHANNEL_FIELDS. A number that no field has
// adds nothing, so gaps are harmless.
std::vector<const SChannelField*> FieldsByNumber()
{
    std::vector<const SChannelField*> fields;
    for (int n = 0; n < FIELD_NUMBER_COUNT; ++n)
        for (const SChannelField& field : CHANNEL_FIELDS)
            if (field.nField == n)
                fields.push_back(&field);
    return fields;
}

TEST(HeaderSchema, HeaderIsRead)
{
    ASSERT_NE(HeaderText().find("typedef struct orvex_channel"), std::string::npos) << ORVEX_HEADER_PATH;
}

TEST(HeaderSchema, ChannelStructHasTheSchemaFieldsInFieldOrder)
{
    // The three leading members are no schema fields and are listed by hand; the schema's fields
    // must follow them.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"uint32_t", "size"}, {"int32_t", "channel"}, {"int32_t", "known"}};
    for (const SChannelField* pField : FieldsByNumber())
        expected.emplace_back("int32_t", pField->pszCName);
    EXPECT_EQ(Members("orvex_channel"), expected);
    EXPECT_EQ(sizeof(orvex_channel), 4 * expected.size());
    EXPECT_EQ(ORVEX_CHANNELS, CHANNEL_COUNT);
}

TEST(HeaderSchema, TriggerStructAndBitsAreTheTriggerFields)
{
    std::vector<std::pair<std::string, std::string>> expected = {{"uint32_t", "size"}};
    std::vector<long> bits;
    for (const SChannelField* pField : FieldsByNumber()) {
        if (pField->group != EFieldGroup::Trigger)
            continue;
        // Cuts the prefix by its length alone, so "trigger_abc" gives "abc"; the schema's C names
        // in this group must begin with it.
        const std::string strName = std::string(pField->pszCName).substr(std::string("trigger_").size());
        // Must come before the emplace_back: `expected` already holds "size", so the first trigger
        // field sees a size of 1 and gets bit 1 << 0, the next 1 << 1, and so on.
        bits.push_back(1L << (expected.size() - 1));
        expected.emplace_back("int32_t", strName);
    }
    EXPECT_EQ(Members("orvex_trigger"), expected);
    EXPECT_EQ(sizeof(orvex_trigger), 4 * expected.size());
    // One bit per trigger field, in the members' order (the names are the header's own).
    std::vector<long> defined;
    for (const auto& [name, value] : Defines("TRIGGER"))
        defined.push_back(value);
    // The map is ordered by name, not by value, so the values are sorted before they are compared
    // with the ascending bits.
    std::sort(defined.begin(), defined.end());
    EXPECT_EQ(defined, bits);
}

TEST(HeaderSchema, FieldNumbers)
{
    // These two numbers have no entry in CHANNEL_FIELDS and are added by hand. Whole maps are
    // compared, so a surplus define in the header fails just as a missing one does.
    std::map<std::string, long> expected = {{"ORVEX_FIELD_" + Upper(KNOWN_NAME), FIELD_NUMBER_KNOWN},
                                            {"ORVEX_FIELD_" + Upper(DEVICE_NUMBER_NAME), FIELD_NUMBER_DEVICE_NUMBER}};
    for (const SChannelField& field : CHANNEL_FIELDS)
        expected["ORVEX_FIELD_" + Upper(field.pszKey)] = field.nField;
    EXPECT_EQ(Defines("FIELD"), expected);
}

TEST(HeaderSchema, EventKindsLampStatesAndKnownGroups)
{
    std::map<std::string, long> events;
    // Event numbers start at 1, so EVENT_NAMES[0] must have the value 1; the lamp states below
    // start at 0.
    for (int n = 0; n < EVENT_COUNT; ++n)
        events["ORVEX_EVENT_" + Upper(EVENT_NAMES[n])] = n + 1;
    EXPECT_EQ(Defines("EVENT"), events);

    std::map<std::string, long> lamps;
    const SChannelField& lamp = ChannelField("lamp");
    for (int n = 0; n < lamp.choices.nCount; ++n)
        lamps["ORVEX_LAMP_" + Upper(lamp.choices.ppszNames[n])] = n;
    EXPECT_EQ(Defines("LAMP"), lamps);

    std::map<std::string, long> groups;
    for (int g = 0; g < FIELD_GROUP_COUNT; ++g)
        groups["ORVEX_KNOWN_" + Upper(GROUP_NAMES[g])] = KnownBit(static_cast<EFieldGroup>(g));
    EXPECT_EQ(Defines("KNOWN"), groups);
}

}  // namespace
