#include "bridge/audit_log.h"

#include <nlohmann/json.hpp>

#include <ctime>

namespace {

std::string Quoted(const std::string& str)
{
    return nlohmann::json(str).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string UtcText(std::chrono::system_clock::time_point when)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char sz[64];
    std::snprintf(sz, sizeof sz, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return sz;
}

} // namespace

std::string SetCommandText(const SSetCommand& set)
{
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    if (!set.channels.empty()) {
        nlohmann::ordered_json channels = nlohmann::ordered_json::array();
        for (const SChannelChange& change : set.channels) {
            nlohmann::ordered_json c{{"channel", change.nChannel}};
            const auto put = [&c](const char* pszName, const auto& value) {
                if (value)
                    c[pszName] = *value;
            };
            put("output", change.output);
            put("current", change.current);
            put("max_current", change.maxCurrent);
            put("max_current_auto", change.maxCurrentAuto);
            const orvex::TriggerChange& t = change.trigger;
            put("trigger", t.on);
            put("source_external", t.external);
            put("frequency", t.frequency_hz);
            put("mode_edge", t.edge);
            put("polarity_low_or_falling", t.low_or_falling);
            put("delay", t.delay);
            put("delay_ms", t.delay_ms);
            put("duration", t.duration);
            put("duration_ms", t.duration_ms);
            put("boost", change.boost);
            put("boost_percent", change.boostPercent);
            channels.push_back(std::move(c));
        }
        doc["channels"] = std::move(channels);
    }
    if (set.deviceNumber)
        doc["device_number"] = *set.deviceNumber;
    if (set.apply)
        doc["apply"] = "a whole document";
    return doc.dump();
}

std::string AuditText(std::chrono::system_clock::time_point when, const SControllerSnapshot& controller,
                      const SLineCommand& command, const SLineOutcome& outcome)
{
    std::string str = UtcText(when) + " front=" + FrontName(command.origin.front) + " source=" +
                      Quoted(command.origin.strSource) + " controller=" + Quoted(controller.strId) + " set=" +
                      SetCommandText(command.set) + " result=" + LineResultName(outcome.result);
    if (outcome.nChannel != 0)
        str += " channel=" + std::to_string(outcome.nChannel);
    if (outcome.result != ELineResult::Accepted) {
        str += " accepted_steps=" + std::to_string(outcome.nAccepted);
        if (!outcome.strMessage.empty())
            str += " why=" + Quoted(outcome.strMessage);
    }
    return str;
}

void CAuditLog::CommandDone(const SControllerSnapshot& controller, const SLineCommand& command, const SLineOutcome& outcome)
{
    if (command.kind != SLineCommand::EKind::Set)
        return;
    m_log.Audit(AuditText(std::chrono::system_clock::now(), controller, command, outcome));
    std::lock_guard guard(m_lock);
    ++m_counts[static_cast<size_t>(command.origin.front)][static_cast<size_t>(outcome.result)];
}

CAuditLog::CCounts CAuditLog::Counts() const
{
    std::lock_guard guard(m_lock);
    return m_counts;
}
