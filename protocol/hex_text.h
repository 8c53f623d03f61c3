#pragma once
#include "protocol/frame.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// "64 06 10 01" style text, as the simulator logs frames and orvexctl and the bridge trace them.
std::string HexText(const uint8_t* pBytes, size_t nCount);
inline std::string HexText(const std::vector<uint8_t>& bytes) { return HexText(bytes.data(), bytes.size()); }
inline std::string HexText(const SCommandFrame& frame) { return HexText(frame.by, static_cast<size_t>(frame.nLength)); }
