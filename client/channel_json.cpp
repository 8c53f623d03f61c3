#include "client/channel_json.h"

#include "client/strict_json.h"

#include <nlohmann/json.hpp>


namespace {

using json = nlohmann::ordered_json;

json FieldToJson(const SChannelField& field, int32_t nValue)
{
    switch (field.kind) {
    case EFieldKind::Flag:
        return nValue != 0;
    case EFieldKind::Number:
        return nValue;
    case EFieldKind::Choice:
        return ChoiceName(field, nValue);
    }
    return nullptr;
}

constexpr const char* TOP_KEYS[] = {"address", "channels"};
constexpr const char* CHANNEL_NUMBER_KEY = "channel";

// "unknown field "curent" (did you mean "current"?)", among the keys of a channel entry or of the
// top level.
std::string UnknownField(const std::string& strKey, bool bInChannel)
{
    const std::string strText = "unknown field \"" + strKey + "\"";
    const auto meant = [&](const char* pszKnown) { return strText + " (did you mean \"" + pszKnown + "\"?)"; };
    if (!bInChannel) {
        for (const char* pszKnown : TOP_KEYS)
            if (IsMisspelling(strKey, pszKnown))
                return meant(pszKnown);
        return strText;
    }
    if (IsMisspelling(strKey, CHANNEL_NUMBER_KEY))
        return meant(CHANNEL_NUMBER_KEY);
    for (const SChannelField& field : CHANNEL_FIELDS)
        if (IsMisspelling(strKey, field.pszKey))
            return meant(field.pszKey);
    return strText;
}

// Empty on success.
std::string FieldFromJson(const SChannelField& field, const json& value, int32_t& nOut)
{
    const std::string where = std::string("\"") + field.pszKey + "\"";
    switch (field.kind) {
    case EFieldKind::Flag:
        if (!value.is_boolean())
            return where + " must be true or false";
        nOut = value.get<bool>() ? 1 : 0;
        return {};
    case EFieldKind::Number:
        if (!value.is_number_integer())
            return where + " must be a whole number";
        if (value.get<int64_t>() < field.nMin || value.get<int64_t>() > field.nMax)
            return where + " must be " + std::to_string(field.nMin) + " to " + std::to_string(field.nMax);
        nOut = static_cast<int32_t>(value.get<int64_t>());
        return {};
    case EFieldKind::Choice:
        if (value.is_string()) {
            for (int i = 0; i < field.choices.nCount; ++i)
                if (value.get<std::string>() == field.choices.ppszNames[i]) {
                    nOut = i;
                    return {};
                }
        }
        std::string choices;
        for (int i = 0; i < field.choices.nCount; ++i) {
            if (i > 0)
                choices += '|';
            choices += field.choices.ppszNames[i];
        }
        return where + " must be one of " + choices;
    }
    return where + " has an unknown kind";
}

std::string ChannelFromJson(const json& item, SConfiguration& config)
{
    if (!item.is_object())
        return "every entry of \"channels\" must be an object";
    if (!item.contains(CHANNEL_NUMBER_KEY)) {
        for (const auto& [key, value] : item.items())
            if (IsMisspelling(key, CHANNEL_NUMBER_KEY))
                return "a channel entry: " + UnknownField(key, true);
    }
    if (!item.contains(CHANNEL_NUMBER_KEY) || !item[CHANNEL_NUMBER_KEY].is_number_integer())
        return "a channel entry lacks its \"channel\" number";
    const int64_t nChannel = item["channel"].get<int64_t>();
    if (nChannel < 1 || nChannel > CHANNEL_COUNT)
        return "channel " + std::to_string(nChannel) + " is outside 1 to 16";
    const std::string where = "channel " + std::to_string(nChannel) + ": ";
    if (config.bPresent[nChannel - 1])
        return where + "listed twice";

    // A misspelt key is named as such, not as the field it leaves missing.
    for (const auto& [key, value] : item.items()) {
        (void)value;
        bool bKnown = key == CHANNEL_NUMBER_KEY;
        for (const SChannelField& field : CHANNEL_FIELDS)
            bKnown = bKnown || key == field.pszKey;
        if (!bKnown)
            return where + UnknownField(key, true);
    }

    SChannelSettings& record = config.table[nChannel - 1];
    for (const SChannelField& field : CHANNEL_FIELDS) {
        if (!item.contains(field.pszKey)) {
            if (field.bReported)
                continue;
            return where + "\"" + field.pszKey + "\" is missing";
        }
        // The channel fault is held beside the record.
        int32_t nFault = 0;
        int32_t& nValue = field.pMember != nullptr ? record.*field.pMember : nFault;
        const std::string problem = FieldFromJson(field, item[field.pszKey], nValue);
        if (!problem.empty())
            return where + problem;
        if (field.pMember == nullptr)
            config.channelFault[nChannel - 1] = nFault != 0;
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
    return ConfigurationDocument(table, nAddress, channelFault).dump(2) + "\n";
}

json ConfigurationDocument(const CChannelTable& table, int32_t nAddress, const std::array<bool, CHANNEL_COUNT>& channelFault)
{
    json doc;
    doc["address"] = nAddress;
    json channels = json::array();
    for (int n = 1; n <= CHANNEL_COUNT; ++n) {
        json item;
        item["channel"] = n;
        for (const SChannelField& field : CHANNEL_FIELDS)
            item[field.pszKey] =
                FieldToJson(field, field.pMember != nullptr ? table[n - 1].*field.pMember : int32_t{channelFault[n - 1]});
        channels.push_back(std::move(item));
    }
    doc["channels"] = std::move(channels);
    return doc;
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
            return UnknownField(key, false);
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
