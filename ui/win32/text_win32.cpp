#include "ui/win32/text_win32.h"

#include <windows.h>

std::wstring Utf8ToWide(const std::string& strText)
{
    if (strText.empty())
        return {};
    const int nChars = MultiByteToWideChar(CP_UTF8, 0, strText.data(), static_cast<int>(strText.size()), nullptr, 0);
    std::wstring strWide(static_cast<size_t>(nChars), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, strText.data(), static_cast<int>(strText.size()), strWide.data(), nChars);
    return strWide;
}

std::string WideToUtf8(const std::wstring& strText)
{
    if (strText.empty())
        return {};
    const int nBytes = WideCharToMultiByte(CP_UTF8, 0, strText.data(), static_cast<int>(strText.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string strUtf8(static_cast<size_t>(nBytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, strText.data(), static_cast<int>(strText.size()), strUtf8.data(), nBytes,
                        nullptr, nullptr);
    return strUtf8;
}
