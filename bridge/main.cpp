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
    if (bCheck) {
        for (const std::string& strNote : config.notes)
            log.Info(strNote);
        log.Info("configuration " + strConfig + " is valid");
        return 0;
    }

    // Every thread started from here on leaves SIGINT, SIGTERM and SIGHUP to this one; each stops
    // the bridge cleanly (a hang-up must not kill it without its offline messages).
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        CBridge bridge(config, log);
        bridge.Start();
        int nSignal = 0;
        sigwait(&stopSignals, &nSignal);
        log.Info(std::string("stopping on ") + (nSignal == SIGINT ? "SIGINT" : nSignal == SIGHUP ? "SIGHUP" : "SIGTERM"));
        bridge.Stop();
    } catch (const std::exception& e) {
        log.Error(e.what());
        return 1;
    }
    return 0;
}
