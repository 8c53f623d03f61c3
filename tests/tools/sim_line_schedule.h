#pragma once
// What a line model delivers to the client for one command and its answer, with the times
// counted from when the client wrote the command: the simulator's model tests read it exactly,
// and its process tests take it as the earliest each byte may reach the client.

#include "tools/orvex-sim/sim_line_model.h"

#include <chrono>
#include <cstdint>
#include <vector>

struct SSimDelivery {
    std::chrono::nanoseconds at;
    std::vector<uint8_t> bytes;
};

// The controller answers once the last byte of the command has reached it, as the simulator's
// controllers do.
inline std::vector<SSimDelivery> ScheduleOf(const SSimLineBehaviour& behaviour, const CLineTiming& timing,
                                            const std::vector<uint8_t>& command, const std::vector<uint8_t>& answer)
{
    CSimLineModel model(behaviour, timing);
    const SimTime start{};
    model.Receive(command.data(), command.size(), start);
    std::vector<SSimDelivery> deliveries;
    size_t nHeard = 0;
    for (SimTime now = model.NextDue(); now != SimTime::max(); now = model.NextDue()) {
        uint8_t by = 0;
        SimTime heard;
        while (model.TakeHeard(now, by, heard))
            if (++nHeard == command.size())
                model.Send(answer, heard);
        std::vector<uint8_t> out;
        model.Deliver(now, out);
        if (!out.empty())
            deliveries.push_back({now - start, out});
    }
    return deliveries;
}
