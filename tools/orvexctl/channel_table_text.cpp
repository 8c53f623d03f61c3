#include "tools/orvexctl/channel_table_text.h"

#include "model/channel_schema.h"

#include <iomanip>
#include <string>
#include <vector>

namespace {

std::string Unit(int32_t n) { return n != 0 ? "ms" : "us"; }
std::string OnOff(int32_t n) { return n != 0 ? "on" : "off"; }
std::string Lamp(int32_t n) { return ChoiceName(ChannelField("lamp"), n); }

struct SColumn {
    const char* pszTitle;
    int nWidth;
    int32_t SChannelSettings::*pValid;
    std::string (*Format)(const SChannelSettings&);
};

const SColumn COLUMNS[] = {
    {"LAMP", 7, &SChannelSettings::nOutputValid, [](const SChannelSettings& r) { return Lamp(r.nLampState); }},
    {"OUTPUT", 7, &SChannelSettings::nOutputValid, [](const SChannelSettings& r) { return OnOff(r.nOutputOn); }},
    {"CURRENT", 8, &SChannelSettings::nCurrentValid, [](const SChannelSettings& r) { return std::to_string(r.nCurrent); }},
    {"MAX", 9, &SChannelSettings::nCurrentValid,
     [](const SChannelSettings& r) { return std::to_string(r.nMaxCurrent) + (r.nMaxCurrentAuto ? " auto" : ""); }},
    {"TRIGGER", 8, &SChannelSettings::nTriggerValid, [](const SChannelSettings& r) { return OnOff(r.nTriggerOn); }},
    {"SOURCE", 9, &SChannelSettings::nTriggerValid,
     [](const SChannelSettings& r) { return std::string(r.nTriggerSource ? "external" : "internal"); }},
    {"FREQ", 5, &SChannelSettings::nTriggerValid, [](const SChannelSettings& r) { return std::to_string(r.nFrequency); }},
    {"MODE", 6, &SChannelSettings::nTriggerValid,
     [](const SChannelSettings& r) { return std::string(r.nTriggerMode ? "edge" : "level"); }},
    {"POLARITY", 9, &SChannelSettings::nTriggerValid,
     [](const SChannelSettings& r) { return std::string(r.nTriggerPolarity ? "low" : "high"); }},
    {"DELAY", 8, &SChannelSettings::nTriggerValid,
     [](const SChannelSettings& r) { return std::to_string(r.nDelay) + Unit(r.nDelayUnit); }},
    {"DURATION", 9, &SChannelSettings::nTriggerValid,
     [](const SChannelSettings& r) { return std::to_string(r.nDuration) + Unit(r.nDurationUnit); }},
    {"BOOST", 0, &SChannelSettings::nBoostValid,
     [](const SChannelSettings& r) { return r.nBoostOn ? "on " + std::to_string(r.nBoostPercent) + "%" : std::string("off"); }},
};

} // namespace

void PrintChannelTable(std::ostream& out, const CChannelTable& table, int32_t nAddress,
                       const std::array<bool, CHANNEL_COUNT>& channelFault)
{
    out << "device " << nAddress << "\n";
    out << std::left << std::setw(4) << "CH";
    for (const SColumn& column : COLUMNS)
        out << std::setw(column.nWidth) << column.pszTitle;
    out << "\n";
    for (int n = 1; n <= CHANNEL_COUNT; ++n) {
        const SChannelSettings& record = table[n - 1];
        out << std::setw(4) << n;
        for (const SColumn& column : COLUMNS)
            out << std::setw(column.nWidth) << (record.*column.pValid ? column.Format(record) : std::string("-"));
        out << "\n";
    }
    for (int n = 1; n <= CHANNEL_COUNT; ++n)
        if (channelFault[n - 1])
            out << "channel " << n << ": fault reported by the controller\n";
}
