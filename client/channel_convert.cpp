#include "client/channel_convert.h"

#include <string_view>

namespace {

using orvex::Channel;

// Where each row of the schema lives in the public record, in the schema's order.
struct SChannelAccess {
    const char* pszKey;
    int32_t (*Get)(const Channel&);
    void (*Set)(Channel&, int32_t);
};

constexpr SChannelAccess ACCESS[] = {
    {"output", [](const Channel& c) { return int32_t{c.output_on}; }, [](Channel& c, int32_t n) { c.output_on = n != 0; }},
    {"lamp", [](const Channel& c) { return static_cast<int32_t>(c.lamp); },
     // Any state other than normal and open is a short circuit.
     [](Channel& c, int32_t n) { c.lamp = n == 0 ? orvex::Lamp::normal : n == 1 ? orvex::Lamp::open : orvex::Lamp::short_circuit; }},
    {"current", [](const Channel& c) { return int32_t{c.current_ma}; }, [](Channel& c, int32_t n) { c.current_ma = n; }},
    {"max_current", [](const Channel& c) { return int32_t{c.max_current_ma}; }, [](Channel& c, int32_t n) { c.max_current_ma = n; }},
    {"max_current_auto", [](const Channel& c) { return int32_t{c.max_current_auto}; },
     [](Channel& c, int32_t n) { c.max_current_auto = n != 0; }},
    {"trigger", [](const Channel& c) { return int32_t{c.trigger.on}; }, [](Channel& c, int32_t n) { c.trigger.on = n != 0; }},
    {"source", [](const Channel& c) { return int32_t{c.trigger.external}; },
     [](Channel& c, int32_t n) { c.trigger.external = n != 0; }},
    {"frequency", [](const Channel& c) { return int32_t{c.trigger.frequency_hz}; },
     [](Channel& c, int32_t n) { c.trigger.frequency_hz = n; }},
    {"mode", [](const Channel& c) { return int32_t{c.trigger.edge}; }, [](Channel& c, int32_t n) { c.trigger.edge = n != 0; }},
    {"polarity", [](const Channel& c) { return int32_t{c.trigger.low_or_falling}; },
     [](Channel& c, int32_t n) { c.trigger.low_or_falling = n != 0; }},
    {"delay", [](const Channel& c) { return int32_t{c.trigger.delay}; }, [](Channel& c, int32_t n) { c.trigger.delay = n; }},
    {"delay_unit", [](const Channel& c) { return int32_t{c.trigger.delay_ms}; },
     [](Channel& c, int32_t n) { c.trigger.delay_ms = n != 0; }},
    {"duration", [](const Channel& c) { return int32_t{c.trigger.duration}; }, [](Channel& c, int32_t n) { c.trigger.duration = n; }},
    {"duration_unit", [](const Channel& c) { return int32_t{c.trigger.duration_ms}; },
     [](Channel& c, int32_t n) { c.trigger.duration_ms = n != 0; }},
    {"boost", [](const Channel& c) { return int32_t{c.boost_on}; }, [](Channel& c, int32_t n) { c.boost_on = n != 0; }},
    {"boost_percent", [](const Channel& c) { return int32_t{c.boost_percent}; }, [](Channel& c, int32_t n) { c.boost_percent = n; }},
    {"channel_fault", [](const Channel& c) { return int32_t{c.channel_fault}; },
     [](Channel& c, int32_t n) { c.channel_fault = n != 0; }},
};

constexpr bool AccessFollowsSchema()
{
    if (sizeof ACCESS / sizeof ACCESS[0] != static_cast<size_t>(CHANNEL_FIELD_COUNT))
        return false;
    for (int i = 0; i < CHANNEL_FIELD_COUNT; ++i)
        if (std::string_view(ACCESS[i].pszKey) != CHANNEL_FIELDS[i].pszKey)
            return false;
    return true;
}
static_assert(AccessFollowsSchema(), "one accessor per schema row, in the schema's order");

constexpr bool Channel::*GROUP_KNOWN_IN_CHANNEL[FIELD_GROUP_COUNT] = {&Channel::output_known, &Channel::current_known,
                                                                      &Channel::trigger_known, &Channel::boost_known};

const SChannelAccess& AccessOf(const SChannelField& field)
{
    return ACCESS[&field - CHANNEL_FIELDS];
}

// The public header spells the wire limits and defaults for its readers; they are the schema's.
static_assert(orvex::value16_max == WIRE_WORD_MAX && orvex::frequency_max == WIRE_BYTE_MAX);
static_assert(orvex::channel_count == CHANNEL_COUNT && orvex::channel_max == CHANNEL_COUNT);
static_assert(orvex::frequency_max == ChannelField("frequency").nMax);
static_assert(orvex::value16_max == ChannelField("current").nMax && orvex::value16_max == ChannelField("max_current").nMax &&
              orvex::value16_max == ChannelField("delay").nMax && orvex::value16_max == ChannelField("duration").nMax &&
              orvex::value16_max == ChannelField("boost_percent").nMax);
static_assert(Channel{}.max_current_ma == ChannelField("max_current").nDefault &&
              Channel{}.current_ma == ChannelField("current").nDefault &&
              Channel{}.boost_percent == ChannelField("boost_percent").nDefault &&
              Channel{}.trigger.frequency_hz == ChannelField("frequency").nDefault &&
              Channel{}.trigger.delay == ChannelField("delay").nDefault &&
              Channel{}.trigger.duration == ChannelField("duration").nDefault);
static_assert(static_cast<int>(orvex::Lamp::short_circuit) + 1 == ChannelField("lamp").choices.nCount);
static_assert(static_cast<int>(orvex::Event::Kind::lamp_fault) == EVENT_LAMP_FAULT &&
              static_cast<int>(orvex::Event::Kind::lamp_normal) == EVENT_LAMP_NORMAL &&
              static_cast<int>(orvex::Event::Kind::changed) == EVENT_CHANGED &&
              static_cast<int>(orvex::Event::Kind::channel_fault) == EVENT_CHANNEL_FAULT &&
              static_cast<int>(orvex::Event::Kind::channel_fault_cleared) == EVENT_CHANNEL_FAULT_CLEARED);
static_assert(static_cast<int>(orvex::Field::known) == FIELD_NUMBER_KNOWN &&
              static_cast<int>(orvex::Field::device_number) == FIELD_NUMBER_DEVICE_NUMBER &&
              static_cast<int>(orvex::Field::channel_fault) + 1 == FIELD_NUMBER_COUNT);

} // namespace

