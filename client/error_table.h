#pragma once
// The one table of failure kinds: each kind's name and its C interface code. What a tool makes
// of a kind (orvexctl's exit status) is the tool's.

#include "orvex/errors.hpp"

struct SErrorKindInfo {
    orvex::ErrorKind kind;
    const char* pszName;
    int nCode;  // ORVEX_E_* of the C interface
};

inline constexpr SErrorKindInfo ERROR_KINDS[] = {
    {orvex::ErrorKind::invalid_argument, "invalid_argument", -1},
    {orvex::ErrorKind::closed, "closed", -2},
    {orvex::ErrorKind::port_open_failed, "port_open_failed", -3},
    {orvex::ErrorKind::port_lost, "port_lost", -4},
    {orvex::ErrorKind::timeout, "timeout", -5},
    {orvex::ErrorKind::malformed, "malformed", -6},
    {orvex::ErrorKind::refused, "refused", -7},
    {orvex::ErrorKind::buffer_too_small, "buffer_too_small", -8},
    {orvex::ErrorKind::system, "system", -9},
};

constexpr const SErrorKindInfo& ErrorKindInfo(orvex::ErrorKind kind)
{
    for (const SErrorKindInfo& info : ERROR_KINDS)
        if (info.kind == kind)
            return info;
    return ERROR_KINDS[sizeof ERROR_KINDS / sizeof ERROR_KINDS[0] - 1];
}

// The entry of a C code, or null for 0 and unknown codes.
const SErrorKindInfo* ErrorKindOfCode(int nCode);
