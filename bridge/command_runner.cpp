#include "bridge/command_runner.h"

#include <optional>
#include <vector>

namespace {

using orvex::Error;
using orvex::ErrorKind;

bool NeedsRead(const SChannelChange& change)
{
    return (change.bTriggerGiven && !change.bTriggerComplete) || (change.boost == true && !change.boostPercent) ||
           (change.boostPercent && !change.boost);
}

// What goes out for one channel, settled before the first command is sent.
struct SChannelPlan {
    const SChannelChange* pChange = nullptr;
    std::optional<orvex::Trigger> trigger;
    std::optional<bool> boostOn;
    int nBoostPercent = 0;
};

SChannelPlan PlanOf(const SChannelChange& change, const orvex::Configuration* pNow)
{
    SChannelPlan plan;
    plan.pChange = &change;
    if (change.bTriggerGiven)
        plan.trigger = change.trigger.applied_to(pNow ? pNow->channel(change.nChannel).trigger : orvex::Trigger{});
    if (change.boost || change.boostPercent) {
        const bool bOnNow = pNow != nullptr && pNow->channel(change.nChannel).boost_on;
        plan.boostOn = change.boost.value_or(bOnNow);
        plan.nBoostPercent = change.boostPercent.value_or(pNow ? pNow->channel(change.nChannel).boost_percent : 0);
        if (!change.boost && !bOnNow)
            throw Error(ErrorKind::invalid_argument,
                        "channel " + std::to_string(change.nChannel) +
                            ": the boost is off; send \"boost\": true with \"boost_percent\"",
                        change.nChannel);
    }
    return plan;
}

// Runs one step; an error without a channel of its own gets the step's.
template <typename Step>
void RunStep(int nChannel, SCommandProgress& progress, Step step)
{
    try {
        step();
        ++progress.nAccepted;
    } catch (const Error& e) {
        if (e.channel() != 0 || nChannel == 0)
            throw;
        throw Error(e.kind(), e.what(), nChannel);
    }
}

} // namespace

void CheckSetCommand(const SSetCommand& command, const orvex::Configuration* pKnown)
{
    for (const SChannelChange& c : command.channels) {
        if (!c.current || c.maxCurrentAuto == true)
            continue;  // a measured maximum is not known before it is measured
        std::optional<int> max = c.maxCurrent;
        if (!max && pKnown != nullptr && pKnown->channel(c.nChannel).current_known)
            max = pKnown->channel(c.nChannel).max_current_ma;
        if (max && *c.current > *max)
            throw Error(ErrorKind::invalid_argument,
                        "channel " + std::to_string(c.nChannel) + ": \"current\" " + std::to_string(*c.current) +
                            " is above the maximum current " + std::to_string(*max),
                        c.nChannel);
    }
}

void RunSetCommand(orvex::Controller& controller, const SSetCommand& command, SCommandProgress& progress)
{
    std::optional<orvex::Configuration>& state = progress.state;
    if (command.apply) {
        try {
            progress.nAccepted += controller.apply(*command.apply);
        } catch (...) {
            progress.bStateUncertain = true;
            throw;
        }
        if (state) {
            for (const orvex::Channel& given : command.apply->channels) {
                orvex::Channel& c = state->channel(given.number);
                const orvex::Lamp lamp = c.lamp;
                const int nMeasured = c.max_current_ma;
                c = given;
                c.lamp = lamp;
                c.output_known = c.current_known = c.trigger_known = c.boost_known = true;
                if (given.max_current_auto) {
                    c.max_current_ma = nMeasured;
                    progress.bStateUncertain = true;
                }
            }
        }
        return;
    }

    CheckSetCommand(command, state ? &*state : nullptr);
    std::optional<orvex::Configuration> read;
    const orvex::Configuration* pNow = state ? &*state : nullptr;
    for (const SChannelChange& change : command.channels)
        if (NeedsRead(change) && pNow == nullptr) {
            read = controller.read_config();
            pNow = &*read;
        }
    std::vector<SChannelPlan> plans;
    for (const SChannelChange& change : command.channels)
        plans.push_back(PlanOf(change, pNow));

    // What the controller does with each accepted command, on the known state.
    auto Channel = [&](int n) -> orvex::Channel* { return state ? &state->channel(n) : nullptr; };
    auto Clamp = [&](int n) {
        if (orvex::Channel* p = Channel(n); p && p->current_ma > p->max_current_ma)
            p->current_ma = p->max_current_ma;
    };
    for (const SChannelPlan& plan : plans) {
        const SChannelChange& c = *plan.pChange;
        const int n = c.nChannel;
        if (c.maxCurrentAuto == true)
            RunStep(n, progress, [&] {
                const int nMeasured = controller.auto_max_current(n);
                progress.measured.emplace_back(n, nMeasured);
                if (orvex::Channel* p = Channel(n)) {
                    p->max_current_ma = nMeasured;
                    p->max_current_auto = true;
                    Clamp(n);
                }
            });
        else if (c.maxCurrent)
            RunStep(n, progress, [&] {
                controller.set_max_current(n, *c.maxCurrent);
                if (orvex::Channel* p = Channel(n)) {
                    p->max_current_ma = *c.maxCurrent;
                    p->max_current_auto = false;
                    Clamp(n);
                }
            });
        // A current beside a measurement is checked against the measured maximum before it is
        // sent; the measurement stands.
        if (c.current && c.maxCurrentAuto == true && !progress.measured.empty() && progress.measured.back().first == n &&
            *c.current > progress.measured.back().second)
            throw Error(ErrorKind::invalid_argument,
                        "channel " + std::to_string(n) + ": \"current\" " + std::to_string(*c.current) +
                            " is above the measured maximum current " + std::to_string(progress.measured.back().second) +
                            "; it was not sent",
                        n);
        if (c.current)
            RunStep(n, progress, [&] {
                controller.set_current(n, *c.current);
                if (orvex::Channel* p = Channel(n)) {
                    p->current_ma = *c.current;
                    p->current_known = true;
                }
            });
        if (c.output)
            RunStep(n, progress, [&] {
                controller.set_output(n, *c.output);
                if (orvex::Channel* p = Channel(n)) {
                    p->output_on = *c.output;
                    p->output_known = true;
                }
            });
        if (plan.trigger)
            RunStep(n, progress, [&] {
                controller.set_trigger(n, *plan.trigger);
                if (orvex::Channel* p = Channel(n)) {
                    p->trigger = *plan.trigger;
                    p->trigger_known = true;
                }
            });
        if (plan.boostOn)
            RunStep(n, progress, [&] {
                if (*plan.boostOn)
                    controller.boost_on(n, plan.nBoostPercent);
                else
                    controller.boost_off(n);
                if (orvex::Channel* p = Channel(n)) {
                    p->boost_on = *plan.boostOn;
                    if (*plan.boostOn)
                        p->boost_percent = plan.nBoostPercent;
                    p->boost_known = true;
                }
            });
    }
    if (command.deviceNumber)
        RunStep(0, progress, [&] {
            controller.set_device_number(*command.deviceNumber);
            if (state)
                state->device_number = *command.deviceNumber;
        });
}
