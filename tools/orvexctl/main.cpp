// orvexctl: every operation of the panel from the shell, with the same frames.

#include "orvex/version.h"
#include "tools/orvexctl/apply_check.h"
#include "tools/orvexctl/ctl_commands.h"
#include "tools/orvexctl/port_help.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <iostream>

namespace {

constexpr int32_t TIMEOUT_MAX_MS = 600000;

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Command-line client for the sixteen-channel light-source controller", "orvexctl"};
    std::string strPort, strAddress = "1", strTimeout = "2000", strSettle = "2000";
    bool bTrace = false;
    app.add_option("--port", strPort, PORT_OPTION_HELP)->type_name("PORT");
    app.add_option("--address", strAddress, "device number the commands go to, 1 to 16 (default 1)")->type_name("N");
    app.add_option("--timeout", strTimeout, "longest wait in ms for each whole answer, from the end of sending (default 2000)")
        ->type_name("MS");
    app.add_option("--settle", strSettle,
                   "ms the line must stay quiet after a failed answer before the next command (default 2000)")
        ->type_name("MS");
    std::string strEcho = "auto";
    app.add_option("--echo", strEcho,
                   "whether the line echoes what it sends (two-wire RS-485): auto, on or off (default auto)")
        ->type_name("MODE");
    app.add_flag("--trace", bTrace, "every frame sent and received, as hex with a timestamp, to stderr");
    app.set_version_flag("--version", "orvexctl " ORVEX_VERSION_STRING);
    app.require_subcommand(1);

    // What the chosen subcommand runs once the global options are checked.
    std::function<void(const SCtlContext&)> run;
    std::string strChannel, strValue;
    std::optional<std::string> strExtra;

    app.add_subcommand("ports", "list the serial ports")->callback([&] { run = [](const SCtlContext& c) { CmdPorts(*c.pOut); }; });

    bool bJson = false;
    auto* pRead = app.add_subcommand("read", "configuration read: a 16-channel table, or JSON");
    pRead->add_flag("--json", bJson, "JSON as dump writes it");
    pRead->callback([&] { run = [&](const SCtlContext& c) { CmdRead(c, bJson); }; });

    auto* pOutput = app.add_subcommand("output", "switch a channel's output: CH on|off");
    pOutput->add_option("CH", strChannel, "channel, 1 to 16")->required()->type_name("1-16");
    pOutput->add_option("STATE", strValue, "on or off")->required()->type_name("on|off");
    pOutput->callback([&] { run = [&](const SCtlContext& c) { CmdOutput(c, strChannel, strValue); }; });

    auto* pCurrent = app.add_subcommand("current", "set a channel's drive current: CH MA");
    pCurrent->add_option("CH", strChannel, "channel, 1 to 16")->required()->type_name("1-16");
    pCurrent->add_option("MA", strValue, "drive current in mA, 0 to the channel's maximum")->required()->type_name("MA");
    pCurrent->callback([&] { run = [&](const SCtlContext& c) { CmdCurrent(c, strChannel, strValue); }; });

    auto* pMax = app.add_subcommand("max-current", "set a channel's maximum current: CH auto|MA");
    pMax->add_option("CH", strChannel, "channel, 1 to 16")->required()->type_name("1-16");
    pMax->add_option("VALUE", strValue, "auto (measured by the controller) or mA, 0 to 65535")->required()->type_name("auto|MA");
    pMax->callback([&] { run = [&](const SCtlContext& c) { CmdMaxCurrent(c, strChannel, strValue); }; });

    STriggerArgs trigger;
    bool bOn = false, bOff = false;
    auto* pTrigger = app.add_subcommand("trigger", "trigger and timing of a channel; options left out keep their values");
    pTrigger->add_option("CH", strChannel, "channel, 1 to 16")->required()->type_name("1-16");
    auto* pOn = pTrigger->add_flag("--on", bOn, "trigger function on");
    pTrigger->add_flag("--off", bOff, "trigger function off")->excludes(pOn);
    pTrigger->add_option("--source", trigger.strSource, "trigger source")->type_name("internal|external");
    pTrigger->add_option("--frequency", trigger.strFrequency, "internal trigger frequency, 0 to 255 Hz")->type_name("HZ");
    pTrigger->add_option("--mode", trigger.strMode, "trigger mode")->type_name("level|edge");
    pTrigger->add_option("--polarity", trigger.strPolarity, "high level or rising edge, low level or falling edge")->type_name("high|low");
    pTrigger->add_option("--delay", trigger.strDelay, "trigger delay, 0 to 65535 (in --delay-unit)")->type_name("N");
    pTrigger->add_option("--delay-unit", trigger.strDelayUnit, "unit of the delay")->type_name("us|ms");
    pTrigger->add_option("--duration", trigger.strDuration, "working duration, 0 to 65535 (in --duration-unit)")->type_name("N");
    pTrigger->add_option("--duration-unit", trigger.strDurationUnit, "unit of the duration")->type_name("us|ms");
    pTrigger->callback([&] {
        if (bOn || bOff)
            trigger.bOn = bOn;
        run = [&](const SCtlContext& c) { CmdTrigger(c, strChannel, trigger); };
    });

