#include "tools/orvex-sim/sim_control.h"

#include "tools/orvex-sim/sim_controller.h"
#include "model/channel_schema.h"

#include <sstream>

namespace {

bool ParseInt(const std::string& strText, int nMin, int nMax, int& nOut)
{
    try {
        size_t nUsed = 0;
        const int n = std::stoi(strText, &nUsed);
        if (nUsed != strText.size() || n < nMin || n > nMax)
            return false;
        nOut = n;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool ParseOnOff(const std::string& strText, bool& bOut)
{
    if (strText != "on" && strText != "off")
        return false;
    bOut = strText == "on";
    return true;
}

} // namespace

std::string ApplyControlLine(const std::string& strLine, std::deque<CSimController>& controllers)
{
    std::istringstream in(strLine);
    std::vector<std::string> words;
    for (std::string strWord; in >> strWord;)
        words.push_back(strWord);
    if (words.empty())
        return "error: empty line";
    const std::string& strVerb = words[0];
    const bool bChannelVerb = strVerb == "lamp" || strVerb == "refuse" || strVerb == "channel-fault";
    const bool bDelayVerb = strVerb == "delay" || strVerb == "delay-next";
    const bool bValueVerb = strVerb == "silent" || bDelayVerb;
    const size_t nArgs = bChannelVerb ? 3 : bValueVerb ? 2 : 1;
    if (strVerb == "ping" && words.size() == 1)
        return "ok";
    if (!bChannelVerb && !bValueVerb)
        return "error: unknown command " + strVerb + " (lamp, silent, refuse, channel-fault, delay, delay-next, ping)";
    if (words.size() != nArgs && words.size() != nArgs + 1)
        return "error: usage: lamp CH normal|open|short [ADDRESS] | silent on|off [ADDRESS] | refuse CH on|off [ADDRESS]"
               " | channel-fault CH on|off [ADDRESS] | delay MS [ADDRESS] | delay-next MS [ADDRESS]";

    int nAddress = 0;  // every device number
    if (words.size() == nArgs + 1 && !ParseInt(words[nArgs], 1, 16, nAddress))
        return "error: address must be 1 to 16, got " + words[nArgs];
    int nChannel = 0;
    if (nArgs == 3 && !ParseInt(words[1], 1, 16, nChannel))
        return "error: channel must be 1 to 16, got " + words[1];

    int nLamp = -1;
    bool bOn = false;
    int nDelayMs = 0;
    if (bDelayVerb) {
        if (!ParseInt(words[1], 0, SIM_REPLY_DELAY_MAX_MS, nDelayMs))
            return "error: delay must be 0 to " + std::to_string(SIM_REPLY_DELAY_MAX_MS) + " ms, got " + words[1];
    } else if (strVerb == "lamp") {
        for (int i = 0; i < ChannelField("lamp").choices.nCount; ++i)
            if (words[2] == LAMP_NAMES[i])
                nLamp = i;
        if (nLamp < 0)
            return "error: lamp state must be normal, open or short, got " + words[2];
    } else if (!ParseOnOff(words[nArgs - 1], bOn)) {
        return "error: expected on or off, got " + words[nArgs - 1];
    }

    bool bAny = false;
    for (CSimController& controller : controllers) {
        if (nAddress != 0 && controller.Address() != nAddress)
            continue;
        bAny = true;
        if (strVerb == "lamp")
            controller.SetLamp(nChannel, nLamp);
        else if (strVerb == "refuse")
            controller.SetRefused(nChannel, bOn);
        else if (strVerb == "channel-fault")
            controller.SetChannelFault(nChannel, bOn);
        else if (strVerb == "delay")
            controller.SetReplyDelay(nDelayMs);
        else if (strVerb == "delay-next")
            controller.SetNextReplyDelay(nDelayMs);
        else
            controller.SetSilent(bOn);
    }
    return bAny ? "ok" : "error: no device number " + std::to_string(nAddress) + " here";
}
