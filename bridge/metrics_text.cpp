#include "bridge/metrics_text.h"

#include <charconv>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

// Label values are controller ids and port paths: text a scraper must read back unchanged.
void AppendEscaped(std::string& out, const std::string& str)
{
    for (const char c : str) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

void AppendNumber(std::string& out, double value)
{
    char sz[32];
    const auto result = std::to_chars(sz, sz + sizeof sz, value);
    out.append(sz, result.ptr);
}

void AppendNumber(std::string& out, long value)
{
    char sz[24];
    const auto result = std::to_chars(sz, sz + sizeof sz, value);
    out.append(sz, result.ptr);
}

void AppendHeader(std::string& out, const char* pszName, const char* pszType, const char* pszHelp)
{
    out += "# HELP ";
    out += pszName;
    out += ' ';
    out += pszHelp;
    out += "\n# TYPE ";
    out += pszName;
    out += ' ';
    out += pszType;
    out += '\n';
}

// One sample: name{labels} value. Labels come as name/value pairs.
template <typename T>
void AppendSample(std::string& out, const char* pszName, std::initializer_list<std::pair<const char*, const std::string*>> labels,
                  T value)
{
    out += pszName;
    if (labels.size() != 0) {
        out += '{';
        bool bFirst = true;
        for (const auto& [pszLabel, pstrValue] : labels) {
            if (!bFirst)
                out += ',';
            bFirst = false;
            out += pszLabel;
            out += "=\"";
            AppendEscaped(out, *pstrValue);
            out += '"';
        }
        out += '}';
    }
    out += ' ';
    AppendNumber(out, value);
    out += '\n';
}

const std::array<std::string, orvex::channel_count + 1> CHANNEL_NAMES = [] {
    std::array<std::string, orvex::channel_count + 1> names;
    for (size_t i = 0; i < names.size(); ++i)
        names[i] = std::to_string(i);
    return names;
}();

// The per-channel gauges, as a table: a name, its help, and how to read it from a channel (no
// value when the controller has not told it yet).
struct SChannelGauge {
    const char* pszName;
    const char* pszHelp;
    bool (*read)(const orvex::Channel& channel, double& value);
};
constexpr SChannelGauge CHANNEL_GAUGES[] = {
    {"orvex_lamp_state", "Lamp state code: 0 normal, 1 open, 2 short circuit.",
     [](const orvex::Channel& c, double& v) { v = static_cast<int>(c.lamp); return true; }},
    {"orvex_channel_fault", "1 while the controller reports a fault on the channel.",
     [](const orvex::Channel& c, double& v) { v = c.channel_fault ? 1 : 0; return true; }},
    {"orvex_output_on", "1 while the channel's output is on.",
     [](const orvex::Channel& c, double& v) { v = c.output_on ? 1 : 0; return c.output_known; }},
    {"orvex_current_amperes", "The channel's set current.",
     [](const orvex::Channel& c, double& v) { v = c.current_ma / 1000.0; return c.current_known; }},
    {"orvex_max_current_amperes", "The channel's maximum current.",
     [](const orvex::Channel& c, double& v) { v = c.max_current_ma / 1000.0; return c.current_known; }},
};

// The per-line counters, as a table.
struct SLineCounter {
    const char* pszName;
    const char* pszType;
    const char* pszHelp;
    long (*read)(const SLineMetrics& line);
};
constexpr SLineCounter LINE_COUNTERS[] = {
    {"orvex_line_exchanges_total", "counter", "Exchanges (frame sent, answer awaited) on the line.",
     [](const SLineMetrics& l) { return l.counters.nExchanges; }},
    {"orvex_line_timeouts_total", "counter", "Exchanges whose answer did not come in time.",
     [](const SLineMetrics& l) { return l.counters.nTimeouts; }},
    {"orvex_line_malformed_total", "counter", "Answers that were not a well-formed frame.",
     [](const SLineMetrics& l) { return l.counters.nMalformed; }},
    {"orvex_line_crc_errors_total", "counter", "Answers whose CRC did not match.",
     [](const SLineMetrics& l) { return l.counters.nCrcErrors; }},
    {"orvex_line_reopenings_total", "counter", "Times the line was opened again after it was lost.",
     [](const SLineMetrics& l) { return l.counters.nReopenings; }},
    {"orvex_line_queue_length", "gauge", "Commands waiting for the line.",
     [](const SLineMetrics& l) { return static_cast<long>(l.counters.nQueued); }},
};

} // namespace

void SDurationHistogram::Add(Clock::duration duration)
{
    const double s = std::chrono::duration<double>(duration).count();
    sumS += s;
    for (size_t i = 0; i < READ_DURATION_BOUNDS.size(); ++i)
        if (s <= READ_DURATION_BOUNDS[i]) {
            ++buckets[i];
            return;
        }
    ++nOverflow;
}

