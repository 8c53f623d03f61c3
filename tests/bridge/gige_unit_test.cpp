// The GVCP codec, the device model and the GenICam description, without a socket: hostile
// datagrams, control privilege and its heartbeat at the edges, the feature registers against a
// known state, and a description that names every field of the channel schema.

#include "bridge/bridge_config.h"
#include "bridge/gige_device.h"
#include "bridge/gige_features.h"
#include "bridge/gige_packet.h"
#include "bridge/gige_xml.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cstring>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds a datagram as raw bytes: eight header bytes with 16-bit values high byte first, then the
// payload. nLengthDelta makes the declared length disagree with the bytes that follow; with two
// words of payload and -4 the header says 4 while 8 are present. The parser can so be fed headers
// that a correct sender would not produce.
std::vector<uint8_t> Packet(uint8_t nKey, uint8_t nFlags, uint16_t nCommand, const std::vector<uint8_t>& payload,
                            uint16_t nId = 7, int nLengthDelta = 0)
{
    const auto nLength = static_cast<uint16_t>(payload.size() + nLengthDelta);
    std::vector<uint8_t> bytes = {nKey, nFlags, static_cast<uint8_t>(nCommand >> 8), static_cast<uint8_t>(nCommand),
                                  static_cast<uint8_t>(nLength >> 8), static_cast<uint8_t>(nLength),
                                  static_cast<uint8_t>(nId >> 8), static_cast<uint8_t>(nId)};
    for (const uint8_t by : payload)
        bytes.push_back(by);
    return bytes;
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> bytes;
    for (const uint32_t n : words)
        PutGvcpWord(bytes, n);
    return bytes;
}

struct SParseCase {
    const char* pszName;
    std::vector<uint8_t> bytes;
    EGvcpParse expected;
};

