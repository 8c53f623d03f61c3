#pragma once
// orvexctl apply --check FILE: one configuration read, compared with what the file would set;
// nothing else is sent. Prints each field that differs and ends with EXIT_DIFFERS when any does.

#include "tools/orvexctl/ctl_commands.h"
#include "orvex/controller.hpp"

#include <string>
#include <vector>

struct SFieldDifference {
    int nChannel = 0;
    std::string strField;
    std::string strFile;        // as the file writes it
    std::string strController;  // as a dump writes it
};

// The fields apply would send for the file that the configuration does not hold; what apply does
// not send (what the controller reports, a measured maximum, the percent of a boost that is off)
// is not compared. Throws invalid_argument as parse_json does.
std::vector<SFieldDifference> ApplyDifferences(const std::string& strDocument, const orvex::Configuration& config);

void CmdApplyCheck(const SCtlContext& ctx, const std::string& strFile);
