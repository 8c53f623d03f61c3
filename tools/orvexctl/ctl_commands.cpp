#include "tools/orvexctl/ctl_commands.h"

#include "protocol/commands.h"
#include "tools/common/channel_json.h"
#include "tools/common/hex_text.h"
#include "tools/orvexctl/channel_table_text.h"
#include "tools/orvexctl/client_session.h"
#include "transport/comm_com.h"
#include "transport/ser_info.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

constexpr uint32_t LINE_BAUD = 19200;
constexpr uint8_t LINE_BITS = 8;
constexpr uint32_t PORT_TIMEOUT_MS = 1000;

void Trace(const char* pszDirection, const std::vector<uint8_t>& bytes)
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const long long llMicros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    std::fprintf(stderr, "%lld.%06lld %s %s\n", llMicros / 1000000, llMicros % 1000000, pszDirection,
                 HexText(bytes).c_str());
}

// The open line to the controller for the length of one command.
class CCtlLine {
public:
    explicit CCtlLine(const SCtlContext& ctx)
        : m_ctx(ctx), m_session(m_port, ctx.dwTimeoutMs, ctx.bTrace ? CClientSession::CTrace(Trace) : nullptr)
    {
        if (ctx.strPort.empty())
            throw CCtlFailure(EXIT_USAGE, "no port given (--port)");
        m_port.m_strPort = ctx.strPort;
        m_port.m_dwBaudRate = LINE_BAUD;
        m_port.m_byByteSize = LINE_BITS;
        m_port.m_byParity = NOPARITY_CODE;
        m_port.m_byStopBits = ONESTOPBIT_CODE;
        m_port.m_dwTimeout = PORT_TIMEOUT_MS;
        if (m_port.Open() != COMM_OK)
            throw CCtlFailure(EXIT_PORT, "cannot open port " + ctx.strPort);
    }

    // Any answer, or a failure for a write that did not go out.
    SAnswer Send(const SCommandFrame& frame)
    {
        SAnswer answer;
        if (!m_session.Exchange(frame, answer))
            throw CCtlFailure(EXIT_PORT, "cannot write to port " + m_ctx.strPort);
        return answer;
    }

    // A command answered with 0x64 (or, for an automatic maximum, the report of its value).
    SAnswer Command(const SCommandFrame& frame, const std::string& strWhat)
    {
        SAnswer answer = Send(frame);
        switch (answer.kind) {
        case EAnswer::Accepted:
        case EAnswer::Report:
            if ((answer.kind == EAnswer::Report) == ExpectsReport(frame.by[4]))
                return answer;
            break;
        case EAnswer::Refused:
            throw CCtlFailure(EXIT_REFUSED, strWhat + ": refused by the controller (channel " +
                                                std::to_string(answer.nChannel) + ")");
        case EAnswer::NoAnswer:
            throw CCtlFailure(EXIT_NO_ANSWER, strWhat + ": no answer from device " + std::to_string(m_ctx.nAddress) +
                                                  " within " + std::to_string(m_ctx.dwTimeoutMs) + " ms");
        case EAnswer::Malformed:
            break;
        }
        throw CCtlFailure(EXIT_MALFORMED, strWhat + ": malformed answer (" + std::to_string(answer.received.size()) +
                                              " bytes, no valid answer among them)");
    }

    SAnswer ReadConfig() { return Command(ReadConfiguration(m_ctx.nAddress), "configuration read"); }

private:
    const SCtlContext& m_ctx;
    CCommCOM m_port;
    CClientSession m_session;
};

int32_t ParseChannel(const std::string& strText) { return ParseBounded(strText, "channel", 1, CHANNEL_COUNT); }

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

void PrintConfiguration(std::ostream& out, const SAnswer& answer, int32_t nAddress, bool bJson)
{
    const int32_t nReported = answer.nAddress != 0 ? answer.nAddress : nAddress;
    if (bJson)
        out << ConfigurationToJson(answer.table, nReported);
    else
        PrintChannelTable(out, answer.table, nReported);
}

