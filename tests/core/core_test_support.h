#pragma once
// Helpers shared by the core tests: byte strings, report frames, and a recorder of the parser's
// hand-overs to the window.

#include "protocol/frame.h"
#include "protocol/reply_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// "64 06 10" -> {0x64, 0x06, 0x10}
inline Bytes Hex(const std::string& text)
{
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte)
        out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

inline std::string ToHex(const uint8_t* p, int n)
{
    static const char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i)
            out += ' ';
        out += DIGITS[p[i] >> 4];
        out += DIGITS[p[i] & 15];
    }
    return out;
}

// Names parameterised cases by their table entry's name.
template <class T>
std::string CaseName(const testing::TestParamInfo<T>& info)
{
    return info.param.name;
}

// A report frame around the given payload (whole 4-byte entries), as the controller sends it.
inline Bytes MakeReport(const Bytes& payload, uint8_t byAddress = 1)
{
    Bytes frame(payload.size() + FRAME_OVERHEAD);
    std::copy(payload.begin(), payload.end(), frame.begin() + 4);
    SealFrame(frame.data(), byAddress, static_cast<int>(payload.size() / 4));
    return frame;
}

// nEntries entries of lamp-state code for channels cycling 1..16, values from nSeed.
inline Bytes LampEntries(int nEntries, int nSeed = 0)
{
    Bytes payload;
    for (int i = 0; i < nEntries; ++i) {
        payload.push_back(0x30);
        payload.push_back(static_cast<uint8_t>(1 + i % 16));
        payload.push_back(0);
        payload.push_back(static_cast<uint8_t>((nSeed + i) % 3));
    }
    return payload;
}

// Records every hand-over as text; onAction runs inside each, as the window thread would.
class CRecordingActions : public IReplyActions {
public:
    std::vector<std::string> log;
    std::vector<Bytes> reports;
    std::function<void()> onAction;

    void ResetTable() override { Note("ResetTable"); }
    void ApplyReport(const uint8_t* pPayload, int nLength) override
    {
        reports.emplace_back(pPayload, pPayload + nLength);
        Note("ApplyReport(" + std::to_string(nLength) + ")");
    }
    void Accepted() override { Note("Accepted"); }
    void Refused(int nChannel) override { Note("Refused(" + std::to_string(nChannel) + ")"); }

private:
    void Note(const std::string& what)
    {
        log.push_back(what);
        if (onAction)
            onAction();
    }
};
