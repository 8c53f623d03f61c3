#include "ui/data_exchange.h"

#include "res/resource.h"
#include "ui/orvex_dlg.h"

#include <cstdio>
#include <limits>
#include <string>

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::optional<int32_t> ParseDialogInteger(std::string_view text)
{
    text = text.substr(0, DDX_READ_LIMIT);
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    bool bNegative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        bNegative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || text[i] < '0' || text[i] > '9')
        return std::nullopt;

    // Accumulate the magnitude in 64 bits, stopping once it is past any 32-bit value.
    constexpr int64_t LIMIT = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    int64_t nMagnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (nMagnitude <= LIMIT)
            nMagnitude = nMagnitude * 10 + (text[i] - '0');
    }
    if (bNegative)
        return nMagnitude >= LIMIT ? std::numeric_limits<int32_t>::min() : static_cast<int32_t>(-nMagnitude);
    return nMagnitude >= LIMIT ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(nMagnitude);
}

bool SaveFields(IDialogHost& host, const SExchangeField* pFields, size_t nCount)
{
    for (size_t i = 0; i < nCount; ++i) {
        const std::optional<int32_t> value = ParseDialogInteger(host.GetText(pFields[i].nId));
        if (!value) {
            host.MessageBox(TEXT_ENTER_INTEGER);
            host.FocusAndSelectAll(pFields[i].nId);
            return false;
        }
        *pFields[i].pValue = *value;
    }
    return true;
}

bool CheckWireValue(IDialogHost& host, int nId, int32_t nValue, int32_t nMax)
{
    if (nValue >= 0 && nValue <= nMax)
        return true;
    char szText[64];
    std::snprintf(szText, sizeof szText, TEXT_ENTER_RANGE, static_cast<int>(nMax));
    host.MessageBox(szText);
    host.FocusAndSelectAll(nId);
    return false;
}

void LoadFields(IDialogHost& host, const SExchangeField* pFields, size_t nCount)
{
    for (size_t i = 0; i < nCount; ++i) {
        const std::string strText = std::to_string(*pFields[i].pValue);
        if (host.GetText(pFields[i].nId) != strText)
            host.SetText(pFields[i].nId, strText);
    }
}

// The exchange order: device numbers, the left column's edits, the right column's, then the
// slider scale labels.
const COrvexDlg::SBoundValue COrvexDlg::BOUND_VALUES[BOUND_VALUE_COUNT] = {
    {IDC_DEVICE_NUMBER, &COrvexDlg::m_nDeviceNumber},
    {IDC_ADDRESS, &COrvexDlg::m_nAddress},
    {IDC_L_CURRENT, &COrvexDlg::m_nCurrentLeft},
    {IDC_L_MAX, &COrvexDlg::m_nMaxCurrentLeft},
    {IDC_L_FREQ, &COrvexDlg::m_nFrequencyLeft},
    {IDC_L_DELAY, &COrvexDlg::m_nDelayLeft},
    {IDC_L_DURATION, &COrvexDlg::m_nDurationLeft},
    {IDC_L_BOOST, &COrvexDlg::m_nBoostPercentLeft},
    {IDC_R_CURRENT, &COrvexDlg::m_nCurrentRight},
    {IDC_R_MAX, &COrvexDlg::m_nMaxCurrentRight},
    {IDC_R_FREQ, &COrvexDlg::m_nFrequencyRight},
    {IDC_R_DELAY, &COrvexDlg::m_nDelayRight},
    {IDC_R_DURATION, &COrvexDlg::m_nDurationRight},
    {IDC_R_BOOST, &COrvexDlg::m_nBoostPercentRight},
    {IDC_L_SCALE_MIN, &COrvexDlg::m_nScaleMinLeft},
    {IDC_L_SCALE_MAX, &COrvexDlg::m_nScaleMaxLeft},
    {IDC_R_SCALE_MIN, &COrvexDlg::m_nScaleMinRight},
    {IDC_R_SCALE_MAX, &COrvexDlg::m_nScaleMaxRight},
};

bool COrvexDlg::UpdateData(bool bSaveAndValidate)
{
    SExchangeField fields[BOUND_VALUE_COUNT];
    for (size_t i = 0; i < BOUND_VALUE_COUNT; ++i)
        fields[i] = {BOUND_VALUES[i].nId, &(this->*BOUND_VALUES[i].pMember)};
    if (bSaveAndValidate)
        return SaveFields(m_host, fields, BOUND_VALUE_COUNT);
    LoadFields(m_host, fields, BOUND_VALUE_COUNT);
    return true;
}
