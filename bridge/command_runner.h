#pragma once
// Carries out a checked set command on a controller (already addressed to its device number):
// per channel the maximum current, the current, the output, the trigger and timing, the boost,
// then the device number. Fields a command leaves out of the trigger or boost group are taken
// from one configuration read made before anything is sent.

#include "bridge/command_doc.h"
#include "orvex/controller.hpp"

#include <nlohmann/json.hpp>

struct SCommandProgress {
    int nAccepted = 0;                            // commands the controller accepted
    nlohmann::json measured = nlohmann::json::object();  // automatic maxima: "channel" -> mA
};

// Throws orvex::Error on the first failure, with the channel of the step that failed; progress
// tells what was accepted before it.
void RunSetCommand(orvex::Controller& controller, const SSetCommand& command, SCommandProgress& progress);
