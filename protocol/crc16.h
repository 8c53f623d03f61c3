#pragma once
#include <cstdint>

// CRC-16/MODBUS: reflected polynomial 0xA001, initial 0xFFFF, no final xor.
// A count of 0 or less yields 0xFFFF.
uint16_t Crc16(const uint8_t* pBytes, int nCount);
