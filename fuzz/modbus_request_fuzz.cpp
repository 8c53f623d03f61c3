// An arbitrary byte stream of one Modbus TCP connection, cut into pieces at random (the pieces
// chosen from the input's own hash): the framer cuts it at the same places whatever the pieces,
// every frame it hands on is exactly the length its header gives and its function agrees with,
// and nothing after a frame that does not hold is taken. Every frame then ends as a read of
// exactly the addresses asked, each value within its map entry or 0 in a gap; a command whose
// every channel and value fits its field, with no current above its channel's maximum; a write
// that changes nothing; a recipe number; device identification within one answer; or one of the
// exception codes the front answers with. A write with read_only is never a command, and an
// unknown unit id is never anything but 0x0A.

#include "fuzz/fuzz_require.h"
#include "fuzz/fuzz_snapshot.h"
#include "bridge/modbus_request.h"

#include <random>
#include <string>
#include <vector>

namespace {

bool In(const std::optional<int>& value, int nMax) { return !value || (*value >= 0 && *value <= nMax); }

void CheckCommand(const SSetCommand& command, const SControllerSnapshot& controller)
{
    Require(!command.apply && !command.deviceNumber && !command.channels.empty());
    int nLast = 0;
    for (const SChannelChange& c : command.channels) {
        Require(c.nChannel > nLast && c.nChannel <= orvex::channel_max);
        nLast = c.nChannel;
        Require(In(c.current, orvex::value16_max) && In(c.maxCurrent, orvex::value16_max) &&
                In(c.boostPercent, orvex::value16_max) && In(c.trigger.frequency_hz, orvex::frequency_max) &&
                In(c.trigger.delay, orvex::value16_max) && In(c.trigger.duration, orvex::value16_max));
        if (c.current && c.maxCurrentAuto != true) {
            const orvex::Channel* pKnown = controller.known ? &controller.known->channel(c.nChannel) : nullptr;
            const int nMax = c.maxCurrent                            ? *c.maxCurrent
                             : pKnown != nullptr && pKnown->current_known ? pKnown->max_current_ma
                                                                         : orvex::value16_max;
            Require(*c.current <= nMax);
        }
    }
}

void CheckRequest(const uint8_t* pData, size_t nSize)
{
    SModbusRequest request;
    const EModbusException parsed = ParseModbusRequest(pData, nSize, request);
    if (parsed != EModbusException::None) {
        Require(parsed == EModbusException::IllegalFunction || parsed == EModbusException::IllegalValue ||
                parsed == EModbusException::IllegalAddress);
        return;
    }
    Require(request.nFunction == MODBUS_ENCAPSULATED ? request.nReadCode >= 1 && request.nReadCode <= 4 && !request.bWrite
                                                     : request.nCount >= 1 &&
                                                           (!request.bWrite || request.values.size() == request.nCount));
    // The unit id chooses the case: 1 known, 2 never read, 3 known and read_only, others unknown.
    const SControllerSnapshot controller = FuzzController(request.nUnit != 2);
    SModbusView view;
    view.pController = request.nUnit >= 1 && request.nUnit <= 3 ? &controller : nullptr;
    view.bReadOnly = request.nUnit == 3;
    view.now = std::chrono::steady_clock::now();
    const SModbusAction action = DecideModbusRequest(request, view);
    switch (action.kind) {
    case SModbusAction::EKind::Exception:
        Require(action.exception != EModbusException::None);
        Require(view.pController != nullptr || action.exception == EModbusException::GatewayPath);
        break;
    case SModbusAction::EKind::Read:
        Require(!request.bWrite && view.pController != nullptr && action.values.size() == request.nCount);
        for (size_t i = 0; i < action.values.size(); ++i) {
            const SModbusEntry* pEntry = FindModbusEntry(request.table, static_cast<uint16_t>(request.nAddress + i));
            // The recipe select reads back the active recipe, 0 before any.
            const bool bSelect = pEntry != nullptr && pEntry->pField == nullptr && pEntry->value == EControllerValue::RecipeSelect;
            Require(pEntry == nullptr ? action.values[i] == 0
                                      : action.values[i] >= (bSelect ? 0 : pEntry->nMin) && action.values[i] <= pEntry->nMax);
        }
        break;
    case SModbusAction::EKind::Command:
        Require(request.bWrite && !view.bReadOnly && view.pController != nullptr);
        CheckCommand(action.command, controller);
        break;
    case SModbusAction::EKind::SelectRecipe:
        Require(request.bWrite && !view.bReadOnly && action.nRecipe >= 1 && action.nRecipe <= 65535);
        break;
    case SModbusAction::EKind::Unchanged:
        Require(request.bWrite && !view.bReadOnly && view.pController != nullptr && controller.known);
        break;
    case SModbusAction::EKind::Identify:
        Require(request.nFunction == MODBUS_ENCAPSULATED && view.pController != nullptr && action.pdu.size() >= 7 &&
                action.pdu.size() <= MODBUS_PDU_MAX);
        break;
    }
}

struct SCut {
    std::vector<std::vector<uint8_t>> frames;
    size_t nTaken = 0;
    bool bBroken = false;
};

// The stream through the framer in random pieces of 1-16 bytes, or without a generator in one.
SCut Cut(const uint8_t* pData, size_t nSize, std::minstd_rand* pRandom)
{
    SCut cut;
    CModbusFramer framer;
    while (cut.nTaken < nSize && framer.State() == CModbusFramer::EState::Partial) {
        const size_t nLeft = nSize - cut.nTaken;
        const size_t nPiece = pRandom ? std::min<size_t>(nLeft, 1 + (*pRandom)() % 16) : nLeft;
        const size_t nTaken = framer.Take(pData + cut.nTaken, nPiece);
        Require(nTaken >= 1 && nTaken <= nPiece);
        cut.nTaken += nTaken;
        if (framer.State() == CModbusFramer::EState::Whole) {
            cut.frames.emplace_back(framer.Frame(), framer.Frame() + framer.FrameSize());
            framer.Next();
        }
    }
    cut.bBroken = framer.State() == CModbusFramer::EState::Broken;
    Require(!cut.bBroken || !framer.Fault().empty());
    return cut;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    uint32_t nHash = 2166136261u;
    for (size_t i = 0; i < nSize; ++i)
        nHash = (nHash ^ pData[i]) * 16777619u;
    std::minstd_rand random(nHash);
    const SCut whole = Cut(pData, nSize, nullptr);
    const SCut pieces = Cut(pData, nSize, &random);
    Require(pieces.frames == whole.frames && pieces.nTaken == whole.nTaken && pieces.bBroken == whole.bBroken);
    size_t nAt = 0;
    for (const std::vector<uint8_t>& frame : whole.frames) {
        Require(frame.size() > MODBUS_TCP_HEADER && frame.size() == MODBUS_TCP_HEADER + ModbusPduLength(frame.data()));
        Require(ModbusLengthAgrees(frame.data() + MODBUS_TCP_HEADER, frame.size() - MODBUS_TCP_HEADER));
        Require(std::equal(frame.begin(), frame.end(), pData + nAt));
        nAt += frame.size();
        CheckRequest(frame.data(), frame.size());
    }
    Require(nAt <= whole.nTaken && (whole.bBroken || nAt == whole.nTaken || whole.nTaken == nSize));
    return 0;
}
