#include "bridge/command_doc.h"

#include "client/channel_convert.h"
#include "client/channel_json.h"
#include "client/strict_json.h"
#include "model/channel_schema.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cctype>
#include <cstdlib>

namespace {

using json = nlohmann::ordered_json;
using orvex::Error;
using orvex::ErrorKind;

[[noreturn]] void Invalid(const std::string& strMessage, int nChannel = 0)
{
    throw Error(ErrorKind::invalid_argument, strMessage, nChannel);
}

// Keys of a command beside its fields.
// The clock counts nanoseconds in 64 bits, up to 2262: later deadlines are no deadlines.
constexpr int DEADLINE_YEAR_MAX = 2200;

bool IsEnvelopeKey(const std::string& strKey) { return strKey == "transaction" || strKey == "deadline"; }

bool IsReportedField(const std::string& strKey)
{
    for (const SChannelField& field : CHANNEL_FIELDS)
        if (field.bReported && strKey == field.pszKey)
            return true;
    return false;
}

struct SFieldReader {
    const json& value;
    std::string strWhere;  // "channel 3: \"current\""
    int nChannel;

    bool Flag() const
    {
        if (!value.is_boolean())
            Invalid(strWhere + " must be true or false", nChannel);
        return value.get<bool>();
    }
    int Number(int nMax) const
    {
        if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > nMax)
            Invalid(strWhere + " must be a whole number from 0 to " + std::to_string(nMax), nChannel);
        return static_cast<int>(value.get<int64_t>());
    }
    // A choice of two names: false for the first, true for the second.
    bool Choice(const char* pszFirst, const char* pszSecond) const
    {
        if (value.is_string() && value.get<std::string>() == pszFirst)
            return false;
        if (value.is_string() && value.get<std::string>() == pszSecond)
            return true;
        Invalid(strWhere + " must be \"" + pszFirst + "\" or \"" + pszSecond + "\"", nChannel);
    }
    int Read(const SChannelField& field) const
    {
        switch (field.kind) {
        case EFieldKind::Flag: return Flag() ? 1 : 0;
        case EFieldKind::Number: return Number(field.nMax);
        case EFieldKind::Choice: return Choice(field.choices.ppszNames[0], field.choices.ppszNames[1]) ? 1 : 0;
        }
        Invalid(strWhere + " has an unknown kind", nChannel);
    }
};

// Where each settable field of the schema goes in a change.
struct SChangeSlot {
    int32_t SChannelSettings::*pMember;
    void (*Set)(SChannelChange&, int);
};

using S = SChannelSettings;
constexpr SChangeSlot CHANGE_SLOTS[] = {
    {&S::nOutputOn, [](SChannelChange& c, int n) { c.output = n != 0; }},
    {&S::nCurrent, [](SChannelChange& c, int n) { c.current = n; }},
    {&S::nMaxCurrent, [](SChannelChange& c, int n) { c.maxCurrent = n; }},
    {&S::nMaxCurrentAuto, [](SChannelChange& c, int n) { c.maxCurrentAuto = n != 0; }},
    {&S::nTriggerOn, [](SChannelChange& c, int n) { c.trigger.on = n != 0; }},
    {&S::nTriggerSource, [](SChannelChange& c, int n) { c.trigger.external = n != 0; }},
    {&S::nFrequency, [](SChannelChange& c, int n) { c.trigger.frequency_hz = n; }},
    {&S::nTriggerMode, [](SChannelChange& c, int n) { c.trigger.edge = n != 0; }},
    {&S::nTriggerPolarity, [](SChannelChange& c, int n) { c.trigger.low_or_falling = n != 0; }},
    {&S::nDelay, [](SChannelChange& c, int n) { c.trigger.delay = n; }},
    {&S::nDelayUnit, [](SChannelChange& c, int n) { c.trigger.delay_ms = n != 0; }},
    {&S::nDuration, [](SChannelChange& c, int n) { c.trigger.duration = n; }},
    {&S::nDurationUnit, [](SChannelChange& c, int n) { c.trigger.duration_ms = n != 0; }},
    {&S::nBoostOn, [](SChannelChange& c, int n) { c.boost = n != 0; }},
    {&S::nBoostPercent, [](SChannelChange& c, int n) { c.boostPercent = n; }},
};

constexpr bool EverySettableFieldHasASlot()
{
    for (const SChannelField& field : CHANNEL_FIELDS) {
        int nSlots = 0;
        for (const SChangeSlot& slot : CHANGE_SLOTS)
            nSlots += slot.pMember == field.pMember ? 1 : 0;
        if (nSlots != (field.bReported ? 0 : 1) || (field.kind == EFieldKind::Choice && !field.bReported && field.choices.nCount != 2))
            return false;
    }
    return true;
}
static_assert(EverySettableFieldHasASlot(), "every field a command sets has one place in a change");

