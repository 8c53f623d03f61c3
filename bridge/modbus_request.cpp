#include "bridge/modbus_request.h"

#include "bridge/command_runner.h"
#include "client/channel_convert.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace {

using Action = SModbusAction;

// The functions served, with the protocol's limits on their quantities.
struct SFunction {
    uint8_t nCode;
    EModbusTable table;
    bool bWrite;
    bool bMultiple;  // quantity and byte count follow the address
    uint16_t nMaxCount;
};
constexpr SFunction FUNCTIONS[] = {
    {0x01, EModbusTable::Coil, false, false, 2000},
    {0x02, EModbusTable::DiscreteInput, false, false, 2000},
    {0x03, EModbusTable::HoldingRegister, false, false, 125},
    {0x04, EModbusTable::InputRegister, false, false, 125},
    {0x05, EModbusTable::Coil, true, false, 1},
    {0x06, EModbusTable::HoldingRegister, true, false, 1},
    {0x0F, EModbusTable::Coil, true, true, 1968},
    {0x10, EModbusTable::HoldingRegister, true, true, 123},
};

uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

Action Exception(EModbusException code)
{
    Action action;
    action.exception = code;
    return action;
}

bool IsBits(EModbusTable table) { return table == EModbusTable::Coil || table == EModbusTable::DiscreteInput; }

uint16_t ControllerValue(const SModbusEntry& entry, const SModbusView& view)
{
    const SControllerSnapshot& controller = *view.pController;
    switch (entry.value) {
    case EControllerValue::Available: return controller.online ? (*controller.online ? 1 : 0) : 2;
    case EControllerValue::LampFaults: {
        uint16_t nFaults = 0;
        if (controller.known)
            for (const orvex::Channel& channel : controller.known->channels)
                nFaults += channel.lamp != orvex::Lamp::normal ? 1 : 0;
        return nFaults;
    }
    case EControllerValue::ReadAge: {
        if (!controller.lastGoodRead || view.now < *controller.lastGoodRead)
            return controller.lastGoodRead ? 0 : READ_AGE_NONE;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(view.now - *controller.lastGoodRead).count();
        return static_cast<uint16_t>(std::min<long long>(seconds, READ_AGE_NONE));
    }
    case EControllerValue::RecipeStatus: return static_cast<uint16_t>(view.recipeStatus);
    case EControllerValue::RecipeActive:
    case EControllerValue::RecipeSelect: return view.nRecipeActive;
    }
    return 0;
}

Action Read(const SModbusRequest& request, const std::vector<const SModbusEntry*>& entries, const SModbusView& view)
{
    Action action;
    action.kind = Action::EKind::Read;
    for (const SModbusEntry* pEntry : entries) {
        if (pEntry->pField == nullptr) {
            action.values.push_back(ControllerValue(*pEntry, view));
            continue;
        }
        // Nothing known of the controller yet: no value to give rather than a default.
        if (!view.pController->known)
            return Exception(EModbusException::GatewayTarget);
        const int32_t nValue = FieldValue(view.pController->known->channel(pEntry->nChannel), *pEntry->pField);
        action.values.push_back(static_cast<uint16_t>(request.table == EModbusTable::DiscreteInput ? nValue != 0 : nValue));
    }
    return action;
}

Action Write(const SModbusRequest& request, const std::vector<const SModbusEntry*>& entries, const SModbusView& view)
{
    for (size_t i = 0; i < entries.size(); ++i)
        if (request.values[i] < entries[i]->nMin || request.values[i] > entries[i]->nMax)
            return Exception(EModbusException::IllegalValue);

    if (entries.front()->pField == nullptr) {
        // The recipe select stands alone: the map leaves a gap after it.
        if (entries.size() != 1 || entries.front()->value != EControllerValue::RecipeSelect || request.values[0] == 0)
            return Exception(EModbusException::IllegalValue);
        Action action;
        action.kind = Action::EKind::SelectRecipe;
        action.nRecipe = request.values[0];
        return action;
    }

    // The fields as a set command names them, so that the rules of a set (which fields go
    // together) are the same on every front.
    std::map<int, nlohmann::ordered_json> byChannel;
    for (size_t i = 0; i < entries.size(); ++i) {
        const SChannelField& field = *entries[i]->pField;
        nlohmann::ordered_json& item = byChannel[entries[i]->nChannel];
        item["channel"] = entries[i]->nChannel;
        const uint16_t nValue = request.values[i];
        switch (field.kind) {
        case EFieldKind::Flag: item[field.pszKey] = nValue != 0; break;
        case EFieldKind::Choice: item[field.pszKey] = ChoiceName(field, nValue); break;
        case EFieldKind::Number: item[field.pszKey] = nValue; break;
        }
    }
    nlohmann::ordered_json doc = {{"channels", nlohmann::ordered_json::array()}};
    for (auto& [nChannel, item] : byChannel)
        doc["channels"].push_back(std::move(item));
    Action action;
    action.kind = Action::EKind::Command;
    try {
        action.command = ParseSetDocument(doc);
        CheckSetCommand(action.command, view.pController->known ? &*view.pController->known : nullptr);
    } catch (const orvex::Error&) {
        return Exception(EModbusException::IllegalValue);
    }
    return action;
}

} // namespace

