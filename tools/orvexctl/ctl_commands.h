#pragma once
// Every orvexctl command, given its arguments as typed. Each checks all of its arguments before
// the port is opened, and ends by returning normally or by throwing CCtlFailure.

#include "orvex/controller.hpp"
#include "tools/orvexctl/exit_status.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

struct SCtlContext {
    std::string strPort;
    int32_t nAddress = 1;
    uint32_t dwTimeoutMs = 2000;
    uint32_t dwSettleMs = 2000;
    orvex::Echo echo = orvex::Echo::automatic;
    bool bTrace = false;
    std::ostream* pOut = nullptr;
};

// Trigger options as typed; those left out are taken from a configuration read.
struct STriggerArgs {
    std::optional<bool> bOn;
    std::optional<std::string> strSource, strFrequency, strMode, strPolarity, strDelay, strDelayUnit,
        strDuration, strDurationUnit;
};

struct SWatchArgs {
    std::string strInterval = "1";  // seconds, decimals allowed
    bool bJson = false;
    bool bUntilFault = false;
    std::string strTolerate = "0";  // failed reads in a row (no answer, malformed) ridden out
};

void CmdPorts(std::ostream& out);
void CmdRead(const SCtlContext& ctx, bool bJson);
void CmdOutput(const SCtlContext& ctx, const std::string& strChannel, const std::string& strState);
void CmdCurrent(const SCtlContext& ctx, const std::string& strChannel, const std::string& strMilliamps);
void CmdMaxCurrent(const SCtlContext& ctx, const std::string& strChannel, const std::string& strValue);
void CmdTrigger(const SCtlContext& ctx, const std::string& strChannel, const STriggerArgs& args);
void CmdBoost(const SCtlContext& ctx, const std::string& strChannel, const std::string& strState,
              const std::optional<std::string>& strPercent);
void CmdSetAddress(const SCtlContext& ctx, const std::string& strNumber);
void CmdScan(const SCtlContext& ctx);
void CmdDump(const SCtlContext& ctx);
// bDryRun: prints the commands it would send ("channel 1 current: 64 06 ..."), opening nothing.
void CmdApply(const SCtlContext& ctx, const std::string& strFile, bool bDryRun);
void CmdWatch(const SCtlContext& ctx, const SWatchArgs& args);

// Argument checks, shared with main's global options: a whole decimal number within the bounds,
// else CCtlFailure(EXIT_USAGE) naming what was wrong.
int32_t ParseBounded(const std::string& strText, const char* pszWhat, int32_t nMin, int32_t nMax);
orvex::Echo ParseEcho(const std::string& strText);
