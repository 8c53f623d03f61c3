#pragma once
// For the tests that need orvex-sim at the line's far end. A build without the tools has no
// simulator and skips them; in a build with the tools a missing simulator is a failure, never a
// skip, so that a run cannot pass without them.

#include "tests/ui/sim_line.h"

#include <gtest/gtest.h>

#define ORVEX_REQUIRE_SIMULATOR()                                                                    \
    do {                                                                                             \
        if (CSimLine::SimulatorPath().empty())                                                       \
            GTEST_SKIP() << "built without the tools: no simulator for the line's far end";          \
        ASSERT_TRUE(CSimLine::Available())                                                           \
            << "orvex-sim belongs to this build but is missing: " << CSimLine::SimulatorPath();     \
    } while (false)
