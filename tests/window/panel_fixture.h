#pragma once
// The base of every test that drives the real panel: one Orvex.exe started for each test and
// gone after it. Tests that must prepare something first do so in their SetUp, then call this one.

#include "panel_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// Wine reads a process's display resolution from here when it starts; the prefix as made has no
// such value, so the panel runs at 96 DPI.
inline const wchar_t* const DESKTOP_KEY = L"Control Panel\\Desktop";
inline const wchar_t* const LOG_PIXELS = L"LogPixels";

class PanelFixture : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string strMissing = DisplayMissingReason();
        if (!strMissing.empty())
            FAIL() << strMissing;
        // A scaled-display test that was killed may have left its resolution behind.
        RegDeleteKeyValueW(HKEY_CURRENT_USER, DESKTOP_KEY, LOG_PIXELS);
        m_pPanel = std::make_unique<CPanelProcess>();
        ASSERT_NE(m_pPanel->Dialog(), nullptr);
    }

    std::unique_ptr<CPanelProcess> m_pPanel;
};
