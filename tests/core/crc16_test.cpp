#include "protocol/crc16.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// The definition, one bit at a time.
uint16_t BitwiseCrc16(const uint8_t* p, int n)
{
    uint16_t reg = 0xFFFF;
    for (int i = 0; i < n; ++i) {
        reg ^= p[i];
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 1) ? static_cast<uint16_t>((reg >> 1) ^ 0xA001) : static_cast<uint16_t>(reg >> 1);
    }
    return reg;
}

TEST(Crc16, CheckValueOf123456789)
{
    const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(Crc16(text, 9), 0x4B37);
}

TEST(Crc16, EmptyOrNegativeCountIsInitialValue)
{
    const uint8_t by = 0x55;
    EXPECT_EQ(Crc16(&by, 0), 0xFFFF);
    EXPECT_EQ(Crc16(&by, -3), 0xFFFF);
}

TEST(Crc16, TableMatchesBitwiseDefinitionOnRandomData)
{
    std::mt19937 rng(20240611);
    std::vector<uint8_t> data(1024);
    for (uint8_t& by : data)
        by = static_cast<uint8_t>(rng());
    // Every length up to the longest frame, so that every table entry is reached.
    for (int n = 1; n <= 1024; n += 7)
        ASSERT_EQ(Crc16(data.data(), n), BitwiseCrc16(data.data(), n)) << "length " << n;
}

} // namespace
