// orvex-sim: a light-source controller on a pseudo-terminal (or a real line), for the tests, the
// demo and the benchmarks.

#include "client/bounded_file.h"
#include "client/channel_json.h"
#include "tools/orvex-sim/sim_controller.h"
#include "tools/orvex-sim/sim_line.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <deque>
#include <iterator>

namespace {

// "CH=VALUE" with a channel 1 to 16.
bool SplitChannelValue(const std::string& strItem, int& nChannel, std::string& strValue)
{
    const size_t nEq = strItem.find('=');
    if (nEq == std::string::npos)
        return false;
    try {
        size_t nUsed = 0;
        nChannel = std::stoi(strItem.substr(0, nEq), &nUsed);
        if (nUsed != nEq || !IsChannelNumber(nChannel))
            return false;
    } catch (const std::exception&) {
        return false;
    }
    strValue = strItem.substr(nEq + 1);
    return true;
}

int Fail(const std::string& strMessage)
{
    std::fprintf(stderr, "orvex-sim: %s\n", strMessage.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Simulated sixteen-channel light-source controller on a pseudo-terminal"};
    std::vector<int> addresses{1};
    std::string strState;
    std::vector<std::string> measured;
    std::vector<int> refused;
    std::vector<std::string> lamps;
    SSimFaults faults;
    SSimLineOptions line;
    app.add_option("--address", addresses, "device number, 1 to 16; several (1,2) answer as several controllers on one line")
        ->check(CLI::Range(1, 16))
        ->delimiter(',');
    app.add_option("--state", strState, "JSON file with the starting configuration (as orvexctl dump writes it)");
    app.add_option("--measured", measured, "CH=MA: what an automatic maximum current measures (default 400)");
    app.add_option("--refuse", refused, "answer 0x84 to commands for this channel")->check(CLI::Range(1, 16));
    std::vector<int> faultChannels;
    app.add_option("--channel-fault", faultChannels, "put a channel-fault entry for this channel in every configuration report")
        ->check(CLI::Range(1, 16));
    app.add_flag("--silent", faults.bSilent, "never answer");
    app.add_flag("--corrupt-report", faults.bCorruptReport, "send reports with a wrong CRC");
    app.add_flag("--noise", line.bNoise, "random bytes on the line after every answer");
    app.add_option("--lamp", lamps, "CH=normal|open|short");
    int nReplyDelayMs = 0;
    app.add_option("--reply-delay", nReplyDelayMs, "milliseconds before every answer")
        ->check(CLI::Range(0, SIM_REPLY_DELAY_MAX_MS));
    std::vector<std::string> lineNames;
    app.add_option("--line", lineNames,
                   "what the line does: uart (bytes take their wire time both ways), usb (answers at once, no UART), "
                   "burst (the client receives in a USB adapter's chunks: 62 bytes or 16 ms), echo (the client hears "
                   "its own bytes back at wire speed, before the answer); several combine (echo,uart)")
        ->delimiter(',');
    bool bPace = false;
    app.add_flag("--pace", bPace, "the same as --line uart");
    uint32_t dwBaud = CONTROLLER_BAUD;
    app.add_option("--baud", dwBaud, "the line's speed (8N1), for its wire times and the pseudo-terminal's setting")
        ->check(CLI::IsMember(std::vector<uint32_t>(std::begin(SIM_BAUD_RATES), std::end(SIM_BAUD_RATES))));
    app.add_option("--log", line.strLog, "write every frame received to FILE, one hex line each");
    app.add_option("--answer-log", line.strAnswerLog,
                   "write every frame received and its answer to FILE: FRAME => ANSWER delay MS at SECONDS (ANSWER - for "
                   "none; SECONDS since the epoch when the answer began to go out)");
    app.add_option("--link", line.strLink, "make a symlink PATH to the pseudo-terminal");
    app.add_option("--device", line.strDevice, "sit on this serial device instead of a pseudo-terminal");
    app.add_option("--control", line.strControl,
                   "Unix socket taking control lines: lamp CH normal|open|short, silent on|off, refuse CH on|off, "
                   "channel-fault CH on|off, delay MS, delay-next MS (each optionally followed by a device number)");
    CLI11_PARSE(app, argc, argv);

    if (bPace)
        lineNames.push_back("uart");
    const std::string strLineProblem = ParseLineBehaviours(lineNames, line.behaviour);
    if (!strLineProblem.empty())
        return Fail("--line: " + strLineProblem);
    line.timing = CLineTiming(dwBaud, CONTROLLER_DATA_BITS, CONTROLLER_PARITY, 2 * CONTROLLER_STOP_BITS);

    SConfiguration config;
    ResetTable(config.table);
    if (!strState.empty()) {
        std::string strText;
        std::string strProblem;
        if (!ReadBoundedFile(strState, DOCUMENT_FILE_MAX, strText, strProblem))
            return Fail("cannot read " + strState + ": " + strProblem);
        strProblem = ParseConfiguration(strText, config);
        if (!strProblem.empty())
            return Fail(strState + ": " + strProblem);
        if (app.count("--address") == 0)
            addresses = {config.nAddress};
    }
    for (int nChannel : refused)
        faults.refusedChannels.insert(nChannel);
    for (int nChannel : faultChannels)
        faults.faultChannels.insert(nChannel);
    for (int n = 1; n <= CHANNEL_COUNT; ++n)
        if (config.channelFault[n - 1])
            faults.faultChannels.insert(n);

    for (const std::string& strItem : lamps) {
        int nChannel = 0;
        std::string strValue;
        int nState = -1;
        if (SplitChannelValue(strItem, nChannel, strValue))
            for (int i = 0; i < ChannelField("lamp").choices.nCount; ++i)
                if (strValue == LAMP_NAMES[i])
                    nState = i;
        if (nState < 0)
            return Fail("--lamp takes CH=normal|open|short, got " + strItem);
        config.table[nChannel - 1].nLampState = nState;
    }

    std::deque<CSimController> controllers;
    for (int nAddress : addresses) {
        for (const CSimController& other : controllers)
            if (other.Address() == nAddress)
                return Fail("--address names " + std::to_string(nAddress) + " twice");
        controllers.emplace_back(config.table, nAddress, faults);
        controllers.back().SetReplyDelay(nReplyDelayMs);
    }
    for (const std::string& strItem : measured) {
        int nChannel = 0;
        std::string strValue;
        int nMilliamps = -1;
        if (SplitChannelValue(strItem, nChannel, strValue)) {
            try {
                size_t nUsed = 0;
                nMilliamps = std::stoi(strValue, &nUsed);
                if (nUsed != strValue.size())
                    nMilliamps = -1;
            } catch (const std::exception&) {
            }
        }
        if (nMilliamps < 0 || nMilliamps > WIRE_WORD_MAX)
            return Fail("--measured takes CH=MA with MA 0 to 65535, got " + strItem);
        for (CSimController& controller : controllers)
            controller.SetMeasured(nChannel, nMilliamps);
    }
    return RunSimLine(line, controllers);
}
