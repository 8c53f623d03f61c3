#include "tools/common/channel_json.h"

#include "tools/common/strict_json.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace {

using json = nlohmann::ordered_json;

enum class EKind { Flag, Number, Choice };

struct SFieldSpec {
    const char* pszKey;
    int32_t SChannelSettings::*pField;
    EKind kind;
    int32_t nMin;                     // Number
    int32_t nMax;
    std::vector<const char*> names;   // Choice: index = value; the last name also stands for above
    bool bReported = false;           // what the controller reports: a document may leave it out
};

// Not a field of the channel record: the report's fault entry for the channel.
constexpr const char* CHANNEL_FAULT_KEY = "channel_fault";

const std::vector<SFieldSpec>& Fields()
{
    static const std::vector<SFieldSpec> FIELDS = {
        {"output", &SChannelSettings::nOutputOn, EKind::Flag, 0, 1, {}},
        {"lamp", &SChannelSettings::nLampState, EKind::Choice, 0, 0, {"normal", "open", "short"}, true},
        {"current", &SChannelSettings::nCurrent, EKind::Number, 0, LIMIT_16BIT, {}},
        {"max_current", &SChannelSettings::nMaxCurrent, EKind::Number, 0, LIMIT_16BIT, {}},
        {"max_current_auto", &SChannelSettings::nMaxCurrentAuto, EKind::Flag, 0, 1, {}},
        {"trigger", &SChannelSettings::nTriggerOn, EKind::Flag, 0, 1, {}},
        {"source", &SChannelSettings::nTriggerSource, EKind::Choice, 0, 0, {"internal", "external"}},
        {"frequency", &SChannelSettings::nFrequency, EKind::Number, 0, LIMIT_FREQUENCY_MAX, {}},
        {"mode", &SChannelSettings::nTriggerMode, EKind::Choice, 0, 0, {"level", "edge"}},
        {"polarity", &SChannelSettings::nTriggerPolarity, EKind::Choice, 0, 0, {"high", "low"}},
        {"delay", &SChannelSettings::nDelay, EKind::Number, 0, LIMIT_16BIT, {}},
        {"delay_unit", &SChannelSettings::nDelayUnit, EKind::Choice, 0, 0, {"us", "ms"}},
        {"duration", &SChannelSettings::nDuration, EKind::Number, 0, LIMIT_16BIT, {}},
        {"duration_unit", &SChannelSettings::nDurationUnit, EKind::Choice, 0, 0, {"us", "ms"}},
        {"boost", &SChannelSettings::nBoostOn, EKind::Flag, 0, 1, {}},
        {"boost_percent", &SChannelSettings::nBoostPercent, EKind::Number, 0, LIMIT_16BIT, {}},
    };
    return FIELDS;
}

json FieldToJson(const SFieldSpec& spec, int32_t nValue)
{
    switch (spec.kind) {
    case EKind::Flag:
        return nValue != 0;
    case EKind::Number:
        return nValue;
    case EKind::Choice: {
        const size_t n = nValue < 0 ? spec.names.size() - 1
                                    : std::min(static_cast<size_t>(nValue), spec.names.size() - 1);
        return spec.names[n];
    }
    }
    return nullptr;
}

// Empty on success.
std::string FieldFromJson(const SFieldSpec& spec, const json& value, int32_t& nOut)
{
    const std::string where = std::string("\"") + spec.pszKey + "\"";
    switch (spec.kind) {
    case EKind::Flag:
        if (!value.is_boolean())
            return where + " must be true or false";
        nOut = value.get<bool>() ? 1 : 0;
        return {};
    case EKind::Number:
        if (!value.is_number_integer())
            return where + " must be a whole number";
        if (value.get<int64_t>() < spec.nMin || value.get<int64_t>() > spec.nMax)
            return where + " must be " + std::to_string(spec.nMin) + " to " + std::to_string(spec.nMax);
        nOut = static_cast<int32_t>(value.get<int64_t>());
        return {};
    case EKind::Choice:
        if (value.is_string()) {
            for (size_t i = 0; i < spec.names.size(); ++i)
                if (value.get<std::string>() == spec.names[i]) {
                    nOut = static_cast<int32_t>(i);
                    return {};
                }
        }
        std::string choices;
        for (const char* pszName : spec.names)
            choices += (choices.empty() ? "" : "|") + std::string(pszName);
        return where + " must be one of " + choices;
    }
    return where + " has an unknown kind";
}

