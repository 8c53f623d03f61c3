// The Telnet codec of RFC 2217 lines, byte for byte: data with 0xFF, negotiation answers, the
// server's answers to the settings, each fed whole and in every split a socket could give.

#include "transport/telnet_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace telnet;
using Bytes = std::vector<uint8_t>;

// The last case grows from six bytes to nine, one more for each of its three 0xFF. The 0xFE beside
// them stays single, although it is a command code after an IAC.
TEST(TelnetEscape, DoublesEveryIacAndNothingElse)
{
    struct SCase {
        Bytes in, out;
    };
    const SCase cases[] = {
        {{}, {}},
        {{0x64, 0x06, 0x10}, {0x64, 0x06, 0x10}},
        {{0xFF}, {0xFF, 0xFF}},
        {{0x03, 0xFF, 0x00, 0xFF, 0xFF, 0xFE}, {0x03, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
    };
    for (const SCase& c : cases) {
        Bytes out;
        CTelnetCodec::Escape(c.in.data(), c.in.size(), out);
        EXPECT_EQ(out, c.out);
    }
}

TEST(TelnetStart, OffersComPortAndBinaryAndSuppressGoAhead)
{
    CTelnetCodec codec;
    Bytes out;
    codec.Start(out);
    // The order counts too. Binary and suppress-go-ahead are negotiated in both directions, WILL
    // for the client's side and DO for the server's; the COM port option is offered for the
    // client's side only.
    EXPECT_EQ(out, (Bytes{IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY, IAC, WILL, OPT_SGA, IAC, DO, OPT_SGA, IAC, WILL,
                          OPT_COM_PORT}));
    // An offer alone does not switch the option on; that takes the server's DO.
    EXPECT_EQ(codec.ComPort(), EOptionState::Asked);
}

// One stream from the server and what must come of it: data for the reader, reply for the wire,
// and the state of the COM port option at the end.
struct SDecodeCase {
    const char* pszName;
    bool bStarted;  // the client's offers went out first
    Bytes in;
    Bytes data;
    Bytes reply;
    EOptionState comPort;
};

class TelnetDecode : public ::testing::TestWithParam<SDecodeCase> {
protected:
    // Feeds the bytes in pieces of nPiece, as reads may cut them.
    static void Feed(const SDecodeCase& c, size_t nPiece, Bytes& data, Bytes& reply, CTelnetCodec& codec)
    {
        // The offers are thrown away so that reply holds only what Decode wrote, but the codec now
        // knows what it asked for and can tell an answer from a request.
        if (c.bStarted) {
            Bytes offers;
            codec.Start(offers);
        }
        // The last piece may be shorter: eight bytes in pieces of three go in as 3, 3 and 2.
        for (size_t i = 0; i < c.in.size(); i += nPiece)
            codec.Decode(c.in.data() + i, std::min(nPiece, c.in.size() - i), data, reply);
    }
};

TEST_P(TelnetDecode, GivesTheSameInEverySplit)
{
    const SDecodeCase& c = GetParam();
    // From single bytes up to the whole input at once. Each size gets a new codec, so no half-read
    // command carries over; data and reply collect over all the pieces of one size.
    for (size_t nPiece = 1; nPiece <= std::max<size_t>(1, c.in.size()); ++nPiece) {
        CTelnetCodec codec;
        Bytes data, reply;
        Feed(c, nPiece, data, reply, codec);
        EXPECT_EQ(data, c.data) << "pieces of " << nPiece;
        EXPECT_EQ(reply, c.reply) << "pieces of " << nPiece;
        EXPECT_EQ(codec.ComPort(), c.comPort) << "pieces of " << nPiece;
    }
}

// Replies follow one rule: an answer to the client's own offer gets none, a request for a change
// gets one. After the offers, WILL 1 is refused with DONT 1, and the DONT 1 that follows is silent
// because that option is already off. The server's WILL for the COM port is refused and leaves the
// state at Asked, since ComPort follows the client's side. In the cut subnegotiation, the WILL
// ends the unfinished block and answers an offer, so only 0x33 comes out.
INSTANTIATE_TEST_SUITE_P(
    Cases, TelnetDecode,
    ::testing::Values(
        SDecodeCase{"PlainData", true, {0x64, 0x01, 0x02}, {0x64, 0x01, 0x02}, {}, EOptionState::Asked},
        SDecodeCase{"DoubledIacIsOneDataByte", true, {0x01, IAC, IAC, 0x02, IAC, IAC, IAC, IAC},
                    {0x01, 0xFF, 0x02, 0xFF, 0xFF}, {}, EOptionState::Asked},
        // What ser2net 4.3 sends on connecting, as the answers to the client's offers.
        SDecodeCase{"Ser2netGreetingAfterOffers", true,
                    {IAC, WILL, OPT_SGA, IAC, DO, OPT_SGA, IAC, WILL, 1, IAC, DONT, 1, IAC, DO, OPT_BINARY, IAC, WILL,
                     OPT_BINARY, IAC, DO, OPT_COM_PORT},
                    {}, {IAC, DONT, 1}, EOptionState::On},
        // The same before the offers: requests, each answered once.
        SDecodeCase{"Ser2netGreetingFirst", false,
                    {IAC, WILL, OPT_SGA, IAC, DO, OPT_SGA, IAC, WILL, 1, IAC, DO, OPT_COM_PORT},
                    {}, {IAC, DO, OPT_SGA, IAC, WILL, OPT_SGA, IAC, DONT, 1, IAC, WILL, OPT_COM_PORT}, EOptionState::On},
        SDecodeCase{"OptionsNotNeededAreRefused", true,
                    {IAC, DO, 24, IAC, WILL, 5, IAC, DO, 31, IAC, WILL, OPT_COM_PORT},
                    {}, {IAC, WONT, 24, IAC, DONT, 5, IAC, WONT, 31, IAC, DONT, OPT_COM_PORT}, EOptionState::Asked},
        SDecodeCase{"ComPortRefused", true, {IAC, DONT, OPT_COM_PORT}, {}, {}, EOptionState::Off},
        SDecodeCase{"EnabledOptionSwitchedOffIsConfirmed", true, {IAC, DO, OPT_BINARY, IAC, DONT, OPT_BINARY}, {},
                    {IAC, WONT, OPT_BINARY}, EOptionState::Asked},
        SDecodeCase{"CommandsBetweenDataAreDropped", true, {0x10, IAC, 241, 0x11, IAC, 249, 0x12}, {0x10, 0x11, 0x12}, {},
                    EOptionState::Asked},
        // A notice with IAC IAC inside, then data: nothing of the notice reaches the data.
        SDecodeCase{"SubnegotiationWithIacInside", true,
                    {0x20, IAC, SB, OPT_COM_PORT, 107, IAC, IAC, IAC, SE, 0xFF - 1, IAC, IAC}, {0x20, 0xFE, 0xFF}, {},
                    EOptionState::Asked},
        SDecodeCase{"SubnegotiationCutByACommand", true, {IAC, SB, OPT_COM_PORT, 106, IAC, WILL, OPT_SGA, 0x33}, {0x33},
                    {}, EOptionState::Asked}),
    [](const ::testing::TestParamInfo<SDecodeCase>& p) { return std::string(p.param.pszName); });

TEST(TelnetSettings, RequestIsTheFourSettingsAndNoFlowControl)
{
    Bytes out;
    CTelnetCodec::SettingsRequest(SComPortSettings{19200, 8, CPO_PARITY_NONE, CPO_STOPSIZE_1}, out);
    // Each setting travels in its own subnegotiation. The baud rate takes four bytes, highest
    // first: 19200 is 0x4B00, so 00 00 4B 00. The others take one byte.
    EXPECT_EQ(out, (Bytes{IAC, SB, OPT_COM_PORT, 1, 0x00, 0x00, 0x4B, 0x00, IAC, SE, IAC, SB, OPT_COM_PORT, 2, 8, IAC, SE,
                          IAC, SB, OPT_COM_PORT, 3, 1, IAC, SE, IAC, SB, OPT_COM_PORT, 4, 1, IAC, SE, IAC, SB,
                          OPT_COM_PORT, 5, 1, IAC, SE}));
}

TEST(TelnetSettings, BaudRateWithAnFfByteIsEscaped)
{
    Bytes out;
    CTelnetCodec::SettingsRequest(SComPortSettings{0x0000FF00, 8, 1, 1}, out);
    // Four bytes of opening, the baud rate 00 00 FF 00 grown to five by the doubled FF, and two
    // bytes of ending make 11. An undoubled FF would read as the start of a command.
    const Bytes head(out.begin(), out.begin() + 11);
    EXPECT_EQ(head, (Bytes{IAC, SB, OPT_COM_PORT, 1, 0x00, 0x00, 0xFF, 0xFF, 0x00, IAC, SE}));
}

TEST(TelnetSettings, AnswersAreCollectedInEverySplit)
{
    // ser2net's answers, with a modem-state notice between them and escaped 0xFF in a baud rate.
    const Bytes in{IAC, SB, OPT_COM_PORT, 107, 0x00, IAC, SE, IAC, SB, OPT_COM_PORT, 101, 0x00, 0x00, IAC, IAC, 0x00,
                   IAC, SE, IAC, SB, OPT_COM_PORT, 102, 8, IAC, SE, IAC, SB, OPT_COM_PORT, 103, 1, IAC, SE, 0x42,
                   IAC, SB, OPT_COM_PORT, 104, 1, IAC, SE};
    for (size_t nPiece = 1; nPiece <= in.size(); ++nPiece) {
        CTelnetCodec codec;
        Bytes data, reply;
        for (size_t i = 0; i < in.size(); i += nPiece) {
            // The last answer is complete only with the final SE, the last byte of the input, so
            // before every piece, the last one included, the codec must still say no.
            EXPECT_FALSE(codec.SettingsAnswered());
            codec.Decode(in.data() + i, std::min(nPiece, in.size() - i), data, reply);
        }
        ASSERT_TRUE(codec.SettingsAnswered()) << "pieces of " << nPiece;
        // The doubled FF counts once: 00 00 FF 00 is 0xFF00.
        EXPECT_EQ(codec.Applied(), (SComPortSettings{0xFF00, 8, 1, 1}));
        // The byte between two answers is line data and must not be lost with them.
        EXPECT_EQ(data, Bytes{0x42});
        EXPECT_TRUE(reply.empty());
    }
}

} // namespace