    auto* pBoost = app.add_subcommand("boost", "brightness boost: CH on PERCENT | CH off");
    pBoost->add_option("CH", strChannel, "channel, 1 to 16")->required()->type_name("1-16");
    pBoost->add_option("STATE", strValue, "on or off")->required()->type_name("on|off");
    pBoost->add_option("PERCENT", strExtra, "boost percent with on, 0 to 65535")->type_name("PERCENT");
    pBoost->callback([&] { run = [&](const SCtlContext& c) { CmdBoost(c, strChannel, strValue, strExtra); }; });

    auto* pSetAddress = app.add_subcommand("set-address", "give the controller a new device number N");
    pSetAddress->add_option("N", strValue, "the new device number, 1 to 16")->required()->type_name("1-16");
    pSetAddress->callback([&] { run = [&](const SCtlContext& c) { CmdSetAddress(c, strValue); }; });

    app.add_subcommand("scan", "which device numbers 1-16 answer on this line")->callback([&] {
        run = [](const SCtlContext& c) { CmdScan(c); };
    });
    app.add_subcommand("dump", "the whole configuration as JSON, to stdout")->callback([&] {
        run = [](const SCtlContext& c) { CmdDump(c); };
    });
    auto* pApply = app.add_subcommand("apply", "send what a dump holds; verify every answer");
    pApply->add_option("FILE", strValue, "JSON as dump writes it")->required()->type_name("FILE");
    bool bDryRun = false;
    pApply->add_flag("--dry-run", bDryRun, "print the commands it would send, in hex, and send nothing");
    bool bCheckOnly = false;
    pApply->add_flag("--check", bCheckOnly, "read the controller and print the fields that differ from FILE; send nothing");
    pApply->callback([&] {
        run = [&](const SCtlContext& c) { bCheckOnly ? CmdApplyCheck(c, strValue) : CmdApply(c, strValue, bDryRun); };
    });

    SWatchArgs watch;
    auto* pWatch = app.add_subcommand("watch", "read every interval and print what changed, lamp faults first");
    pWatch->add_option("--interval", watch.strInterval, "seconds between reads, 0.05 to 3600 (default 1)")->type_name("S");
    pWatch->add_flag("--json", watch.bJson, "one JSON object per change");
    pWatch->add_flag("--until-fault", watch.bUntilFault, "end with status 6 on the first lamp fault");
    pWatch->add_option("--tolerate", watch.strTolerate,
                       "failed reads in a row (no answer, malformed) to ride out before ending (default 0)")
        ->type_name("N");
    pWatch->callback([&] { run = [&](const SCtlContext& c) { CmdWatch(c, watch); }; });

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& success) {
        return app.exit(success);
    } catch (const CLI::ParseError& error) {
        // A misspelt command is named, rather than reported as a missing one.
        const std::vector<std::string> extras = app.remaining();
        if (app.get_subcommands().empty() && !extras.empty() && extras.front().rfind('-', 0) != 0) {
            std::fprintf(stderr, "orvexctl: unknown command \"%s\" (orvexctl --help lists the commands)\n",
                         extras.front().c_str());
            return EXIT_USAGE;
        }
        app.exit(error);
        return EXIT_USAGE;
    }

    try {
        SCtlContext ctx;
        ctx.strPort = strPort;
        ctx.nAddress = ParseBounded(strAddress, "--address", 1, 16);
        ctx.dwTimeoutMs = static_cast<uint32_t>(ParseBounded(strTimeout, "--timeout (ms)", 1, TIMEOUT_MAX_MS));
        ctx.dwSettleMs = static_cast<uint32_t>(ParseBounded(strSettle, "--settle (ms)", 0, TIMEOUT_MAX_MS));
        ctx.echo = ParseEcho(strEcho);
        ctx.bTrace = bTrace;
        ctx.pOut = &std::cout;
        run(ctx);
        std::cout.flush();
        return EXIT_DONE;
    } catch (const CCtlFailure& failure) {
        std::cout.flush();
        std::fprintf(stderr, "orvexctl: %s\n", failure.what());
        return failure.Status();
    }
}
