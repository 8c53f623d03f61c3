#pragma once
// The check every value meets where it enters, against the field that carries it on the wire:
// a value that fits goes out exactly as given, one that does not is refused before anything is
// sent (orvex::Error invalid_argument naming what was wrong).

#include "model/channel_schema.h"

#include <cstdint>

struct SWireField {
    const char* pszWhat;
    int64_t nMin;
    int64_t nMax;
};

inline constexpr SWireField FIELD_CHANNEL{"channel", 1, CHANNEL_COUNT};
inline constexpr SWireField FIELD_DEVICE_NUMBER{"device number", 1, CHANNEL_COUNT};
// The ranges of the channel's values come from the schema.
constexpr SWireField WireField(const char* pszWhat, const SChannelField& field)
{
    return SWireField{pszWhat, field.nMin, field.nMax};
}
inline constexpr SWireField FIELD_CURRENT = WireField("current (mA)", ChannelField("current"));
inline constexpr SWireField FIELD_MAX_CURRENT = WireField("maximum current (mA)", ChannelField("max_current"));
inline constexpr SWireField FIELD_FREQUENCY = WireField("frequency (Hz)", ChannelField("frequency"));
inline constexpr SWireField FIELD_DELAY = WireField("delay", ChannelField("delay"));
inline constexpr SWireField FIELD_DURATION = WireField("duration", ChannelField("duration"));
inline constexpr SWireField FIELD_BOOST_PERCENT = WireField("boost percent", ChannelField("boost_percent"));
inline constexpr SWireField FIELD_FLAG{"flag", 0, 1};

// Returns the value, or throws invalid_argument "<what> must be MIN to MAX, got V".
int32_t CheckField(const SWireField& field, int64_t nValue);