int32_t FieldValue(const Channel& channel, const SChannelField& field) { return AccessOf(field).Get(channel); }

void SetFieldValue(Channel& channel, const SChannelField& field, int32_t nValue) { AccessOf(field).Set(channel, nValue); }

int32_t KnownMask(const Channel& channel)
{
    int32_t nMask = 0;
    for (int g = 0; g < FIELD_GROUP_COUNT; ++g)
        nMask |= channel.*GROUP_KNOWN_IN_CHANNEL[g] ? KnownBit(static_cast<EFieldGroup>(g)) : 0;
    return nMask;
}

Channel ChannelOf(const SChannelSettings& r, int nChannel)
{
    Channel c;
    c.number = nChannel;
    for (int g = 0; g < FIELD_GROUP_COUNT; ++g)
        c.*GROUP_KNOWN_IN_CHANNEL[g] = r.*GROUP_KNOWN[g] != 0;
    for (const SChannelField& field : CHANNEL_FIELDS)
        if (field.pMember != nullptr)
            SetFieldValue(c, field, r.*field.pMember);
    return c;
}

SChannelSettings RecordOf(const Channel& c)
{
    SChannelSettings r{};
    for (int g = 0; g < FIELD_GROUP_COUNT; ++g)
        r.*GROUP_KNOWN[g] = c.*GROUP_KNOWN_IN_CHANNEL[g] ? 1 : 0;
    for (const SChannelField& field : CHANNEL_FIELDS)
        if (field.pMember != nullptr)
            r.*field.pMember = FieldValue(c, field);
    return r;
}

orvex::Configuration ConfigurationOf(const CChannelTable& table, int32_t nDeviceNumber,
                                     const std::array<bool, CHANNEL_COUNT>& channelFault)
{
    orvex::Configuration config;
    config.device_number = nDeviceNumber;
    for (int n = 1; n <= CHANNEL_COUNT; ++n) {
        config.channels[n - 1] = ChannelOf(table[n - 1], n);
        config.channels[n - 1].channel_fault = channelFault[n - 1];
    }
    return config;
}

std::array<bool, CHANNEL_COUNT> ChannelFaultsOf(const orvex::Configuration& config)
{
    std::array<bool, CHANNEL_COUNT> faults{};
    for (int n = 1; n <= CHANNEL_COUNT; ++n)
        faults[n - 1] = config.channels[n - 1].channel_fault;
    return faults;
}

CChannelTable TableOf(const orvex::Configuration& config)
{
    CChannelTable table{};
    for (int n = 1; n <= CHANNEL_COUNT; ++n)
        table[n - 1] = RecordOf(config.channels[n - 1]);
    return table;
}

STriggerTiming TimingOf(const orvex::Trigger& t)
{
    return STriggerTiming{t.on, t.external, t.frequency_hz, t.edge, t.low_or_falling,
                          t.delay_ms, t.delay, t.duration_ms, t.duration};
}

int FieldValue(const orvex::Channel& c, orvex::Field field)
{
    if (static_cast<int>(field) == FIELD_NUMBER_KNOWN)
        return KnownMask(c);
    for (const SChannelField& row : CHANNEL_FIELDS)
        if (row.nField == static_cast<int>(field))
            return FieldValue(c, row);
    return 0;  // the device number is no channel's
}