// The table separates three ways of failing. A datagram whose frame can't be relied on gets no
// answer at all, a well-framed command the device doesn't support is NotImplemented, and a
// supported command with a malformed payload is Invalid. After the table, one good write is taken
// apart to check the decoded contents too.
TEST(GigePacket, EveryDatagramParsesAsACommandOrIsAnsweredOrDropped)
{
    const std::vector<uint8_t> readMem = Words({0x200, 0x200});
    // The payload is four bytes more than fits beside the header, and the declared length agrees
    // with it, so size is the sole reason to drop this one.
    std::vector<uint8_t> oversized = Packet(0x42, 1, 0x80, std::vector<uint8_t>(GVCP_DATAGRAM_MAX - GVCP_HEADER + 4));
    // The readmem rows pin the count to a non-zero multiple of 4 up to 512: 0, 3 and 516 are
    // refused and 512 passes. The rows with a length delta err in both directions, since a
    // declared length must equal the received one and not merely fit inside it.
    const SParseCase cases[] = {
        {"empty", {}, EGvcpParse::Drop},
        {"truncated header", {0x42, 0x01, 0x00, 0x80, 0x00}, EGvcpParse::Drop},
        {"not a command", Packet(0x43, 1, 0x80, Words({0})), EGvcpParse::Drop},
        {"an acknowledgement", Packet(0x00, 0, 0x81, Words({0})), EGvcpParse::Drop},
        {"request id 0", Packet(0x42, 1, 0x80, Words({0}), 0), EGvcpParse::Drop},
        {"length beyond the datagram", Packet(0x42, 1, 0x80, Words({0}), 7, 4), EGvcpParse::Drop},
        {"length short of the datagram", Packet(0x42, 1, 0x80, Words({0, 4}), 7, -4), EGvcpParse::Drop},
        {"oversized", oversized, EGvcpParse::Drop},
        {"unknown command", Packet(0x42, 1, 0x0040, {}), EGvcpParse::NotImplemented},
        {"packet resend", Packet(0x42, 1, 0x0040, Words({1, 2, 3})), EGvcpParse::NotImplemented},
        {"readreg of nothing", Packet(0x42, 1, 0x80, {}), EGvcpParse::Invalid},
        {"readreg of half a word", Packet(0x42, 1, 0x80, {0, 0}), EGvcpParse::Invalid},
        {"writereg without its value", Packet(0x42, 1, 0x82, Words({0xA00})), EGvcpParse::Invalid},
        {"readmem of 0 bytes", Packet(0x42, 1, 0x84, Words({0x200, 0})), EGvcpParse::Invalid},
        {"readmem of 3 bytes", Packet(0x42, 1, 0x84, Words({0x200, 3})), EGvcpParse::Invalid},
        {"readmem of 516 bytes", Packet(0x42, 1, 0x84, Words({0x200, 516})), EGvcpParse::Invalid},
        {"writemem of nothing", Packet(0x42, 1, 0x86, Words({0x10000})), EGvcpParse::Invalid},
        {"discovery with a payload", Packet(0x42, 1, 0x02, Words({0})), EGvcpParse::Invalid},
        {"discovery", Packet(0x42, 0x11, 0x02, {}), EGvcpParse::Command},
        {"readreg", Packet(0x42, 1, 0x80, Words({0x0, 0xA00})), EGvcpParse::Command},
        {"readmem of 512 bytes", Packet(0x42, 1, 0x84, readMem), EGvcpParse::Command},
        {"writemem", Packet(0x42, 1, 0x86, Words({0x10000, 2})), EGvcpParse::Command},
    };
    for (const SParseCase& c : cases) {
        // A new request for each row, so that nothing decoded from an earlier datagram can carry
        // over.
        SGvcpRequest request;
        EXPECT_EQ(ParseGvcpRequest(c.bytes.data(), c.bytes.size(), request), c.expected) << c.pszName;
    }
    SGvcpRequest request;
    // Two address and value pairs in one write show that the parser walks the whole payload, and
    // the id 0x1234 has two different bytes, so swapped bytes would show.
    const std::vector<uint8_t> write = Packet(0x42, 1, 0x82, Words({0xA00, 2, 0x938, 5000}), 0x1234);
    ASSERT_EQ(ParseGvcpRequest(write.data(), write.size(), request), EGvcpParse::Command);
    EXPECT_EQ(request.nRequestId, 0x1234);
    // An ASSERT, because the lines below index the second register.
    ASSERT_EQ(request.registers.size(), 2u);
    EXPECT_EQ(request.registers[1].nAddress, 0x938u);
    EXPECT_EQ(request.registers[1].nValue, 5000u);
    // Spelled out byte by byte: status 0, acknowledgement 0x0089, length 4, the request's id, and
    // a payload ending in 0x03E8, which is 1000.
    EXPECT_EQ(GvcpPendingAck(0x1234, 1000), (std::vector<uint8_t>{0, 0, 0, 0x89, 0, 4, 0x12, 0x34, 0, 0, 0x03, 0xE8}));
}

// The state behind the feature tests. Their expected numbers follow from it: 100 mA of 400 mA is a
// brightness of 25 %, and 400 mA is a rating of 0.4. Changing a value here means recomputing them.
SControllerSnapshot Known()
{
    SControllerSnapshot controller;
    controller.strId = "st12-top";
    controller.online = true;
    orvex::Configuration config;
    for (int n = 1; n <= orvex::channel_count; ++n) {
        orvex::Channel& channel = config.channel(n);
        channel.output_known = channel.current_known = channel.trigger_known = channel.boost_known = true;
        channel.max_current_ma = 400;
        channel.current_ma = 100;
    }
    // One lamp differs from the rest, so that a connection read from the wrong channel's block
    // gives a different answer.
    config.channel(3).lamp = orvex::Lamp::open;
    controller.known = config;
    return controller;
}

