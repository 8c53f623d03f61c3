#include "bridge/metrics_collector.h"

#include "orvex/controller.hpp"

#include <set>

void CMetricsCollector::CommandDone(const SControllerSnapshot& controller, const SLineCommand&, const SLineOutcome& outcome)
{
    std::lock_guard guard(m_lock);
    ++m_counts[controller.strId].commands[static_cast<size_t>(outcome.result)];
}

void CMetricsCollector::ReadDone(const SControllerSnapshot& controller, std::chrono::steady_clock::duration duration)
{
    std::lock_guard guard(m_lock);
    m_counts[controller.strId].reads.Add(duration);
}

SMetricsInput CMetricsCollector::Complete(std::vector<SLineMetrics> lines, const CAuditLog::CCounts& byFront)
{
    SMetricsInput input;
    input.strVersion = orvex::version();
    input.commandsByFront = byFront;
    std::set<std::string> configured;
    std::lock_guard guard(m_lock);
    for (SLineMetrics& line : lines)
        for (SControllerMetrics& c : line.controllers) {
            configured.insert(c.snapshot.strId);
            if (const auto it = m_counts.find(c.snapshot.strId); it != m_counts.end()) {
                c.commands = it->second.commands;
                c.reads = it->second.reads;
            }
        }
    std::erase_if(m_counts, [&](const auto& item) { return configured.count(item.first) == 0; });
    input.lines = std::move(lines);
    return input;
}
