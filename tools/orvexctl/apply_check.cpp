#include "tools/orvexctl/apply_check.h"

#include "client/channel_convert.h"
#include "model/channel_schema.h"

#include <fstream>
#include <sstream>

namespace {

std::string ValueText(const SChannelField& field, int32_t nValue)
{
    switch (field.kind) {
    case EFieldKind::Flag: return nValue != 0 ? "true" : "false";
    case EFieldKind::Choice: return ChoiceName(field, nValue);
    case EFieldKind::Number: break;
    }
    return std::to_string(nValue);
}

// What apply leaves to the controller for this channel of the file.
bool Sent(const SChannelField& field, const orvex::Channel& wanted)
{
    if (field.bReported)
        return false;
    if (field.pMember == &SChannelSettings::nMaxCurrent && wanted.max_current_auto)
        return false;
    if (field.pMember == &SChannelSettings::nBoostPercent && !wanted.boost_on)
        return false;
    return true;
}

} // namespace

std::vector<SFieldDifference> ApplyDifferences(const std::string& strDocument, const orvex::Configuration& config)
{
    const orvex::Recipe recipe = orvex::parse_json(strDocument);
    std::vector<SFieldDifference> differences;
    for (const orvex::Channel& wanted : recipe.channels) {
        const orvex::Channel& now = config.channel(wanted.number);
        for (const SChannelField& field : CHANNEL_FIELDS) {
            if (!Sent(field, wanted))
                continue;
            const int32_t nWanted = FieldValue(wanted, field);
            const int32_t nNow = FieldValue(now, field);
            if (nWanted != nNow)
                differences.push_back({wanted.number, field.pszKey, ValueText(field, nWanted), ValueText(field, nNow)});
        }
    }
    return differences;
}

void CmdApplyCheck(const SCtlContext& ctx, const std::string& strFile)
{
    std::ifstream file(strFile);
    if (!file)
        throw CCtlFailure(EXIT_USAGE, "cannot read " + strFile);
    std::stringstream text;
    text << file.rdbuf();
    try {
        orvex::parse_json(text.str());  // the whole file is checked before the port is opened
    } catch (const orvex::Error& error) {
        throw CCtlFailure(EXIT_USAGE, strFile + ": " + error.what());
    }
    orvex::Configuration config;
    try {
        orvex::Controller controller;
        controller.set_settle_time(std::chrono::milliseconds(ctx.dwSettleMs));
        controller.set_echo(ctx.echo);
        controller.open(ctx.strPort, ctx.nAddress, std::chrono::milliseconds(ctx.dwTimeoutMs));
        config = controller.read_config();
    } catch (const orvex::Error& error) {
        throw CCtlFailure(ExitStatusOf(error.kind()), error.what());
    }
    const std::vector<SFieldDifference> differences = ApplyDifferences(text.str(), config);
    for (const SFieldDifference& d : differences)
        *ctx.pOut << "channel " << d.nChannel << " " << d.strField << ": file " << d.strFile << ", controller "
                  << d.strController << "\n";
    if (!differences.empty())
        throw CCtlFailure(EXIT_DIFFERS, std::to_string(differences.size()) +
                                            (differences.size() == 1 ? " field differs from " : " fields differ from ") +
                                            strFile);
    *ctx.pOut << "matches " << strFile << "\n";
}
