#pragma once
// Home Assistant MQTT discovery: one device per controller, and per channel an output switch, a
// current number (up to the channel's maximum current, when known) and a lamp-state sensor, all
// driven through the controller's own topics. Their availability is the controller's and the
// bridge's status together (mode "all"): a controller's availability holds only while its
// bridge is online. Node ids carry a hash of the site and the raw id, so that ids differing only
// in characters discovery cannot take ("kamera-ü", "kamera-ä") stay apart.

#include "bridge/topics.h"

#include <string>
#include <utility>
#include <vector>

// The discovery node id of one controller: "orvex_<site and id, readable>_<hash>".
std::string DiscoveryNodeId(const CTopics& topics, const std::string& strId);

// The retained (topic, config) pairs announcing one controller; maxima[n - 1] is channel n's
// maximum current in mA, or below 0 when not known.
std::vector<std::pair<std::string, std::string>> DiscoveryMessages(const CTopics& topics, const std::string& strPrefix,
                                                                   const std::string& strId,
                                                                   const std::vector<int>& maxima = {});
