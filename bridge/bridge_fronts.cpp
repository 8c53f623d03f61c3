// The daemon's Modbus front and recipes: they reach the controllers by unit id or id through
// the lines the daemon has at the moment of each request, since a reload may swap a line.

#include "bridge/bridge.h"

namespace {

SLineOutcome Unreachable(const std::string& strWhy)
{
    SLineOutcome outcome;
    outcome.result = ELineResult::Unreachable;
    outcome.strMessage = strWhy;
    return outcome;
}

} // namespace

std::string CBridge::RecipeTopic(const char* pszLeaf) const
{
    return "orvex/" + m_topics.Site() + "/bridge/" + m_topics.Host() + "/recipe" + pszLeaf;
}

bool CBridge::Locate(const std::string& strId, size_t& nLine, size_t& nSlot) const
{
    for (nLine = 0; nLine < m_lines.size(); ++nLine)
        for (nSlot = 0; nSlot < m_lines[nLine].pService->ControllerCount(); ++nSlot)
            if (m_lines[nLine].pService->ControllerId(nSlot) == strId)
                return true;
    return false;
}

std::string CBridge::IdOfUnit(int nUnitId) const
{
    for (const SLineConfig& line : m_config.lines)
        for (const SControllerConfig& controller : line.controllers)
            if (controller.nUnitId == nUnitId)
                return controller.strId;
    return {};
}

std::optional<SControllerSnapshot> CBridge::SnapshotOf(const std::string& strId)
{
    std::lock_guard guard(m_linesLock);
    size_t nLine = 0, nSlot = 0;
    if (strId.empty() || !Locate(strId, nLine, nSlot))
        return std::nullopt;
    return m_lines[nLine].pService->Snapshot(nSlot);
}

void CBridge::SubmitTo(const std::string& strId, SLineCommand command, CLineDone done)
{
    {
        std::lock_guard guard(m_linesLock);
        size_t nLine = 0, nSlot = 0;
        if (Locate(strId, nLine, nSlot)) {
            command.nSlot = nSlot;
            m_lines[nLine].pService->Submit(std::move(command), std::move(done));
            return;
        }
    }
    done(Unreachable(strId + " is no longer configured"));
}

std::set<std::string> CBridge::ControllerIds() const
{
    std::set<std::string> ids;
    for (const SLineConfig& line : m_config.lines)
        for (const SControllerConfig& controller : line.controllers)
            ids.insert(controller.strId);
    return ids;
}

std::vector<SRecipe> CBridge::ReadRecipes()
{
    std::vector<std::string> notes;
    std::vector<SRecipe> recipes = LoadRecipes(m_config.strRecipes, ControllerIds(), notes);
    for (const std::string& strNote : notes)
        m_log.Info(strNote);
    m_log.Info("recipes: " + std::to_string(recipes.size()) + " in " + m_config.strRecipes);
    return recipes;
}

void CBridge::MakeFronts()
{
    SRecipeLines lines;
    lines.lineOf = [this](const std::string& strId) -> std::optional<size_t> {
        std::lock_guard guard(m_linesLock);
        size_t nLine = 0, nSlot = 0;
        return Locate(strId, nLine, nSlot) ? std::optional<size_t>(nLine) : std::nullopt;
    };
    lines.snapshot = [this](const std::string& strId) { return SnapshotOf(strId); };
    lines.submit = [this](const std::string& strId, SLineCommand command, CLineDone done) {
        SubmitTo(strId, std::move(command), std::move(done));
    };
    m_pRecipes = std::make_unique<CRecipeRunner>(ReadRecipes(), std::move(lines), m_log, [this](const nlohmann::ordered_json& active) {
        PublishRetained(RecipeTopic(""), active.dump(), false);
    });
    MakeGige();
    if (!m_config.modbus.bEnabled)
        return;
    SModbusLines units;
    units.snapshot = [this](int nUnitId) {
        std::string strId;
        {
            std::lock_guard guard(m_linesLock);
            strId = IdOfUnit(nUnitId);
        }
        return SnapshotOf(strId);
    };
    units.submit = [this](int nUnitId, SLineCommand command, CLineDone done) {
        std::string strId;
        {
            std::lock_guard guard(m_linesLock);
            strId = IdOfUnit(nUnitId);
        }
        SubmitTo(strId, std::move(command), std::move(done));
    };
    SModbusRecipes recipes;
    recipes.status = [this] { return m_pRecipes->Status(); };
    recipes.select = [this](int nNumber, const SOrigin& origin) {
        return m_pRecipes->Select(nlohmann::ordered_json(nNumber), origin, nullptr);
    };
    m_pModbus = std::make_unique<CModbusFront>(m_config.modbus, std::move(units), std::move(recipes), m_log);
}

void CBridge::MakeGige()
{
    if (!m_config.gige.bEnabled)
        return;
    SGigeLines lines;
    lines.strSite = m_config.strSite;
    for (const SLineConfig& line : m_config.lines)
        for (const SControllerConfig& controller : line.controllers)
            lines.ids.push_back(controller.strId);
    lines.snapshot = [this](const std::string& strId) { return SnapshotOf(strId); };
    lines.submit = [this](const std::string& strId, SLineCommand command, CLineDone done) {
        SubmitTo(strId, std::move(command), std::move(done));
    };
    m_pGige = std::make_unique<CGigeServer>(m_config.gige, std::move(lines), m_log);
}

void CBridge::OnRecipeMessage(const CMqttClient::SMessage& message)
{
    // A retained request would select a recipe again on every restart.
    if (message.bRetained) {
        m_log.Warning("ignored a retained message on " + message.strTopic);
        return;
    }
    m_pRecipes->OnMessage(std::string(message.payload), "mqtt",
                          [this](const std::string& strResponse) { Publish(RecipeTopic("/response"), strResponse); });
}
