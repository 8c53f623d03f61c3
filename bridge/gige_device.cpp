#include "bridge/gige_device.h"

#include "bridge/command_runner.h"
#include "bridge/gige_features.h"
#include "client/channel_convert.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace {

using S = SChannelSettings;

// Where each settable field goes in a channel change.
struct SChangeSetter {
    int32_t S::*pMember;
    void (*set)(SChannelChange&, int32_t);
};
constexpr SChangeSetter SETTERS[] = {
    {&S::nOutputOn, [](SChannelChange& c, int32_t n) { c.output = n != 0; }},
    {&S::nCurrent, [](SChannelChange& c, int32_t n) { c.current = n; }},
    {&S::nMaxCurrent, [](SChannelChange& c, int32_t n) { c.maxCurrent = n; }},
    {&S::nMaxCurrentAuto, [](SChannelChange& c, int32_t n) { c.maxCurrentAuto = n != 0; }},
    {&S::nTriggerOn, [](SChannelChange& c, int32_t n) { c.trigger.on = n != 0; }},
    {&S::nTriggerSource, [](SChannelChange& c, int32_t n) { c.trigger.external = n != 0; }},
    {&S::nFrequency, [](SChannelChange& c, int32_t n) { c.trigger.frequency_hz = n; }},
    {&S::nTriggerMode, [](SChannelChange& c, int32_t n) { c.trigger.edge = n != 0; }},
    {&S::nTriggerPolarity, [](SChannelChange& c, int32_t n) { c.trigger.low_or_falling = n != 0; }},
    {&S::nDelay, [](SChannelChange& c, int32_t n) { c.trigger.delay = n; }},
    {&S::nDelayUnit, [](SChannelChange& c, int32_t n) { c.trigger.delay_ms = n != 0; }},
    {&S::nDuration, [](SChannelChange& c, int32_t n) { c.trigger.duration = n; }},
    {&S::nDurationUnit, [](SChannelChange& c, int32_t n) { c.trigger.duration_ms = n != 0; }},
    {&S::nBoostOn, [](SChannelChange& c, int32_t n) { c.boost = n != 0; }},
    {&S::nBoostPercent, [](SChannelChange& c, int32_t n) { c.boostPercent = n; }},
};

constexpr bool EverySettableFieldHasASetter()
{
    for (const SChannelField& field : CHANNEL_FIELDS) {
        int nSetters = 0;
        for (const SChangeSetter& setter : SETTERS)
            nSetters += setter.pMember == field.pMember ? 1 : 0;
        if (nSetters != (field.bReported ? 0 : 1))
            return false;
    }
    return true;
}
static_assert(EverySettableFieldHasASetter(), "every field a write may set has one place in a change");

void PutText(std::vector<uint8_t>& bytes, uint32_t nAddress, size_t nSize, const std::string& str)
{
    // NUL-terminated within its field.
    std::memcpy(bytes.data() + nAddress, str.data(), std::min(str.size(), nSize - 1));
}

void PutWordAt(std::vector<uint8_t>& bytes, uint32_t nAddress, uint32_t nValue)
{
    for (int i = 0; i < 4; ++i)
        bytes[nAddress + i] = static_cast<uint8_t>(nValue >> (24 - 8 * i));
}

std::string UrlHex(uint32_t n)
{
    char sz[16];
    std::snprintf(sz, sizeof sz, "%x", n);
    return sz;
}

uint32_t FloatBits(double d) { return std::bit_cast<uint32_t>(static_cast<float>(d)); }

const orvex::Channel* KnownChannel(const SGigeView& view, int nChannel)
{
    if (view.pController == nullptr || !view.pController->known)
        return nullptr;
    return &view.pController->known->channel(nChannel);
}

bool InChannelBlock(uint32_t nAddress)
{
    return nAddress >= GIGE_CHANNEL_BASE && nAddress < GIGE_CHANNEL_BASE + GIGE_CHANNEL_STRIDE * CHANNEL_COUNT;
}

} // namespace

std::array<uint8_t, 6> GigeMacOf(const std::string& strSiteAndId)
{
    uint64_t nHash = 0xcbf29ce484222325ull;
    for (const char c : strSiteAndId) {
        nHash ^= static_cast<unsigned char>(c);
        nHash *= 0x100000001b3ull;
    }
    // Locally administered, unicast: never a maker's address.
    std::array<uint8_t, 6> mac{0x02};
    for (int i = 1; i < 6; ++i)
        mac[i] = static_cast<uint8_t>(nHash >> (8 * (i - 1)));
    return mac;
}

