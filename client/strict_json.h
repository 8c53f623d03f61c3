#pragma once
// JSON from outside the program (MQTT commands, apply documents, configuration files), parsed
// once and held to stricter rules than the library's own: nesting at most JSON_DEPTH_MAX deep,
// checked while parsing (a deep document would exhaust the stack of every later recursive walk),
// every key at most once per object, and nothing after the value (a NUL byte ends the library's
// input silently, so it is refused as such).

#include <nlohmann/json.hpp>

#include <string>

constexpr int JSON_DEPTH_MAX = 16;

// The document, or a discarded value with strProblem set to a one-line description.
nlohmann::json ParseStrictJson(const std::string& strText, std::string& strProblem);
nlohmann::ordered_json ParseStrictOrderedJson(const std::string& strText, std::string& strProblem);
