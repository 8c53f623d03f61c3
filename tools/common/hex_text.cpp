#include "tools/common/hex_text.h"

#include <cctype>

std::string HexText(const uint8_t* pBytes, size_t nCount)
{
    static const char DIGITS[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(nCount * 3);
    for (size_t i = 0; i < nCount; ++i) {
        if (i != 0)
            text += ' ';
        text += DIGITS[pBytes[i] >> 4];
        text += DIGITS[pBytes[i] & 0x0F];
    }
    return text;
}

std::optional<std::vector<uint8_t>> ParseHexText(const std::string& strText)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> bytes;
    size_t i = 0;
    while (i < strText.size()) {
        if (std::isspace(static_cast<unsigned char>(strText[i]))) {
            ++i;
            continue;
        }
        if (i + 1 >= strText.size())
            return std::nullopt;
        const int hi = nibble(strText[i]);
        const int lo = nibble(strText[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
        i += 2;
    }
    return bytes;
}
