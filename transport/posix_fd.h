#pragma once
// Owns one POSIX file descriptor; closes it when it goes away.
#include <unistd.h>

#include <utility>

class CPosixFd {
public:
    CPosixFd() = default;
    explicit CPosixFd(int fd) : m_fd(fd) {}
    CPosixFd(CPosixFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    CPosixFd& operator=(CPosixFd&& other) noexcept
    {
        if (this != &other)
            Reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    CPosixFd(const CPosixFd&) = delete;
    CPosixFd& operator=(const CPosixFd&) = delete;
    ~CPosixFd() { Reset(); }

    int Get() const { return m_fd; }
    bool IsValid() const { return m_fd >= 0; }
    // Closes the descriptor held and takes fd; false when closing failed.
    bool Reset(int fd = -1)
    {
        const int old = std::exchange(m_fd, fd);
        return old < 0 || ::close(old) == 0;
    }

private:
    int m_fd = -1;
};
