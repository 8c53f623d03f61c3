// Pages: the channel table shown in, and taken back from, the two columns.
#include "res/resource.h"
#include "ui/orvex_dlg.h"
#include "ui/page_buttons.h"

#include <string>

namespace {

const char* LampCaption(int32_t nLampState)
{
    if (nLampState == 0)
        return TEXT_LAMP_NORMAL;
    if (nLampState == 1)
        return TEXT_LAMP_OPEN;
    return TEXT_LAMP_SHORT;
}

int32_t LampStateOfCaption(const std::string& strCaption)
{
    if (strCaption == TEXT_LAMP_NORMAL)
        return 0;
    if (strCaption == TEXT_LAMP_OPEN)
        return 1;
    return 2;
}

constexpr EColumnRole OUTPUT_GROUP[] = {ROLE_LAMP, ROLE_OUTPUT_ON, ROLE_OUTPUT_OFF};
constexpr EColumnRole CURRENT_GROUP_ALWAYS[] = {ROLE_CHANNEL_BUTTON, ROLE_SLIDER,  ROLE_CURRENT_EDIT, ROLE_CURRENT_SPIN,
                                                ROLE_MAX_SET,        ROLE_MAX_CONFIRM, ROLE_SCALE_MIN, ROLE_SCALE_MAX};
// Unlocked only by the maximum current's "set" button.
constexpr EColumnRole CURRENT_GROUP_LOCKED[] = {ROLE_MAX_AUTO, ROLE_MAX_MANUAL, ROLE_MAX_EDIT, ROLE_MAX_SPIN};
constexpr EColumnRole TRIGGER_GROUP[] = {
    ROLE_TRIGGER_ON,  ROLE_TRIGGER_OFF,   ROLE_SOURCE_INT, ROLE_SOURCE_EXT,  ROLE_MODE_LEVEL,   ROLE_MODE_EDGE,
    ROLE_LEVEL_HIGH,  ROLE_LEVEL_LOW,     ROLE_EDGE_RISING, ROLE_EDGE_FALLING, ROLE_FREQ_SPIN,  ROLE_FREQ_EDIT,
    ROLE_DELAY_SPIN,  ROLE_DELAY_EDIT,    ROLE_DURATION_SPIN, ROLE_DURATION_EDIT, ROLE_DELAY_MS, ROLE_DELAY_US,
    ROLE_DURATION_MS, ROLE_DURATION_US,   ROLE_TRIGGER_SET, ROLE_TRIGGER_CONFIRM,
};
constexpr EColumnRole BOOST_GROUP[] = {ROLE_BOOST_ON,  ROLE_BOOST_OFF, ROLE_BOOST_SPIN,
                                       ROLE_BOOST_EDIT, ROLE_BOOST_SET, ROLE_BOOST_CONFIRM};

}  // namespace

void COrvexDlg::SelectPage(int nPage)
{
    if (nPage < 0 || nPage >= PAGE_COUNT)
        nPage = 0;
    CommitPage();
    m_nPage = nPage;
    for (int p = 0; p < PAGE_BUTTON_COUNT; ++p)
        m_host.SetButtonBitmap(PAGE_BUTTONS[p], IDB_PAGE_NORMAL_FIRST + p);
    m_host.SetButtonBitmap(PAGE_BUTTONS[nPage], IDB_PAGE_SELECTED_FIRST + nPage);
    for (int c = 0; c < COLUMN_COUNT; ++c)
        m_host.SetText(Ctl(c, ROLE_CHANNEL_BUTTON), "CH" + std::to_string(ColumnChannel(c)));
    RefreshPage();
}

