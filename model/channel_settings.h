#pragma once
// One record per controller channel, as last reported by the controller or last accepted by it.

#include <array>
#include <cstdint>

// Twenty 32-bit fields in four groups; each group's known-flag says whether the controller has
// reported it, and a group that is not known is shown disabled.
struct SChannelSettings {
    int32_t nOutputValid;
    int32_t nLampState;        // 0 normal, 1 open circuit, anything else short circuit
    int32_t nOutputOn;
    int32_t nCurrentValid;
    int32_t nMaxCurrent;       // mA
    int32_t nMaxCurrentAuto;   // 1 found by the controller, 0 set by hand
    int32_t nCurrent;          // mA, 0 up to nMaxCurrent
    int32_t nTriggerValid;
    int32_t nTriggerOn;
    int32_t nTriggerSource;    // 0 internal, else external
    int32_t nTriggerMode;      // 0 level, else edge
    int32_t nTriggerPolarity;  // 0 high level / rising edge, else low level / falling edge
    int32_t nFrequency;        // Hz
    int32_t nDelay;            // in nDelayUnit
    int32_t nDelayUnit;        // 0 microseconds, else milliseconds
    int32_t nDuration;         // in nDurationUnit
    int32_t nDurationUnit;     // 0 microseconds, else milliseconds
    int32_t nBoostValid;
    int32_t nBoostOn;
    int32_t nBoostPercent;

    bool operator==(const SChannelSettings&) const = default;
};

constexpr int CHANNEL_COUNT = 16;

// Element n - 1 holds channel n.
using CChannelTable = std::array<SChannelSettings, CHANNEL_COUNT>;

void ResetChannel(SChannelSettings& record);
void ResetTable(CChannelTable& table);

// True for the channel numbers that address a record (1 to 16).
constexpr bool IsChannelNumber(int nChannel) { return nChannel >= 1 && nChannel <= CHANNEL_COUNT; }