// Each test gets a new device that nobody controls. Requests pass through the real parser before
// they reach Handle, and time is an argument throughout, so heartbeat and pending edges are tested
// to the millisecond without sleeping.
class GigeDeviceTest : public ::testing::Test {
protected:
    GigeDeviceTest() : m_device(Identity(), std::make_shared<const std::string>(GigeXml({"Orvex", "LightController16"}))) {}
    // Static because the constructor calls it while the fixture's members are still being
    // initialised. The serial number is derived from the MAC, so the MAC has to be set first.
    static SGigeIdentity Identity()
    {
        SGigeIdentity identity;
        identity.strVendor = "Orvex";
        identity.strModel = "Orvex light controller";
        identity.mac = GigeMacOf("plant-1/st12-top");
        identity.strSerial = GigeSerialOf(identity.mac);
        identity.strUserName = "st12-top";
        identity.nAddress = 0x7F000002;
        return identity;
    }
    // The view is rebuilt for each request, so a change to m_bReadOnly counts from the next Send.
    // With bKnown false the device gets a null controller, which stands for a state not yet read.
    SGigeAction Send(const std::vector<uint8_t>& bytes, const SGigePeer& peer, Clock::time_point now, bool bKnown = true)
    {
        SGvcpRequest request;
        // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns
        // a value.
        EXPECT_EQ(ParseGvcpRequest(bytes.data(), bytes.size(), request), EGvcpParse::Command);
        SGigeView view;
        view.pController = bKnown ? &m_known : nullptr;
        view.bReadOnly = m_bReadOnly;
        return m_device.Handle(request, peer, view, now);
    }
    // Joins the first two reply bytes, so 0x80 and 0x06 give 0x8006. It also fails the test if the
    // action is not an immediate reply, which means a write that unexpectedly starts a command is
    // caught here. A reply too short to hold a status yields 0xFFFF, which no test expects.
    static uint16_t Status(const SGigeAction& action)
    {
        EXPECT_EQ(action.kind, SGigeAction::EKind::Reply);
        return action.reply.size() >= 2 ? static_cast<uint16_t>(action.reply[0] << 8 | action.reply[1]) : 0xFFFF;
    }
    // Writes share id 9 unless a test passes another. The tests rely on immediate answers being
    // judged afresh despite the repeated id; the heartbeat cases get different statuses in a row.
    // Retransmission is tested with explicit ids.
    SGigeAction WriteReg(uint32_t nAddress, uint32_t nValue, const SGigePeer& peer, Clock::time_point now, uint16_t nId = 9)
    {
        return Send(Packet(0x42, 1, 0x82, Words({nAddress, nValue}), nId), peer, now);
    }
    // Reads are sent as the second peer, which also shows that reading needs no control. A value
    // is taken from a reply of exactly 12 bytes, the 8-byte header and one word. Any other size
    // returns 0, so a caller that must tell an error from a real 0 has to look at nStatus.
    uint32_t ReadReg(uint32_t nAddress, Clock::time_point now, uint16_t& nStatus, bool bKnown = true)
    {
        const SGigeAction action = Send(Packet(0x42, 1, 0x80, Words({nAddress}), 11), m_b, now, bKnown);
        nStatus = Status(action);
        return action.reply.size() == 12 ? GvcpWord(action.reply.data() + 8) : 0;
    }
    // Float features travel as the bit pattern of the float, so comparisons in these tests are
    // exact, without a tolerance.
    static uint32_t Float(float f) { return std::bit_cast<uint32_t>(f); }
    // Channels count from 1 while their blocks start at the base: channel 3 lies two strides above
    // it.
    static uint32_t Channel(int nChannel, uint32_t nOffset)
    {
        return GIGE_CHANNEL_BASE + GIGE_CHANNEL_STRIDE * static_cast<uint32_t>(nChannel - 1) + nOffset;
    }

    CGigeDevice m_device;
    SControllerSnapshot m_known = Known();
    bool m_bReadOnly = false;
    // The two peers share an address and differ in port alone, so the device must tell clients
    // apart by both.
    const SGigePeer m_a{0x7F000001, 40000};
    const SGigePeer m_b{0x7F000001, 40001};
    const Clock::time_point m_t0 = Clock::now();
};

