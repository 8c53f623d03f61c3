#include "tools/orvex-sim/sim_line_model.h"

std::string ParseLineBehaviours(const std::vector<std::string>& names, SSimLineBehaviour& behaviour)
{
    SSimLineBehaviour parsed;
    for (const std::string& strName : names) {
        if (strName == "uart")
            parsed.bUart = true;
        else if (strName == "usb")
            parsed.bUsb = true;
        else if (strName == "burst")
            parsed.bBurst = true;
        else if (strName == "echo")
            parsed.bEcho = true;
        else
            return "unknown line behaviour " + strName + " (uart, usb, burst, echo)";
    }
    if (parsed.bUart && parsed.bUsb)
        return "a line is uart or usb, not both (--pace is uart)";
    behaviour = parsed;
    return {};
}

CSimLineModel::CSimLineModel(const SSimLineBehaviour& behaviour, const CLineTiming& timing)
    : m_behaviour(behaviour), m_timing(timing)
{
}

void CSimLineModel::Receive(const uint8_t* pBytes, size_t nBytes, SimTime tRead)
{
    const auto byteTime = m_timing.ByteTime();
    for (size_t i = 0; i < nBytes; ++i) {
        // Written at once by the client, each byte still takes its time on the wire.
        m_inFree = std::max(tRead, m_inFree) + byteTime;
        m_toController.push_back({m_behaviour.bUart ? m_inFree : tRead, pBytes[i]});
        // The adapter hears each byte as it goes out, whether or not the other end has a UART.
        if (m_behaviour.bEcho)
            PutTowardsClient(pBytes[i], std::max(m_inFree, m_outFree));
    }
}

bool CSimLineModel::TakeHeard(SimTime now, uint8_t& by, SimTime& heard)
{
    if (m_toController.empty() || m_toController.front().t > now)
        return false;
    by = m_toController.front().by;
    heard = m_toController.front().t;
    m_toController.pop_front();
    return true;
}

SimTime CSimLineModel::Send(const std::vector<uint8_t>& bytes, SimTime tEarliest)
{
    const SimTime begin = std::max(tEarliest, m_outFree);
    SimTime t = begin;
    for (uint8_t by : bytes) {
        if (m_behaviour.bUart)
            t += m_timing.ByteTime();
        PutTowardsClient(by, t);
    }
    return begin;
}

void CSimLineModel::PutTowardsClient(uint8_t by, SimTime t)
{
    m_toClient.push_back({t, by});
    m_outFree = t;
}

void CSimLineModel::Deliver(SimTime now, std::vector<uint8_t>& out)
{
    if (!m_behaviour.bBurst) {
        for (; !m_toClient.empty() && m_toClient.front().t <= now; m_toClient.pop_front())
            out.push_back(m_toClient.front().by);
        return;
    }
    for (;;) {
        const SimTime flush = m_chunk.empty() ? SimTime::max() : m_chunkStart + SIM_BURST_LATENCY;
        const SimTime next = m_toClient.empty() ? SimTime::max() : m_toClient.front().t;
        if (flush <= next && flush <= now) {
            out.insert(out.end(), m_chunk.begin(), m_chunk.end());
            m_chunk.clear();
            continue;
        }
        if (next > now)
            return;
        if (m_chunk.empty())
            m_chunkStart = next;
        m_chunk.push_back(m_toClient.front().by);
        m_toClient.pop_front();
        if (m_chunk.size() == SIM_BURST_CHUNK_BYTES) {
            out.insert(out.end(), m_chunk.begin(), m_chunk.end());
            m_chunk.clear();
        }
    }
}

SimTime CSimLineModel::NextDue() const
{
    SimTime due = SimTime::max();
    if (!m_toController.empty())
        due = m_toController.front().t;
    if (!m_toClient.empty())
        due = std::min(due, m_toClient.front().t);
    if (!m_chunk.empty())
        due = std::min(due, m_chunkStart + SIM_BURST_LATENCY);
    return due;
}
