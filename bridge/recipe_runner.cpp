#include "bridge/recipe_runner.h"

#include "client/strict_json.h"

#include <future>
#include <map>
#include <optional>

namespace {

using json = nlohmann::ordered_json;

struct SStepResult {
    const SRecipeStep* pStep = nullptr;
    std::optional<SLineOutcome> outcome;  // empty: not sent, an earlier step failed
};

// The channels of a command that went out before the step that failed: a command's steps go
// channel by channel, in channel order.
json AppliedChannels(const SSetCommand& command, const SLineOutcome& outcome)
{
    json channels = json::array();
    const bool bAll = outcome.result == ELineResult::Accepted;
    const bool bSomeSent = outcome.result == ELineResult::Refused || outcome.result == ELineResult::Timeout ||
                           outcome.result == ELineResult::Failed;
    for (const SChannelChange& change : command.channels)
        if (bAll || (bSomeSent && outcome.nChannel != 0 && change.nChannel < outcome.nChannel))
            channels.push_back(change.nChannel);
    return channels;
}

std::string Response(const json& transaction, const char* pszCode, const std::string& strMessage, const json& data,
                     int nChannel = 0)
{
    json response = {{"transaction", transaction}, {"status", pszCode == nullptr ? "ok" : "error"}};
    if (pszCode != nullptr)
        response["error"] = {{"code", pszCode}, {"message", strMessage}, {"channel", nChannel != 0 ? json(nChannel) : json()}};
    response["data"] = data;
    return response.dump();
}

} // namespace

CRecipeRunner::CRecipeRunner(std::vector<SRecipe> recipes, SRecipeLines lines, CBridgeLog& log, CReportDone onChange)
    : m_recipes(std::move(recipes)), m_lines(std::move(lines)), m_log(log), m_onChange(std::move(onChange))
{
}

void CRecipeRunner::SetRecipes(std::vector<SRecipe> recipes)
{
    std::lock_guard guard(m_lock);
    m_recipes = std::move(recipes);
}

CRecipeRunner::~CRecipeRunner() { Stop(); }

void CRecipeRunner::Stop()
{
    std::thread worker;
    {
        std::lock_guard guard(m_lock);
        worker = std::move(m_worker);
    }
    if (worker.joinable())
        worker.join();
}

std::pair<ERecipeStatus, uint16_t> CRecipeRunner::Status() const
{
    std::lock_guard guard(m_lock);
    return {m_status, m_nActive};
}

ERecipeSelect CRecipeRunner::Select(const json& selection, const SOrigin& origin, CReportDone done, std::string* pWhy)
{
    std::thread finished;
    {
        std::lock_guard guard(m_lock);
        const SRecipe* pRecipe = FindRecipe(m_recipes, selection);
        if (pRecipe == nullptr)
            return ERecipeSelect::Unknown;
        if (m_status == ERecipeStatus::Applying)
            return ERecipeSelect::Busy;
        m_nActive = static_cast<uint16_t>(pRecipe->nNumber);
        if (!pRecipe->strProblem.empty()) {
            m_status = ERecipeStatus::Failed;
            if (pWhy != nullptr)
                *pWhy = pRecipe->strProblem;
            m_log.Warning("recipe " + std::to_string(pRecipe->nNumber) + " (" + pRecipe->strName + ") selected by " +
                          FrontName(origin.front) + " " + origin.strSource + " is refused: " + pRecipe->strProblem);
            return ERecipeSelect::Refused;
        }
        m_status = ERecipeStatus::Applying;
        finished = std::move(m_worker);  // the last run has ended: its status is set last
        m_log.Info("recipe " + std::to_string(pRecipe->nNumber) + " (" + pRecipe->strName + ") selected by " +
                   FrontName(origin.front) + " " + origin.strSource);
        if (m_onChange)
            m_onChange(json{{"number", pRecipe->nNumber}, {"name", pRecipe->strName}, {"status", "applying"}});
        m_worker = std::thread([this, recipe = *pRecipe, origin, done = std::move(done)] { Run(recipe, origin, done); });
    }
    if (finished.joinable())
        finished.join();
    return ERecipeSelect::Started;
}

json CRecipeRunner::Check(const json& selection) const
{
    std::optional<SRecipe> recipe;
    {
        std::lock_guard guard(m_lock);
        if (const SRecipe* pRecipe = FindRecipe(m_recipes, selection))
            recipe = *pRecipe;
    }
    if (!recipe)
        return nullptr;
    if (!recipe->strProblem.empty())
        return json{{"recipe", recipe->strName}, {"number", recipe->nNumber}, {"problem", recipe->strProblem}};
    return RecipeCheckReport(*recipe, [this](const std::string& strId) -> std::optional<orvex::Configuration> {
        const std::optional<SControllerSnapshot> snapshot = m_lines.snapshot(strId);
        return snapshot ? snapshot->known : std::nullopt;
    });
}

