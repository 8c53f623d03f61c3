#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// "64 06 10 01" style text, as the simulator logs frames and orvexctl traces them.
std::string HexText(const uint8_t* pBytes, size_t nCount);
inline std::string HexText(const std::vector<uint8_t>& bytes) { return HexText(bytes.data(), bytes.size()); }

// The reverse; nullopt for anything but pairs of hex digits separated by blanks.
std::optional<std::vector<uint8_t>> ParseHexText(const std::string& strText);