TEST_F(GigeDeviceTest, OnlyTheHolderWritesAndControlLapsesOnlyPastItsHeartbeat)
{
    ASSERT_EQ(Status(WriteReg(GIGE_REG_CCP, GIGE_CCP_CONTROL, m_a, m_t0)), 0x0000);
    EXPECT_EQ(Status(WriteReg(GIGE_REG_CCP, GIGE_CCP_CONTROL, m_b, m_t0 + 1ms)), 0x8006);
    EXPECT_EQ(Status(WriteReg(GIGE_SELECTOR_ADDRESS, 2, m_b, m_t0 + 1ms)), 0x8006);
    // The second may read, and its reads keep nobody's control alive.
    uint16_t nStatus = 0;
    EXPECT_EQ(ReadReg(GIGE_REG_CCP, m_t0 + 2ms, nStatus), GIGE_CCP_CONTROL);
    EXPECT_EQ(nStatus, 0x0000);
    // The holder's last word at t0 + 10 ms: it holds control for the heartbeat, not a moment past.
    EXPECT_EQ(Status(WriteReg(GIGE_SELECTOR_ADDRESS, 2, m_a, m_t0 + 10ms)), 0x0000);
    // The lapse is counted from this write and not from taking control at t0. Had the write not
    // renewed it, the second peer would already succeed at the next line.
    const Clock::time_point last = m_t0 + 10ms;
    // Exactly at the timeout control is still held; one millisecond later it is free. The refused
    // attempt must not extend it either.
    EXPECT_EQ(Status(WriteReg(GIGE_REG_CCP, GIGE_CCP_CONTROL, m_b, last + CGigeDevice::HEARTBEAT_DEFAULT)), 0x8006);
    EXPECT_EQ(Status(WriteReg(GIGE_REG_CCP, GIGE_CCP_CONTROL, m_b, last + CGigeDevice::HEARTBEAT_DEFAULT + 1ms)), 0x0000);
    // Once the second peer has control, the former holder is refused like anyone else.
    EXPECT_EQ(Status(WriteReg(GIGE_SELECTOR_ADDRESS, 1, m_a, last + CGigeDevice::HEARTBEAT_DEFAULT + 2ms)), 0x8006);
}

