#pragma once
// Between libmodbus and the line service, with no socket and no line: a request as libmodbus
// received it (the TCP header and the PDU) becomes a read answered from the known state, one
// typed command, a recipe selection, or an exception code. Whatever the bytes, the answer is one
// of these; a command that comes out of here is checked whole (every value within its field, no
// current above its channel's maximum), so a refusal sends nothing.

#include "bridge/line_service.h"
#include "bridge/modbus_map.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The exception codes this front answers with.
enum class EModbusException : uint8_t {
    None = 0x00,
    IllegalFunction = 0x01,  // an unsupported function, or any write with read_only
    IllegalAddress = 0x02,   // an address outside the map
    IllegalValue = 0x03,     // a value outside its field or above the maximum; nothing sent
    DeviceFailure = 0x04,    // the controller refused
    DeviceBusy = 0x06,       // the line's queue is full; nothing sent
    GatewayPath = 0x0A,      // unknown unit id, or the controller is unreachable
    GatewayTarget = 0x0B,    // the controller did not answer (or nothing is known of it yet)
};

constexpr size_t MODBUS_TCP_HEADER = 7;  // transaction, protocol, length, unit id
constexpr size_t MODBUS_PDU_MAX = 253;   // a whole frame is at most 260 bytes
constexpr uint8_t MODBUS_ENCAPSULATED = 0x2B;
constexpr uint8_t MODBUS_DEVICE_IDENTIFICATION = 0x0E;  // its MEI type

// The length of the PDU that follows this header, or 0 when the header does not hold (a protocol
// id other than 0, a length field outside 2-254): nothing after it can be framed.
size_t ModbusPduLength(const uint8_t* pHeader);
// Whether a served function's own fields (a fixed size, a byte count) give this PDU's length; a
// function not served has no length of its own to disagree with.
bool ModbusLengthAgrees(const uint8_t* pPdu, size_t nPdu);

// Cuts a connection's bytes into requests by their MBAP headers alone, in whatever pieces they
// come. It never takes a byte past the frame it is on, so the next request waits unread until this
// one is answered.
class CModbusFramer {
public:
    enum class EState { Partial, Whole, Broken };
    // The bytes the frame in progress still needs (none once whole or broken).
    size_t Wanted() const { return m_state == EState::Partial ? m_nSize - m_nHave : 0; }
    // Takes up to Wanted() of these bytes; returns how many it took.
    size_t Take(const uint8_t* pData, size_t nSize);
    EState State() const { return m_state; }
    bool Between() const { return m_nHave == 0; }  // no frame begun
    const uint8_t* Frame() const { return m_frame; }
    size_t FrameSize() const { return m_nHave; }
    const std::string& Fault() const { return m_strFault; }  // why it broke
    // Begins the next frame, once a whole one was handled.
    void Next();

private:
    uint8_t m_frame[MODBUS_TCP_HEADER + MODBUS_PDU_MAX] = {};
    size_t m_nHave = 0;
    size_t m_nSize = MODBUS_TCP_HEADER;  // the header's, then the whole frame's once the header is in
    EState m_state = EState::Partial;
    std::string m_strFault;
};

struct SModbusRequest {
    uint8_t nUnit = 0;
    uint8_t nFunction = 0;
    EModbusTable table = EModbusTable::HoldingRegister;
    bool bWrite = false;
    uint16_t nAddress = 0;
    uint16_t nCount = 0;
    std::vector<uint16_t> values;  // a write's values, a coil's as 0 or 1
    uint8_t nReadCode = 0;         // device identification: 1 basic, 2 regular, 3 extended, 4 one object
    uint8_t nObjectId = 0;
};

// IllegalFunction for a function this front does not serve, IllegalValue for a malformed PDU
// (a quantity outside the protocol's limits, a byte count that disagrees); None when parsed.
EModbusException ParseModbusRequest(const uint8_t* pAdu, size_t nLength, SModbusRequest& out);

// What device identification tells of the gateway and of one unit id's controller.
struct SModbusIdentity {
    std::string strRevision;  // the bridge's version
    std::string strController;  // the controller's id
};
// The objects by id: vendor, product code, revision, vendor URL, product name, model name, user
// application name (the controller's id).
std::vector<std::string> ModbusIdentityObjects(const SModbusIdentity& identity);

// What the front knows at the moment of deciding.
struct SModbusView {
    const SControllerSnapshot* pController = nullptr;  // null: no controller has this unit id
    bool bReadOnly = false;
    ERecipeStatus recipeStatus = ERecipeStatus::Idle;
    uint16_t nRecipeActive = 0;
    std::chrono::steady_clock::time_point now;
    SModbusIdentity identity;
};

struct SModbusAction {
    // Unchanged: a write of values the controller already has, answered with nothing sent.
    enum class EKind { Exception, Read, Command, SelectRecipe, Unchanged, Identify };
    EKind kind = EKind::Exception;
    EModbusException exception = EModbusException::None;
    std::vector<uint16_t> values;  // Read: one per address, a bit as 0 or 1
    SSetCommand command;           // Command: the whole write as one command
    int nRecipe = 0;               // SelectRecipe
    std::vector<uint8_t> pdu;      // Identify: the whole answer
};

SModbusAction DecideModbusRequest(const SModbusRequest& request, const SModbusView& view);

// The answer to a command's outcome (None when accepted).
EModbusException ExceptionOf(ELineResult result);