void COrvexDlg::RefreshPage()
{
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        SChannelSettings& r = ColumnRecord(c);
        const SColumnValues v = Values(c);
        auto enable = [&](const auto& roles, bool bEnable) {
            for (EColumnRole role : roles)
                m_host.EnableControl(Ctl(c, role), bEnable);
        };

        if (!r.nOutputValid) {
            enable(OUTPUT_GROUP, false);
        } else {
            enable(OUTPUT_GROUP, true);
            m_host.SetText(Ctl(c, ROLE_LAMP), LampCaption(r.nLampState));
            if (r.nOutputOn == 0)
                SetChecks(c, ROLE_OUTPUT_OFF, ROLE_OUTPUT_ON);
            else
                SetChecks(c, ROLE_OUTPUT_ON, ROLE_OUTPUT_OFF);
        }

        if (!r.nCurrentValid) {
            enable(CURRENT_GROUP_ALWAYS, false);
            enable(CURRENT_GROUP_LOCKED, false);
        } else {
            enable(CURRENT_GROUP_ALWAYS, true);
            if (r.nCurrent > r.nMaxCurrent)
                r.nCurrent = r.nMaxCurrent;
            *v.pScaleMax = r.nMaxCurrent;
            m_host.SetSliderRange(Ctl(c, ROLE_SLIDER), 0, r.nMaxCurrent);
            m_host.SetSliderPos(Ctl(c, ROLE_SLIDER), r.nCurrent);
            *v.pCurrent = r.nCurrent;
            if (r.nMaxCurrentAuto == 0) {
                SetChecks(c, ROLE_MAX_MANUAL, ROLE_MAX_AUTO);
            } else {
                SetChecks(c, ROLE_MAX_AUTO, ROLE_MAX_MANUAL);
                EnableRoles(c, {ROLE_MAX_EDIT, ROLE_MAX_SPIN}, false);
            }
            *v.pMaxCurrent = r.nMaxCurrent;
        }

        if (!r.nTriggerValid) {
            enable(TRIGGER_GROUP, false);
        } else {
            enable(TRIGGER_GROUP, true);
            if (r.nTriggerSource == 0) {
                SetChecks(c, ROLE_SOURCE_INT, ROLE_SOURCE_EXT);
                EnableRoles(c, {ROLE_FREQ_SPIN, ROLE_FREQ_EDIT}, true);
            } else {
                SetChecks(c, ROLE_SOURCE_EXT, ROLE_SOURCE_INT);
                EnableRoles(c, {ROLE_FREQ_SPIN, ROLE_FREQ_EDIT}, false);
            }
            if (r.nTriggerMode == 0) {
                SetChecks(c, ROLE_MODE_LEVEL, ROLE_MODE_EDGE);
                LevelRule(c);
            } else {
                SetChecks(c, ROLE_MODE_EDGE, ROLE_MODE_LEVEL);
                EdgeRule(c);
            }
            if (r.nTriggerPolarity == 0) {
                SetChecks(c, ROLE_LEVEL_HIGH, ROLE_LEVEL_LOW);
                SetChecks(c, ROLE_EDGE_RISING, ROLE_EDGE_FALLING);
            } else {
                SetChecks(c, ROLE_LEVEL_LOW, ROLE_LEVEL_HIGH);
                SetChecks(c, ROLE_EDGE_FALLING, ROLE_EDGE_RISING);
            }
            *v.pFrequency = r.nFrequency;
            *v.pDelay = r.nDelay;
            if (r.nDelayUnit == 0)
                SetChecks(c, ROLE_DELAY_US, ROLE_DELAY_MS);
            else
                SetChecks(c, ROLE_DELAY_MS, ROLE_DELAY_US);
            *v.pDuration = r.nDuration;
            if (r.nDurationUnit == 0)
                SetChecks(c, ROLE_DURATION_US, ROLE_DURATION_MS);
            else
                SetChecks(c, ROLE_DURATION_MS, ROLE_DURATION_US);
            EnableRoles(c, {ROLE_TRIGGER_ON, ROLE_TRIGGER_OFF}, false);
            if (r.nTriggerOn == 0) {
                SetChecks(c, ROLE_TRIGGER_OFF, ROLE_TRIGGER_ON);
                TriggerOffRule(c);
            } else {
                TriggerOffRule(c);
                SetChecks(c, ROLE_TRIGGER_ON, ROLE_TRIGGER_OFF);
            }
        }

        if (!r.nBoostValid) {
            enable(BOOST_GROUP, false);
        } else {
            enable(BOOST_GROUP, true);
            EnableRoles(c, {ROLE_BOOST_ON, ROLE_BOOST_OFF}, false);
            m_bBoostOffByLevel[c] = false;  // the radios show the record again
            if (r.nBoostOn == 0) {
                SetChecks(c, ROLE_BOOST_OFF, ROLE_BOOST_ON);
                BoostOffRule(c);
            } else {
                BoostOffRule(c);
                SetChecks(c, ROLE_BOOST_ON, ROLE_BOOST_OFF);
            }
            *v.pBoostPercent = r.nBoostPercent;
        }
    }

    m_nLastCurrentLeft = m_nCurrentLeft;
    m_nLastCurrentRight = m_nCurrentRight;
    // The loading message is for this thread: handle it at once.
    OnDataToControls();
    m_host.Repaint();
}

