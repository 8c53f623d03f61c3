// orvex-bridge: every controller on this machine's serial lines, on an MQTT broker.

#include "bridge/bridge.h"
#include "bridge/bridge_config.h"
#include "bridge/bridge_log.h"
#include "bridge/modbus_map.h"
#include "bridge/line_service.h"
#include "bridge/port_check.h"
#include "orvex/controller.hpp"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <cstdio>
#include <pthread.h>

int main(int argc, char** argv)
{
    CLI::App app{"orvex-bridge: the light-source controllers on this machine's serial lines, on an MQTT broker"};
    std::string strConfig;
    bool bVerbose = false;
    bool bCheck = false;
    app.add_option("-c,--config", strConfig, "the configuration file (JSON)")->required();
    app.add_flag("-v,--verbose", bVerbose, "also log every frame sent and received");
    app.add_flag("--check", bCheck, "check the configuration and end");
    bool bModbusMap = false;
    app.add_flag("--modbus-map", bModbusMap, "print the Modbus register map as CSV (a PLC's tag list) and end");
    app.set_version_flag("--version", std::string("orvex-bridge ") + orvex::version());
    // The documented statuses: 0 done, 1 the client cannot be set up, 2 configuration or usage.
    constexpr int EXIT_CONFIG = 2;
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& success) {
        return app.exit(success);
    } catch (const CLI::ParseError& error) {
        app.exit(error);
        return EXIT_CONFIG;
    }

    CBridgeLog log(bVerbose);
    SBridgeConfig config;
    try {
        SConfigEnvironment env = SystemEnvironment();
        env.bCredentialsLater = bCheck;
        config = LoadBridgeConfig(strConfig, env);
    } catch (const CConfigError& e) {
        log.Error("configuration " + strConfig + ": " + e.what());
        return EXIT_CONFIG;
    }
    for (const std::string& strWarning : config.warnings)
        log.Warning("configuration " + strConfig + ": " + strWarning);
    if (bModbusMap) {
        std::vector<SModbusUnit> units;
        for (const SLineConfig& line : config.lines)
            for (const SControllerConfig& controller : line.controllers)
                units.push_back({controller.nUnitId, controller.strId});
        std::fputs(ModbusMapCsv(units).c_str(), stdout);
        return 0;
    }
    if (bCheck) {
        for (const std::string& strWarning : PortWarnings(config))
            log.Warning("configuration " + strConfig + ": " + strWarning);
        for (const SLineConfig& line : config.lines)
            if (const std::string strProblem = PollIntervalProblem(line, config.poll); !strProblem.empty())
                log.Warning("configuration " + strConfig + ": " + strProblem);
        for (const std::string& strNote : config.notes)
            log.Info(strNote);
        log.Info("configuration " + strConfig + " is valid");
        return 0;
    }

    // Every thread started from here on leaves these signals to this one: SIGINT and SIGTERM
    // stop, SIGHUP reads the configuration again.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        auto pBridge = std::make_unique<CBridge>(config, log);
        pBridge->Start();
        for (;;) {
            int nSignal = 0;
            sigwait(&signals, &nSignal);
            if (nSignal == SIGHUP) {
                // A configuration that does not load leaves the running one as it is.
                log.Info("SIGHUP: reading the configuration " + strConfig + " again");
                SBridgeConfig next;
                try {
                    next = LoadBridgeConfig(strConfig, SystemEnvironment());
                } catch (const CConfigError& e) {
                    log.Error("configuration " + strConfig + ": " + e.what() + "; running on with the one loaded before");
                    continue;
                }
                for (const std::string& strWarning : next.warnings)
                    log.Warning("configuration " + strConfig + ": " + strWarning);
                if (pBridge->Reload(next))
                    continue;
                // The broker, site or host changed: a new session, once every line's exchange
                // in progress has ended, however long that takes.
                log.Info("SIGHUP: the broker, site, host or Home Assistant settings changed; connecting anew");
                pBridge->StopForReload();
                pBridge.reset();
                pBridge = std::make_unique<CBridge>(next, log);
                pBridge->Start();
                continue;
            }
            log.Info(std::string("stopping on ") + (nSignal == SIGINT ? "SIGINT" : "SIGTERM"));
            if (!pBridge->Stop()) {
                // A line's thread is still in an exchange: nothing is left to tidy but the log.
                log.Drain(std::chrono::steady_clock::now() + std::chrono::seconds(2));
                std::_Exit(0);
            }
            return 0;
        }
    } catch (const std::exception& e) {
        log.Error(e.what());
        return 1;
    }
}
