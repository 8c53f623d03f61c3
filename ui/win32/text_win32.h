#pragma once
// The window's text goes through the wide API; the rest of the panel speaks UTF-8.

#include <string>

std::wstring Utf8ToWide(const std::string& strText);
std::string WideToUtf8(const std::wstring& strText);
