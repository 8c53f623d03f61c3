#pragma once
// Who changed what: every set command that reached the line service, accepted or not, leaves one
// line in the daemon's log, whichever front sent it, and is counted by front and result for the
// metrics. Reads change nothing and are left out.
//   audit: 2026-12-16T02:13:20.123Z front=mqtt source="panel-3" controller="top" set={"channels":[{"channel":3,"output":true}]} result=ok
// Text a client chose (its id, the controller's name) is quoted with JSON's escapes, so that no
// value can forge another field or line.

#include "bridge/bridge_log.h"
#include "bridge/line_service.h"
#include "bridge/metrics_text.h"

#include <array>
#include <chrono>
#include <mutex>
#include <string>

// The audit line's text after "audit: ".
std::string AuditText(std::chrono::system_clock::time_point when, const SControllerSnapshot& controller,
                      const SLineCommand& command, const SLineOutcome& outcome);
// What a set command sets, as compact JSON in the set document's own names.
std::string SetCommandText(const SSetCommand& set);

class CAuditLog : public ILineObserver {
public:
    using CCounts = std::array<std::array<long, LINE_RESULT_COUNT>, FRONT_COUNT>;

    explicit CAuditLog(CBridgeLog& log) : m_log(log) {}

    void StateKnown(const SControllerSnapshot&) override {}
    void LampChanged(const SControllerSnapshot&, const orvex::Event&) override {}
    void CommandDone(const SControllerSnapshot& controller, const SLineCommand& command, const SLineOutcome& outcome) override;

    CCounts Counts() const;

private:
    CBridgeLog& m_log;
    mutable std::mutex m_lock;
    CCounts m_counts{};
};