void CRecipeRunner::Run(const SRecipe& recipe, SOrigin originIn, CReportDone done)
{
    SOrigin origin{EFront::Recipe, std::to_string(recipe.nNumber) + "-" + recipe.strName};
    (void)originIn;
    std::vector<SStepResult> results(recipe.steps.size());
    std::map<size_t, std::vector<size_t>> byLine;  // line -> steps, in the recipe's order
    for (size_t i = 0; i < recipe.steps.size(); ++i) {
        results[i].pStep = &recipe.steps[i];
        // A controller a reload removed fails as unreachable, on a line of its own.
        const std::optional<size_t> line = m_lines.lineOf(recipe.steps[i].strId);
        byLine[line ? *line : static_cast<size_t>(-1) - i].push_back(i);
    }
    std::atomic<bool> bFailed{false};
    std::vector<std::thread> lines;
    for (const auto& [nLine, steps] : byLine)
        lines.emplace_back([&, steps = steps] {
            for (const size_t i : steps) {
                if (bFailed)
                    return;
                const SRecipeStep& step = recipe.steps[i];
                SLineCommand command;
                command.kind = SLineCommand::EKind::Set;
                command.set = step.command;
                command.deadline = std::chrono::steady_clock::now() + STEP_EXPIRY;
                command.origin = origin;
                auto pDone = std::make_shared<std::promise<SLineOutcome>>();
                std::future<SLineOutcome> outcome = pDone->get_future();
                m_lines.submit(step.strId, std::move(command), [pDone](const SLineOutcome& result) { pDone->set_value(result); });
                results[i].outcome = outcome.get();
                if (results[i].outcome->result != ELineResult::Accepted)
                    bFailed = true;
            }
        });
    for (std::thread& line : lines)
        line.join();

    json report = {{"recipe", recipe.strName}, {"number", recipe.nNumber}, {"result", bFailed ? "failed" : "done"},
                   {"applied", json::array()}, {"failed", json::array()}, {"not_sent", json::array()}};
    for (const SStepResult& result : results) {
        if (!result.outcome) {
            report["not_sent"].push_back(result.pStep->strId);
            continue;
        }
        const json channels = AppliedChannels(result.pStep->command, *result.outcome);
        if (!channels.empty())
            report["applied"].push_back({{"id", result.pStep->strId}, {"channels", channels}});
        if (result.outcome->result != ELineResult::Accepted)
            report["failed"].push_back({{"id", result.pStep->strId},
                                        {"channel", result.outcome->nChannel != 0 ? json(result.outcome->nChannel) : json()},
                                        {"error", LineResultName(result.outcome->result)},
                                        {"message", result.outcome->strMessage}});
    }
    if (bFailed)
        m_log.Warning("recipe " + std::to_string(recipe.nNumber) + " (" + recipe.strName + ") failed: " + report["failed"].dump());
    else
        m_log.Info("recipe " + std::to_string(recipe.nNumber) + " (" + recipe.strName + ") applied");
    if (done)
        done(report);
    if (m_onChange)
        m_onChange(json{{"number", recipe.nNumber}, {"name", recipe.strName}, {"status", report["result"]}, {"report", report}});
    std::lock_guard guard(m_lock);
    m_status = bFailed ? ERecipeStatus::Failed : ERecipeStatus::Done;
}

void CRecipeRunner::OnMessage(const std::string& strPayload, const std::string& strSource,
                              const std::function<void(const std::string&)>& respond)
{
    std::string strProblem;
    const json doc = strPayload.size() > 64 * 1024 ? json(json::value_t::discarded) : ParseStrictOrderedJson(strPayload, strProblem);
    json transaction;
    if (doc.is_object() && doc.contains("transaction") && (doc["transaction"].is_string() || doc["transaction"].is_number_integer()))
        transaction = doc["transaction"];
    auto Invalid = [&](const std::string& strWhy) { respond(Response(transaction, "invalid_argument", strWhy, nullptr)); };
    if (!doc.is_object())
        return Invalid("the request must be a JSON object: {\"transaction\": ..., \"recipe\": 12 or \"name\"}");
    for (const auto& item : doc.items())
        if (item.key() != "transaction" && item.key() != "recipe" && item.key() != "check")
            return Invalid("unknown field \"" + item.key() + "\"");
    const auto itRecipe = doc.find("recipe");
    if (itRecipe == doc.end() || !(itRecipe->is_string() || itRecipe->is_number_integer()))
        return Invalid("\"recipe\" must be a recipe's number or name");
    const auto itCheck = doc.find("check");
    if (itCheck != doc.end() && !itCheck->is_boolean())
        return Invalid("\"check\" must be true or false");

    if (itCheck != doc.end() && *itCheck == true) {
        const json report = Check(*itRecipe);
        if (report.is_null())
            return respond(Response(transaction, "unknown_recipe", "no recipe " + itRecipe->dump(), nullptr));
        if (report.contains("problem"))
            return respond(Response(transaction, "invalid_recipe", report["problem"].get<std::string>(), report));
        return respond(Response(transaction, nullptr, "", report));
    }
    std::string strWhy;
    const ERecipeSelect selected = Select(
        *itRecipe, SOrigin{EFront::Mqtt, strSource},
        [respond, transaction](const json& report) {
            if (report["result"] == "done")
                return respond(Response(transaction, nullptr, "", report));
            const json& failed = report["failed"].empty() ? json() : report["failed"][0];
            respond(Response(transaction, failed.is_null() ? "failed" : failed["error"].get<std::string>().c_str(),
                             failed.is_null() ? "" : "controller " + failed["id"].get<std::string>() + ": " + failed["message"].get<std::string>(),
                             report, failed.is_null() || failed["channel"].is_null() ? 0 : failed["channel"].get<int>()));
        },
        &strWhy);
    switch (selected) {
    case ERecipeSelect::Started: break;
    case ERecipeSelect::Unknown: return respond(Response(transaction, "unknown_recipe", "no recipe " + itRecipe->dump(), nullptr));
    case ERecipeSelect::Refused: return respond(Response(transaction, "invalid_recipe", strWhy, nullptr));
    case ERecipeSelect::Busy: return respond(Response(transaction, "busy", "another recipe is being applied", nullptr));
    }
}
