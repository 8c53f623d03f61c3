#include "bridge/recipes.h"

#include "bridge/command_runner.h"
#include "client/config_json.h"
#include "client/strict_json.h"
#include "model/channel_schema.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using json = nlohmann::ordered_json;

// A recipe is a few controllers' settings; anything larger is no recipe.
constexpr uintmax_t RECIPE_MAX_BYTES = 1024 * 1024;

bool IsReported(const std::string& strKey)
{
    for (const SChannelField& field : CHANNEL_FIELDS)
        if (field.bReported && strKey == field.pszKey)
            return true;
    return false;
}

// A dump's channel as a set names it: what is reported is left out, a measured maximum is
// measured again, and a boost that is off keeps its percent.
json SettableChannel(const json& item)
{
    if (!item.is_object())
        return item;  // the set's parser says what is wrong
    json out = json::object();
    for (const auto& [key, value] : item.items())
        if (!IsReported(key))
            out[key] = value;
    const auto itAuto = out.find("max_current_auto");
    if (itAuto != out.end() && *itAuto == true)
        out.erase("max_current");
    const auto itBoost = out.find("boost");
    if (itBoost != out.end() && *itBoost == false)
        out.erase("boost_percent");
    return out;
}

SRecipeStep StepOf(const std::string& strId, const json& doc)
{
    if (!doc.is_object())
        throw orvex::Error(orvex::ErrorKind::invalid_argument, "must be a document as orvexctl dump writes it");
    for (const auto& item : doc.items())
        if (item.key() != "address" && item.key() != "channels")
            throw orvex::Error(orvex::ErrorKind::invalid_argument, "unknown field \"" + item.key() + "\"");
    const auto itChannels = doc.find("channels");
    if (itChannels == doc.end() || !itChannels->is_array() || itChannels->empty())
        throw orvex::Error(orvex::ErrorKind::invalid_argument, "\"channels\" must be a non-empty list");
    SRecipeStep step;
    step.strId = strId;
    step.channels = json::array();
    for (const json& item : *itChannels)
        step.channels.push_back(SettableChannel(item));
    step.command = ParseSetDocument(json{{"channels", step.channels}});
    // A current above the maximum the recipe sets with it; the controllers' own maxima are
    // checked by the line service when it is applied.
    CheckSetCommand(step.command, nullptr);
    return step;
}

} // namespace

bool RecipeFileName(const std::string& strFileName, int& nNumber, std::string& strName)
{
    const std::string strSuffix = ".json";
    if (strFileName.size() <= strSuffix.size() ||
        strFileName.compare(strFileName.size() - strSuffix.size(), strSuffix.size(), strSuffix) != 0)
        return false;
    size_t nDigits = 0;
    while (nDigits < strFileName.size() && std::isdigit(static_cast<unsigned char>(strFileName[nDigits])))
        ++nDigits;
    // 1 to 65535: what a holding register carries, 0 being "none".
    if (nDigits == 0 || nDigits > 5 || strFileName[nDigits] != '-')
        return false;
    const int n = std::stoi(strFileName.substr(0, nDigits));
    strName = strFileName.substr(nDigits + 1, strFileName.size() - strSuffix.size() - nDigits - 1);
    if (n < 1 || n > 65535 || strName.empty())
        return false;
    nNumber = n;
    return true;
}

SRecipe ParseRecipe(const std::string& strText, const std::set<std::string>& knownIds)
{
    SRecipe recipe;
    std::string strProblem;
    const json doc = ParseStrictOrderedJson(strText, strProblem);
    try {
        if (doc.is_discarded())
            throw orvex::Error(orvex::ErrorKind::invalid_argument, "not valid JSON: " + strProblem);
        if (!doc.is_object() || doc.size() != 1 || !doc.contains("controllers") || !doc["controllers"].is_object() ||
            doc["controllers"].empty())
            throw orvex::Error(orvex::ErrorKind::invalid_argument,
                               "must be {\"controllers\": {\"<id>\": <a dump document>, ...}}");
        for (const auto& [strId, controller] : doc["controllers"].items()) {
            if (knownIds.count(strId) == 0)
                throw orvex::Error(orvex::ErrorKind::invalid_argument, "names the unknown controller \"" + strId + "\"");
            try {
                recipe.steps.push_back(StepOf(strId, controller));
            } catch (const orvex::Error& e) {
                throw orvex::Error(orvex::ErrorKind::invalid_argument, "controller \"" + strId + "\": " + e.what());
            }
        }
    } catch (const orvex::Error& e) {
        recipe.steps.clear();
        recipe.strProblem = e.what();
    }
    return recipe;
}

