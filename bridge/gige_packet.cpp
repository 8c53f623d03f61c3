/*
 * Translates between GVCP datagrams and typed requests, in big-endian order throughout.
 * ParseGvcpRequest checks the frame first and only then lets Payload interpret the rest by command
 * code, so Payload can rely on its size being the real one. In the other direction, the status,
 * pending and write answers are all assembled by GvcpAck, which lays out the eight header bytes.
 */
#include "bridge/gige_packet.h"

namespace {

uint16_t Half(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void PutHalf(std::vector<uint8_t>& bytes, uint16_t nValue)
{
    bytes.push_back(static_cast<uint8_t>(nValue >> 8));
    bytes.push_back(static_cast<uint8_t>(nValue));
}

// Needs out.nCommand set and out.registers empty, because registers are appended. Address
// alignment and range are not checked here, only the payload's shape.
EGvcpParse Payload(const uint8_t* p, size_t n, SGvcpRequest& out)
{
    switch (static_cast<EGvcpCommand>(out.nCommand)) {
    case EGvcpCommand::Discovery:
    case EGvcpCommand::Bye:
        return n == 0 ? EGvcpParse::Command : EGvcpParse::Invalid;
    case EGvcpCommand::ReadReg:
        // A full datagram leaves 576 - 8 = 568 bytes, which is 142 addresses.
        if (n == 0 || n % 4 != 0 || n / 4 > GVCP_READREG_MAX)
            return EGvcpParse::Invalid;
        for (size_t i = 0; i < n; i += 4)
            out.registers.push_back(SGvcpRegister{GvcpWord(p + i), 0});
        return EGvcpParse::Command;
    case EGvcpCommand::WriteReg:
        if (n == 0 || n % 8 != 0)
            return EGvcpParse::Invalid;
        for (size_t i = 0; i < n; i += 8)
            out.registers.push_back(SGvcpRegister{GvcpWord(p + i), GvcpWord(p + i + 4)});
        return EGvcpParse::Command;
    // The payload is a 4-byte address, two bytes that are skipped, then a 2-byte count, which must
    // be a nonzero multiple of 4 up to 512.
    case EGvcpCommand::ReadMem:
        if (n != 8)
            return EGvcpParse::Invalid;
        out.nAddress = GvcpWord(p);
        out.nCount = Half(p + 6);
        return out.nCount == 0 || out.nCount % 4 != 0 || out.nCount > GVCP_READMEM_MAX ? EGvcpParse::Invalid
                                                                                        : EGvcpParse::Command;
    case EGvcpCommand::WriteMem:
        // Eight bytes is the least: the address and one word of data. An address alone is invalid.
        if (n < 8 || n % 4 != 0)
            return EGvcpParse::Invalid;
        out.nAddress = GvcpWord(p);
        out.data.assign(p + 4, p + n);
        return EGvcpParse::Command;
    // Its code 0x0089 is odd, so ParseGvcpRequest drops it before this point. Unlisted even codes
    // match no case and also end in NotImplemented.
    case EGvcpCommand::PendingAck:
        break;
    }
    return EGvcpParse::NotImplemented;
}

} // namespace

uint32_t GvcpWord(const uint8_t* p)
{
    // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would
    // reach the sign bit when shifted by 24.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void PutGvcpWord(std::vector<uint8_t>& bytes, uint32_t nValue)
{
    // nShift has to be signed: the loop ends when it goes from 0 to -8.
    for (int nShift = 24; nShift >= 0; nShift -= 8)
        bytes.push_back(static_cast<uint8_t>(nValue >> nShift));
}

EGvcpParse ParseGvcpRequest(const uint8_t* pData, size_t nSize, SGvcpRequest& out)
{
    // Clears what an earlier parse left, so a caller may reuse the same request.
    out = SGvcpRequest{};
    // The size test stands first so that the header bytes read here and below exist.
    if (nSize < GVCP_HEADER || nSize > GVCP_DATAGRAM_MAX || pData[0] != GVCP_COMMAND_KEY)
        return EGvcpParse::Drop;
    out.nFlags = pData[1];
    out.nCommand = Half(pData + 2);
    out.nRequestId = Half(pData + 6);
    // An id of 0 is never a client's, and a length that disagrees frames nothing.
    if (out.nRequestId == 0 || Half(pData + 4) != nSize - GVCP_HEADER)
        return EGvcpParse::Drop;
    // Acknowledgement codes are even + 1: a command with an odd code is someone's answer.
    if (out.nCommand % 2 != 0)
        return EGvcpParse::Drop;
    // Command and request id are already filled in, so GvcpStatusAck can answer even an Invalid or
    // NotImplemented result.
    return Payload(pData + GVCP_HEADER, nSize - GVCP_HEADER, out);
}

// The length field counts the payload without the header and has 16 bits, so a payload must stay
// below 65536 bytes.
std::vector<uint8_t> GvcpAck(EGvcpStatus status, uint16_t nAnswer, uint16_t nRequestId, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(GVCP_HEADER + payload.size());
    PutHalf(bytes, static_cast<uint16_t>(status));
    PutHalf(bytes, nAnswer);
    PutHalf(bytes, static_cast<uint16_t>(payload.size()));
    PutHalf(bytes, nRequestId);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

std::vector<uint8_t> GvcpStatusAck(const SGvcpRequest& request, EGvcpStatus status)
{
    return GvcpAck(status, static_cast<uint16_t>(request.nCommand + 1), request.nRequestId);
}

std::vector<uint8_t> GvcpPendingAck(uint16_t nRequestId, uint16_t nMilliseconds)
{
    std::vector<uint8_t> payload;
    PutHalf(payload, 0);
    PutHalf(payload, nMilliseconds);
    // The answer code is PendingAck's own, not the command's plus one; the request id alone ties
    // it to the waiting write. For 1000 ms the payload is 00 00 03 E8.
    return GvcpAck(EGvcpStatus::Success, static_cast<uint16_t>(EGvcpCommand::PendingAck), nRequestId, payload);
}

std::vector<uint8_t> GvcpWriteAck(const SGvcpRequest& request, EGvcpStatus status, uint16_t nIndex)
{
    std::vector<uint8_t> payload;
    PutHalf(payload, 0);
    PutHalf(payload, nIndex);
    return GvcpAck(status, static_cast<uint16_t>(request.nCommand + 1), request.nRequestId, payload);
}
