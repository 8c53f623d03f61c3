#include "protocol/echo_match.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr const char* ECHO_MODE_NAMES[] = {"auto", "on", "off"};

}  // namespace

const char* EchoModeName(EEchoMode mode) { return ECHO_MODE_NAMES[static_cast<int>(mode)]; }

bool EchoModeOf(const char* pszName, EEchoMode& mode)
{
    for (int i = 0; i < 3; ++i)
        if (std::strcmp(pszName, ECHO_MODE_NAMES[i]) == 0) {
            mode = static_cast<EEchoMode>(i);
            return true;
        }
    return false;
}

void CEchoMatch::Begin(const uint8_t* pFrame, int nLength, bool bExpected, bool bReport)
{
    m_nLength = std::clamp(nLength, 0, ECHO_MAX);
    std::memcpy(m_frame, pFrame, static_cast<size_t>(m_nLength));
    m_nMatched = 0;
    m_bExpected = bExpected;
    m_bReport = bReport;
    m_bDone = m_nLength == 0;
    m_bWhole = false;
}

EEchoStep CEchoMatch::OnByte(uint8_t by)
{
    if (m_bDone)
        return EEchoStep::Answer;
    if (by == m_frame[m_nMatched]) {
        if (++m_nMatched < m_nLength)
            return EEchoStep::Echo;
        m_bDone = true;
        m_bWhole = true;
        return EEchoStep::Complete;
    }
    m_bDone = true;
    if (m_nMatched == 0)
        return m_bExpected ? EEchoStep::Differs : EEchoStep::Answer;
    if (m_bExpected)
        return EEchoStep::Differs;
    // Where no echo was known, what was held is the answer's head: a report's, or an acceptance
    // followed by noise. A longer copy cannot begin a one-byte answer.
    return m_bReport || m_nMatched < ECHO_SURE ? EEchoStep::Release : EEchoStep::Differs;
}
