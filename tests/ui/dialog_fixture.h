#pragma once
// The dialog on the in-memory host, initialised, with no line unless a test opens one.

#include "res/resource.h"
#include "tests/ui/memory_host.h"
#include "ui/channel_columns.h"
#include "ui/orvex_dlg.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

class CDialogTest : public ::testing::Test {
protected:
    void SetUp() override { Start(); }
    void TearDown() override
    {
        if (m_pDlg) {
            m_pDlg->OnClose();
            m_host.SetEvents(nullptr);
            m_pDlg.reset();
        }
    }

    // Builds and initialises the dialog; tests that need another port or port list call it again.
    void Start(std::unique_ptr<CCommCOM> pPort = nullptr,
               COrvexDlg::CPortLister lister = [](CSerInfoArray& list) { list.clear(); })
    {
        TearDown();
        m_pDlg = std::make_unique<COrvexDlg>(m_host, std::move(pPort), std::move(lister));
        m_host.SetEvents(m_pDlg.get());
        m_pDlg->OnInitDialog();
    }

    int Ctl(int nColumn, EColumnRole role) const { return COLUMN_CONTROLS[nColumn][role]; }
    bool Enabled(int nColumn, EColumnRole role) const { return m_host.IsControlEnabled(Ctl(nColumn, role)); }
    bool Checked(int nColumn, EColumnRole role) const { return m_host.IsChecked(Ctl(nColumn, role)); }
    std::string Text(int nColumn, EColumnRole role) const { return m_host.GetText(Ctl(nColumn, role)); }
    SChannelSettings& Record(int nColumn) { return m_pDlg->Channels()[static_cast<size_t>(m_pDlg->ColumnChannel(nColumn) - 1)]; }

    CMemoryHost m_host;
    std::unique_ptr<COrvexDlg> m_pDlg;
};

// A record the controller has reported in full, with values that differ from every default.
inline SChannelSettings KnownRecord()
{
    SChannelSettings r{};
    r.nOutputValid = 1;
    r.nLampState = 1;
    r.nOutputOn = 1;
    r.nCurrentValid = 1;
    r.nMaxCurrent = 300;
    r.nMaxCurrentAuto = 0;
    r.nCurrent = 120;
    r.nTriggerValid = 1;
    r.nTriggerOn = 1;
    r.nTriggerSource = 0;
    r.nTriggerMode = 1;
    r.nTriggerPolarity = 1;
    r.nFrequency = 60;
    r.nDelay = 15;
    r.nDelayUnit = 1;
    r.nDuration = 250;
    r.nDurationUnit = 0;
    r.nBoostValid = 1;
    r.nBoostOn = 1;
    r.nBoostPercent = 150;
    return r;
}
