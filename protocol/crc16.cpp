#include "protocol/crc16.h"

#include <array>

namespace {

// One entry per byte value: the register after shifting that byte through eight rounds.
constexpr std::array<uint16_t, 256> MakeCrcTable()
{
    std::array<uint16_t, 256> table{};
    for (unsigned n = 0; n < 256; ++n) {
        uint16_t reg = static_cast<uint16_t>(n);
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 1u) ? static_cast<uint16_t>((reg >> 1) ^ 0xA001u) : static_cast<uint16_t>(reg >> 1);
        table[n] = reg;
    }
    return table;
}

constexpr std::array<uint16_t, 256> CRC_TABLE = MakeCrcTable();

} // namespace

uint16_t Crc16(const uint8_t* pBytes, int nCount)
{
    uint16_t reg = 0xFFFF;
    for (int i = 0; i < nCount; ++i)
        reg = static_cast<uint16_t>((reg >> 8) ^ CRC_TABLE[(reg ^ pBytes[i]) & 0xFFu]);
    return reg;
}
