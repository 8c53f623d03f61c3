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
#include <string>
#include <thread>
#include <utility>
#include <vector>

// One controller as the runner reaches it.
struct SRecipeController {
    std::string strId;
    size_t nLine = 0;
    std::function<void(SLineCommand, CLineDone)> submit;  // nSlot already set
    std::function<SControllerSnapshot()> snapshot;
};

class CRecipeRunner {
public:
    // A command of a recipe not sent within this long is not sent.
    static constexpr std::chrono::seconds STEP_EXPIRY{60};
    using CReportDone = std::function<void(const nlohmann::ordered_json& report)>;

    // onFinished: every report, whoever selected the recipe (the active recipe's retained topic).
    CRecipeRunner(std::vector<SRecipe> recipes, std::vector<SRecipeController> controllers, CBridgeLog& log,
                  CReportDone onFinished);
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
    std::vector<SRecipeController> m_controllers;
    CBridgeLog& m_log;
    CReportDone m_onFinished;

    mutable std::mutex m_lock;
    ERecipeStatus m_status = ERecipeStatus::Idle;
    uint16_t m_nActive = 0;
    std::thread m_worker;
};