STriggerTiming TriggerOf(const SChannelSettings& record)
{
    return STriggerTiming{record.nTriggerOn != 0, record.nTriggerSource != 0, record.nFrequency,
                          record.nTriggerMode != 0, record.nTriggerPolarity != 0, record.nDelayUnit != 0,
                          record.nDelay, record.nDurationUnit != 0, record.nDuration};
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

void CmdPorts(std::ostream& out)
{
    CSerInfoArray ports;
    try {
        ListSerialPorts(ports);
    } catch (const CPortDiscoveryError& error) {
        throw CCtlFailure(EXIT_PORT, std::string("listing the serial ports failed: ") + error.what());
    }
    for (const SSerInfo& port : ports)
        out << port.strCom << "\t" << port.strDisplayName << "\n";
}

void CmdRead(const SCtlContext& ctx, bool bJson)
{
    CCtlLine line(ctx);
    PrintConfiguration(*ctx.pOut, line.ReadConfig(), ctx.nAddress, bJson);
}

void CmdDump(const SCtlContext& ctx) { CmdRead(ctx, true); }

void CmdOutput(const SCtlContext& ctx, const std::string& strChannel, const std::string& strState)
{
    const int32_t nChannel = ParseChannel(strChannel);
    const bool bOn = ParseChoice(strState, "output", "off", "on");
    CCtlLine line(ctx);
    line.Command(SetOutputSwitch(ctx.nAddress, nChannel, bOn), ChannelText(nChannel) + " output");
}

void CmdCurrent(const SCtlContext& ctx, const std::string& strChannel, const std::string& strMilliamps)
{
    const int32_t nChannel = ParseChannel(strChannel);
    const int32_t nCurrent = ParseBounded(strMilliamps, "current (mA)", 0, LIMIT_16BIT);
    CCtlLine line(ctx);
    const SChannelSettings record = line.ReadConfig().table[nChannel - 1];
    if (nCurrent > record.nMaxCurrent)
        throw CCtlFailure(EXIT_USAGE, "current " + std::to_string(nCurrent) + " mA is above " + ChannelText(nChannel) +
                                          "'s maximum of " + std::to_string(record.nMaxCurrent) + " mA");
    line.Command(SetCurrent(ctx.nAddress, nChannel, nCurrent), ChannelText(nChannel) + " current");
}

void CmdMaxCurrent(const SCtlContext& ctx, const std::string& strChannel, const std::string& strValue)
{
    const int32_t nChannel = ParseChannel(strChannel);
    const bool bAuto = strValue == "auto";
    const int32_t nMax = bAuto ? 0 : ParseBounded(strValue, "maximum current (mA)", 0, LIMIT_16BIT);
    CCtlLine line(ctx);
    const SAnswer answer = line.Command(SetMaxCurrent(ctx.nAddress, nChannel, bAuto, nMax),
                                        ChannelText(nChannel) + " maximum current");
    if (bAuto) {
        const SChannelSettings& record = answer.table[nChannel - 1];
        if (record.nMaxCurrentAuto == 0)
            throw CCtlFailure(EXIT_MALFORMED, ChannelText(nChannel) + " maximum current: the report does not name the channel");
        *ctx.pOut << record.nMaxCurrent << "\n";
    }
}

void CmdTrigger(const SCtlContext& ctx, const std::string& strChannel, const STriggerArgs& args)
{
    const int32_t nChannel = ParseChannel(strChannel);
    // Every option is checked before anything goes out, the read included.
    std::optional<bool> bExternal, bEdge, bLow, bDelayMs, bDurationMs;
    std::optional<int32_t> nFrequency, nDelay, nDuration;
    if (args.strSource) bExternal = ParseChoice(*args.strSource, "source", "internal", "external");
    if (args.strMode) bEdge = ParseChoice(*args.strMode, "mode", "level", "edge");
    if (args.strPolarity) bLow = ParseChoice(*args.strPolarity, "polarity", "high", "low");
    if (args.strDelayUnit) bDelayMs = ParseChoice(*args.strDelayUnit, "delay unit", "us", "ms");
    if (args.strDurationUnit) bDurationMs = ParseChoice(*args.strDurationUnit, "duration unit", "us", "ms");
    if (args.strFrequency)
        nFrequency = ParseBounded(*args.strFrequency, "frequency (Hz)", LIMIT_FREQUENCY_MIN, LIMIT_FREQUENCY_MAX);
    if (args.strDelay) nDelay = ParseBounded(*args.strDelay, "delay", 0, LIMIT_16BIT);
    if (args.strDuration) nDuration = ParseBounded(*args.strDuration, "duration", 0, LIMIT_16BIT);

    CCtlLine line(ctx);
    const bool bComplete = args.bOn && bExternal && bEdge && bLow && bDelayMs && bDurationMs && nFrequency && nDelay && nDuration;
    SChannelSettings record{};
    ResetChannel(record);
    if (!bComplete)
        record = line.ReadConfig().table[nChannel - 1];
    STriggerTiming trigger = TriggerOf(record);
    trigger.bTriggerOn = args.bOn.value_or(trigger.bTriggerOn);
    trigger.bSourceExternal = bExternal.value_or(trigger.bSourceExternal);
    trigger.nFrequency = nFrequency.value_or(trigger.nFrequency);
    trigger.bEdgeMode = bEdge.value_or(trigger.bEdgeMode);
    trigger.bLowOrFalling = bLow.value_or(trigger.bLowOrFalling);
    trigger.bDelayMs = bDelayMs.value_or(trigger.bDelayMs);
    trigger.nDelay = nDelay.value_or(trigger.nDelay);
    trigger.bDurationMs = bDurationMs.value_or(trigger.bDurationMs);
    trigger.nDuration = nDuration.value_or(trigger.nDuration);
    line.Command(SetTriggerTiming(ctx.nAddress, nChannel, trigger), ChannelText(nChannel) + " trigger");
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
    const int32_t nPercent = bOn ? ParseBounded(*strPercent, "boost percent", 0, LIMIT_BOOST_PERCENT) : 0;
    CCtlLine line(ctx);
    line.Command(SetBoost(ctx.nAddress, nChannel, bOn, nPercent), ChannelText(nChannel) + " boost");
}

void CmdSetAddress(const SCtlContext& ctx, const std::string& strNumber)
{
    const int32_t nNumber = ParseBounded(strNumber, "device number", 1, CHANNEL_COUNT);
    CCtlLine line(ctx);
    line.Command(SetDeviceNumber(ctx.nAddress, nNumber), "device number");
}

void CmdScan(const SCtlContext& ctx)
{
    CCtlLine line(ctx);
    bool bAny = false;
    for (int32_t n = 1; n <= CHANNEL_COUNT; ++n) {
        if (line.Send(ReadConfiguration(n)).kind == EAnswer::Report) {
            *ctx.pOut << n << "\n";
            bAny = true;
        }
    }
    if (!bAny)
        throw CCtlFailure(EXIT_NO_ANSWER, "no device answered on " + ctx.strPort);
}

void CmdApply(const SCtlContext& ctx, const std::string& strFile)
{
    std::ifstream file(strFile);
    if (!file)
        throw CCtlFailure(EXIT_USAGE, "cannot read " + strFile);
    std::stringstream text;
    text << file.rdbuf();
    SConfiguration config;
    const std::string strProblem = ParseConfiguration(text.str(), config);
    if (!strProblem.empty())
        throw CCtlFailure(EXIT_USAGE, strFile + ": " + strProblem);

    CCtlLine line(ctx);
    int nApplied = 0;
    for (int32_t n = 1; n <= CHANNEL_COUNT; ++n) {
        if (!config.bPresent[n - 1])
            continue;
        const SChannelSettings& record = config.table[n - 1];
        const std::string strWhat = ChannelText(n);
        // The maximum first, so that the current it bounds is taken.
        const bool bAuto = record.nMaxCurrentAuto != 0;
        const SAnswer max = line.Command(SetMaxCurrent(ctx.nAddress, n, bAuto, record.nMaxCurrent), strWhat + " maximum current");
        if (bAuto && max.table[n - 1].nMaxCurrentAuto == 0)
            throw CCtlFailure(EXIT_MALFORMED, strWhat + " maximum current: the report does not name the channel");
        line.Command(SetCurrent(ctx.nAddress, n, record.nCurrent), strWhat + " current");
        line.Command(SetOutputSwitch(ctx.nAddress, n, record.nOutputOn != 0), strWhat + " output");
        line.Command(SetTriggerTiming(ctx.nAddress, n, TriggerOf(record)), strWhat + " trigger");
        line.Command(SetBoost(ctx.nAddress, n, record.nBoostOn != 0, record.nBoostPercent), strWhat + " boost");
        ++nApplied;
    }
    *ctx.pOut << "applied " << nApplied << " channel" << (nApplied == 1 ? "" : "s") << "\n";
}
