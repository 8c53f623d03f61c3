#pragma once
// Carries out a checked set command on a controller (already addressed to its device number):
// per channel the maximum current, the current, the output, the trigger and timing, the boost,
// then the device number, one burst on the line. Fields a command leaves out of the trigger or
// boost group come from the known state, or from one configuration read when none is known.

#include "bridge/command_doc.h"
#include "orvex/controller.hpp"

#include <optional>
#include <utility>
#include <vector>

struct SCommandProgress {
    int nAccepted = 0;                                   // commands the controller accepted
    std::vector<std::pair<int, int>> measured;  // automatic maxima: channel and mA, in channel order
    // The known state, changed by every accepted step as the controller changes it; empty when
    // nothing was known before.
    std::optional<orvex::Configuration> state;
    bool bStateUncertain = false;  // what was taken is not all known: a read must tell
};

// The whole command against the channels' maxima (given in the command, or known), before
// anything is sent: throws invalid_argument for a current above its maximum.
void CheckSetCommand(const SSetCommand& command, const orvex::Configuration* pKnown);

// Throws orvex::Error on the first failure, with the channel of the step that failed; progress
// tells what was accepted before it.
void RunSetCommand(orvex::Controller& controller, const SSetCommand& command, SCommandProgress& progress);
