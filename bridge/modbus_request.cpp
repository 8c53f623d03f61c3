#include "bridge/modbus_request.h"

#include "bridge/command_runner.h"
#include "client/channel_convert.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>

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
        if (pEntry == nullptr) {
            action.values.push_back(0);
            continue;
        }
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

// Whether the controller is known to hold this value already.
bool IsKnownValue(const SModbusEntry& entry, uint16_t nValue, const SModbusView& view)
{
    if (!view.pController->known)
        return false;
    const orvex::Channel& channel = view.pController->known->channel(entry.nChannel);
    return (KnownMask(channel) & KnownBit(entry.pField->group)) != 0 && FieldValue(channel, *entry.pField) == nValue;
}

constexpr uint8_t CONFORMITY_REGULAR = 0x82;  // basic and regular objects, stream and single access
constexpr uint8_t IDENTITY_BASIC_LAST = 2;
constexpr uint8_t IDENTITY_REGULAR_LAST = 6;
constexpr size_t IDENTITY_HEAD = 7;  // function, MEI type, read code, conformity, more, next, count

Action Identify(const SModbusRequest& request, const SModbusView& view)
{
    const std::vector<std::string> objects = ModbusIdentityObjects(view.identity);
    const uint8_t nLast = request.nReadCode == 1 ? IDENTITY_BASIC_LAST : IDENTITY_REGULAR_LAST;
    uint8_t nFirst = request.nObjectId;
    if (request.nReadCode == 4) {
        if (nFirst > IDENTITY_REGULAR_LAST)
            return Exception(EModbusException::IllegalAddress);
    } else if (nFirst > nLast) {
        nFirst = 0;  // a stream asked from an object it does not hold starts again at the first
    }
    Action action;
    action.kind = Action::EKind::Identify;
    std::vector<uint8_t>& pdu = action.pdu;
    pdu = {MODBUS_ENCAPSULATED, MODBUS_DEVICE_IDENTIFICATION, request.nReadCode, CONFORMITY_REGULAR, 0, 0, 0};
    for (uint8_t nId = nFirst; nId <= (request.nReadCode == 4 ? nFirst : nLast); ++nId) {
        const std::string& str = objects[nId];
        const size_t nText = std::min(str.size(), MODBUS_PDU_MAX - IDENTITY_HEAD - 2);
        if (pdu.size() + 2 + nText > MODBUS_PDU_MAX) {
            pdu[4] = 0xFF;  // more follows, from this object
            pdu[5] = nId;
            break;
        }
        pdu.push_back(nId);
        pdu.push_back(static_cast<uint8_t>(nText));
        pdu.insert(pdu.end(), str.begin(), str.begin() + static_cast<std::ptrdiff_t>(nText));
        ++pdu[6];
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

    // A master writes back what it read with its change: what the controller already has is not
    // sent, unless a field it goes with must travel with it.
    std::vector<bool> send(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        send[i] = !IsKnownValue(*entries[i], request.values[i], view);
    auto Beside = [&](size_t i, const SChannelField& field) -> std::optional<size_t> {
        for (size_t j = 0; j < entries.size(); ++j)
            if (entries[j]->nChannel == entries[i]->nChannel && entries[j]->pField == &field)
                return j;
        return std::nullopt;
    };
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i]->pField == &ChannelField("max_current_auto")) {
            const std::optional<size_t> max = Beside(i, ChannelField("max_current"));
            // A maximum changed beside a measured one cannot be sent (refused below); a switch to a
            // maximum by hand takes the maximum it was written with.
            if (request.values[i] == 1 && max && send[*max])
                send[i] = true;
            if (request.values[i] == 0 && send[i] && max)
                send[*max] = true;
        }
        if (entries[i]->pField == &ChannelField("boost_percent") && send[i]) {
            // A percent changed with the boost off cannot be sent: refused below.
            const std::optional<size_t> boost = Beside(i, ChannelField("boost"));
            if (boost && request.values[*boost] == 0)
                send[*boost] = true;
        }
    }
    if (std::find(send.begin(), send.end(), true) == send.end()) {
        Action action;
        action.kind = Action::EKind::Unchanged;
        return action;
    }

    // The fields as a set command names them, so that the rules of a set (which fields go
    // together) are the same on every front.
    std::map<int, nlohmann::ordered_json> byChannel;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!send[i])
            continue;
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

size_t ModbusPduLength(const uint8_t* pHeader)
{
    const uint16_t nProtocol = Word(pHeader + 2);
    const uint16_t nLength = Word(pHeader + 4);  // the unit id and the PDU
    if (nProtocol != 0 || nLength < 2 || nLength > MODBUS_PDU_MAX + 1)
        return 0;
    return nLength - 1u;
}

