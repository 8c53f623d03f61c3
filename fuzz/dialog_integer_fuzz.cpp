// Arbitrary text in a bound edit: the parse must agree with a plain reference reading of the
// same rules (blanks, sign, digits, 63 characters, saturation) and never overflow.

#include "fuzz/fuzz_require.h"
#include "ui/data_exchange.h"

#include <cctype>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace {

std::optional<int32_t> Reference(std::string_view text)
{
    text = text.substr(0, DDX_READ_LIMIT);
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool bNegative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        bNegative = text[i++] == '-';
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
        return std::nullopt;
    long double value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        value = value * 10 + (text[i] - '0');
    if (bNegative)
        value = -value;
    if (value > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    const std::string_view text(reinterpret_cast<const char*>(pData), nSize);
    const std::optional<int32_t> parsed = ParseDialogInteger(text);
    const std::optional<int32_t> expected = Reference(text);
    Require(parsed.has_value() == expected.has_value());
    if (parsed)
        Require(*parsed == *expected);
    return 0;
}
