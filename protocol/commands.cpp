#include "protocol/commands.h"

namespace {

uint8_t Channel(int nChannel) { return static_cast<uint8_t>(nChannel & 0xFF); }

SFrameEntry Flag(uint8_t byCode, int nChannel, bool bSet)
{
    return SFrameEntry{byCode, Channel(nChannel), 0, static_cast<uint8_t>(bSet ? 1 : 0)};
}

SCommandFrame Single(int32_t nAddress, const SFrameEntry& entry) { return BuildFrame(nAddress, &entry, 1); }

} // namespace

SCommandFrame SetOutputSwitch(int32_t nAddress, int nChannel, bool bOn)
{
    return Single(nAddress, Flag(PARAM_OUTPUT_SWITCH, nChannel, bOn));
}

SCommandFrame SetCurrent(int32_t nAddress, int nChannel, int32_t nCurrent)
{
    return Single(nAddress, MakeEntry16(PARAM_CURRENT, Channel(nChannel), nCurrent));
}

SCommandFrame SetMaxCurrent(int32_t nAddress, int nChannel, bool bAutomatic, int32_t nMaxCurrent)
{
    if (bAutomatic)
        return Single(nAddress, SFrameEntry{PARAM_MAX_CURRENT_AUTO, Channel(nChannel), 0, 0});
    return Single(nAddress, MakeEntry16(PARAM_MAX_CURRENT_MANUAL, Channel(nChannel), nMaxCurrent));
}

SCommandFrame SetTriggerTiming(int32_t nAddress, int nChannel, const STriggerTiming& t)
{
    const uint8_t ch = Channel(nChannel);
    const SFrameEntry entries[MAX_COMMAND_ENTRIES] = {
        Flag(PARAM_TRIGGER_SWITCH, nChannel, t.bTriggerOn),
        SFrameEntry{PARAM_TRIGGER_SOURCE, ch, static_cast<uint8_t>(t.bSourceExternal ? 1 : 0),
                    static_cast<uint8_t>(t.nFrequency & 0xFF)},
        SFrameEntry{PARAM_TRIGGER_MODE, ch, static_cast<uint8_t>(t.bEdgeMode ? 1 : 0),
                    static_cast<uint8_t>(t.bLowOrFalling ? 1 : 0)},
        Flag(PARAM_DELAY_UNIT, nChannel, t.bDelayMs),
        MakeEntry16(PARAM_DELAY, ch, t.nDelay),
        Flag(PARAM_DURATION_UNIT, nChannel, t.bDurationMs),
        MakeEntry16(PARAM_DURATION, ch, t.nDuration),
    };
    return BuildFrame(nAddress, entries, MAX_COMMAND_ENTRIES);
}

SCommandFrame SetBoost(int32_t nAddress, int nChannel, bool bOn, int32_t nPercent)
{
    const SFrameEntry entries[2] = {
        Flag(PARAM_BOOST_SWITCH, nChannel, bOn),
        MakeEntry16(PARAM_BOOST_PERCENT, Channel(nChannel), nPercent),
    };
    return BuildFrame(nAddress, entries, bOn ? 2 : 1);
}

SCommandFrame SetDeviceNumber(int32_t nAddress, int32_t nNewNumber)
{
    return Single(nAddress, MakeEntry16(PARAM_DEVICE_NUMBER, 0, nNewNumber));
}

SCommandFrame ReadConfiguration(int32_t nAddress)
{
    return Single(nAddress, SFrameEntry{PARAM_READ_CONFIG, CHANNEL_WHOLE_CONTROLLER, 0, 0});
}
