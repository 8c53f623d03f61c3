#include "bridge/command_runner.h"

#include <optional>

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

void RunSetCommand(orvex::Controller& controller, const SSetCommand& command, SCommandProgress& progress)
{
    if (command.strApply) {
        progress.nAccepted += controller.apply(*command.strApply);
        return;
    }

    std::optional<orvex::Configuration> now;
    for (const SChannelChange& change : command.channels)
        if (NeedsRead(change) && !now)
            now = controller.read_config();
    std::vector<SChannelPlan> plans;
    for (const SChannelChange& change : command.channels)
        plans.push_back(PlanOf(change, now ? &*now : nullptr));

    for (const SChannelPlan& plan : plans) {
        const SChannelChange& c = *plan.pChange;
        const int n = c.nChannel;
        if (c.maxCurrentAuto == true)
            RunStep(n, progress, [&] { progress.measured[std::to_string(n)] = controller.auto_max_current(n); });
        else if (c.maxCurrent)
            RunStep(n, progress, [&] { controller.set_max_current(n, *c.maxCurrent); });
        if (c.current)
            RunStep(n, progress, [&] { controller.set_current(n, *c.current); });
        if (c.output)
            RunStep(n, progress, [&] { controller.set_output(n, *c.output); });
        if (plan.trigger)
            RunStep(n, progress, [&] { controller.set_trigger(n, *plan.trigger); });
        if (plan.boostOn == true)
            RunStep(n, progress, [&] { controller.boost_on(n, plan.nBoostPercent); });
        else if (plan.boostOn == false)
            RunStep(n, progress, [&] { controller.boost_off(n); });
    }
    if (command.deviceNumber)
        RunStep(0, progress, [&] { controller.set_device_number(*command.deviceNumber); });
}