void COrvexDlg::CommitPage()
{
    OnControlsToData();

    // Fields taken from a radio: the value when the radio is checked, and when it is not.
    struct SCheckField {
        int32_t SChannelSettings::*pField;
        EColumnRole role;
        int32_t nIfChecked;
        int32_t nIfUnchecked;
    };
    // Fields taken from a bound member.
    struct SValueField {
        int32_t SChannelSettings::*pField;
        int32_t* SColumnValues::*pValue;
    };
    // One row per field in the order they are taken; exactly one of the two parts is set.
    struct SRow {
        SCheckField check;
        SValueField value;
    };
    static constexpr SRow ROWS[] = {
        {{&SChannelSettings::nOutputOn, ROLE_OUTPUT_ON, 1, 0}, {}},
        {{}, {&SChannelSettings::nMaxCurrent, &SColumnValues::pMaxCurrent}},
        {{}, {&SChannelSettings::nCurrent, &SColumnValues::pCurrent}},
        {{&SChannelSettings::nMaxCurrentAuto, ROLE_MAX_MANUAL, 0, 1}, {}},
        {{&SChannelSettings::nTriggerMode, ROLE_MODE_LEVEL, 0, 1}, {}},
        {{&SChannelSettings::nTriggerPolarity, ROLE_LEVEL_LOW, 1, 0}, {}},
        {{}, {&SChannelSettings::nFrequency, &SColumnValues::pFrequency}},
        {{}, {&SChannelSettings::nDelay, &SColumnValues::pDelay}},
        {{&SChannelSettings::nDelayUnit, ROLE_DELAY_US, 0, 1}, {}},
        {{}, {&SChannelSettings::nDuration, &SColumnValues::pDuration}},
        {{&SChannelSettings::nDurationUnit, ROLE_DURATION_US, 0, 1}, {}},
        {{&SChannelSettings::nBoostOn, ROLE_BOOST_OFF, 0, 1}, {}},
        {{}, {&SChannelSettings::nBoostPercent, &SColumnValues::pBoostPercent}},
        {{&SChannelSettings::nTriggerSource, ROLE_SOURCE_INT, 0, 1}, {}},
        {{&SChannelSettings::nTriggerOn, ROLE_TRIGGER_OFF, 0, 1}, {}},
    };

    for (int c = 0; c < COLUMN_COUNT; ++c) {
        SChannelSettings& r = ColumnRecord(c);
        const SColumnValues v = Values(c);
        r.nLampState = LampStateOfCaption(m_host.GetText(Ctl(c, ROLE_LAMP)));
        for (const SRow& row : ROWS) {
            // An "off" the level rule put into the window was never sent: the controller still
            // has the boost the record holds.
            if (row.check.pField == &SChannelSettings::nBoostOn && m_bBoostOffByLevel[c])
                continue;
            if (row.check.pField)
                r.*row.check.pField = m_host.IsChecked(Ctl(c, row.check.role)) ? row.check.nIfChecked : row.check.nIfUnchecked;
            else
                r.*row.value.pField = *(v.*row.value.pValue);
        }
    }
}
