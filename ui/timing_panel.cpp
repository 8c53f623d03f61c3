// Timing numbers of a channel column: internal trigger frequency, delay and working duration.
// They go out with the trigger group's command.
#include "ui/orvex_dlg.h"
#include "ui/spin_step.h"

void COrvexDlg::OnTimingSpin(int nColumn, EColumnRole spin, int nDelta)
{
    struct STimingSpin {
        EColumnRole spin;
        int32_t* SColumnValues::*pValue;
        int32_t nMin;
        int32_t nMax;
    };
    static constexpr STimingSpin SPINS[] = {
        {ROLE_FREQ_SPIN, &SColumnValues::pFrequency, FREQUENCY_MIN, FREQUENCY_MAX},
        {ROLE_DELAY_SPIN, &SColumnValues::pDelay, 0, TIMING_MAX},
        {ROLE_DURATION_SPIN, &SColumnValues::pDuration, 0, TIMING_MAX},
    };
    const SColumnValues values = Values(nColumn);
    for (const STimingSpin& s : SPINS) {
        if (s.spin != spin)
            continue;
        int32_t& nValue = *(values.*s.pValue);
        UpdateData(true);
        nValue = BoundValue(SpinStep(nValue, nDelta), s.nMin, s.nMax);
        UpdateData(false);
        return;
    }
}

void COrvexDlg::OnUnitRadio(int nColumn, EColumnRole clicked)
{
    // The number keeps its value when its unit changes: the unit travels as an entry of its own.
    static constexpr EColumnRole PAIRS[][2] = {
        {ROLE_DELAY_MS, ROLE_DELAY_US},
        {ROLE_DURATION_MS, ROLE_DURATION_US},
    };
    for (const auto& pair : PAIRS) {
        if (clicked == pair[0])
            SetChecks(nColumn, pair[0], pair[1]);
        else if (clicked == pair[1])
            SetChecks(nColumn, pair[1], pair[0]);
    }
}
