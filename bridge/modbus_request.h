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

struct SModbusRequest {
    uint8_t nUnit = 0;
    uint8_t nFunction = 0;
    EModbusTable table = EModbusTable::HoldingRegister;
    bool bWrite = false;
    uint16_t nAddress = 0;
    uint16_t nCount = 0;
    std::vector<uint16_t> values;  // a write's values, a coil's as 0 or 1
};

// IllegalFunction for a function this front does not serve, IllegalValue for a malformed PDU
// (a quantity outside the protocol's limits, a byte count that disagrees); None when parsed.
EModbusException ParseModbusRequest(const uint8_t* pAdu, size_t nLength, SModbusRequest& out);

// What the front knows at the moment of deciding.
struct SModbusView {
    const SControllerSnapshot* pController = nullptr;  // null: no controller has this unit id
    bool bReadOnly = false;
    ERecipeStatus recipeStatus = ERecipeStatus::Idle;
    uint16_t nRecipeActive = 0;
    std::chrono::steady_clock::time_point now;
};

struct SModbusAction {
    enum class EKind { Exception, Read, Command, SelectRecipe };
    EKind kind = EKind::Exception;
    EModbusException exception = EModbusException::None;
    std::vector<uint16_t> values;  // Read: one per address, a bit as 0 or 1
    SSetCommand command;           // Command: the whole write as one command
    int nRecipe = 0;               // SelectRecipe
};

SModbusAction DecideModbusRequest(const SModbusRequest& request, const SModbusView& view);

// The answer to a command's outcome (None when accepted).
EModbusException ExceptionOf(ELineResult result);
