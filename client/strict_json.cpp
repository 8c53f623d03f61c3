#include "client/strict_json.h"

#include <algorithm>
#include <set>
#include <vector>

namespace {

struct SParseStop {
    std::string strProblem;
};

// What the library says went wrong, without its exception name, position and parser state:
// "unexpected end of input; expected string literal". What it last read is left out too: the
// position says where, and the text read can be as long as the document.
std::string ReasonOf(std::string str)
{
    if (const size_t nRead = str.find("; last read: "); nRead != std::string::npos)
        str.erase(nRead);
    if (!str.empty() && str.front() == '[' && str.find("] ") != std::string::npos)
        str.erase(0, str.find("] ") + 2);
    if (str.rfind("parse error", 0) == 0 && str.find(": ") != std::string::npos)
        str.erase(0, str.find(": ") + 2);
    if (str.find(" - ") != std::string::npos)
        str.erase(0, str.find(" - ") + 3);
    return str;
}

// Edits (a character left out, added, changed, or two neighbours swapped) that make a into b.
size_t EditDistance(const std::string& a, const std::string& b)
{
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

template <typename Json>
Json Parse(const std::string& strText, std::string& strProblem)
{
    strProblem.clear();
    if (const size_t nNul = strText.find('\0'); nNul != std::string::npos) {
        strProblem = "holds a NUL byte at " + TextPosition(strText, nNul);
        return Json(Json::value_t::discarded);
    }
    // The keys seen so far in each open container (arrays hold none).
    std::vector<std::set<std::string>> open;
    auto check = [&](int nDepth, typename Json::parse_event_t event, Json& parsed) {
        using Event = typename Json::parse_event_t;
        switch (event) {
        case Event::object_start:
        case Event::array_start:
            if (nDepth >= JSON_DEPTH_MAX)
                throw SParseStop{"nested deeper than " + std::to_string(JSON_DEPTH_MAX) + " levels"};
            open.emplace_back();
            break;
        case Event::object_end:
        case Event::array_end:
            if (!open.empty())
                open.pop_back();
            break;
        case Event::key:
            if (!open.empty() && !open.back().insert(parsed.template get<std::string>()).second)
                throw SParseStop{"the key \"" + parsed.template get<std::string>() + "\" is given twice in one object"};
            break;
        case Event::value:
            break;
        }
        return true;
    };
    try {
        return Json::parse(strText, check, true);
    } catch (const SParseStop& stop) {
        strProblem = stop.strProblem;
    } catch (const typename Json::parse_error& error) {
        // The library's byte is that of the last one read, counted from 1.
        const size_t nAt = error.byte > 0 ? std::min(error.byte - 1, strText.size()) : 0;
        strProblem = "not valid JSON at " + TextPosition(strText, nAt) + ": " + ReasonOf(error.what());
    } catch (const typename Json::exception& error) {
        // A number too large for a double: the library names the number, not where it is.
        strProblem = "not valid JSON: " + ReasonOf(error.what());
    }
    return Json(Json::value_t::discarded);
}

} // namespace

nlohmann::json ParseStrictJson(const std::string& strText, std::string& strProblem)
{
    return Parse<nlohmann::json>(strText, strProblem);
}

nlohmann::ordered_json ParseStrictOrderedJson(const std::string& strText, std::string& strProblem)
{
    return Parse<nlohmann::ordered_json>(strText, strProblem);
}

std::string TextPosition(const std::string& strText, size_t nOffset)
{
    nOffset = std::min(nOffset, strText.size());
    size_t nLine = 1;
    size_t nColumn = 1;
    for (size_t i = 0; i < nOffset; ++i) {
        const auto by = static_cast<unsigned char>(strText[i]);
        if (by == '\n') {
            ++nLine;
            nColumn = 1;
        } else if ((by & 0xC0) != 0x80) {  // a UTF-8 continuation byte is no character of its own
            ++nColumn;
        }
    }
    return "line " + std::to_string(nLine) + ", column " + std::to_string(nColumn);
}

bool IsMisspelling(const std::string& strGiven, const std::string& strKnown)
{
    const size_t nMost = strKnown.size() > 4 ? 2 : 1;
    // Lengths that far apart are no slip, and a long key from outside costs nothing to refuse.
    if (strGiven.size() > strKnown.size() + nMost || strKnown.size() > strGiven.size() + nMost)
        return false;
    return strGiven != strKnown && EditDistance(strGiven, strKnown) <= nMost;
}