TEST_F(GigeDeviceTest, TheHeartbeatTimeoutIsTheHoldersToSetWithinItsBounds)
{
    ASSERT_EQ(Status(WriteReg(GIGE_REG_CCP, GIGE_CCP_CONTROL, m_a, m_t0)), 0x0000);
    // The bounds are inclusive, 500 to 600000 ms, with a refused value just outside each end. The
    // 1000 must stay last: the two writes after the loop count on it as the timeout in force.
    const struct {
        uint32_t nMs;
        uint16_t nStatus;
    } cases[] = {{499, 0x8002}, {500, 0}, {600000, 0}, {600001, 0x8002}, {1000, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(Status(WriteReg(GIGE_REG_HEARTBEAT, c.nMs, m_a, m_t0)), c.nStatus) << c.nMs;
    EXPECT_EQ(Status(WriteReg(GIGE_REG_CCP, GIGE_CCP_CONTROL, m_b, m_t0 + 1000ms)), 0x8006);
    EXPECT_EQ(Status(WriteReg(GIGE_REG_CCP, GIGE_CCP_CONTROL, m_b, m_t0 + 1001ms)), 0x0000);
}

TEST_F(GigeDeviceTest, FeatureReadsComeFromTheKnownState)
{
    uint16_t nStatus = 0;
    ASSERT_EQ(Status(WriteReg(GIGE_REG_CCP, GIGE_CCP_CONTROL, m_a, m_t0)), 0x0000);
    ASSERT_EQ(Status(WriteReg(GIGE_SELECTOR_ADDRESS, 2, m_a, m_t0)), 0x0000);
    // The offset is looked up through the schema, so it follows the field if the layout changes.
    // The match is by address, which needs the feature to point at the very object ChannelField
    // returns.
    const SGigeFeature* pCurrent = nullptr;
    for (const SGigeFeature& feature : GigeChannelFeatures())
        if (feature.pField == &ChannelField("current"))
            pCurrent = &feature;
    ASSERT_NE(pCurrent, nullptr);
    EXPECT_EQ(ReadReg(Channel(3, pCurrent->nOffset), m_t0, nStatus), 100u);
    EXPECT_EQ(ReadReg(Channel(3, 0x00), m_t0, nStatus), Float(25.0f));                               // brightness
    EXPECT_EQ(ReadReg(Channel(3, 0x04), m_t0, nStatus), static_cast<uint32_t>(EGigeConnection::NoConnect));
    EXPECT_EQ(ReadReg(Channel(4, 0x04), m_t0, nStatus), static_cast<uint32_t>(EGigeConnection::Ready));
    EXPECT_EQ(ReadReg(Channel(3, 0x08), m_t0, nStatus), Float(0.4f));                                 // rating
    // Nothing read yet: the lamp is still being sensed, and a value is an error rather than a default.
    EXPECT_EQ(ReadReg(Channel(3, 0x04), m_t0, nStatus, false), static_cast<uint32_t>(EGigeConnection::Sensing));
    // The value is ignored because the status is what counts: without a known state the read must
    // fail.
    ReadReg(Channel(3, pCurrent->nOffset), m_t0, nStatus, false);
    EXPECT_EQ(nStatus, 0x80FF);
    // 0xFFFFFFFC is the last aligned word of the address space. Adding 4 to it wraps to 0 in 32
    // bits, which would trip a careless end-of-range check.
    for (const uint32_t nOutside : {0x00300000u, 0xFFFFFFFCu, GIGE_SELECTOR_ADDRESS + 4}) {
        ReadReg(nOutside, m_t0, nStatus);
        EXPECT_EQ(nStatus, 0x8003) << nOutside;
    }
    // An address inside a channel's block but off a word boundary has its own status, distinct
    // from an address that doesn't exist.
    ReadReg(Channel(3, 2), m_t0, nStatus);
    EXPECT_EQ(nStatus, 0x8005);
}

TEST_F(GigeDeviceTest, AFeatureWriteIsOneCheckedCommandAndARetransmissionIsNotSentAgain)
{
    ASSERT_EQ(Status(WriteReg(GIGE_REG_CCP, GIGE_CCP_CONTROL, m_a, m_t0)), 0x0000);
    ASSERT_EQ(Status(WriteReg(GIGE_SELECTOR_ADDRESS, 2, m_a, m_t0)), 0x0000);
    // The limits come from channel 3's known state where they can: 401 is one above its maximum of
    // 400 mA. The not-a-number row matters because NaN compares false with both bounds, so a check
    // that merely looks for too small or too large would let it through. Every row must be
    // answered at once, leaving no command outstanding for the write that follows.
    const struct {
        const char* pszName;
        uint32_t nOffset;
        uint32_t nValue;
        uint16_t nStatus;
    } refused[] = {
        {"brightness above 100 %", 0x00, Float(100.5f), 0x8002},
        {"brightness below 0", 0x00, Float(-1.0f), 0x8002},
        {"brightness not a number", 0x00, 0x7FC00000, 0x8002},
        {"the lamp is the controller's", 0x04, 1, 0x8004},
        {"current above the maximum", GIGE_FIELD_OFFSET + 4 * 2, 401, 0x8002},
        {"output beyond a flag", GIGE_FIELD_OFFSET, 2, 0x8002},
        {"source beyond its choices", GIGE_FIELD_OFFSET + 4 * 6, 2, 0x8002},
        {"frequency beyond its byte", GIGE_FIELD_OFFSET + 4 * 7, 256, 0x8002},
        {"a gap in the block", 0xF0, 0, 0x8003},
    };
    for (const auto& c : refused)
        EXPECT_EQ(Status(WriteReg(Channel(3, c.nOffset), c.nValue, m_a, m_t0)), c.nStatus) << c.pszName;
    EXPECT_EQ(Status(WriteReg(Channel(3, 0), Float(60.0f), m_b, m_t0)), 0x8006) << "not the holder";

    // A valid write gets no reply yet: the device hands over a command, and the answer follows
    // through Finish. The 60 % becomes 240 mA, taken from the maximum of 400 mA. Id 21 marks this
    // write for the steps below.
    const SGigeAction action = WriteReg(Channel(3, 0), Float(60.0f), m_a, m_t0, 21);
    ASSERT_EQ(action.kind, SGigeAction::EKind::Command);
    ASSERT_EQ(action.command.channels.size(), 1u);
    EXPECT_EQ(action.command.channels[0].nChannel, 3);
    EXPECT_EQ(action.command.channels[0].current, 240);
    // Setting the brightness does not switch the output on.
    EXPECT_FALSE(action.command.channels[0].output);
    // Aravis asks again after 500 ms: no second command, the PENDING_ACK instead.
    EXPECT_FALSE(m_device.PendingDue(m_t0 + CGigeDevice::PENDING_AFTER - 1ms));
    // Due from exactly PENDING_AFTER onwards, and addressed to the peer that sent the write.
    const auto pending = m_device.PendingDue(m_t0 + CGigeDevice::PENDING_AFTER);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->first, m_a);
    EXPECT_EQ(pending->second, GvcpPendingAck(21, CGigeDevice::PENDING_FOR.count()));
    // Same peer, id and content as the outstanding write, so it is recognised as a repeat and gets
    // a reply instead of a second command.
    const SGigeAction again = WriteReg(Channel(3, 0), Float(60.0f), m_a, m_t0 + 500ms, 21);
    EXPECT_EQ(again.reply, GvcpPendingAck(21, CGigeDevice::PENDING_FOR.count()));
    // The value and the holder are both fine here; the new id is refused because write 21 is still
    // unanswered.
    EXPECT_EQ(Status(WriteReg(Channel(4, 0), Float(10.0f), m_a, m_t0 + 501ms, 22)), 0x8007) << "one write at a time";

    SLineOutcome refusedByController;
    refusedByController.result = ELineResult::Refused;
    // Ends the outstanding write and yields its peer and reply. The line's refusal reaches the
    // client as 0x8004.
    const auto answer = m_device.Finish(refusedByController);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->second[0] << 8 | answer->second[1], 0x8004);
    EXPECT_FALSE(m_device.Finish(refusedByController)) << "answered once";
    // The finished answer has to be kept after Finish: if the reply was lost, the client repeats
    // id 21 and must get the same bytes, not a second command on the line.
    EXPECT_EQ(WriteReg(Channel(3, 0), Float(60.0f), m_a, m_t0 + 600ms, 21).reply, answer->second) << "the retransmission";
}