std::string GigeSerialOf(const std::array<uint8_t, 6>& mac)
{
    std::string str = "OVX";
    char sz[4];
    for (size_t i = 1; i < mac.size(); ++i) {
        std::snprintf(sz, sizeof sz, "%02X", mac[i]);
        str += sz;
    }
    return str;
}

CGigeDevice::CGigeDevice(const SGigeIdentity& identity, std::shared_ptr<const std::string> pXml)
    : m_identity(identity), m_pXml(std::move(pXml)), m_bootstrap(GIGE_BOOTSTRAP_SIZE)
{
    std::vector<uint8_t>& b = m_bootstrap;
    PutWordAt(b, GIGE_REG_VERSION, 2u << 16);
    PutWordAt(b, GIGE_REG_DEVICE_MODE, 0x80000000u | 1u);  // big-endian, UTF-8
    const auto& mac = identity.mac;
    PutWordAt(b, GIGE_REG_MAC_HIGH, static_cast<uint32_t>(mac[0] << 8 | mac[1]));
    PutWordAt(b, GIGE_REG_MAC_LOW, static_cast<uint32_t>(mac[2]) << 24 | mac[3] << 16 | mac[4] << 8 | mac[5]);
    PutWordAt(b, GIGE_REG_IP_SUPPORTED, 0x00000001);  // a persistent address: the one configured
    PutWordAt(b, GIGE_REG_IP_CURRENT, 0x00000001);
    PutWordAt(b, GIGE_REG_CURRENT_IP, identity.nAddress);
    PutWordAt(b, GIGE_REG_SUBNET, identity.nMask);
    PutText(b, GIGE_REG_VENDOR, 32, identity.strVendor);
    PutText(b, GIGE_REG_MODEL, 32, identity.strModel);
    PutText(b, GIGE_REG_VERSION_TEXT, 32, identity.strVersion);
    PutText(b, GIGE_REG_VENDOR_INFO, 48, "sixteen-channel light-source controller");
    PutText(b, GIGE_REG_SERIAL, 16, identity.strSerial);
    PutText(b, GIGE_REG_USER_NAME, 16, identity.strUserName);
    const std::string strUrl = "Local:orvex.xml;" + UrlHex(GIGE_XML_ADDRESS) + ";" + UrlHex(static_cast<uint32_t>(m_pXml->size()));
    PutText(b, GIGE_REG_FIRST_URL, 512, strUrl);
    PutWordAt(b, GIGE_REG_INTERFACES, 1);
    // Serial number and user name registers, WRITEMEM, PENDING_ACK.
    PutWordAt(b, GIGE_REG_CAPABILITIES, 0x80000000u | 0x40000000u | 0x20u | 0x2u);
    PutWordAt(b, GIGE_REG_TICK_LOW, 1000000000u);
}

std::optional<SGigePeer> CGigeDevice::Controller(Clock::time_point now)
{
    if (m_controller && now - m_lastHeard > m_heartbeat) {
        m_controller.reset();
        m_nCcp = 0;
    }
    return m_controller;
}

std::vector<uint8_t> CGigeDevice::DiscoveryAck(uint16_t nRequestId) const
{
    return GvcpAck(EGvcpStatus::Success, static_cast<uint16_t>(EGvcpCommand::Discovery) + 1, nRequestId,
                   std::vector<uint8_t>(m_bootstrap.begin(), m_bootstrap.begin() + GIGE_DISCOVERY_SIZE));
}

