#pragma once
// A property a fuzz target checks: libFuzzer reports the abort with the input that broke it.

#include <cstdlib>

inline void Require(bool bHolds)
{
    if (!bHolds)
        std::abort();
}