EModbusException ParseModbusRequest(const uint8_t* pAdu, size_t nLength, SModbusRequest& out)
{
    out = SModbusRequest{};
    if (nLength < MODBUS_TCP_HEADER + 1)
        return EModbusException::IllegalFunction;
    out.nUnit = pAdu[MODBUS_TCP_HEADER - 1];
    out.nFunction = pAdu[MODBUS_TCP_HEADER];
    const SFunction* pFunction = nullptr;
    for (const SFunction& function : FUNCTIONS)
        if (function.nCode == out.nFunction)
            pFunction = &function;
    if (pFunction == nullptr)
        return EModbusException::IllegalFunction;
    out.table = pFunction->table;
    out.bWrite = pFunction->bWrite;

    const uint8_t* pData = pAdu + MODBUS_TCP_HEADER + 1;
    const size_t nData = nLength - MODBUS_TCP_HEADER - 1;
    if (nData < 4)
        return EModbusException::IllegalValue;
    out.nAddress = Word(pData);
    if (!pFunction->bWrite || pFunction->bMultiple) {
        out.nCount = Word(pData + 2);
        if (out.nCount == 0 || out.nCount > pFunction->nMaxCount)
            return EModbusException::IllegalValue;
    } else {
        out.nCount = 1;
        const uint16_t nValue = Word(pData + 2);
        if (out.table == EModbusTable::Coil && nValue != 0xFF00 && nValue != 0x0000)
            return EModbusException::IllegalValue;
        out.values.push_back(out.table == EModbusTable::Coil ? nValue != 0 : nValue);
    }
    if (pFunction->bWrite && pFunction->bMultiple) {
        const size_t nBytes = IsBits(out.table) ? (out.nCount + 7u) / 8u : 2u * out.nCount;
        if (nData < 5 || pData[4] != nBytes || nData != 5 + nBytes)
            return EModbusException::IllegalValue;
        const uint8_t* pValues = pData + 5;
        for (size_t i = 0; i < out.nCount; ++i)
            out.values.push_back(IsBits(out.table) ? (pValues[i / 8] >> (i % 8)) & 1 : Word(pValues + 2 * i));
    } else if (nData != 4) {
        return EModbusException::IllegalValue;
    }
    if (static_cast<size_t>(out.nAddress) + out.nCount > 65536)
        return EModbusException::IllegalAddress;
    return EModbusException::None;
}

SModbusAction DecideModbusRequest(const SModbusRequest& request, const SModbusView& view)
{
    if (view.pController == nullptr)
        return Exception(EModbusException::GatewayPath);
    if (request.bWrite && view.bReadOnly)
        return Exception(EModbusException::IllegalFunction);
    std::vector<const SModbusEntry*> entries;
    for (size_t i = 0; i < request.nCount; ++i) {
        if (request.nAddress + i > 0xFFFF)
            return Exception(EModbusException::IllegalAddress);
        const SModbusEntry* pEntry = FindModbusEntry(request.table, static_cast<uint16_t>(request.nAddress + i));
        if (pEntry == nullptr)
            return Exception(EModbusException::IllegalAddress);
        entries.push_back(pEntry);
    }
    if (entries.empty() || (request.bWrite && request.values.size() != entries.size()))
        return Exception(EModbusException::IllegalValue);
    return request.bWrite ? Write(request, entries, view) : Read(request, entries, view);
}

EModbusException ExceptionOf(ELineResult result)
{
    switch (result) {
    case ELineResult::Accepted: return EModbusException::None;
    case ELineResult::Refused: return EModbusException::DeviceFailure;
    case ELineResult::Timeout: return EModbusException::GatewayTarget;
    case ELineResult::Unreachable: return EModbusException::GatewayPath;
    case ELineResult::Busy: return EModbusException::DeviceBusy;
    case ELineResult::Expired: return EModbusException::GatewayTarget;
    case ELineResult::ShuttingDown: return EModbusException::GatewayPath;
    case ELineResult::Invalid: return EModbusException::IllegalValue;
    case ELineResult::Failed: return EModbusException::DeviceFailure;
    }
    return EModbusException::DeviceFailure;
}