std::optional<uint32_t> CGigeDevice::ReadWord(uint32_t nAddress, const SGigeView& view, EGvcpStatus& status) const
{
    if (nAddress % 4 != 0) {
        status = EGvcpStatus::BadAlignment;
        return std::nullopt;
    }
    if (nAddress == GIGE_REG_CCP)
        return m_nCcp;
    if (nAddress == GIGE_REG_HEARTBEAT)
        return static_cast<uint32_t>(m_heartbeat.count());
    if (nAddress <= GIGE_BOOTSTRAP_SIZE - 4)
        return GvcpWord(m_bootstrap.data() + nAddress);
    if (nAddress == GIGE_SELECTOR_ADDRESS)
        return m_nSelector;
    if (!InChannelBlock(nAddress)) {
        status = EGvcpStatus::InvalidAddress;
        return std::nullopt;
    }
    const int nChannel = static_cast<int>((nAddress - GIGE_CHANNEL_BASE) / GIGE_CHANNEL_STRIDE) + 1;
    const SGigeFeature* pFeature = GigeFeatureAt((nAddress - GIGE_CHANNEL_BASE) % GIGE_CHANNEL_STRIDE);
    if (pFeature == nullptr)
        return 0;  // a gap in the block, so that a block may be read whole
    const orvex::Channel* pChannel = KnownChannel(view, nChannel);
    if (pFeature->value == EGigeValue::ConnectionStatus) {
        if (pChannel == nullptr)
            return static_cast<uint32_t>(EGigeConnection::Sensing);
        switch (pChannel->lamp) {
        case orvex::Lamp::normal: return static_cast<uint32_t>(EGigeConnection::Ready);
        case orvex::Lamp::open: return static_cast<uint32_t>(EGigeConnection::NoConnect);
        default: return static_cast<uint32_t>(EGigeConnection::Error);
        }
    }
    // Nothing known of the controller yet: no value to give rather than a default.
    if (pChannel == nullptr) {
        status = EGvcpStatus::GenericError;
        return std::nullopt;
    }
    switch (pFeature->value) {
    case EGigeValue::Brightness:
        return FloatBits(pChannel->max_current_ma > 0 ? 100.0 * pChannel->current_ma / pChannel->max_current_ma : 0.0);
    case EGigeValue::CurrentRating: return FloatBits(pChannel->max_current_ma / 1000.0);
    case EGigeValue::Field: return static_cast<uint32_t>(FieldValue(*pChannel, *pFeature->pField));
    case EGigeValue::ConnectionStatus: break;
    }
    return 0;
}

std::vector<uint8_t> CGigeDevice::Read(const SGvcpRequest& request, const SGigeView& view) const
{
    EGvcpStatus status = EGvcpStatus::Success;
    std::vector<uint8_t> payload;
    const auto answer = static_cast<uint16_t>(request.nCommand + 1);
    if (request.nCommand == static_cast<uint16_t>(EGvcpCommand::ReadReg)) {
        for (const SGvcpRegister& reg : request.registers) {
            const std::optional<uint32_t> value = ReadWord(reg.nAddress, view, status);
            if (!value)
                // The values read before the failing one, as the protocol lets a device answer.
                return GvcpAck(status, answer, request.nRequestId, payload);
            PutGvcpWord(payload, *value);
        }
        return GvcpAck(status, answer, request.nRequestId, payload);
    }
    PutGvcpWord(payload, request.nAddress);
    const uint64_t nEnd = static_cast<uint64_t>(request.nAddress) + request.nCount;
    if (request.nAddress >= GIGE_XML_ADDRESS && nEnd <= GIGE_XML_ADDRESS + ((m_pXml->size() + 3) / 4) * 4) {
        for (uint64_t n = request.nAddress; n < nEnd; ++n) {
            const size_t nAt = static_cast<size_t>(n - GIGE_XML_ADDRESS);
            payload.push_back(nAt < m_pXml->size() ? static_cast<uint8_t>((*m_pXml)[nAt]) : 0);
        }
        return GvcpAck(status, answer, request.nRequestId, payload);
    }
    if (request.nAddress % 4 != 0)
        return GvcpAck(EGvcpStatus::BadAlignment, answer, request.nRequestId);
    for (uint64_t n = request.nAddress; n < nEnd; n += 4) {
        const std::optional<uint32_t> value = ReadWord(static_cast<uint32_t>(n), view, status);
        if (!value)
            return GvcpAck(status, answer, request.nRequestId);
        PutGvcpWord(payload, *value);
    }
    return GvcpAck(status, answer, request.nRequestId, payload);
}

