#pragma once
// The spin buttons have no buddy and keep their default reversed range, so the up arrow reports
// a change of -1. An accelerated change (an arrow held down) steps by one all the same, by its
// sign, in both columns alike.

#include <cstdint>

constexpr int32_t SpinStep(int32_t nValue, int nDelta)
{
    if (nDelta < 0)
        return nValue + 1;
    if (nDelta > 0)
        return nValue - 1;
    return nValue;
}

// The upper bound first, so that a maximum below nMin (a negative maximum typed by hand and
// taken into the table) can never let a value below nMin through.
constexpr int32_t BoundValue(int32_t nValue, int32_t nMin, int32_t nMax)
{
    if (nValue > nMax)
        nValue = nMax;
    if (nValue < nMin)
        nValue = nMin;
    return nValue;
}

// The ranges the spins keep; a typed number goes out as typed when its field carries it.
constexpr int32_t MAX_CURRENT_LIMIT = 400;  // mA, the maximum current set by hand
constexpr int32_t FREQUENCY_MIN = 1;
constexpr int32_t FREQUENCY_MAX = 100;      // Hz
constexpr int32_t TIMING_MAX = 1000;        // delay and duration, in their units
constexpr int32_t BOOST_PERCENT_MAX = 1000;
