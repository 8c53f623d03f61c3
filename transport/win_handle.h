#pragma once
// Owns one Win32 handle (a file or an event); closes it when it goes away.
#include <windows.h>

#include <utility>

class CWinHandle {
public:
    CWinHandle() = default;
    explicit CWinHandle(HANDLE h) : m_h(h) {}
    CWinHandle(CWinHandle&& other) noexcept : m_h(std::exchange(other.m_h, INVALID_HANDLE_VALUE)) {}
    CWinHandle& operator=(CWinHandle&& other) noexcept
    {
        if (this != &other) {
            Close();
            m_h = std::exchange(other.m_h, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    CWinHandle(const CWinHandle&) = delete;
    CWinHandle& operator=(const CWinHandle&) = delete;
    ~CWinHandle() { Close(); }

    HANDLE Get() const { return m_h; }
    // CreateFile reports failure with INVALID_HANDLE_VALUE, CreateEvent with null.
    bool IsValid() const { return m_h != INVALID_HANDLE_VALUE && m_h != nullptr; }
    // Keeps the handle when CloseHandle fails, so that the owner still counts it as open.
    bool Close()
    {
        if (!IsValid())
            return true;
        if (!::CloseHandle(m_h))
            return false;
        m_h = INVALID_HANDLE_VALUE;
        return true;
    }

private:
    HANDLE m_h = INVALID_HANDLE_VALUE;
};
