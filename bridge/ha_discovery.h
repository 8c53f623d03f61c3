#pragma once
// Home Assistant MQTT discovery: one device per controller, and per channel an output switch, a
// current number and a lamp-state sensor, all driven through the controller's own topics.

#include "bridge/topics.h"

#include <string>
#include <utility>
#include <vector>

// The retained (topic, config) pairs announcing one controller.
std::vector<std::pair<std::string, std::string>> DiscoveryMessages(const CTopics& topics, const std::string& strPrefix,
                                                                   const std::string& strId);