TEST_F(GigeDeviceTest, ReadOnlyRefusesFeatureWritesButLetsAClientTakeControl)
{
    m_bReadOnly = true;
    ASSERT_EQ(Status(WriteReg(GIGE_REG_CCP, GIGE_CCP_CONTROL, m_a, m_t0)), 0x0000);
    // The peer holds control and the value is valid, so read-only mode is the remaining reason for
    // the refusal.
    EXPECT_EQ(Status(WriteReg(Channel(1, 0), Float(10.0f), m_a, m_t0)), 0x8004);
}

TEST_F(GigeDeviceTest, DiscoveryAndTheUrlNameTheDeviceAndItsDescription)
{
    const std::vector<uint8_t> ack = m_device.DiscoveryAck(5);
    ASSERT_EQ(ack.size(), GVCP_HEADER + GIGE_DISCOVERY_SIZE);
    EXPECT_EQ(ack[3], 0x03);
    // The discovery payload mirrors the registers from address 0, so a register's address serves
    // as its offset behind the header.
    EXPECT_EQ(GvcpWord(ack.data() + GVCP_HEADER + GIGE_REG_CURRENT_IP), 0x7F000002u);
    // The MAC's first octet is the third byte of this register. Its lowest bit marks multicast and
    // the next one a locally administered address, so the two together must read 0x02.
    EXPECT_EQ(ack[GVCP_HEADER + GIGE_REG_MAC_HIGH + 2] & 0x03, 0x02) << "locally administered, unicast";
    EXPECT_STREQ(reinterpret_cast<const char*>(ack.data() + GVCP_HEADER + GIGE_REG_USER_NAME), "st12-top");
    EXPECT_NE(GigeMacOf("plant-1/st12-top"), GigeMacOf("plant-1/st12-bottom"));
    // The address must depend on the name alone, or clients would see a different device each time
    // it is derived.
    EXPECT_EQ(GigeMacOf("plant-1/st12-top"), GigeMacOf("plant-1/st12-top"));

    // Must use the same names as the fixture's constructor, because the URL states the length of
    // the description the device serves.
    const std::string strXml = GigeXml({"Orvex", "LightController16"});
    const SGigeAction url = Send(Packet(0x42, 1, 0x84, Words({GIGE_REG_FIRST_URL, 512})), m_b, m_t0);
    ASSERT_EQ(url.reply.size(), GVCP_HEADER + 4 + 512);
    char szExpected[64];
    // Address and length are both written in hexadecimal without a prefix. The string comparison
    // below also needs the device to terminate the URL with a zero.
    std::snprintf(szExpected, sizeof szExpected, "Local:orvex.xml;%x;%zx", GIGE_XML_ADDRESS, strXml.size());
    EXPECT_STREQ(reinterpret_cast<const char*>(url.reply.data() + GVCP_HEADER + 4), szExpected);
    // Reads the start of the description at the address the URL names, tying the two together.
    const SGigeAction head = Send(Packet(0x42, 1, 0x84, Words({GIGE_XML_ADDRESS, 8})), m_b, m_t0);
    EXPECT_EQ(std::string(head.reply.begin() + GVCP_HEADER + 4, head.reply.end()), strXml.substr(0, 8));
}

