#pragma once
// What changed between two configuration reads, as watch events: lamp faults and channel faults
// first, then lamps back to normal and faults cleared, then every other value in channel order.
// Without an earlier read, only the lamps and channels already faulty are reported.

#include "orvex/controller.hpp"

#include <vector>

std::vector<orvex::Event> DiffConfigurations(const orvex::Configuration* pBefore, const orvex::Configuration& now);
