#pragma once
// What --check can tell of the lines' ports before the service runs: one that does not exist,
// is no serial device, or that the service's user (systemd's dynamic user in the group
// SERVICE_GROUP) cannot open. Warnings only: a port may come later (a USB adapter plugged in),
// and the bridge keeps trying to open it.

#include "bridge/bridge_config.h"

#include <string>
#include <vector>

constexpr const char* SERVICE_GROUP = "dialout";

std::vector<std::string> PortWarnings(const SBridgeConfig& config);