// Driven by the schema itself, so a field added to CHANNEL_FIELDS without a matching feature fails
// here. The search is for literal text: Name has to be the first attribute, one space after the
// tag.
TEST(GigeXml, EveryFieldOfTheChannelSchemaIsAFeatureOfItsOwnKind)
{
    const std::string strXml = GigeXml({"Orvex", "LightController16"});
    for (const SChannelField& field : CHANNEL_FIELDS) {
        const char* pszTag = field.kind == EFieldKind::Flag ? "<Boolean" : field.kind == EFieldKind::Choice ? "<Enumeration" : "<Integer";
        EXPECT_NE(strXml.find(std::string(pszTag) + " Name=\"" + GigeFeatureName(field.pszKey) + "\""), std::string::npos)
            << field.pszKey;
        // A feature must also be listed under the selector, or a client would not know that its
        // value depends on the selected channel.
        EXPECT_NE(strXml.find("<pSelected>" + GigeFeatureName(field.pszKey) + "</pSelected>"), std::string::npos)
            << field.pszKey;
    }
    EXPECT_EQ(GigeFeatureName("max_current_auto"), "OrvexMaxCurrentAuto");
}

// Everything outside the section is a small valid configuration, so an error can be blamed on the
// section under test. A null argument leaves the section out, which differs from passing an empty
// object.
SBridgeConfig ConfigWithGige(const nlohmann::json& gige)
{
    nlohmann::json doc = {{"site", "plant"}, {"broker", {{"host", "127.0.0.1"}}},
                          {"lines", {{{"port", "/dev/a"}, {"controllers", {{{"device_number", 1}, {"id", "a"}}}}}}}};
    if (!gige.is_null())
        doc["gige"] = gige;
    SConfigEnvironment env;
    env.strHostName = "station-1";
    return ParseBridgeConfig(doc.dump(), env);
}

TEST(GigeConfig, TheSectionItsDefaultsAndItsChecks)
{
    // The section's presence is the switch: absent means disabled, while an empty one enables the
    // device on loopback with loopback as the sole allowed client.
    EXPECT_FALSE(ConfigWithGige(nullptr).gige.bEnabled);
    const SGigeConfig defaults = ConfigWithGige(nlohmann::json::object()).gige;
    EXPECT_TRUE(defaults.bEnabled);
    EXPECT_EQ(defaults.strAddress, "127.0.0.1");
    EXPECT_FALSE(defaults.bReadOnly);
    EXPECT_EQ(defaults.allow, std::vector<std::string>{"127.0.0.1"});
    const SGigeConfig given =
        ConfigWithGige({{"listen", "192.168.10.5"}, {"read_only", true}, {"allow", {"192.168.10.20", "10.0.0.7"}}}).gige;
    EXPECT_EQ(given.strAddress, "192.168.10.5");
    EXPECT_TRUE(given.bReadOnly);
    EXPECT_EQ(given.allow, (std::vector<std::string>{"192.168.10.20", "10.0.0.7"}));

    // Each bad section is paired with the path the error must name. For a list the path carries
    // the index of the offending entry, so a valid first address followed by 7 gives
    // gige.allow[1].
    const std::pair<nlohmann::json, std::string> bad[] = {
        {{{"listen", "127.0.0.1:3956"}}, "gige.listen"},
        {{{"listen", "::1"}}, "gige.listen"},
        {{{"listen", "camera.example"}}, "gige.listen"},
        {{{"allow", "127.0.0.1"}}, "gige.allow"},
        {{{"allow", {"::1"}}}, "gige.allow[0]"},
        {{{"allow", {"127.0.0.1", 7}}}, "gige.allow[1]"},
        {{{"read_only", "yes"}}, "gige.read_only"},
        {{{"port", 3957}}, "gige.port"},
    };
    for (const auto& [gige, strField] : bad) {
        try {
            ConfigWithGige(gige);
            // Reached when no exception was thrown. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << "accepted " << gige.dump();
        } catch (const CConfigError& e) {
            EXPECT_EQ(e.Field(), strField) << e.what();
        }
    }
}

} // namespace
