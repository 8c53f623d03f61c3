#pragma once
// What a line does to the bytes between a client and the controller, free of any device: when
// the controller hears each byte the client wrote, and when each byte reaches the client (the
// controller's answers, and the client's own bytes when the line echoes them). The kinds of line
// a plant has are behaviours that combine: a UART's wire time, a native USB port's none, a USB
// adapter's chunked delivery, a two-wire RS-485 adapter's echo.

#include "protocol/line_timing.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

using SimClock = std::chrono::steady_clock;
using SimTime = SimClock::time_point;

// A USB serial adapter hands what it received to the host when its buffer holds a packet's
// payload, or when its latency timer runs out after the first byte put in it (16 ms by default).
constexpr size_t SIM_BURST_CHUNK_BYTES = 62;
constexpr std::chrono::milliseconds SIM_BURST_LATENCY{16};

// Silence that ends a frame still incomplete: three and a half byte times, and no less than a
// pseudo-terminal's scheduling needs.
constexpr std::chrono::milliseconds SIM_GAP_MIN{3};
constexpr std::chrono::nanoseconds SimFrameGap(const CLineTiming& timing)
{
    return std::max<std::chrono::nanoseconds>(SIM_GAP_MIN, timing.WireTime(7) / 2);
}

struct SSimLineBehaviour {
    bool bUart = false;   // bytes take their wire time both ways
    bool bUsb = false;    // no UART behind the port: answers go out at once (as with no behaviour)
    bool bBurst = false;  // what the controller sends reaches the client in an adapter's chunks
    bool bEcho = false;   // every byte the client sends comes back to it at wire speed
};

// The behaviours named (uart, usb, burst, echo, in any order and combination). Empty when they
// make a line; otherwise why not.
std::string ParseLineBehaviours(const std::vector<std::string>& names, SSimLineBehaviour& behaviour);

class CSimLineModel {
public:
    CSimLineModel(const SSimLineBehaviour& behaviour, const CLineTiming& timing);

    // Bytes the client wrote, as read at tRead.
    void Receive(const uint8_t* pBytes, size_t nBytes, SimTime tRead);
    // The next byte the controller has heard by now, and when it heard it; false for none.
    bool TakeHeard(SimTime now, uint8_t& by, SimTime& heard);
    bool Hearing() const { return !m_toController.empty(); }
    // Bytes read but not yet heard: a slow line leaves the rest in the client's queue.
    size_t Backlog() const { return m_toController.size(); }

    // Bytes the controller sends, no sooner than tEarliest and behind whatever goes out before
    // them (an echo, an earlier answer). Returns when they begin to go out.
    SimTime Send(const std::vector<uint8_t>& bytes, SimTime tEarliest);
    // What reaches the client by now, appended to out.
    void Deliver(SimTime now, std::vector<uint8_t>& out);

    // When the next byte is heard or something may reach the client; SimTime::max() for never.
    SimTime NextDue() const;

private:
    struct STimedByte {
        SimTime t;
        uint8_t by;
    };

    void PutTowardsClient(uint8_t by, SimTime t);

    SSimLineBehaviour m_behaviour;
    CLineTiming m_timing;
    std::deque<STimedByte> m_toController;  // when the controller hears each
    std::deque<STimedByte> m_toClient;      // when each leaves the wire (enters the adapter with burst)
    SimTime m_inFree{};                     // the client's last byte off the wire
    SimTime m_outFree{};                    // the last byte towards the client off the wire
    std::vector<uint8_t> m_chunk;           // the adapter's buffer
    SimTime m_chunkStart{};                 // when its first byte was put in it
};
