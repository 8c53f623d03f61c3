#include "bridge/command_doc.h"

#include "client/channel_convert.h"
#include "client/channel_json.h"
#include "client/strict_json.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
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
};

using FieldSetter = std::function<void(const SFieldReader&, SChannelChange&)>;

// The dump's channel fields and where each goes; the nine trigger fields are marked.
const std::map<std::string, std::pair<FieldSetter, bool>>& ChannelFields()
{
    static const std::map<std::string, std::pair<FieldSetter, bool>> FIELDS = {
        {"output", {[](const SFieldReader& r, SChannelChange& c) { c.output = r.Flag(); }, false}},
        {"current", {[](const SFieldReader& r, SChannelChange& c) { c.current = r.Number(orvex::value16_max); }, false}},
        {"max_current", {[](const SFieldReader& r, SChannelChange& c) { c.maxCurrent = r.Number(orvex::value16_max); }, false}},
        {"max_current_auto", {[](const SFieldReader& r, SChannelChange& c) { c.maxCurrentAuto = r.Flag(); }, false}},
        {"trigger", {[](const SFieldReader& r, SChannelChange& c) { c.trigger.on = r.Flag(); }, true}},
        {"source", {[](const SFieldReader& r, SChannelChange& c) { c.trigger.external = r.Choice("internal", "external"); }, true}},
        {"frequency", {[](const SFieldReader& r, SChannelChange& c) { c.trigger.frequency_hz = r.Number(orvex::frequency_max); }, true}},
        {"mode", {[](const SFieldReader& r, SChannelChange& c) { c.trigger.edge = r.Choice("level", "edge"); }, true}},
        {"polarity", {[](const SFieldReader& r, SChannelChange& c) { c.trigger.low_or_falling = r.Choice("high", "low"); }, true}},
        {"delay", {[](const SFieldReader& r, SChannelChange& c) { c.trigger.delay = r.Number(orvex::value16_max); }, true}},
        {"delay_unit", {[](const SFieldReader& r, SChannelChange& c) { c.trigger.delay_ms = r.Choice("us", "ms"); }, true}},
        {"duration", {[](const SFieldReader& r, SChannelChange& c) { c.trigger.duration = r.Number(orvex::value16_max); }, true}},
        {"duration_unit", {[](const SFieldReader& r, SChannelChange& c) { c.trigger.duration_ms = r.Choice("us", "ms"); }, true}},
        {"boost", {[](const SFieldReader& r, SChannelChange& c) { c.boost = r.Flag(); }, false}},
        {"boost_percent", {[](const SFieldReader& r, SChannelChange& c) { c.boostPercent = r.Number(orvex::value16_max); }, false}},
    };
    return FIELDS;
}

constexpr int TRIGGER_FIELD_COUNT = 9;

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
        if (key == "lamp")
            Invalid(strWhere + "\"lamp\" is reported by the controller and cannot be set", change.nChannel);
        const auto it = ChannelFields().find(key);
        if (it == ChannelFields().end())
            Invalid(strWhere + "unknown field \"" + key + "\"", change.nChannel);
        it->second.first(SFieldReader{value, strWhere + "\"" + key + "\"", change.nChannel}, change);
        nTriggerFields += it->second.second ? 1 : 0;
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
    if (doc.contains("deadline"))
        DeadlineOf(doc);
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
        while (nDigits < strRest.size() && std::isdigit(static_cast<unsigned char>(strRest[nDigits])) && nDigits <= 6)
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

    const bool bTopChannel = doc.contains("channel");
    for (const auto& [key, value] : doc.items()) {
        (void)value;
        const bool bKnown = IsEnvelopeKey(key) || key == "channels" || key == "device_number" || key == "apply" ||
                            key == "channel" || (bTopChannel && ChannelFields().count(key) != 0) ||
                            (bTopChannel && key == "lamp");
        if (!bKnown)
            Invalid(ChannelFields().count(key) != 0 ? "\"" + key + "\" needs a \"channel\""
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
    for (const auto& item : doc.items())
        if (!IsEnvelopeKey(item.key()))
            Invalid("a get takes only \"transaction\" and \"deadline\", got \"" + item.key() + "\"");
}