std::string MetricsText(const SMetricsInput& input, Clock::time_point now)
{
    std::string out;
    size_t nControllers = 0;
    for (const SLineMetrics& line : input.lines)
        nControllers += line.controllers.size();
    out.reserve(4096 + nControllers * 9000);

    AppendHeader(out, "orvex_build_info", "gauge", "The running orvex-bridge; always 1.");
    AppendSample(out, "orvex_build_info", {{"version", &input.strVersion}}, 1L);

    AppendHeader(out, "orvex_controller_info", "gauge", "A configured controller, its line and device number; always 1.");
    for (const SLineMetrics& line : input.lines)
        for (const SControllerMetrics& c : line.controllers) {
            const std::string strDevice = std::to_string(c.snapshot.nDevice);
            AppendSample(out, "orvex_controller_info",
                         {{"controller", &c.snapshot.strId}, {"line", &line.strPort}, {"device", &strDevice}}, 1L);
        }

    AppendHeader(out, "orvex_controller_up", "gauge", "1 while the controller answers, 0 while it is unreachable.");
    for (const SLineMetrics& line : input.lines)
        for (const SControllerMetrics& c : line.controllers)
            if (c.snapshot.online)
                AppendSample(out, "orvex_controller_up", {{"controller", &c.snapshot.strId}}, *c.snapshot.online ? 1L : 0L);

    AppendHeader(out, "orvex_last_good_read_age_seconds", "gauge", "Time since the controller last answered a read.");
    for (const SLineMetrics& line : input.lines)
        for (const SControllerMetrics& c : line.controllers)
            if (c.snapshot.lastGoodRead)
                AppendSample(out, "orvex_last_good_read_age_seconds", {{"controller", &c.snapshot.strId}},
                             std::chrono::duration<double>(now - *c.snapshot.lastGoodRead).count());

    AppendHeader(out, "orvex_commands_total", "counter", "Commands for the controller by result, whichever front sent them.");
    for (const SLineMetrics& line : input.lines)
        for (const SControllerMetrics& c : line.controllers)
            for (size_t n = 0; n < LINE_RESULT_COUNT; ++n) {
                const std::string strResult = LineResultName(static_cast<ELineResult>(n));
                AppendSample(out, "orvex_commands_total", {{"controller", &c.snapshot.strId}, {"result", &strResult}}, c.commands[n]);
            }

    AppendHeader(out, "orvex_read_duration_seconds", "histogram", "Time a read of the controller's state took on the line.");
    for (const SLineMetrics& line : input.lines)
        for (const SControllerMetrics& c : line.controllers) {
            long nCumulative = 0;
            for (size_t i = 0; i < READ_DURATION_BOUNDS.size(); ++i) {
                nCumulative += c.reads.buckets[i];
                std::string strBound;
                AppendNumber(strBound, READ_DURATION_BOUNDS[i]);
                AppendSample(out, "orvex_read_duration_seconds_bucket", {{"controller", &c.snapshot.strId}, {"le", &strBound}},
                             nCumulative);
            }
            nCumulative += c.reads.nOverflow;
            static const std::string INF = "+Inf";
            AppendSample(out, "orvex_read_duration_seconds_bucket", {{"controller", &c.snapshot.strId}, {"le", &INF}}, nCumulative);
            AppendSample(out, "orvex_read_duration_seconds_sum", {{"controller", &c.snapshot.strId}}, c.reads.sumS);
            AppendSample(out, "orvex_read_duration_seconds_count", {{"controller", &c.snapshot.strId}}, nCumulative);
        }

    for (const SChannelGauge& gauge : CHANNEL_GAUGES) {
        AppendHeader(out, gauge.pszName, "gauge", gauge.pszHelp);
        for (const SLineMetrics& line : input.lines)
            for (const SControllerMetrics& c : line.controllers) {
                if (!c.snapshot.known)
                    continue;
                for (size_t i = 0; i < orvex::channel_count; ++i) {
                    double value = 0;
                    if (gauge.read(c.snapshot.known->channels[i], value))
                        AppendSample(out, gauge.pszName,
                                     {{"controller", &c.snapshot.strId}, {"channel", &CHANNEL_NAMES[i + 1]}}, value);
                }
            }
    }

    for (const SLineCounter& counter : LINE_COUNTERS) {
        AppendHeader(out, counter.pszName, counter.pszType, counter.pszHelp);
        for (const SLineMetrics& line : input.lines)
            AppendSample(out, counter.pszName, {{"line", &line.strPort}}, counter.read(line));
    }
    AppendHeader(out, "orvex_line_bytes_total", "counter", "Bytes on the line's wire, by direction.");
    static const std::string SENT = "sent", RECEIVED = "received";
    for (const SLineMetrics& line : input.lines) {
        AppendSample(out, "orvex_line_bytes_total", {{"line", &line.strPort}, {"direction", &SENT}}, line.counters.nBytesSent);
        AppendSample(out, "orvex_line_bytes_total", {{"line", &line.strPort}, {"direction", &RECEIVED}},
                     line.counters.nBytesReceived);
    }

    AppendHeader(out, "orvex_audited_commands_total", "counter", "Commands written to the audit log, by front and result.");
    for (size_t nFront = 0; nFront < FRONT_COUNT; ++nFront) {
        const std::string strFront = FrontName(static_cast<EFront>(nFront));
        for (size_t n = 0; n < LINE_RESULT_COUNT; ++n) {
            const std::string strResult = LineResultName(static_cast<ELineResult>(n));
            AppendSample(out, "orvex_audited_commands_total", {{"front", &strFront}, {"result", &strResult}},
                         input.commandsByFront[nFront][n]);
        }
    }
    AppendHeader(out, "orvex_log_lines_dropped_total", "counter",
                 "Log and audit lines dropped because the log's reader did not keep up.");
    AppendSample(out, "orvex_log_lines_dropped_total", {}, input.nLogDropped);
    return out;
}
