#include "client/field_checks.h"

#include "orvex/errors.hpp"

#include <string>

int32_t CheckField(const SWireField& field, int64_t nValue)
{
    if (nValue < field.nMin || nValue > field.nMax)
        throw orvex::Error(orvex::ErrorKind::invalid_argument, std::string(field.pszWhat) + " must be " +
                                                                   std::to_string(field.nMin) + " to " +
                                                                   std::to_string(field.nMax) + ", got " +
                                                                   std::to_string(nValue));
    return static_cast<int32_t>(nValue);
}
