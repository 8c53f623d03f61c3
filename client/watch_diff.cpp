#include "client/watch_diff.h"

namespace {

using orvex::Channel;
using orvex::Event;
using orvex::Field;

struct SWatchedField {
    Field field;
    int (*Value)(const Channel&);
};

int KnownMask(const Channel& c)
{
    return (c.output_known ? 1 : 0) | (c.current_known ? 2 : 0) | (c.trigger_known ? 4 : 0) | (c.boost_known ? 8 : 0);
}

// Bits as the C interface's ORVEX_KNOWN_*; the rest in the order of the report.
const SWatchedField WATCHED[] = {
    {Field::known, KnownMask},
    {Field::output, [](const Channel& c) { return int{c.output_on}; }},
    {Field::current, [](const Channel& c) { return c.current_ma; }},
    {Field::max_current, [](const Channel& c) { return c.max_current_ma; }},
    {Field::max_current_auto, [](const Channel& c) { return int{c.max_current_auto}; }},
    {Field::trigger, [](const Channel& c) { return int{c.trigger.on}; }},
    {Field::source, [](const Channel& c) { return int{c.trigger.external}; }},
    {Field::frequency, [](const Channel& c) { return c.trigger.frequency_hz; }},
    {Field::mode, [](const Channel& c) { return int{c.trigger.edge}; }},
    {Field::polarity, [](const Channel& c) { return int{c.trigger.low_or_falling}; }},
    {Field::delay, [](const Channel& c) { return c.trigger.delay; }},
    {Field::delay_unit, [](const Channel& c) { return int{c.trigger.delay_ms}; }},
    {Field::duration, [](const Channel& c) { return c.trigger.duration; }},
    {Field::duration_unit, [](const Channel& c) { return int{c.trigger.duration_ms}; }},
    {Field::boost, [](const Channel& c) { return int{c.boost_on}; }},
    {Field::boost_percent, [](const Channel& c) { return c.boost_percent; }},
};

Event LampEvent(int nChannel, orvex::Lamp before, orvex::Lamp now)
{
    return Event{now == orvex::Lamp::normal ? Event::Kind::lamp_normal : Event::Kind::lamp_fault, nChannel, Field::lamp,
                 static_cast<int>(before), static_cast<int>(now)};
}

} // namespace

std::vector<Event> DiffConfigurations(const orvex::Configuration* pBefore, const orvex::Configuration& now)
{
    std::vector<Event> faults, recovered, changed;
    for (const Channel& c : now.channels) {
        const orvex::Lamp before = pBefore ? pBefore->channel(c.number).lamp : orvex::Lamp::normal;
        if (c.lamp != before)
            (c.lamp == orvex::Lamp::normal ? recovered : faults).push_back(LampEvent(c.number, before, c.lamp));
    }
    // Channel faults after the lamps: a lamp fault is the more specific news.
    for (const Channel& c : now.channels) {
        const bool bBefore = pBefore && pBefore->channel(c.number).channel_fault;
        if (c.channel_fault != bBefore)
            (c.channel_fault ? faults : recovered)
                .push_back(Event{c.channel_fault ? Event::Kind::channel_fault : Event::Kind::channel_fault_cleared,
                                 c.number, Field::channel_fault, int{bBefore}, int{c.channel_fault}});
    }
    if (pBefore) {
        if (pBefore->device_number != now.device_number)
            changed.push_back(Event{Event::Kind::changed, 0, Field::device_number, pBefore->device_number, now.device_number});
        for (const Channel& c : now.channels) {
            const Channel& old = pBefore->channel(c.number);
            for (const SWatchedField& watched : WATCHED) {
                const int nOld = watched.Value(old);
                const int nNew = watched.Value(c);
                if (nOld != nNew)
                    changed.push_back(Event{Event::Kind::changed, c.number, watched.field, nOld, nNew});
            }
        }
    }
    faults.insert(faults.end(), recovered.begin(), recovered.end());
    faults.insert(faults.end(), changed.begin(), changed.end());
    return faults;
}

const char* orvex::to_string(Field field) noexcept
{
    static const char* const NAMES[] = {
        "lamp", "output", "current", "max_current", "max_current_auto", "trigger", "source", "frequency", "mode",
        "polarity", "delay", "delay_unit", "duration", "duration_unit", "boost", "boost_percent", "known",
        "device_number", "channel_fault",
    };
    const auto n = static_cast<size_t>(field);
    return n < sizeof NAMES / sizeof NAMES[0] ? NAMES[n] : "unknown";
}
