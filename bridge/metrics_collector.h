#pragma once
// What the metrics count beyond the line service's own counters: commands by controller and
// result, and the time reads take. Fed by the services as one of their observers; a scrape hands
// it the lines as they stand and gets the exposition's whole input back. A controller no longer
// configured (after a reload) loses its counts at the next scrape, so its series disappear.

#include "bridge/audit_log.h"
#include "bridge/line_service.h"
#include "bridge/metrics_text.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

class CMetricsCollector : public ILineObserver {
public:
    void StateKnown(const SControllerSnapshot&) override {}
    void LampChanged(const SControllerSnapshot&, const orvex::Event&) override {}
    void CommandDone(const SControllerSnapshot& controller, const SLineCommand& command, const SLineOutcome& outcome) override;
    void ReadDone(const SControllerSnapshot& controller, std::chrono::steady_clock::duration duration) override;

    // lines: ports, counters and snapshots as the services give them now.
    SMetricsInput Complete(std::vector<SLineMetrics> lines, const CAuditLog::CCounts& byFront);

private:
    struct SCounts {
        std::array<long, LINE_RESULT_COUNT> commands{};
        SDurationHistogram reads;
    };
    std::mutex m_lock;
    std::map<std::string, SCounts> m_counts;  // by controller id
};
