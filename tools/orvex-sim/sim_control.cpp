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
    const size_t nArgs = bChannelVerb ? 3 : strVerb == "silent" ? 2 : 1;
    if (strVerb == "ping" && words.size() == 1)
        return "ok";
    if (!bChannelVerb && strVerb != "silent")
        return "error: unknown command " + strVerb + " (lamp, silent, refuse, channel-fault, ping)";
    if (words.size() != nArgs && words.size() != nArgs + 1)
        return "error: usage: lamp CH normal|open|short [ADDRESS] | silent on|off [ADDRESS] | refuse CH on|off [ADDRESS]"
               " | channel-fault CH on|off [ADDRESS]";

    int nAddress = 0;  // every device number
    if (words.size() == nArgs + 1 && !ParseInt(words[nArgs], 1, 16, nAddress))
        return "error: address must be 1 to 16, got " + words[nArgs];
    int nChannel = 0;
    if (nArgs == 3 && !ParseInt(words[1], 1, 16, nChannel))
        return "error: channel must be 1 to 16, got " + words[1];

    int nLamp = -1;
    bool bOn = false;
    if (strVerb == "lamp") {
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
        else
            controller.SetSilent(bOn);
    }
    return bAny ? "ok" : "error: no device number " + std::to_string(nAddress) + " here";
}
