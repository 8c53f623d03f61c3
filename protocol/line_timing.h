#pragma once
// How long bytes take on a serial line, from the line's own settings: one start bit, the data
// bits, a parity bit when there is one, the stop bits. Every wait that counts in byte times or
// wire times takes its figures from here, so a line opened at another speed gets other figures.

#include <chrono>
#include <cstdint>

// The controller's line: 19200 baud, 8 data bits, no parity, one stop bit.
constexpr uint32_t CONTROLLER_BAUD = 19200;
constexpr int CONTROLLER_DATA_BITS = 8;
constexpr bool CONTROLLER_PARITY = false;
constexpr int CONTROLLER_STOP_BITS = 1;

class CLineTiming {
public:
    constexpr CLineTiming() = default;
    // nStopHalfBits: 2 for one stop bit, 3 for one and a half, 4 for two.
    constexpr CLineTiming(uint32_t dwBaud, int nDataBits, bool bParity, int nStopHalfBits)
        : m_dwBaud(dwBaud == 0 ? CONTROLLER_BAUD : dwBaud),
          m_nHalfBitsPerByte(2 * (1 + nDataBits + (bParity ? 1 : 0)) + nStopHalfBits)
    {
    }

    constexpr uint32_t Baud() const { return m_dwBaud; }
    // Bits a byte takes, as a fraction when the line has one and a half stop bits.
    constexpr double BitsPerByte() const { return m_nHalfBitsPerByte / 2.0; }

    // One byte on the wire, rounded up to the nanosecond.
    constexpr std::chrono::nanoseconds ByteTime() const { return WireTime(1); }
    // nBytes back to back on the wire, rounded up to the nanosecond.
    constexpr std::chrono::nanoseconds WireTime(int64_t nBytes) const
    {
        const int64_t nHalfBits = nBytes * m_nHalfBitsPerByte;
        const int64_t nPer = 2LL * m_dwBaud;
        return std::chrono::nanoseconds((nHalfBits * 1000000000LL + nPer - 1) / nPer);
    }
    // The same in whole milliseconds, rounded up: what a caller's timeout must at least allow.
    constexpr int64_t WireMilliseconds(int64_t nBytes) const
    {
        const int64_t nPer = 2LL * m_dwBaud;
        return (nBytes * m_nHalfBitsPerByte * 1000 + nPer - 1) / nPer;
    }
    // The same in milliseconds as a fraction, for figures and benchmarks.
    constexpr double WireMs(double dBytes) const { return dBytes * m_nHalfBitsPerByte * 500.0 / m_dwBaud; }

private:
    uint32_t m_dwBaud = CONTROLLER_BAUD;
    int m_nHalfBitsPerByte = 2 * (1 + CONTROLLER_DATA_BITS + CONTROLLER_STOP_BITS);
};

// The controller's line as every client opens it.
constexpr CLineTiming CONTROLLER_LINE{};

static_assert(CONTROLLER_LINE.BitsPerByte() == 10, "8N1 is ten bits a byte");
static_assert(CONTROLLER_LINE.ByteTime().count() == 520834, "a byte at 19200 baud, 8N1");
static_assert(CONTROLLER_LINE.BitsPerByte() == 10, "8N1 is ten bits a byte");
static_assert(CONTROLLER_LINE.ByteTime().count() == 520834, "a byte at 19200 baud, 8N1, rounded up");
static_assert(CONTROLLER_LINE.WireMilliseconds(11 + 843) == 445, "a configuration read and its report");