std::string ChannelFromJson(const json& item, SConfiguration& config)
{
    if (!item.is_object())
        return "every entry of \"channels\" must be an object";
    if (!item.contains("channel") || !item["channel"].is_number_integer())
        return "a channel entry lacks its \"channel\" number";
    const int64_t nChannel = item["channel"].get<int64_t>();
    if (nChannel < 1 || nChannel > CHANNEL_COUNT)
        return "channel " + std::to_string(nChannel) + " is outside 1 to 16";
    const std::string where = "channel " + std::to_string(nChannel) + ": ";
    if (config.bPresent[nChannel - 1])
        return where + "listed twice";

    SChannelSettings& record = config.table[nChannel - 1];
    for (const SFieldSpec& spec : Fields()) {
        if (!item.contains(spec.pszKey)) {
            if (spec.bReported)
                continue;
            return where + "\"" + spec.pszKey + "\" is missing";
        }
        const std::string problem = FieldFromJson(spec, item[spec.pszKey], record.*spec.pField);
        if (!problem.empty())
            return where + problem;
    }
    if (item.contains(CHANNEL_FAULT_KEY)) {
        if (!item[CHANNEL_FAULT_KEY].is_boolean())
            return where + "\"" + CHANNEL_FAULT_KEY + "\" must be true or false";
        config.channelFault[nChannel - 1] = item[CHANNEL_FAULT_KEY].get<bool>();
    }
    for (const auto& [key, value] : item.items()) {
        (void)value;
        bool bKnown = key == "channel" || key == CHANNEL_FAULT_KEY;
        for (const SFieldSpec& spec : Fields())
            bKnown = bKnown || key == spec.pszKey;
        if (!bKnown)
            return where + "unknown field \"" + key + "\"";
    }
    if (record.nMaxCurrentAuto == 0 && record.nCurrent > record.nMaxCurrent)
        return where + "\"current\" " + std::to_string(record.nCurrent) + " is above \"max_current\" " +
               std::to_string(record.nMaxCurrent);
    config.bPresent[nChannel - 1] = true;
    return {};
}

} // namespace

std::string ConfigurationToJson(const CChannelTable& table, int32_t nAddress,
                                const std::array<bool, CHANNEL_COUNT>& channelFault)
{
    json doc;
    doc["address"] = nAddress;
    json channels = json::array();
    for (int n = 1; n <= CHANNEL_COUNT; ++n) {
        json item;
        item["channel"] = n;
        for (const SFieldSpec& spec : Fields())
            item[spec.pszKey] = FieldToJson(spec, table[n - 1].*spec.pField);
        item[CHANNEL_FAULT_KEY] = channelFault[n - 1];
        channels.push_back(std::move(item));
    }
    doc["channels"] = std::move(channels);
    return doc.dump(2) + "\n";
}

std::string ParseConfiguration(const std::string& strText, SConfiguration& config)
{
    std::string strProblem;
    const json doc = ParseStrictOrderedJson(strText, strProblem);
    if (doc.is_discarded())
        return strProblem;
    return ParseConfigurationDocument(doc, config);
}

std::string ParseConfigurationDocument(const json& doc, SConfiguration& config)
{
    SConfiguration parsed;
    ResetTable(parsed.table);
    if (!doc.is_object())
        return "the top level must be an object";
    for (const auto& [key, value] : doc.items()) {
        (void)value;
        if (key != "address" && key != "channels")
            return "unknown field \"" + key + "\"";
    }
    if (doc.contains("address")) {
        const json& address = doc["address"];
        if (!address.is_number_integer() || address.get<int64_t>() < 1 || address.get<int64_t>() > CHANNEL_COUNT)
            return "\"address\" must be 1 to 16";
        parsed.nAddress = static_cast<int32_t>(address.get<int64_t>());
    }
    if (!doc.contains("channels") || !doc["channels"].is_array())
        return "\"channels\" is missing or not a list";
    if (doc["channels"].empty())
        return "\"channels\" lists no channel";
    for (const json& item : doc["channels"]) {
        const std::string problem = ChannelFromJson(item, parsed);
        if (!problem.empty())
            return problem;
    }
    config = parsed;
    return {};
}
