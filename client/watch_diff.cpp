#include "client/watch_diff.h"

#include "client/channel_convert.h"

namespace {

using orvex::Channel;
using orvex::Event;
using orvex::Field;

Event EventOf(EWatchEvent kind, int nChannel, int nField, int nOld, int nNew)
{
    return Event{static_cast<Event::Kind>(kind), nChannel, static_cast<Field>(nField), nOld, nNew};
}

} // namespace

std::vector<Event> DiffConfigurations(const orvex::Configuration* pBefore, const orvex::Configuration& now)
{
    std::vector<Event> faults, recovered, changed;
    // Fault fields (lamp, then channel fault: the lamp is the more specific news), with every
    // channel's fault before the next field's; without an earlier read, from their defaults.
    for (const SChannelField& field : CHANNEL_FIELDS) {
        if (field.eventSet == EVENT_CHANGED)
            continue;
        for (const Channel& c : now.channels) {
            const int nBefore = pBefore ? FieldValue(pBefore->channel(c.number), field) : field.nDefault;
            const int nNow = FieldValue(c, field);
            if (nNow != nBefore)
                (nNow != 0 ? faults : recovered)
                    .push_back(EventOf(nNow != 0 ? field.eventSet : field.eventCleared, c.number, field.nField, nBefore, nNow));
        }
    }
    if (pBefore) {
        if (pBefore->device_number != now.device_number)
            changed.push_back(EventOf(EVENT_CHANGED, 0, FIELD_NUMBER_DEVICE_NUMBER, pBefore->device_number, now.device_number));
        for (const Channel& c : now.channels) {
            const Channel& old = pBefore->channel(c.number);
            // The known groups first, then the values in the order of the report.
            if (KnownMask(old) != KnownMask(c))
                changed.push_back(EventOf(EVENT_CHANGED, c.number, FIELD_NUMBER_KNOWN, KnownMask(old), KnownMask(c)));
            for (const SChannelField& field : CHANNEL_FIELDS) {
                if (field.eventSet != EVENT_CHANGED)
                    continue;
                const int nOld = FieldValue(old, field);
                const int nNew = FieldValue(c, field);
                if (nOld != nNew)
                    changed.push_back(EventOf(EVENT_CHANGED, c.number, field.nField, nOld, nNew));
            }
        }
    }
    faults.insert(faults.end(), recovered.begin(), recovered.end());
    faults.insert(faults.end(), changed.begin(), changed.end());
    return faults;
}

const char* orvex::to_string(Field field) noexcept
{
    const char* pszName = FieldName(static_cast<int>(field));
    return pszName != nullptr ? pszName : "unknown";
}
