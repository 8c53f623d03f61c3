#pragma once
// JSON from outside the program (MQTT commands, apply documents, configuration files), parsed
// once and held to stricter rules than the library's own: nesting at most JSON_DEPTH_MAX deep,
// checked while parsing (a deep document would exhaust the stack of every later recursive walk),
// every key at most once per object, and nothing after the value (a NUL byte ends the library's
// input silently, so it is refused as such). A syntax error says where, as an editor counts:
// line and column from 1, the column in characters.

#include <nlohmann/json.hpp>

#include <string>

constexpr int JSON_DEPTH_MAX = 16;

// The document, or a discarded value with strProblem set to a one-line description.
nlohmann::json ParseStrictJson(const std::string& strText, std::string& strProblem);
nlohmann::ordered_json ParseStrictOrderedJson(const std::string& strText, std::string& strProblem);

// "line L, column C" of the byte at nOffset (from 0; the text's length for its end).
std::string TextPosition(const std::string& strText, size_t nOffset);

// Whether a key nobody asked for is a slip for a known one ("curent" for "current", "hots" for
// "host"): one edit away (a character left out, added, changed, or two swapped), or two for keys
// longer than four characters.
bool IsMisspelling(const std::string& strGiven, const std::string& strKnown);
