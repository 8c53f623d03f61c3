#include "bridge/line_service.h"

const char* FrontName(EFront front)
{
    switch (front) {
    case EFront::Mqtt: return "mqtt";
    case EFront::Modbus: return "modbus";
    case EFront::Recipe: return "recipe";
    }
    return "?";
}

const char* LineResultName(ELineResult result)
{
    static constexpr const char* NAMES[] = {"ok", "refused", "timeout", "unreachable", "busy",
                                            "expired", "shutting_down", "invalid", "failed"};
    const auto n = static_cast<size_t>(result);
    return n < std::size(NAMES) ? NAMES[n] : "?";
}
