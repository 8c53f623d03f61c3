#include "transport/telnet_codec.h"

#include <algorithm>

using namespace telnet;

namespace {

// What the client takes part in; every other option is refused.
struct SOptionRule {
    uint8_t byOption;
    bool bLocal;   // this side will perform it
    bool bRemote;  // the server may perform it
};
constexpr SOptionRule OPTION_RULES[] = {
    {OPT_BINARY, true, true},  // eight-bit data both ways, without the NVT's CR handling
    {OPT_SGA, true, true},
    {OPT_COM_PORT, true, false},
};

const SOptionRule* RuleOf(uint8_t byOption)
{
    const auto* p = std::find_if(std::begin(OPTION_RULES), std::end(OPTION_RULES),
                                 [&](const SOptionRule& r) { return r.byOption == byOption; });
    return p == std::end(OPTION_RULES) ? nullptr : p;
}

void Command(std::vector<uint8_t>& out, uint8_t byVerb, uint8_t byOption)
{
    out.insert(out.end(), {IAC, byVerb, byOption});
}

void ComPortCommand(std::vector<uint8_t>& out, uint8_t byCode, const std::vector<uint8_t>& value)
{
    out.insert(out.end(), {IAC, SB, OPT_COM_PORT, byCode});
    CTelnetCodec::Escape(value.data(), value.size(), out);
    out.insert(out.end(), {IAC, SE});
}

} // namespace

void CTelnetCodec::Start(std::vector<uint8_t>& out)
{
    for (const SOptionRule& rule : OPTION_RULES) {
        if (rule.bLocal && m_local[rule.byOption] == EOptionState::Off) {
            m_local[rule.byOption] = EOptionState::Asked;
            Command(out, WILL, rule.byOption);
        }
        if (rule.bRemote && m_remote[rule.byOption] == EOptionState::Off) {
            m_remote[rule.byOption] = EOptionState::Asked;
            Command(out, DO, rule.byOption);
        }
    }
}

void CTelnetCodec::Escape(const uint8_t* pData, size_t nCount, std::vector<uint8_t>& out)
{
    for (size_t i = 0; i < nCount; ++i) {
        out.push_back(pData[i]);
        if (pData[i] == IAC)
            out.push_back(IAC);
    }
}

void CTelnetCodec::Decode(const uint8_t* pIn, size_t nCount, std::vector<uint8_t>& data, std::vector<uint8_t>& reply)
{
    for (size_t i = 0; i < nCount; ++i) {
        const uint8_t by = pIn[i];
        switch (m_state) {
        case EState::Data:
            if (by == IAC)
                m_state = EState::Iac;
            else
                data.push_back(by);
            break;
        case EState::Iac:
            if (by == IAC) {
                data.push_back(IAC);
                m_state = EState::Data;
            } else if (by >= WILL && by <= DONT) {
                m_byVerb = by;
                m_state = EState::Option;
            } else if (by == SB) {
                m_sub.clear();
                m_state = EState::Sub;
            } else {
                m_state = EState::Data;  // NOP, GA, DM and the like carry nothing for a data line
            }
            break;
        case EState::Option:
            OnOption(m_byVerb, by, reply);
            m_state = EState::Data;
            break;
        case EState::Sub:
            if (by == IAC)
                m_state = EState::SubIac;
            else if (m_sub.size() < SUB_MOST)
                m_sub.push_back(by);
            break;
        case EState::SubIac:
            if (by == IAC) {
                if (m_sub.size() < SUB_MOST)
                    m_sub.push_back(IAC);
                m_state = EState::Sub;
            } else if (by == SE) {
                OnSubnegotiation();
                m_state = EState::Data;
            } else {
                // A subnegotiation cut off by another command: dropped, the command taken.
                m_state = EState::Iac;
                --i;
            }
            break;
        }
    }
}

// Answers as RFC 854 asks, and never a request for the state an option already has, so that two
// sides cannot loop.
void CTelnetCodec::OnOption(uint8_t byVerb, uint8_t byOption, std::vector<uint8_t>& reply)
{
    const SOptionRule* pRule = RuleOf(byOption);
    const bool bLocalSide = byVerb == DO || byVerb == DONT;
    const bool bEnable = byVerb == DO || byVerb == WILL;
    const bool bWanted = pRule != nullptr && (bLocalSide ? pRule->bLocal : pRule->bRemote);
    EOptionState& state = bLocalSide ? m_local[byOption] : m_remote[byOption];
    const uint8_t byYes = bLocalSide ? WILL : DO;
    const uint8_t byNo = bLocalSide ? WONT : DONT;

    if (bEnable) {
        if (!bWanted) {
            Command(reply, byNo, byOption);
            return;
        }
        if (state == EOptionState::Off)
            Command(reply, byYes, byOption);
        state = EOptionState::On;
        return;
    }
    if (state == EOptionState::On)
        Command(reply, byNo, byOption);
    if (bLocalSide && byOption == OPT_COM_PORT && state != EOptionState::Off)
        m_bComPortRefused = true;
    state = EOptionState::Off;
}

void CTelnetCodec::OnSubnegotiation()
{
    if (m_sub.size() < 3 || m_sub[0] != OPT_COM_PORT)
        return;
    const uint8_t byCode = m_sub[1];
    const uint8_t* pValue = m_sub.data() + 2;
    const size_t nValue = m_sub.size() - 2;
    switch (byCode) {
    case CPO_SERVER_OFFSET + CPO_SET_BAUDRATE:
        if (nValue == 4) {
            m_applied.dwBaudRate = uint32_t{pValue[0]} << 24 | uint32_t{pValue[1]} << 16 | uint32_t{pValue[2]} << 8 | pValue[3];
            m_nAnswered |= 1;
        }
        break;
    case CPO_SERVER_OFFSET + CPO_SET_DATASIZE:
        m_applied.byDataSize = pValue[0];
        m_nAnswered |= 2;
        break;
    case CPO_SERVER_OFFSET + CPO_SET_PARITY:
        m_applied.byParity = pValue[0];
        m_nAnswered |= 4;
        break;
    case CPO_SERVER_OFFSET + CPO_SET_STOPSIZE:
        m_applied.byStopSize = pValue[0];
        m_nAnswered |= 8;
        break;
    default:
        break;  // line and modem state notices, flow control suspend and resume: nothing to do
    }
}

void CTelnetCodec::SettingsRequest(const SComPortSettings& settings, std::vector<uint8_t>& out)
{
    const uint32_t b = settings.dwBaudRate;
    ComPortCommand(out, CPO_SET_BAUDRATE,
                   {static_cast<uint8_t>(b >> 24), static_cast<uint8_t>(b >> 16), static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b)});
    ComPortCommand(out, CPO_SET_DATASIZE, {settings.byDataSize});
    ComPortCommand(out, CPO_SET_PARITY, {settings.byParity});
    ComPortCommand(out, CPO_SET_STOPSIZE, {settings.byStopSize});
    ComPortCommand(out, CPO_SET_CONTROL, {CPO_CONTROL_NO_FLOW});
}

bool telnet::BeginsWithNegotiation(const std::vector<uint8_t>& bytes)
{
    return bytes.size() >= 2 && bytes[0] == telnet::IAC && bytes[1] >= telnet::SB && bytes[1] != telnet::IAC;
}
