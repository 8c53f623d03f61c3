// An arbitrary datagram to a GigE Vision device: it parses as a served command, one answered "not
// implemented" or "invalid parameter", or is dropped; a parsed command's fields hold (every
// register in the datagram, a memory count a word multiple within 512). The device then answers
// it with an acknowledgement of that command and id whose length field is its payload's, no
// larger than a datagram, or makes one command for one channel with every value within its field.
// The first byte after the header's flags picks the sender and whether control is taken first.

#include "fuzz/fuzz_require.h"
#include "fuzz/fuzz_snapshot.h"
#include "bridge/gige_device.h"
#include "bridge/gige_xml.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    SGvcpRequest request;
    const EGvcpParse parsed = ParseGvcpRequest(pData, nSize, request);
    if (parsed == EGvcpParse::Drop)
        return 0;
    Require(nSize >= GVCP_HEADER && nSize <= GVCP_DATAGRAM_MAX && pData[0] == GVCP_COMMAND_KEY && request.nRequestId != 0);
    if (parsed != EGvcpParse::Command)
        return 0;
    switch (static_cast<EGvcpCommand>(request.nCommand)) {
    case EGvcpCommand::ReadReg: Require(request.registers.size() * 4 == nSize - GVCP_HEADER); break;
    case EGvcpCommand::WriteReg: Require(request.registers.size() * 8 == nSize - GVCP_HEADER); break;
    case EGvcpCommand::ReadMem: Require(request.nCount >= 4 && request.nCount % 4 == 0 && request.nCount <= GVCP_READMEM_MAX); break;
    case EGvcpCommand::WriteMem: Require(request.data.size() + 4 == nSize - GVCP_HEADER && request.data.size() % 4 == 0); break;
    default: Require(nSize == GVCP_HEADER); break;
    }

    static const auto pXml = std::make_shared<const std::string>(GigeXml({"Orvex", "LightController16"}));
    static const SControllerSnapshot controller = FuzzController(true);
    SGigeIdentity identity;
    identity.mac = GigeMacOf("fuzz");
    CGigeDevice device(identity, pXml);
    const SGigePeer peer{0x7F000001, static_cast<uint16_t>(40000 + (pData[1] & 0x3))};
    const auto now = std::chrono::steady_clock::now();
    SGigeView view;
    view.pController = (pData[1] & 0x40) != 0 ? nullptr : &controller;
    view.bReadOnly = (pData[1] & 0x20) != 0;
    if ((pData[1] & 0x80) != 0) {
        SGvcpRequest take;
        take.nCommand = static_cast<uint16_t>(EGvcpCommand::WriteReg);
        take.nRequestId = 1;
        take.registers = {SGvcpRegister{GIGE_REG_CCP, GIGE_CCP_CONTROL}};
        (void)device.Handle(take, SGigePeer{0x7F000001, 40000}, view, now);
    }
    const SGigeAction action = device.Handle(request, peer, view, now);
    switch (action.kind) {
    case SGigeAction::EKind::None: break;
    case SGigeAction::EKind::Reply: {
        const std::vector<uint8_t>& reply = action.reply;
        Require(reply.size() >= GVCP_HEADER && reply.size() <= GVCP_DATAGRAM_MAX);
        Require(GvcpWord(reply.data() + 4) >> 16 == reply.size() - GVCP_HEADER);
        Require((reply[6] << 8 | reply[7]) == request.nRequestId);
        const int nAnswer = reply[2] << 8 | reply[3];
        Require(nAnswer == request.nCommand + 1);
        break;
    }
    case SGigeAction::EKind::Command: {
        Require(!view.bReadOnly && (pData[1] & 0x83) == 0x80);
        Require(action.command.channels.size() == 1 && !action.command.apply && !action.command.deviceNumber);
        const SChannelChange& c = action.command.channels[0];
        Require(c.nChannel >= 1 && c.nChannel <= orvex::channel_max);
        // The maximum it is held to when known; the line service checks it against what it reads.
        const orvex::Channel& known = controller.known->channel(c.nChannel);
        if (c.current)
            Require(*c.current >= 0 &&
                    *c.current <= (view.pController != nullptr && known.current_known ? known.max_current_ma : orvex::value16_max));
        Require(!c.trigger.frequency_hz || (*c.trigger.frequency_hz >= 0 && *c.trigger.frequency_hz <= orvex::frequency_max));
        break;
    }
    }
    return 0;
}