// The settable field with this key, or null; what the controller reports is no such field.
const SChannelField* SettableField(const std::string& strKey)
{
    for (const SChannelField& field : CHANNEL_FIELDS)
        if (!field.bReported && strKey == field.pszKey)
            return &field;
    return nullptr;
}

void SetField(const SChannelField& field, const SFieldReader& reader, SChannelChange& change)
{
    for (const SChangeSlot& slot : CHANGE_SLOTS)
        if (slot.pMember == field.pMember)
            slot.Set(change, reader.Read(field));
}

constexpr int CountTriggerFields()
{
    int nCount = 0;
    for (const SChannelField& field : CHANNEL_FIELDS)
        nCount += field.group == EFieldGroup::Trigger ? 1 : 0;
    return nCount;
}
// The trigger and timing command carries them all.
constexpr int TRIGGER_FIELD_COUNT = CountTriggerFields();
static_assert(TRIGGER_FIELD_COUNT == 9);

SChannelChange ChannelChangeOf(const json& item, bool bTopLevel)
{
    if (!item.is_object())
        Invalid("every entry of \"channels\" must be an object");
    const auto itChannel = item.find("channel");
    if (itChannel == item.end() || !itChannel->is_number_integer())
        Invalid("a channel change lacks its \"channel\" number");
    const int64_t nChannel64 = itChannel->get<int64_t>();
    if (nChannel64 < orvex::channel_min || nChannel64 > orvex::channel_max)
        Invalid("\"channel\" must be 1 to 16, got " + std::to_string(nChannel64));
    SChannelChange change;
    change.nChannel = static_cast<int>(nChannel64);
    const std::string strWhere = "channel " + std::to_string(change.nChannel) + ": ";

    int nTriggerFields = 0;
    int nFields = 0;
    for (const auto& [key, value] : item.items()) {
        if (key == "channel" || (bTopLevel && (IsEnvelopeKey(key) || key == "device_number")))
            continue;
        if (IsReportedField(key))
            Invalid(strWhere + "\"" + key + "\" is reported by the controller and cannot be set", change.nChannel);
        const SChannelField* pField = SettableField(key);
        if (pField == nullptr)
            Invalid(strWhere + "unknown field \"" + key + "\"", change.nChannel);
        SetField(*pField, SFieldReader{value, strWhere + "\"" + key + "\"", change.nChannel}, change);
        nTriggerFields += pField->group == EFieldGroup::Trigger ? 1 : 0;
        ++nFields;
    }
    if (nFields == 0)
        Invalid(strWhere + "nothing to set", change.nChannel);
    change.bTriggerGiven = nTriggerFields > 0;
    change.bTriggerComplete = nTriggerFields == TRIGGER_FIELD_COUNT;

    // What cannot travel as given is refused here rather than changed on the way.
    if (change.maxCurrentAuto == true && change.maxCurrent)
        Invalid(strWhere + "\"max_current\" cannot be given with \"max_current_auto\": true (the controller measures it)",
                change.nChannel);
    if (change.maxCurrentAuto == false && !change.maxCurrent)
        Invalid(strWhere + "\"max_current_auto\": false needs \"max_current\"", change.nChannel);
    if (change.boost == false && change.boostPercent)
        Invalid(strWhere + "\"boost_percent\" cannot be sent with \"boost\": false (a boost switched off carries no percent)",
                change.nChannel);
    return change;
}

} // namespace

json ParseCommandObject(const std::string& strPayload)
{
    if (strPayload.size() > COMMAND_MAX_BYTES)
        Invalid("the command is larger than " + std::to_string(COMMAND_MAX_BYTES) + " bytes");
    std::string strProblem;
    json doc = ParseStrictOrderedJson(strPayload, strProblem);
    if (doc.is_discarded())
        Invalid("the command is not valid JSON: " + strProblem);
    if (!doc.is_object())
        Invalid("the command must be a JSON object");
    if (doc.contains("transaction") && !doc["transaction"].is_string() && !doc["transaction"].is_number_integer())
        Invalid("\"transaction\" must be a string or a whole number");
    return doc;
}

json TransactionOf(const json& doc)
{
    if (!doc.is_object())
        return nullptr;
    const auto it = doc.find("transaction");
    if (it == doc.end() || !(it->is_string() || it->is_number_integer()))
        return nullptr;
    return *it;
}

