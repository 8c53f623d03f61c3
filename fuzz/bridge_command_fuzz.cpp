// Arbitrary MQTT command payloads: a set or get is either refused with invalid_argument or
// accepted with every channel 1 to 16 (once each, in order), every value within its field on the
// wire, and a device number 1 to 16. A set the check against the known maxima lets through asks
// no current above its channel's maximum; one it refuses leaves the known state as it was.

#include "fuzz/fuzz_require.h"
#include "bridge/command_doc.h"
#include "bridge/command_runner.h"

#include <cstdlib>
#include <string>

namespace {

bool In(int nValue, int nMax) { return nValue >= 0 && nValue <= nMax; }

void CheckAccepted(const SSetCommand& command)
{
    int nLast = 0;
    for (const SChannelChange& c : command.channels) {
        Require(c.nChannel >= orvex::channel_min && c.nChannel <= orvex::channel_max && c.nChannel > nLast);
        nLast = c.nChannel;
        Require(!c.current || In(*c.current, orvex::value16_max));
        Require(!c.maxCurrent || In(*c.maxCurrent, orvex::value16_max));
        Require(!c.boostPercent || In(*c.boostPercent, orvex::value16_max));
        Require(!c.trigger.frequency_hz || In(*c.trigger.frequency_hz, orvex::frequency_max));
        Require(!c.trigger.delay || In(*c.trigger.delay, orvex::value16_max));
        Require(!c.trigger.duration || In(*c.trigger.duration, orvex::value16_max));
        Require(!(c.maxCurrentAuto == true && c.maxCurrent));
    }
    Require(!command.deviceNumber || (*command.deviceNumber >= 1 && *command.deviceNumber <= 16));
    if (command.apply) {
        Require(command.channels.empty() && !command.deviceNumber);
        Require(!command.apply->channels.empty());
        for (const orvex::Channel& c : command.apply->channels) {
            Require(c.number >= 1 && c.number <= 16);
            Require(In(c.current_ma, orvex::value16_max) && In(c.max_current_ma, orvex::value16_max));
            Require(c.max_current_auto || c.current_ma <= c.max_current_ma);
            Require(In(c.trigger.frequency_hz, orvex::frequency_max));
        }
    } else {
        Require(!command.channels.empty() || command.deviceNumber);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    const std::string strPayload(reinterpret_cast<const char*>(pData), nSize);
    try {
        const SSetCommand command = ParseSetCommand(strPayload);
        CheckAccepted(command);
        orvex::Configuration known;
        for (int n = 1; n <= orvex::channel_count; ++n) {
            known.channel(n).current_known = n % 2 == 1;
            known.channel(n).max_current_ma = 100 * n;
        }
        const orvex::Configuration before = known;
        try {
            CheckSetCommand(command, &known);
            for (const SChannelChange& c : command.channels) {
                if (!c.current || c.maxCurrentAuto == true)
                    continue;
                const int nMax = c.maxCurrent ? *c.maxCurrent : (known.channel(c.nChannel).current_known ? known.channel(c.nChannel).max_current_ma : orvex::value16_max);
                Require(*c.current <= nMax);
            }
        } catch (const orvex::Error& e) {
            Require(e.kind() == orvex::ErrorKind::invalid_argument);
        }
        Require(known.channels == before.channels);
    } catch (const orvex::Error& e) {
        Require(e.kind() == orvex::ErrorKind::invalid_argument);
    }
    try {
        CheckGetCommand(strPayload);
    } catch (const orvex::Error& e) {
        Require(e.kind() == orvex::ErrorKind::invalid_argument);
    }
    return 0;
}