EGvcpStatus CGigeDevice::WriteControl(uint32_t nAddress, uint32_t nValue, const SGigePeer& peer, Clock::time_point now)
{
    const bool bHolder = m_controller && *m_controller == peer;
    if (nAddress == GIGE_REG_CCP) {
        if (m_controller && !bHolder)
            return EGvcpStatus::AccessDenied;
        if ((nValue & (GIGE_CCP_CONTROL | GIGE_CCP_EXCLUSIVE)) == 0) {
            m_controller.reset();
            m_nCcp = 0;
            return EGvcpStatus::Success;
        }
        m_controller = peer;
        m_lastHeard = now;
        m_nCcp = nValue & (GIGE_CCP_CONTROL | GIGE_CCP_EXCLUSIVE);
        return EGvcpStatus::Success;
    }
    if (!bHolder)
        return EGvcpStatus::AccessDenied;
    if (nAddress == GIGE_REG_HEARTBEAT) {
        const std::chrono::milliseconds heartbeat(nValue);
        if (heartbeat < HEARTBEAT_MIN || heartbeat > HEARTBEAT_MAX)
            return EGvcpStatus::InvalidParameter;
        m_heartbeat = heartbeat;
        return EGvcpStatus::Success;
    }
    if (nAddress == GIGE_SELECTOR_ADDRESS) {
        if (nValue >= CHANNEL_COUNT)
            return EGvcpStatus::InvalidParameter;
        m_nSelector = nValue;
        return EGvcpStatus::Success;
    }
    if (nAddress % 4 != 0)
        return EGvcpStatus::BadAlignment;
    return nAddress < GIGE_BOOTSTRAP_SIZE || nAddress >= GIGE_XML_ADDRESS ? EGvcpStatus::WriteProtect
                                                                           : EGvcpStatus::InvalidAddress;
}

EGvcpStatus CGigeDevice::ChannelCommand(uint32_t nAddress, uint32_t nValue, const SGigeView& view, SSetCommand& command) const
{
    const int nChannel = static_cast<int>((nAddress - GIGE_CHANNEL_BASE) / GIGE_CHANNEL_STRIDE) + 1;
    const SGigeFeature* pFeature = nAddress % 4 == 0 ? GigeFeatureAt((nAddress - GIGE_CHANNEL_BASE) % GIGE_CHANNEL_STRIDE) : nullptr;
    if (pFeature == nullptr)
        return nAddress % 4 != 0 ? EGvcpStatus::BadAlignment : EGvcpStatus::InvalidAddress;
    if (!pFeature->bWritable)
        return EGvcpStatus::WriteProtect;
    const orvex::Channel* pKnown = KnownChannel(view, nChannel);
    SChannelChange change;
    change.nChannel = nChannel;
    if (pFeature->value == EGigeValue::Brightness) {
        const double dPercent = std::bit_cast<float>(nValue);
        if (!std::isfinite(dPercent) || dPercent < 0.0 || dPercent > 100.0)
            return EGvcpStatus::InvalidParameter;
        // A percent of a maximum nobody has read yet is no current.
        if (pKnown == nullptr || !pKnown->current_known)
            return EGvcpStatus::GenericError;
        change.current = static_cast<int>(std::lround(dPercent * pKnown->max_current_ma / 100.0));
    } else {
        const SChannelField& field = *pFeature->pField;
        const int32_t nMax = field.kind == EFieldKind::Choice ? field.choices.nCount - 1 : field.nMax;
        if (nValue > static_cast<uint32_t>(nMax) || static_cast<int64_t>(nValue) < field.nMin)
            return EGvcpStatus::InvalidParameter;
        for (const SChangeSetter& setter : SETTERS)
            if (setter.pMember == field.pMember)
                setter.set(change, static_cast<int32_t>(nValue));
        change.bTriggerGiven = field.group == EFieldGroup::Trigger;
        // A switch back to a maximum set by hand takes the one the controller has now.
        if (change.maxCurrentAuto == false) {
            if (pKnown == nullptr || !pKnown->current_known)
                return EGvcpStatus::GenericError;
            change.maxCurrent = pKnown->max_current_ma;
        }
    }
    command.channels.push_back(change);
    try {
        CheckSetCommand(command, view.pController && view.pController->known ? &*view.pController->known : nullptr);
    } catch (const orvex::Error&) {
        return EGvcpStatus::InvalidParameter;
    }
    return EGvcpStatus::Success;
}

SGigeAction CGigeDevice::Write(const std::vector<SGvcpRegister>& registers, const SGvcpRequest& request,
                               const SGigePeer& peer, const SGigeView& view, Clock::time_point now)
{
    SGigeAction action;
    action.kind = SGigeAction::EKind::Reply;
    const bool bChannel = std::any_of(registers.begin(), registers.end(),
                                      [](const SGvcpRegister& reg) { return InChannelBlock(reg.nAddress); });
    if (bChannel) {
        // A feature write is one command on the line, alone in its request.
        EGvcpStatus status = EGvcpStatus::Success;
        if (registers.size() != 1)
            status = EGvcpStatus::InvalidParameter;
        else if (!m_controller || !(*m_controller == peer))
            status = EGvcpStatus::AccessDenied;
        else if (view.bReadOnly)
            status = EGvcpStatus::WriteProtect;
        else if (m_write && !m_write->answer)
            status = EGvcpStatus::Busy;
        else
            status = ChannelCommand(registers[0].nAddress, registers[0].nValue, view, action.command);
        if (status != EGvcpStatus::Success) {
            action.reply = GvcpWriteAck(request, status, 0);
            return action;
        }
        m_write = SWrite{peer, request, now + PENDING_AFTER, std::nullopt};
        action.kind = SGigeAction::EKind::Command;
        return action;
    }
    for (size_t i = 0; i < registers.size(); ++i) {
        const EGvcpStatus status = WriteControl(registers[i].nAddress, registers[i].nValue, peer, now);
        if (status != EGvcpStatus::Success) {
            action.reply = GvcpWriteAck(request, status, static_cast<uint16_t>(i));
            return action;
        }
    }
    action.reply = GvcpWriteAck(request, EGvcpStatus::Success, static_cast<uint16_t>(registers.size() - 1));
    return action;
}