std::optional<std::chrono::system_clock::time_point> DeadlineOf(const json& doc)
{
    const auto it = doc.find("deadline");
    if (it == doc.end())
        return std::nullopt;
    const char* pszProblem = "\"deadline\" must be a UTC time such as \"2026-12-15T12:00:00.000Z\"";
    if (!it->is_string())
        Invalid(pszProblem);
    const std::string& str = it->get_ref<const std::string&>();
    std::tm utc{};
    int nMs = 0;
    char szFraction[8] = {};
    int nUsed = 0;
    const int nFields = std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                                    &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &nUsed);
    if (nFields != 6)
        Invalid(pszProblem);
    std::string strRest = str.substr(static_cast<size_t>(nUsed));
    if (!strRest.empty() && strRest[0] == '.') {
        size_t nDigits = 1;
        // Any number of digits: the first three count.
        while (nDigits < strRest.size() && std::isdigit(static_cast<unsigned char>(strRest[nDigits])))
            ++nDigits;
        if (nDigits == 1)
            Invalid(pszProblem);
        strRest.copy(szFraction, std::min<size_t>(nDigits - 1, 3), 1);
        nMs = std::atoi(szFraction);
        for (size_t n = std::min<size_t>(nDigits - 1, 3); n < 3; ++n)
            nMs *= 10;
        strRest = strRest.substr(nDigits);
    }
    if (strRest != "Z" || utc.tm_mon < 1 || utc.tm_mon > 12 || utc.tm_mday < 1 || utc.tm_mday > 31 || utc.tm_hour > 23 ||
        utc.tm_min > 59 || utc.tm_sec > 60 || utc.tm_year < 1970 || utc.tm_year > DEADLINE_YEAR_MAX)
        Invalid(pszProblem);
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    const std::time_t seconds = ::timegm(&utc);
    return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(nMs);
}

SSetCommand ParseSetCommand(const std::string& strPayload) { return ParseSetDocument(ParseCommandObject(strPayload)); }

SSetCommand ParseSetDocument(const json& doc)
{
    SSetCommand command;
    DeadlineOf(doc);

    const bool bTopChannel = doc.contains("channel");
    for (const auto& [key, value] : doc.items()) {
        (void)value;
        const bool bKnown = IsEnvelopeKey(key) || key == "channels" || key == "device_number" || key == "apply" ||
                            key == "channel" || (bTopChannel && SettableField(key) != nullptr) ||
                            (bTopChannel && IsReportedField(key));
        if (!bKnown)
            Invalid(SettableField(key) != nullptr ? "\"" + key + "\" needs a \"channel\""
                                                    : "unknown field \"" + key + "\"");
    }

    if (doc.contains("apply")) {
        size_t nEnvelope = 0;
        for (const auto& item : doc.items())
            nEnvelope += IsEnvelopeKey(item.key()) ? 1 : 0;
        if (doc.size() != nEnvelope + 1)
            Invalid("\"apply\" takes a whole document and nothing else beside it");
        if (!doc["apply"].is_object())
            Invalid("\"apply\" must be a document as orvexctl dump writes it");
        // The parsed document is checked whole and handed on as it is, never written out again.
        SConfiguration parsed;
        const std::string strProblem = ParseConfigurationDocument(doc["apply"], parsed);
        if (!strProblem.empty())
            Invalid("\"apply\": " + strProblem);
        orvex::Recipe recipe;
        recipe.device_number = parsed.nAddress;
        for (int n = 1; n <= orvex::channel_count; ++n)
            if (parsed.bPresent[n - 1])
                recipe.channels.push_back(ChannelOf(parsed.table[n - 1], n));
        command.apply = std::move(recipe);
        return command;
    }

    if (bTopChannel && doc.contains("channels"))
        Invalid("give either \"channel\" with its fields or \"channels\", not both");
    if (bTopChannel)
        command.channels.push_back(ChannelChangeOf(doc, true));
    if (doc.contains("channels")) {
        const json& list = doc["channels"];
        if (!list.is_array() || list.empty())
            Invalid("\"channels\" must be a non-empty list");
        for (const json& item : list)
            command.channels.push_back(ChannelChangeOf(item, false));
    }
    std::sort(command.channels.begin(), command.channels.end(),
              [](const SChannelChange& a, const SChannelChange& b) { return a.nChannel < b.nChannel; });
    for (size_t i = 1; i < command.channels.size(); ++i)
        if (command.channels[i].nChannel == command.channels[i - 1].nChannel)
            Invalid("channel " + std::to_string(command.channels[i].nChannel) + " is listed twice",
                    command.channels[i].nChannel);

    if (doc.contains("device_number")) {
        const json& number = doc["device_number"];
        if (!number.is_number_integer() || number.get<int64_t>() < orvex::device_number_min ||
            number.get<int64_t>() > orvex::device_number_max)
            Invalid("\"device_number\" must be 1 to 16");
        command.deviceNumber = static_cast<int>(number.get<int64_t>());
    }
    if (command.channels.empty() && !command.deviceNumber)
        Invalid("nothing to set: give \"channel\", \"channels\", \"device_number\" or \"apply\"");
    return command;
}

void CheckGetCommand(const std::string& strPayload)
{
    if (strPayload.find_first_not_of(" \t\r\n") == std::string::npos)
        return;
    CheckGetDocument(ParseCommandObject(strPayload));
}

void CheckGetDocument(const json& doc)
{
    DeadlineOf(doc);
    for (const auto& item : doc.items())
        if (!IsEnvelopeKey(item.key()))
            Invalid("a get takes only \"transaction\" and \"deadline\", got \"" + item.key() + "\"");
}
