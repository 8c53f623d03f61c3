#pragma once
// Applies a recipe through the line service: controller by controller in the recipe's order on
// each line, the lines in parallel, one command per controller. A failure stops the recipe: no
// controller is started after it on any line. One recipe at a time; its report says which
// controllers and channels were applied and the controller, channel and step that failed.
// Selections come from the Modbus front (a number) and from MQTT
// (orvex/<site>/bridge/<host>/recipe/set, answered on .../recipe/response).

#include "bridge/bridge_log.h"
#include "bridge/line_service.h"
#include "bridge/modbus_map.h"
#include "bridge/recipes.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The controllers by id, as the daemon has them now (a reload may swap a line).
struct SRecipeLines {
    std::function<std::optional<size_t>(const std::string& strId)> lineOf;  // empty: no such controller
    std::function<std::optional<SControllerSnapshot>(const std::string& strId)> snapshot;
    std::function<void(const std::string& strId, SLineCommand, CLineDone)> submit;
};

class CRecipeRunner {
public:
    // A command of a recipe not sent within this long is not sent.
    static constexpr std::chrono::seconds STEP_EXPIRY{60};
    using CReportDone = std::function<void(const nlohmann::ordered_json& report)>;

    // onChange: the active recipe, its status and, once it ended, its report, whoever selected
    // it (the retained .../recipe topic).
    CRecipeRunner(std::vector<SRecipe> recipes, SRecipeLines lines, CBridgeLog& log, CReportDone onChange);
    // The folder read again (SIGHUP); a recipe being applied runs on as it was read.
    void SetRecipes(std::vector<SRecipe> recipes);
    ~CRecipeRunner();
    CRecipeRunner(const CRecipeRunner&) = delete;
    CRecipeRunner& operator=(const CRecipeRunner&) = delete;

    // Starts the recipe a selection names (its number or name); done gets its report. Unknown:
    // no such recipe; Refused: it does not parse or names an unknown controller (strWhy says
    // which); Busy: another is being applied.
    ERecipeSelect Select(const nlohmann::ordered_json& selection, const SOrigin& origin, CReportDone done,
                         std::string* pWhy = nullptr);
    // Whether each controller's known state matches the recipe, and which fields differ; null
    // when no recipe is so named.
    nlohmann::ordered_json Check(const nlohmann::ordered_json& selection) const;
    std::pair<ERecipeStatus, uint16_t> Status() const;
    // Waits for the recipe being applied (its commands end as the lines stop).
    void Stop();

    // A message on .../recipe/set: {"transaction": ..., "recipe": 12 | "name", "check": true?};
    // respond gets the response text (status ok/error, data the report), at once or when done.
    void OnMessage(const std::string& strPayload, const std::string& strSource,
                   const std::function<void(const std::string&)>& respond);

private:
    void Run(const SRecipe& recipe, SOrigin origin, CReportDone done);

    std::vector<SRecipe> m_recipes;
    SRecipeLines m_lines;
    CBridgeLog& m_log;
    CReportDone m_onChange;

    mutable std::mutex m_lock;
    ERecipeStatus m_status = ERecipeStatus::Idle;
    uint16_t m_nActive = 0;
    std::thread m_worker;
};
