#pragma once
// The seven commands the panel sends; the codes they carry are in model/param_codes.h.

#include "model/param_codes.h"
#include "protocol/frame.h"

#include <cstdint>

constexpr uint8_t CHANNEL_WHOLE_CONTROLLER = 0xFF;

// The controller answers these first codes with a report frame, every other code with one byte.
constexpr bool ExpectsReport(int nParam)
{
    return nParam == PARAM_READ_CONFIG || nParam == PARAM_MAX_CURRENT_AUTO;
}

// A configuration report as the controller sends it: the device number entry, then thirteen
// entries per channel (lamp, output, current, maximum, seven trigger and timing entries, boost
// switch and percent). A channel-fault entry makes it longer.
constexpr int CONFIG_REPORT_ENTRIES_PER_CHANNEL = 13;
constexpr int CONFIG_REPORT_LENGTH = FRAME_OVERHEAD + 4 * (1 + 16 * CONFIG_REPORT_ENTRIES_PER_CHANNEL);
// The automatic maximum's answer: one entry with the measured value.
constexpr int AUTO_MAX_REPORT_LENGTH = FRAME_OVERHEAD + 4;

// The fewest bytes the answer to a command with this first code takes on the wire.
constexpr int AnswerLength(int nParam)
{
    return nParam == PARAM_READ_CONFIG ? CONFIG_REPORT_LENGTH : nParam == PARAM_MAX_CURRENT_AUTO ? AUTO_MAX_REPORT_LENGTH : 1;
}

// Everything the trigger and timing command carries; all seven entries always go out.
struct STriggerTiming {
    bool bTriggerOn;
    bool bSourceExternal;
    int32_t nFrequency;     // Hz, sent as its low eight bits
    bool bEdgeMode;
    bool bLowOrFalling;
    bool bDelayMs;
    int32_t nDelay;
    bool bDurationMs;
    int32_t nDuration;
};

// Each builder addresses the low byte of nAddress; 16-bit values go out as their low 16 bits.
SCommandFrame SetOutputSwitch(int32_t nAddress, int nChannel, bool bOn);
SCommandFrame SetCurrent(int32_t nAddress, int nChannel, int32_t nCurrent);
SCommandFrame SetMaxCurrent(int32_t nAddress, int nChannel, bool bAutomatic, int32_t nMaxCurrent);
SCommandFrame SetTriggerTiming(int32_t nAddress, int nChannel, const STriggerTiming& trigger);
SCommandFrame SetBoost(int32_t nAddress, int nChannel, bool bOn, int32_t nPercent);
SCommandFrame SetDeviceNumber(int32_t nAddress, int32_t nNewNumber);
SCommandFrame ReadConfiguration(int32_t nAddress);
