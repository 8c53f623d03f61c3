#include "client/error_table.h"

const SErrorKindInfo* ErrorKindOfCode(int nCode)
{
    for (const SErrorKindInfo& info : ERROR_KINDS)
        if (info.nCode == nCode)
            return &info;
    return nullptr;
}

const char* orvex::to_string(ErrorKind kind) noexcept { return ErrorKindInfo(kind).pszName; }
