#include "client/strict_json.h"

#include <set>
#include <vector>

namespace {

struct SParseStop {
    std::string strProblem;
};

template <typename Json>
Json Parse(const std::string& strText, std::string& strProblem)
{
    strProblem.clear();
    if (strText.find('\0') != std::string::npos) {
        strProblem = "holds a NUL byte";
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
        Json doc = Json::parse(strText, check, false);
        if (doc.is_discarded())
            strProblem = "not valid JSON";
        return doc;
    } catch (const SParseStop& stop) {
        strProblem = stop.strProblem;
        return Json(Json::value_t::discarded);
    }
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
