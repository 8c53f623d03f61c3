/*
 * Checks over a table of names that CommDevicePath puts the Windows device prefix before names
 * starting with C in either case and returns other names unchanged.
 */
#include <gtest/gtest.h>

#include "transport/comm_device_path.h"

namespace {

struct SPathCase {
    const char* pszName;
    const char* pszPath;
};

// GoogleTest finds this by argument type and shows the name instead of raw bytes.
void PrintTo(const SPathCase& c, std::ostream* os)
{
    *os << '"' << c.pszName << '"';
}

const SPathCase PATH_CASES[] = {
    {"COM7", "\\\\.\\COM7"},
    {"com7", "\\\\.\\com7"},
    {"COM12", "\\\\.\\COM12"},
    {"\\\\.\\COM3", "\\\\.\\COM3"},
    {"", ""},
    {"/dev/ttyUSB0", "/dev/ttyUSB0"},
    {"NUL", "NUL"},
};

class DevicePathTest : public testing::TestWithParam<SPathCase> {};

TEST_P(DevicePathTest, PrefixesNamesStartingWithC)
{
    EXPECT_EQ(CommDevicePath(GetParam().pszName), GetParam().pszPath);
}

INSTANTIATE_TEST_SUITE_P(Names, DevicePathTest, testing::ValuesIn(PATH_CASES));

}  // namespace
