#pragma once
// Plain lines on stderr for the journal, one writer at a time. The frame trace appears only with
// --verbose. Nothing that reaches here may carry a credential.

#include <mutex>
#include <string>

class CBridgeLog {
public:
    explicit CBridgeLog(bool bVerbose = false) : m_bVerbose(bVerbose) {}

    bool Verbose() const { return m_bVerbose; }
    void Info(const std::string& strText) { Write("", strText); }
    void Warning(const std::string& strText) { Write("warning: ", strText); }
    void Error(const std::string& strText) { Write("error: ", strText); }
    // Who changed what: one line per command (audit_log.h).
    void Audit(const std::string& strText) { Write("audit: ", strText); }
    void Trace(const std::string& strText)
    {
        if (m_bVerbose)
            Write("trace: ", strText);
    }

private:
    void Write(const char* pszLevel, const std::string& strText);

    bool m_bVerbose;
    std::mutex m_lock;
};
