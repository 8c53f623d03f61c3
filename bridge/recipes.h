#pragma once
// Recipes for product changeover: one file per product in the recipes folder, named
// "<number>-<name>.json" (12-bottle-large.json: a PLC selects 12, MQTT 12 or "bottle-large").
// A recipe names the controllers it sets by id, each with a dump document as `orvexctl dump`
// writes it, whole or in part:
//   {"controllers": {"st12-top": {"channels": [{"channel": 1, "current": 130}]},
//                    "st12-bottom": <a whole dump>}}
// It sets only the channels and fields it names. What the controller reports ("lamp",
// "channel_fault") and a dump's "address" are not sent; a dump's maximum with
// "max_current_auto": true is measured again rather than set, and the percent of a boost that is
// off stays as it is. A recipe that does not parse or names an unknown controller is kept with its
// problem, so that selecting it is refused whole with the reason.

#include "bridge/command_doc.h"
#include "orvex/controller.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

// How a selection went: started, no such recipe, refused (does not parse, names an unknown
// controller), or another recipe is being applied.
enum class ERecipeSelect { Started, Unknown, Refused, Busy };

struct SRecipeStep {
    std::string strId;                            // the controller
    SSetCommand command;                          // its channels, checked whole
    nlohmann::ordered_json channels;              // the fields named, for a check against a state
};

struct SRecipe {
    int nNumber = 0;
    std::string strName;
    std::string strFile;
    std::vector<SRecipeStep> steps;  // in the file's order of controllers
    std::string strProblem;          // not empty: the recipe is refused with this reason
};

// A recipe file's number and name from its file name; false for a file that is no recipe.
bool RecipeFileName(const std::string& strFileName, int& nNumber, std::string& strName);
// One recipe from its text; every controller it names must be among knownIds.
SRecipe ParseRecipe(const std::string& strText, const std::set<std::string>& knownIds);
// Every recipe of the folder, by number; what was skipped or refused goes to notes. A folder
// that does not exist holds no recipe.
std::vector<SRecipe> LoadRecipes(const std::string& strFolder, const std::set<std::string>& knownIds,
                                 std::vector<std::string>& notes);
// The recipe a selection names: its number (a JSON number) or its name (a string).
const SRecipe* FindRecipe(const std::vector<SRecipe>& recipes, const nlohmann::ordered_json& selection);

// Where a controller's state differs from what a recipe sets.
struct SRecipeDifference {
    int nChannel = 0;
    std::string strField;
    nlohmann::ordered_json wanted;
    nlohmann::ordered_json known;
};
// The fields of one step that the configuration does not hold as the recipe sets them.
std::vector<SRecipeDifference> CompareRecipeStep(const SRecipeStep& step, const orvex::Configuration& config);
// The check of a whole recipe as a JSON report: per controller "match" true/false with its
// differences, or "known": false when nothing is known of it.
nlohmann::ordered_json RecipeCheckReport(const SRecipe& recipe,
                                         const std::function<std::optional<orvex::Configuration>(const std::string&)>& known);
