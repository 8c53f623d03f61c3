#pragma once
// The base of every test that drives the real panel: one Orvex.exe started for each test and
// gone after it. Tests that must prepare something first do so in their SetUp, then call this one.

#include "panel_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

class PanelFixture : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string strMissing = DisplayMissingReason();
        if (!strMissing.empty())
            GTEST_SKIP() << strMissing;
        m_pPanel = std::make_unique<CPanelProcess>();
        ASSERT_NE(m_pPanel->Dialog(), nullptr);
    }

    std::unique_ptr<CPanelProcess> m_pPanel;
};
