/*
 * Builds the table of registers in a channel's block: three light features at fixed offsets, then
 * one register per schema field, with its unit and description joined on by key.
 * GigeChannelFeatures builds the table on first use and hands out that same vector afterwards;
 * GigeFeatureAt searches it by offset. Feature names are derived from the schema's keys, so
 * renaming a key also renames the feature.
 */
#include "bridge/gige_features.h"

#include <cctype>
#include <string_view>

namespace {

// What the schema does not say of a field: its unit and a line for the integrator.
struct SFieldText {
    std::string_view key;
    const char* pszUnit;
    const char* pszDescription;
};
constexpr SFieldText FIELD_TEXTS[] = {
    {"output", "", "the channel's output switched on"},
    {"lamp", "", "the lamp as the controller reports it"},
    {"current", "mA", "the set current, at most the channel's maximum"},
    {"max_current", "mA", "the channel's maximum current"},
    {"max_current_auto", "", "the maximum found by the controller rather than set by hand"},
    {"trigger", "", "the channel follows its trigger"},
    {"source", "", "the trigger's source: the internal frequency or the external input"},
    {"frequency", "Hz", "the internal trigger frequency"},
    {"mode", "", "the trigger acts on the level or the edge"},
    {"polarity", "", "high level or rising edge, or low level or falling edge"},
    {"delay", "", "the pulse's delay after its trigger, in the delay unit"},
    {"delay_unit", "", "the delay's unit"},
    {"duration", "", "the pulse's duration, in the duration unit"},
    {"duration_unit", "", "the duration's unit"},
    {"boost", "", "the brightness boost switched on"},
    {"boost_percent", "%", "the boost, in percent of the set current"},
    {"channel_fault", "", "the controller reports a fault on the channel"},
};

// Matches by characters, not by pointer, since key is a string_view. A field without an entry
// gives null, and BuildFeatures then uses an empty unit and the key itself as description.
const SFieldText* TextOf(const SChannelField& field)
{
    for (const SFieldText& text : FIELD_TEXTS)
        if (text.key == field.pszKey)
            return &text;
    return nullptr;
}

std::vector<SGigeFeature> BuildFeatures()
{
    std::vector<SGigeFeature> features = {
        {"LightBrightness", EGigeValue::Brightness, nullptr, 0x00, true, "%",
         "the current in percent of the channel's maximum current"},
        {"LightConnectionStatus", EGigeValue::ConnectionStatus, nullptr, 0x04, false, "",
         "Ready: lamp normal; NoConnect: lamp open; Error: lamp short; Sensing: not read yet"},
        {"LightCurrentRating", EGigeValue::CurrentRating, nullptr, 0x08, false, "A", "the channel's maximum current"},
    };
    // Offsets follow the schema's order: 0x40, 0x44, 0x48 and so on, so a field inserted before
    // others moves their registers. A block of 0x100 bytes has room for (0x100 - 0x40) / 4 = 48
    // fields before it would run into the next channel's.
    uint32_t nOffset = GIGE_FIELD_OFFSET;
    for (const SChannelField& field : CHANNEL_FIELDS) {
        const SFieldText* pText = TextOf(field);
        features.push_back(SGigeFeature{GigeFeatureName(field.pszKey), EGigeValue::Field, &field, nOffset, !field.bReported,
                                        pText ? pText->pszUnit : "", pText ? pText->pszDescription : field.pszKey});
        nOffset += 4;
    }
    return features;
}

// Drops characters that are neither letter nor digit and capitalises what follows them:
// "delay_unit" after "Orvex" gives "OrvexDelayUnit". Other letters keep their case.
std::string Camel(const char* psz, const char* pszPrefix)
{
    std::string str = pszPrefix;
    bool bUpper = true;
    for (; *psz != '\0'; ++psz) {
        if (!std::isalnum(static_cast<unsigned char>(*psz))) {
            bUpper = true;
            continue;
        }
        str += bUpper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*psz))) : *psz;
        bUpper = false;
    }
    return str;
}

} // namespace

const std::vector<SGigeFeature>& GigeChannelFeatures()
{
    static const std::vector<SGigeFeature> features = BuildFeatures();
    return features;
}

// Only a register's first byte matches: 0x42 gives null, as does the gap from 0x0C to 0x3F. The
// pointer stays good because the table is never changed once built.
const SGigeFeature* GigeFeatureAt(uint32_t nOffset)
{
    for (const SGigeFeature& feature : GigeChannelFeatures())
        if (feature.nOffset == nOffset)
            return &feature;
    return nullptr;
}

std::string GigeFeatureName(const char* pszKey) { return Camel(pszKey, "Orvex"); }
std::string GigeEntryName(const char* pszName) { return Camel(pszName, ""); }
std::string GigeSelectorEntry(int nChannel) { return "LightController" + std::to_string(nChannel); }