bool ModbusLengthAgrees(const uint8_t* pPdu, size_t nPdu)
{
    if (nPdu == 0)
        return false;
    if (pPdu[0] == MODBUS_ENCAPSULATED && nPdu >= 2 && pPdu[1] == MODBUS_DEVICE_IDENTIFICATION)
        return nPdu == 4;
    for (const SFunction& function : FUNCTIONS)
        if (function.nCode == pPdu[0])
            return function.bMultiple ? nPdu >= 6 && nPdu == 6u + pPdu[5] : nPdu == 5;
    return true;
}

size_t CModbusFramer::Take(const uint8_t* pData, size_t nSize)
{
    const size_t nTaken = std::min(nSize, Wanted());
    std::copy(pData, pData + nTaken, m_frame + m_nHave);
    m_nHave += nTaken;
    if (m_nHave == MODBUS_TCP_HEADER && m_nSize == MODBUS_TCP_HEADER) {
        const size_t nPdu = ModbusPduLength(m_frame);
        if (nPdu == 0) {
            m_state = EState::Broken;
            m_strFault = "a header that does not hold (protocol id " + std::to_string(Word(m_frame + 2)) + ", length " +
                         std::to_string(Word(m_frame + 4)) + ")";
            return nTaken;
        }
        m_nSize = MODBUS_TCP_HEADER + nPdu;
    }
    if (m_nHave == m_nSize && m_nSize > MODBUS_TCP_HEADER) {
        m_state = ModbusLengthAgrees(m_frame + MODBUS_TCP_HEADER, m_nSize - MODBUS_TCP_HEADER) ? EState::Whole : EState::Broken;
        if (m_state == EState::Broken)
            m_strFault = "a length (" + std::to_string(Word(m_frame + 4)) + ") that function " +
                         std::to_string(m_frame[MODBUS_TCP_HEADER]) + " does not agree with";
    }
    return nTaken;
}

void CModbusFramer::Next()
{
    m_nHave = 0;
    m_nSize = MODBUS_TCP_HEADER;
    m_state = EState::Partial;
}

std::vector<std::string> ModbusIdentityObjects(const SModbusIdentity& identity)
{
    return {"Orvex", "orvex-bridge", identity.strRevision, "https://orvex.example", "Orvex bridge",
            "sixteen-channel light-source controller", identity.strController};
}

EModbusException ParseModbusRequest(const uint8_t* pAdu, size_t nLength, SModbusRequest& out)
{
    out = SModbusRequest{};
    if (nLength < MODBUS_TCP_HEADER + 1)
        return EModbusException::IllegalFunction;
    out.nUnit = pAdu[MODBUS_TCP_HEADER - 1];
    out.nFunction = pAdu[MODBUS_TCP_HEADER];
    const uint8_t* pData = pAdu + MODBUS_TCP_HEADER + 1;
    const size_t nData = nLength - MODBUS_TCP_HEADER - 1;
    if (out.nFunction == MODBUS_ENCAPSULATED) {
        if (nData < 1 || pData[0] != MODBUS_DEVICE_IDENTIFICATION)
            return EModbusException::IllegalFunction;
        if (nData != 3 || pData[1] < 1 || pData[1] > 4)
            return EModbusException::IllegalValue;
        out.nReadCode = pData[1];
        out.nObjectId = pData[2];
        return EModbusException::None;
    }
    const SFunction* pFunction = nullptr;
    for (const SFunction& function : FUNCTIONS)
        if (function.nCode == out.nFunction)
            pFunction = &function;
    if (pFunction == nullptr)
        return EModbusException::IllegalFunction;
    out.table = pFunction->table;
    out.bWrite = pFunction->bWrite;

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
    if (request.nFunction == MODBUS_ENCAPSULATED)
        return Identify(request, view);
    if (request.bWrite && view.bReadOnly)
        return Exception(EModbusException::IllegalFunction);
    // A read across a gap reads it as 0, so that a driver may merge tags into one block; a read
    // of nothing but gaps, and a write to any, names no register.
    std::vector<const SModbusEntry*> entries;
    bool bAny = false;
    for (size_t i = 0; i < request.nCount; ++i) {
        if (request.nAddress + i > 0xFFFF)
            return Exception(EModbusException::IllegalAddress);
        const SModbusEntry* pEntry = FindModbusEntry(request.table, static_cast<uint16_t>(request.nAddress + i));
        if (pEntry == nullptr && request.bWrite)
            return Exception(EModbusException::IllegalAddress);
        bAny = bAny || pEntry != nullptr;
        entries.push_back(pEntry);
    }
    if (!bAny)
        return Exception(EModbusException::IllegalAddress);
    if (request.bWrite && request.values.size() != entries.size())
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
