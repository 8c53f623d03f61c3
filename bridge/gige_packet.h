#pragma once
// GVCP packets, with no socket: a datagram becomes a checked command, and an answer becomes the
// bytes of its acknowledgement. All fields are big-endian. Whatever the bytes, parsing ends in a
// command this front serves, one it answers "not implemented", or a drop: a datagram that is no
// command (too short, not 0x42, a length that disagrees) is never answered, so that a forged
// acknowledgement or noise cannot start an exchange.

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int GVCP_PORT = 3956;
constexpr size_t GVCP_HEADER = 8;
constexpr uint8_t GVCP_COMMAND_KEY = 0x42;
constexpr uint8_t GVCP_FLAG_ACK_REQUIRED = 0x01;
constexpr uint8_t GVCP_FLAG_BROADCAST_ACK = 0x10;  // discovery: the answer may be broadcast
// A datagram larger than this is no GVCP command (576 bytes is the protocol's own bound).
constexpr size_t GVCP_DATAGRAM_MAX = 576;
constexpr size_t GVCP_READMEM_MAX = 512;
constexpr size_t GVCP_READREG_MAX = (GVCP_DATAGRAM_MAX - GVCP_HEADER) / 4;  // registers in one READREG

enum class EGvcpCommand : uint16_t {
    Discovery = 0x0002,
    Bye = 0x0004,
    ReadReg = 0x0080,
    WriteReg = 0x0082,
    ReadMem = 0x0084,
    WriteMem = 0x0086,
    PendingAck = 0x0089,  // device to client only
};

enum class EGvcpStatus : uint16_t {
    Success = 0x0000,
    NotImplemented = 0x8001,
    InvalidParameter = 0x8002,
    InvalidAddress = 0x8003,
    WriteProtect = 0x8004,
    BadAlignment = 0x8005,
    AccessDenied = 0x8006,
    Busy = 0x8007,
    GenericError = 0x80FF,
};

struct SGvcpRegister {
    uint32_t nAddress = 0;
    uint32_t nValue = 0;
};

struct SGvcpRequest {
    uint16_t nCommand = 0;  // as sent, also when not served
    uint8_t nFlags = 0;
    uint16_t nRequestId = 0;
    // ReadReg: the addresses (nValue unused); WriteReg: address and value pairs.
    std::vector<SGvcpRegister> registers;
    uint32_t nAddress = 0;       // ReadMem, WriteMem
    uint16_t nCount = 0;         // ReadMem: the bytes asked
    std::vector<uint8_t> data;   // WriteMem: the bytes to write
    bool AckRequired() const { return (nFlags & GVCP_FLAG_ACK_REQUIRED) != 0; }
};

enum class EGvcpParse {
    Command,         // a command served here, whole and consistent
    NotImplemented,  // a well-framed command this front does not serve: answer NotImplemented
    Invalid,         // a served command whose payload does not hold: answer InvalidParameter
    Drop,            // not a command at all: no answer
};

EGvcpParse ParseGvcpRequest(const uint8_t* pData, size_t nSize, SGvcpRequest& out);

// An acknowledgement: the status, the command's answer code (command + 1) and the request id.
std::vector<uint8_t> GvcpAck(EGvcpStatus status, uint16_t nAnswer, uint16_t nRequestId,
                             const std::vector<uint8_t>& payload = {});
// The acknowledgement a command gets for this status with no payload of its own.
std::vector<uint8_t> GvcpStatusAck(const SGvcpRequest& request, EGvcpStatus status);
// The device needs this long more for the request with this id.
std::vector<uint8_t> GvcpPendingAck(uint16_t nRequestId, uint16_t nMilliseconds);
// WRITEREG and WRITEMEM answer with the index of the last register (or word) written.
std::vector<uint8_t> GvcpWriteAck(const SGvcpRequest& request, EGvcpStatus status, uint16_t nIndex);

void PutGvcpWord(std::vector<uint8_t>& bytes, uint32_t nValue);
uint32_t GvcpWord(const uint8_t* p);