std::vector<SRecipe> LoadRecipes(const std::string& strFolder, const std::set<std::string>& knownIds,
                                 std::vector<std::string>& notes)
{
    namespace fs = std::filesystem;
    std::vector<SRecipe> recipes;
    std::error_code error;
    if (!fs::is_directory(strFolder, error)) {
        notes.push_back("recipes: no folder " + strFolder + "; no recipe");
        return recipes;
    }
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(strFolder, error))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::map<int, std::string> numbers;
    std::map<std::string, std::string> names;
    for (const fs::path& path : files) {
        SRecipe recipe;
        const std::string strFileName = path.filename().string();
        if (!RecipeFileName(strFileName, recipe.nNumber, recipe.strName)) {
            if (path.extension() == ".json")
                notes.push_back("recipes: " + strFileName + " is not named <number>-<name>.json (number 1-65535); skipped");
            continue;
        }
        if (!numbers.emplace(recipe.nNumber, strFileName).second || !names.emplace(recipe.strName, strFileName).second) {
            notes.push_back("recipes: " + strFileName + " has the number or name of " +
                            (numbers[recipe.nNumber] == strFileName ? names[recipe.strName] : numbers[recipe.nNumber]) +
                            "; skipped");
            continue;
        }
        std::string strText;
        if (!fs::is_regular_file(path, error) || fs::file_size(path, error) > RECIPE_MAX_BYTES) {
            recipe.strProblem = "not a regular file of at most 1 MiB";
        } else {
            std::ifstream file(path);
            std::stringstream text;
            text << file.rdbuf();
            const SRecipe parsed = ParseRecipe(text.str(), knownIds);
            recipe.steps = parsed.steps;
            recipe.strProblem = file ? parsed.strProblem : "cannot be read";
        }
        recipe.strFile = path.string();
        if (!recipe.strProblem.empty())
            notes.push_back("recipes: " + strFileName + " is refused: " + recipe.strProblem);
        recipes.push_back(std::move(recipe));
    }
    std::sort(recipes.begin(), recipes.end(), [](const SRecipe& a, const SRecipe& b) { return a.nNumber < b.nNumber; });
    return recipes;
}

const SRecipe* FindRecipe(const std::vector<SRecipe>& recipes, const nlohmann::ordered_json& selection)
{
    for (const SRecipe& recipe : recipes)
        if ((selection.is_number_integer() && selection.get<int64_t>() == recipe.nNumber) ||
            (selection.is_string() && selection.get<std::string>() == recipe.strName))
            return &recipe;
    return nullptr;
}

std::vector<SRecipeDifference> CompareRecipeStep(const SRecipeStep& step, const orvex::Configuration& config)
{
    const json state = ConfigurationDocumentOf(config);
    std::vector<SRecipeDifference> differences;
    for (const json& item : step.channels) {
        const int nChannel = item["channel"].get<int>();
        const json& known = state["channels"][static_cast<size_t>(nChannel - 1)];
        for (const auto& [key, value] : item.items())
            if (key != "channel" && (!known.contains(key) || known[key] != value))
                differences.push_back({nChannel, key, value, known.contains(key) ? known[key] : json()});
    }
    return differences;
}

nlohmann::ordered_json RecipeCheckReport(const SRecipe& recipe,
                                         const std::function<std::optional<orvex::Configuration>(const std::string&)>& known)
{
    json report = {{"recipe", recipe.strName}, {"number", recipe.nNumber}, {"match", true}, {"controllers", json::array()}};
    for (const SRecipeStep& step : recipe.steps) {
        json item = {{"id", step.strId}};
        const std::optional<orvex::Configuration> config = known(step.strId);
        if (!config) {
            item["known"] = false;
            item["match"] = false;
            report["match"] = false;
            report["controllers"].push_back(item);
            continue;
        }
        json differences = json::array();
        for (const SRecipeDifference& d : CompareRecipeStep(step, *config))
            differences.push_back({{"channel", d.nChannel}, {"field", d.strField}, {"recipe", d.wanted}, {"known", d.known}});
        item["match"] = differences.empty();
        item["differences"] = differences;
        if (!differences.empty())
            report["match"] = false;
        report["controllers"].push_back(item);
    }
    return report;
}
