#include "tools/orvexctl/ctl_commands.h"

#include "client/bounded_file.h"
#include "client/channel_convert.h"
#include "orvex/controller.hpp"
#include "client/channel_json.h"
#include "client/iso_time.h"
#include "protocol/hex_text.h"
#include "tools/orvexctl/channel_table_text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

namespace {

constexpr double WATCH_INTERVAL_MIN_S = 0.05;
constexpr double WATCH_INTERVAL_MAX_S = 3600;
constexpr int32_t WATCH_TOLERATE_MAX = 1000000;

void Trace(const char* pszDirection, const std::vector<uint8_t>& bytes)
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const long long llMicros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    std::fprintf(stderr, "%lld.%06lld %s %s\n", llMicros / 1000000, llMicros % 1000000, pszDirection,
                 HexText(bytes).c_str());
}

// Runs the body on an open controller; the library's failures end with their kind's status.
template <typename Body>
void WithController(const SCtlContext& ctx, Body&& body)
{
    if (ctx.strPort.empty())
        throw CCtlFailure(EXIT_USAGE, "no port given (--port)");
    try {
        orvex::Controller controller;
        if (ctx.bTrace)
            controller.set_trace(Trace);
        controller.set_settle_time(std::chrono::milliseconds(ctx.dwSettleMs));
        controller.set_echo(ctx.echo);
        controller.open(ctx.strPort, ctx.nAddress, std::chrono::milliseconds(ctx.dwTimeoutMs));
        body(controller);
    } catch (const orvex::Error& error) {
        throw CCtlFailure(ExitStatusOf(error.kind()), error.what());
    }
}

int32_t ParseChannel(const std::string& strText)
{
    return ParseBounded(strText, "channel", orvex::channel_min, orvex::channel_max);
}

// One of two words; returns true for the second.
bool ParseChoice(const std::string& strText, const char* pszWhat, const char* pszFirst, const char* pszSecond)
{
    if (strText == pszFirst)
        return false;
    if (strText == pszSecond)
        return true;
    throw CCtlFailure(EXIT_USAGE, std::string(pszWhat) + " must be " + pszFirst + " or " + pszSecond + ", got \"" +
                                      strText + "\"");
}

std::string ChannelText(int32_t nChannel) { return "channel " + std::to_string(nChannel); }

std::string ReadFile(const std::string& strFile)
{
    std::string strText;
    std::string strProblem;
    if (!ReadBoundedFile(strFile, DOCUMENT_FILE_MAX, strText, strProblem))
        throw CCtlFailure(EXIT_USAGE, "cannot read " + strFile + ": " + strProblem);
    return strText;
}

double ParseSeconds(const std::string& strText)
{
    bool bOk = !strText.empty() && strText.size() <= 12 && strText.find_first_not_of("0123456789.") == std::string::npos &&
               std::count(strText.begin(), strText.end(), '.') <= 1 && strText != ".";
    const double dSeconds = bOk ? std::stod(strText) : 0;
    if (!bOk || dSeconds < WATCH_INTERVAL_MIN_S || dSeconds > WATCH_INTERVAL_MAX_S)
        throw CCtlFailure(EXIT_USAGE, "interval must be seconds from 0.05 to 3600, got \"" + strText + "\"");
    return dSeconds;
}

const char* LampName(int nLamp) { return ChoiceName(ChannelField("lamp"), nLamp); }

const char* EventName(orvex::Event::Kind kind)
{
    const auto n = static_cast<size_t>(kind);
    return n < EVENT_COUNT ? EVENT_NAMES[n] : EVENT_NAMES[EVENT_CHANGED];
}

