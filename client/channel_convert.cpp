#include "client/channel_convert.h"

namespace {

orvex::Lamp LampOf(int32_t nState)
{
    // Any state other than normal and open is a short circuit.
    return nState == 0 ? orvex::Lamp::normal : nState == 1 ? orvex::Lamp::open : orvex::Lamp::short_circuit;
}

} // namespace

orvex::Channel ChannelOf(const SChannelSettings& r, int nChannel)
{
    orvex::Channel c;
    c.number = nChannel;
    c.output_known = r.nOutputValid != 0;
    c.current_known = r.nCurrentValid != 0;
    c.trigger_known = r.nTriggerValid != 0;
    c.boost_known = r.nBoostValid != 0;
    c.lamp = LampOf(r.nLampState);
    c.output_on = r.nOutputOn != 0;
    c.current_ma = r.nCurrent;
    c.max_current_ma = r.nMaxCurrent;
    c.max_current_auto = r.nMaxCurrentAuto != 0;
    c.trigger = orvex::Trigger{r.nTriggerOn != 0, r.nTriggerSource != 0, r.nFrequency, r.nTriggerMode != 0,
                               r.nTriggerPolarity != 0, r.nDelay, r.nDelayUnit != 0, r.nDuration,
                               r.nDurationUnit != 0};
    c.boost_on = r.nBoostOn != 0;
    c.boost_percent = r.nBoostPercent;
    return c;
}

SChannelSettings RecordOf(const orvex::Channel& c)
{
    SChannelSettings r{};
    r.nOutputValid = c.output_known;
    r.nLampState = static_cast<int32_t>(c.lamp);
    r.nOutputOn = c.output_on;
    r.nCurrentValid = c.current_known;
    r.nMaxCurrent = c.max_current_ma;
    r.nMaxCurrentAuto = c.max_current_auto;
    r.nCurrent = c.current_ma;
    r.nTriggerValid = c.trigger_known;
    r.nTriggerOn = c.trigger.on;
    r.nTriggerSource = c.trigger.external;
    r.nTriggerMode = c.trigger.edge;
    r.nTriggerPolarity = c.trigger.low_or_falling;
    r.nFrequency = c.trigger.frequency_hz;
    r.nDelay = c.trigger.delay;
    r.nDelayUnit = c.trigger.delay_ms;
    r.nDuration = c.trigger.duration;
    r.nDurationUnit = c.trigger.duration_ms;
    r.nBoostValid = c.boost_known;
    r.nBoostOn = c.boost_on;
    r.nBoostPercent = c.boost_percent;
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
    using orvex::Field;
    switch (field) {
    case Field::lamp: return static_cast<int>(c.lamp);
    case Field::output: return c.output_on;
    case Field::current: return c.current_ma;
    case Field::max_current: return c.max_current_ma;
    case Field::max_current_auto: return c.max_current_auto;
    case Field::trigger: return c.trigger.on;
    case Field::source: return c.trigger.external;
    case Field::frequency: return c.trigger.frequency_hz;
    case Field::mode: return c.trigger.edge;
    case Field::polarity: return c.trigger.low_or_falling;
    case Field::delay: return c.trigger.delay;
    case Field::delay_unit: return c.trigger.delay_ms;
    case Field::duration: return c.trigger.duration;
    case Field::duration_unit: return c.trigger.duration_ms;
    case Field::boost: return c.boost_on;
    case Field::boost_percent: return c.boost_percent;
    case Field::known:
        return (c.output_known ? 1 : 0) | (c.current_known ? 2 : 0) | (c.trigger_known ? 4 : 0) | (c.boost_known ? 8 : 0);
    case Field::channel_fault: return c.channel_fault;
    case Field::device_number: break;
    }
    return 0;
}