SGigeAction CGigeDevice::Handle(const SGvcpRequest& request, const SGigePeer& peer, const SGigeView& view, Clock::time_point now)
{
    const std::optional<SGigePeer> controller = Controller(now);
    if (controller && *controller == peer)
        m_lastHeard = now;
    SGigeAction action;
    action.kind = SGigeAction::EKind::Reply;
    // A retransmission of the write on its way or just answered.
    if (m_write && m_write->peer == peer && m_write->request.nRequestId == request.nRequestId &&
        m_write->request.nCommand == request.nCommand) {
        action.reply = m_write->answer ? *m_write->answer : GvcpPendingAck(request.nRequestId, PENDING_FOR.count());
        return action;
    }
    switch (static_cast<EGvcpCommand>(request.nCommand)) {
    case EGvcpCommand::Discovery: action.reply = DiscoveryAck(request.nRequestId); break;
    case EGvcpCommand::Bye: action.reply = GvcpStatusAck(request, EGvcpStatus::Success); break;
    case EGvcpCommand::ReadReg:
    case EGvcpCommand::ReadMem: action.reply = Read(request, view); break;
    case EGvcpCommand::WriteReg: return Write(request.registers, request, peer, view, now);
    case EGvcpCommand::WriteMem: {
        std::vector<SGvcpRegister> words;
        for (size_t i = 0; i + 4 <= request.data.size(); i += 4)
            words.push_back(SGvcpRegister{static_cast<uint32_t>(request.nAddress + i), GvcpWord(request.data.data() + i)});
        if (request.nAddress % 4 != 0) {
            action.reply = GvcpWriteAck(request, EGvcpStatus::BadAlignment, 0);
            break;
        }
        return Write(words, request, peer, view, now);
    }
    default: action.reply = GvcpStatusAck(request, EGvcpStatus::NotImplemented); break;
    }
    return action;
}

std::optional<std::pair<SGigePeer, std::vector<uint8_t>>> CGigeDevice::Finish(const SLineOutcome& outcome)
{
    if (!m_write || m_write->answer)
        return std::nullopt;
    EGvcpStatus status = EGvcpStatus::GenericError;
    switch (outcome.result) {
    case ELineResult::Accepted: status = EGvcpStatus::Success; break;
    case ELineResult::Refused: status = EGvcpStatus::WriteProtect; break;
    case ELineResult::Invalid: status = EGvcpStatus::InvalidParameter; break;
    case ELineResult::Busy: status = EGvcpStatus::Busy; break;
    case ELineResult::Timeout:
    case ELineResult::Unreachable:
    case ELineResult::Expired:
    case ELineResult::ShuttingDown:
    case ELineResult::Failed: status = EGvcpStatus::GenericError; break;
    }
    const SGvcpRequest& request = m_write->request;
    m_write->answer = GvcpWriteAck(request, status, 0);  // its one register
    return std::make_pair(m_write->peer, *m_write->answer);
}

std::optional<std::pair<SGigePeer, std::vector<uint8_t>>> CGigeDevice::PendingDue(Clock::time_point now)
{
    if (!m_write || m_write->answer || now < m_write->nextPending)
        return std::nullopt;
    m_write->nextPending = now + PENDING_FOR - PENDING_AFTER;
    return std::make_pair(m_write->peer, GvcpPendingAck(m_write->request.nRequestId, PENDING_FOR.count()));
}

std::optional<CGigeDevice::Clock::time_point> CGigeDevice::NextPendingDue() const
{
    if (!m_write || m_write->answer)
        return std::nullopt;
    return m_write->nextPending;
}
