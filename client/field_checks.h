#pragma once
// The check every value meets where it enters, against the field that carries it on the wire:
// a value that fits goes out exactly as given, one that does not is refused before anything is
// sent (orvex::Error invalid_argument naming what was wrong).

#include <cstdint>

struct SWireField {
    const char* pszWhat;
    int64_t nMin;
    int64_t nMax;
};

constexpr SWireField FIELD_CHANNEL{"channel", 1, 16};
constexpr SWireField FIELD_DEVICE_NUMBER{"device number", 1, 16};
constexpr SWireField FIELD_CURRENT{"current (mA)", 0, 65535};
constexpr SWireField FIELD_MAX_CURRENT{"maximum current (mA)", 0, 65535};
constexpr SWireField FIELD_FREQUENCY{"frequency (Hz)", 0, 255};
constexpr SWireField FIELD_DELAY{"delay", 0, 65535};
constexpr SWireField FIELD_DURATION{"duration", 0, 65535};
constexpr SWireField FIELD_BOOST_PERCENT{"boost percent", 0, 65535};
constexpr SWireField FIELD_FLAG{"flag", 0, 1};

// Returns the value, or throws invalid_argument "<what> must be MIN to MAX, got V".
int32_t CheckField(const SWireField& field, int64_t nValue);
