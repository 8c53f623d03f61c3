#include "protocol/hex_text.h"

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
