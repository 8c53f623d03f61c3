// Pages: the channel table shown in, and taken back from, the two columns.
#include "res/resource.h"
#include "ui/orvex_dlg.h"
#include "ui/page_buttons.h"
#include "model/channel_schema.h"

#include <iterator>
#include <span>

#include <string>

namespace {

// The captions of the lamp states, by the schema's lamp values; any other value is a short.
constexpr const char* LAMP_CAPTIONS[] = {TEXT_LAMP_NORMAL, TEXT_LAMP_OPEN, TEXT_LAMP_SHORT};
static_assert(sizeof LAMP_CAPTIONS / sizeof LAMP_CAPTIONS[0] == static_cast<size_t>(ChannelField("lamp").choices.nCount));

const char* LampCaption(int32_t nLampState)
{
    return LAMP_CAPTIONS[nLampState < 0 || nLampState > 2 ? 2 : nLampState];
}

int32_t LampStateOfCaption(const std::string& strCaption)
{
    for (int32_t n = 0; n < 2; ++n)
        if (strCaption == LAMP_CAPTIONS[n])
            return n;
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
    // The controls of each group: enabled when the controller has reported the group, disabled
    // when it has not. The locked ones are unlocked only by their "set" button.
    struct SGroupView {
        std::span<const EColumnRole> shown;
        std::span<const EColumnRole> locked;
    };
    static constexpr SGroupView GROUPS[FIELD_GROUP_COUNT] = {
        {OUTPUT_GROUP, {}}, {CURRENT_GROUP_ALWAYS, CURRENT_GROUP_LOCKED}, {TRIGGER_GROUP, {}}, {BOOST_GROUP, {}}};

    // How each field of the record is shown in its column, in the order the window is set: the
    // radio checked for 0 and the one for any other value, or the bound member that takes the
    // value; with the rules of the page around it.
    using Rule = void (*)(COrvexDlg& dlg, int nColumn, SChannelSettings& r);
    struct SFieldView {
        int32_t SChannelSettings::*pMember;
        EColumnRole ifZero = ROLE_COUNT;
        EColumnRole ifNonZero = ROLE_COUNT;
        int32_t* SColumnValues::*pValue = nullptr;
        Rule Before = nullptr;
        Rule After = nullptr;
    };
    using S = SChannelSettings;
    static constexpr SFieldView VIEWS[] = {
        {&S::nLampState, ROLE_COUNT, ROLE_COUNT, nullptr, nullptr,
         [](COrvexDlg& d, int c, S& r) { d.m_host.SetText(d.Ctl(c, ROLE_LAMP), LampCaption(r.nLampState)); }},
        {&S::nOutputOn, ROLE_OUTPUT_OFF, ROLE_OUTPUT_ON},
        {&S::nCurrent, ROLE_COUNT, ROLE_COUNT, &SColumnValues::pCurrent,
         [](COrvexDlg& d, int c, S& r) {
             if (r.nCurrent > r.nMaxCurrent)
                 r.nCurrent = r.nMaxCurrent;
             *d.Values(c).pScaleMax = r.nMaxCurrent;
             d.m_host.SetSliderRange(d.Ctl(c, ROLE_SLIDER), 0, r.nMaxCurrent);
             d.m_host.SetSliderPos(d.Ctl(c, ROLE_SLIDER), r.nCurrent);
         }},
        {&S::nMaxCurrentAuto, ROLE_MAX_MANUAL, ROLE_MAX_AUTO, nullptr, nullptr,
         [](COrvexDlg& d, int c, S& r) {
             if (r.nMaxCurrentAuto != 0)
                 d.EnableRoles(c, {ROLE_MAX_EDIT, ROLE_MAX_SPIN}, false);
         }},
        {&S::nMaxCurrent, ROLE_COUNT, ROLE_COUNT, &SColumnValues::pMaxCurrent},
        {&S::nTriggerSource, ROLE_SOURCE_INT, ROLE_SOURCE_EXT, nullptr, nullptr,
         [](COrvexDlg& d, int c, S& r) { d.EnableRoles(c, {ROLE_FREQ_SPIN, ROLE_FREQ_EDIT}, r.nTriggerSource == 0); }},
        {&S::nTriggerMode, ROLE_MODE_LEVEL, ROLE_MODE_EDGE, nullptr, nullptr,
         [](COrvexDlg& d, int c, S& r) { r.nTriggerMode == 0 ? d.LevelRule(c) : d.EdgeRule(c); }},
        {&S::nTriggerPolarity, ROLE_LEVEL_HIGH, ROLE_LEVEL_LOW},
        {&S::nTriggerPolarity, ROLE_EDGE_RISING, ROLE_EDGE_FALLING},
        {&S::nFrequency, ROLE_COUNT, ROLE_COUNT, &SColumnValues::pFrequency},
        {&S::nDelay, ROLE_COUNT, ROLE_COUNT, &SColumnValues::pDelay},
        {&S::nDelayUnit, ROLE_DELAY_US, ROLE_DELAY_MS},
        {&S::nDuration, ROLE_COUNT, ROLE_COUNT, &SColumnValues::pDuration},
        {&S::nDurationUnit, ROLE_DURATION_US, ROLE_DURATION_MS},
        // The switch stays locked until its "set" button; the radios then show the record.
        {&S::nTriggerOn, ROLE_TRIGGER_OFF, ROLE_TRIGGER_ON, nullptr,
         [](COrvexDlg& d, int c, S&) {
             d.EnableRoles(c, {ROLE_TRIGGER_ON, ROLE_TRIGGER_OFF}, false);
             d.TriggerOffRule(c);
         }},
        {&S::nBoostOn, ROLE_BOOST_OFF, ROLE_BOOST_ON, nullptr,
         [](COrvexDlg& d, int c, S&) {
             d.EnableRoles(c, {ROLE_BOOST_ON, ROLE_BOOST_OFF}, false);
             d.m_bBoostOffByLevel[c] = false;  // the radios show the record again
             d.BoostOffRule(c);
         }},
        {&S::nBoostPercent, ROLE_COUNT, ROLE_COUNT, &SColumnValues::pBoostPercent},
    };
    // Every field the record keeps is shown; a field of the schema without a view fails here.
    static_assert([] {
        for (const SChannelField& field : CHANNEL_FIELDS) {
            bool bShown = field.pMember == nullptr;
            for (const SFieldView& view : VIEWS)
                bShown = bShown || view.pMember == field.pMember;
            if (!bShown)
                return false;
        }
        // (Member pointers compared, not the row found: the undefined-behaviour sanitizer makes a
        // comparison of object pointers no constant expression.)
        for (const SFieldView& view : VIEWS) {
            bool bInSchema = false;
            for (const SChannelField& field : CHANNEL_FIELDS)
                bInSchema = bInSchema || field.pMember == view.pMember;
            if (!bInSchema)
                return false;
        }
        return true;
    }());

    for (int c = 0; c < COLUMN_COUNT; ++c) {
        SChannelSettings& r = ColumnRecord(c);
        const SColumnValues v = Values(c);
        for (int g = 0; g < FIELD_GROUP_COUNT; ++g) {
            const bool bKnown = r.*GROUP_KNOWN[g] != 0;
            for (EColumnRole role : GROUPS[g].shown)
                m_host.EnableControl(Ctl(c, role), bKnown);
            if (!bKnown) {
                for (EColumnRole role : GROUPS[g].locked)
                    m_host.EnableControl(Ctl(c, role), false);
                continue;
            }
            for (const SFieldView& view : VIEWS) {
                if (static_cast<int>(FieldOfMember(view.pMember)->group) != g)
                    continue;
                if (view.Before)
                    view.Before(*this, c, r);
                const int32_t nValue = r.*view.pMember;
                if (view.ifZero != ROLE_COUNT)
                    nValue == 0 ? SetChecks(c, view.ifZero, view.ifNonZero) : SetChecks(c, view.ifNonZero, view.ifZero);
                if (view.pValue)
                    *(v.*view.pValue) = nValue;
                if (view.After)
                    view.After(*this, c, r);
            }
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