// An event as watch prints it; with bJson one object, with the time of the read that saw it.
std::string EventText(const orvex::Event& e, bool bJson, std::chrono::system_clock::time_point seen = {})
{
    const bool bLamp = e.field == orvex::Field::lamp;
    const bool bFault = e.field == orvex::Field::channel_fault;
    const auto text = [&](int nValue) {
        return bLamp ? std::string(LampName(nValue)) : bFault ? std::string(nValue ? "true" : "false") : std::to_string(nValue);
    };
    const std::string strOld = text(e.old_value);
    const std::string strNew = text(e.new_value);
    if (bJson) {
        const char* pszEvent = EventName(e.kind);
        const auto quoted = [&](const std::string& s) { return bLamp ? "\"" + s + "\"" : s; };
        return std::string("{\"event\": \"") + pszEvent + "\", \"channel\": " + std::to_string(e.channel) +
               ", \"field\": \"" + orvex::to_string(e.field) + "\", \"old\": " + quoted(strOld) +
               ", \"new\": " + quoted(strNew) + ", \"timestamp\": \"" + IsoTime(seen) + "\"}";
    }
    if (bLamp)
        return ChannelText(e.channel) + " lamp " + strNew;
    if (bFault)
        return ChannelText(e.channel) + (e.new_value ? " fault reported by the controller" : " fault cleared");
    const std::string strWhere = e.channel == 0 ? std::string() : ChannelText(e.channel) + " ";
    return strWhere + orvex::to_string(e.field) + " " + strOld + " -> " + strNew;
}

} // namespace

int32_t ParseBounded(const std::string& strText, const char* pszWhat, int32_t nMin, int32_t nMax)
{
    bool bDigits = !strText.empty() && strText.size() <= 9;
    for (char c : strText)
        bDigits = bDigits && c >= '0' && c <= '9';
    if (!bDigits) {
        const bool bNegative = strText.size() > 1 && strText[0] == '-';
        throw CCtlFailure(EXIT_USAGE, std::string(pszWhat) + (bNegative ? " must not be negative" : " must be a whole number") +
                                          ", got \"" + strText + "\"");
    }
    const int32_t n = static_cast<int32_t>(std::stol(strText));
    if (n < nMin || n > nMax)
        throw CCtlFailure(EXIT_USAGE, std::string(pszWhat) + " must be " + std::to_string(nMin) + " to " +
                                          std::to_string(nMax) + ", got " + strText);
    return n;
}

orvex::Echo ParseEcho(const std::string& strText)
{
    const std::optional<orvex::Echo> echo = orvex::echo_from_string(strText);
    if (!echo)
        throw CCtlFailure(EXIT_USAGE, "--echo must be auto, on or off, got \"" + strText + "\"");
    return *echo;
}

void CmdPorts(std::ostream& out)
{
    try {
        for (const orvex::PortInfo& port : orvex::list_ports())
            out << port.name << "\t" << port.description << "\n";
    } catch (const orvex::Error& error) {
        throw CCtlFailure(ExitStatusOf(error.kind()), error.what());
    }
}

void CmdRead(const SCtlContext& ctx, bool bJson)
{
    WithController(ctx, [&](orvex::Controller& controller) {
        const orvex::Configuration config = controller.read_config();
        if (bJson)
            *ctx.pOut << orvex::to_json(config);
        else
            PrintChannelTable(*ctx.pOut, TableOf(config), config.device_number, ChannelFaultsOf(config));
    });
}

void CmdDump(const SCtlContext& ctx) { CmdRead(ctx, true); }

void CmdOutput(const SCtlContext& ctx, const std::string& strChannel, const std::string& strState)
{
    const int32_t nChannel = ParseChannel(strChannel);
    const bool bOn = ParseChoice(strState, "output", "off", "on");
    WithController(ctx, [&](orvex::Controller& controller) { controller.set_output(nChannel, bOn); });
}

void CmdCurrent(const SCtlContext& ctx, const std::string& strChannel, const std::string& strMilliamps)
{
    const int32_t nChannel = ParseChannel(strChannel);
    const int32_t nCurrent = ParseBounded(strMilliamps, "current (mA)", 0, orvex::value16_max);
    WithController(ctx, [&](orvex::Controller& controller) {
        // The controller refuses a current above the channel's maximum; a script is told why.
        const orvex::Channel channel = controller.read_config().channel(nChannel);
        if (nCurrent > channel.max_current_ma)
            throw CCtlFailure(EXIT_USAGE, "current " + std::to_string(nCurrent) + " mA is above " +
                                              ChannelText(nChannel) + "'s maximum of " +
                                              std::to_string(channel.max_current_ma) + " mA");
        controller.set_current(nChannel, nCurrent);
    });
}

