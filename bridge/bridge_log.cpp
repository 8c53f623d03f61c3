#include "bridge/bridge_log.h"

#include <cstdio>

void CBridgeLog::Write(const char* pszLevel, const std::string& strText)
{
    std::lock_guard guard(m_lock);
    std::fprintf(stderr, "%s%s\n", pszLevel, strText.c_str());
    std::fflush(stderr);
}
