#pragma once
// The configuration as the document `orvexctl dump` writes, for a program on the library that
// adds to it or writes parts of it (the bridge); orvex::to_json is its text.

#include "orvex/controller.hpp"

#include <nlohmann/json.hpp>

nlohmann::ordered_json ConfigurationDocumentOf(const orvex::Configuration& config);