void CmdMaxCurrent(const SCtlContext& ctx, const std::string& strChannel, const std::string& strValue)
{
    const int32_t nChannel = ParseChannel(strChannel);
    const bool bAuto = strValue == "auto";
    const int32_t nMax = bAuto ? 0 : ParseBounded(strValue, "maximum current (mA)", 0, orvex::value16_max);
    WithController(ctx, [&](orvex::Controller& controller) {
        if (bAuto)
            *ctx.pOut << controller.auto_max_current(nChannel) << "\n";
        else
            controller.set_max_current(nChannel, nMax);
    });
}

void CmdTrigger(const SCtlContext& ctx, const std::string& strChannel, const STriggerArgs& args)
{
    const int32_t nChannel = ParseChannel(strChannel);
    // Every option is checked before anything goes out, the read included.
    orvex::TriggerChange change;
    change.on = args.bOn;
    if (args.strSource) change.external = ParseChoice(*args.strSource, "source", "internal", "external");
    if (args.strMode) change.edge = ParseChoice(*args.strMode, "mode", "level", "edge");
    if (args.strPolarity) change.low_or_falling = ParseChoice(*args.strPolarity, "polarity", "high", "low");
    if (args.strDelayUnit) change.delay_ms = ParseChoice(*args.strDelayUnit, "delay unit", "us", "ms");
    if (args.strDurationUnit) change.duration_ms = ParseChoice(*args.strDurationUnit, "duration unit", "us", "ms");
    if (args.strFrequency)
        change.frequency_hz = ParseBounded(*args.strFrequency, "frequency (Hz)", 0, orvex::frequency_max);
    if (args.strDelay) change.delay = ParseBounded(*args.strDelay, "delay", 0, orvex::value16_max);
    if (args.strDuration) change.duration = ParseBounded(*args.strDuration, "duration", 0, orvex::value16_max);

    const bool bComplete = change.on && change.external && change.edge && change.low_or_falling && change.delay_ms &&
                           change.duration_ms && change.frequency_hz && change.delay && change.duration;
    WithController(ctx, [&](orvex::Controller& controller) {
        if (!bComplete) {
            controller.update_trigger(nChannel, change);
            return;
        }
        controller.set_trigger(nChannel, orvex::Trigger{*change.on, *change.external, *change.frequency_hz, *change.edge,
                                                        *change.low_or_falling, *change.delay, *change.delay_ms,
                                                        *change.duration, *change.duration_ms});
    });
}

void CmdBoost(const SCtlContext& ctx, const std::string& strChannel, const std::string& strState,
              const std::optional<std::string>& strPercent)
{
    const int32_t nChannel = ParseChannel(strChannel);
    const bool bOn = ParseChoice(strState, "boost", "off", "on");
    if (bOn && !strPercent)
        throw CCtlFailure(EXIT_USAGE, "boost on needs a PERCENT");
    if (!bOn && strPercent)
        throw CCtlFailure(EXIT_USAGE, "boost off takes no percent");
    const int32_t nPercent = bOn ? ParseBounded(*strPercent, "boost percent", 0, orvex::value16_max) : 0;
    WithController(ctx, [&](orvex::Controller& controller) {
        if (bOn)
            controller.boost_on(nChannel, nPercent);
        else
            controller.boost_off(nChannel);
    });
}

void CmdSetAddress(const SCtlContext& ctx, const std::string& strNumber)
{
    const int32_t nNumber = ParseBounded(strNumber, "device number", orvex::device_number_min, orvex::device_number_max);
    WithController(ctx, [&](orvex::Controller& controller) { controller.set_device_number(nNumber); });
}

