// orvex-bridge: every controller on this machine's serial lines, on an MQTT broker.

#include "bridge/bridge.h"
#include "bridge/bridge_config.h"
#include "bridge/bridge_log.h"
#include "orvex/controller.hpp"

#include <CLI/CLI.hpp>

#include <csignal>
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
    app.set_version_flag("--version", std::string("orvex-bridge ") + orvex::version());
    CLI11_PARSE(app, argc, argv);

    CBridgeLog log(bVerbose);
    SBridgeConfig config;
    try {
        config = LoadBridgeConfig(strConfig, SystemEnvironment());
    } catch (const CConfigError& e) {
        log.Error("configuration " + strConfig + ": " + e.what());
        return 2;
    }
    if (bCheck) {
        log.Info("configuration " + strConfig + " is valid");
        return 0;
    }

    // Every thread started from here on leaves SIGINT and SIGTERM to this one.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        CBridge bridge(config, log);
        bridge.Start();
        int nSignal = 0;
        sigwait(&stopSignals, &nSignal);
        log.Info(std::string("stopping on ") + (nSignal == SIGINT ? "SIGINT" : "SIGTERM"));
        bridge.Stop();
    } catch (const std::exception& e) {
        log.Error(e.what());
        return 1;
    }
    return 0;
}
