/*
 * Replays a fixed byte stream through the port interface: Read copies the next stretch and moves
 * an atomic position on, while other threads follow its progress through Delivered and Reads. The
 * seed fixes the generator, so the same sequence of calls gets the same pieces and the same empty
 * reads.
 */
#pragma once
// A serial port that hands out a prepared byte stream in pseudo-random pieces, sometimes none,
// as a driver's input queue would between polls.

#include "transport/comm_com.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <vector>

class CFakePort : public CCommCOM {
public:
    explicit CFakePort(std::vector<uint8_t> stream, unsigned nSeed = 1, int nEmptyOneIn = 0)
        : m_stream(std::move(stream)), m_rng(nSeed), m_nEmptyOneIn(nEmptyOneIn)
    {
    }

    // Reader thread.
    int Read(uint8_t* pBuffer, uint32_t dwCapacity, uint32_t& dwReceived) override
    {
        m_nReads.fetch_add(1);
        dwReceived = 0;
        const size_t nAt = m_nDelivered.load(std::memory_order_relaxed);
        if (nAt == m_stream.size() || (m_nEmptyOneIn > 0 && m_rng() % static_cast<unsigned>(m_nEmptyOneIn) == 0))
            return COMM_NOTHING;
        // Gives 1 to dwCapacity bytes, so COMM_OK comes with at least one; dwCapacity must not be
        // 0, as it is the divisor.
        const size_t nWant = 1 + m_rng() % dwCapacity;
        const size_t n = std::min(nWant, m_stream.size() - nAt);
        std::memcpy(pBuffer, m_stream.data() + nAt, n);
        dwReceived = static_cast<uint32_t>(n);
        m_nDelivered.store(nAt + n, std::memory_order_release);
        return COMM_OK;
    }

    size_t Delivered() const { return m_nDelivered.load(std::memory_order_acquire); }
    int Reads() const { return m_nReads.load(); }

private:
    const std::vector<uint8_t> m_stream;
    std::mt19937 m_rng;
    int m_nEmptyOneIn;
    std::atomic<size_t> m_nDelivered{0};
    std::atomic<int> m_nReads{0};
};