void CmdScan(const SCtlContext& ctx)
{
    WithController(ctx, [&](orvex::Controller& controller) {
        // Stdout keeps to the numbers, each as it answers; how long it takes goes to stderr.
        std::fprintf(stderr,
                     "orvexctl: asking device numbers %d to %d on %s: %lld ms for a number nobody holds, at most %u "
                     "ms for one that answers\n",
                     orvex::device_number_min, orvex::device_number_max, ctx.strPort.c_str(),
                     static_cast<long long>(orvex::Controller::scan_answer_start.count()), ctx.dwTimeoutMs);
        const std::vector<int> numbers = controller.scan([&](int n) { *ctx.pOut << n << std::endl; });
        if (numbers.empty())
            throw CCtlFailure(EXIT_NO_ANSWER, "no device answered on " + ctx.strPort);
    });
}

void CmdApply(const SCtlContext& ctx, const std::string& strFile, bool bDryRun)
{
    const std::string strText = ReadFile(strFile);
    // The whole file is checked before the port is opened.
    std::vector<orvex::PlannedCommand> plan;
    try {
        plan = orvex::plan_apply(strText, ctx.nAddress);
    } catch (const orvex::Error& error) {
        throw CCtlFailure(EXIT_USAGE, strFile + ": " + error.what());
    }
    if (bDryRun) {
        for (const orvex::PlannedCommand& command : plan)
            *ctx.pOut << command.step << ": " << HexText(command.frame) << "\n";
        return;
    }
    WithController(ctx, [&](orvex::Controller& controller) {
        try {
            const int nApplied = controller.apply(strText);
            *ctx.pOut << "applied " << nApplied << " channel" << (nApplied == 1 ? "" : "s") << "\n";
        } catch (const orvex::ApplyError& error) {
            std::string strApplied;
            for (int n : error.applied_channels())
                strApplied += (strApplied.empty() ? "" : ", ") + std::to_string(n);
            *ctx.pOut << "applied: " << (strApplied.empty() ? std::string("no channel") : "channels " + strApplied)
                      << "\nfailed at: " << error.failed_step() << "\n";
            throw;
        }
    });
}

void CmdWatch(const SCtlContext& ctx, const SWatchArgs& args)
{
    const auto interval = std::chrono::milliseconds(static_cast<int64_t>(ParseSeconds(args.strInterval) * 1000 + 0.5));
    const int32_t nTolerate = ParseBounded(args.strTolerate, "--tolerate", 0, WATCH_TOLERATE_MAX);
    WithController(ctx, [&](orvex::Controller& controller) {
        // A watch that guards a line ends on every failure it cannot ride out, each with its own
        // status: a read without answer, a malformed one, the port lost. Only the reads of a noisy
        // line (no answer, malformed) may fail up to --tolerate times in a row.
        int nFailedInARow = 0;
        for (bool bFirst = true;; bFirst = false) {
            if (!bFirst)
                std::this_thread::sleep_for(interval);
            std::vector<orvex::Event> events;
            std::chrono::system_clock::time_point seen;
            try {
                events = controller.poll_changes();
                seen = std::chrono::system_clock::now();
                nFailedInARow = 0;
            } catch (const orvex::Error& error) {
                const bool bNoisy = error.kind() == orvex::ErrorKind::timeout || error.kind() == orvex::ErrorKind::malformed;
                if (!bNoisy || ++nFailedInARow > nTolerate)
                    throw;
                std::fprintf(stderr, "orvexctl: %s (failed read %d of %d tolerated)\n", error.what(), nFailedInARow,
                             nTolerate);
                continue;
            }
            for (const orvex::Event& event : events) {
                *ctx.pOut << EventText(event, args.bJson, seen) << std::endl;
                if (args.bUntilFault && event.kind == orvex::Event::Kind::lamp_fault)
                    throw CCtlFailure(EXIT_LAMP_FAULT, EventText(event, false));
            }
        }
    });
}
