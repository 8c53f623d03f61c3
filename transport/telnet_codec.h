#pragma once
// Telnet as a COM-port client speaks it (RFC 854, RFC 2217): the data stream with the IAC byte
// doubled, the option negotiation (binary both ways, suppress-go-ahead, the COM-port option; every
// other option refused), and the server's answers to the COM-port settings. Portable: the network
// line feeds it what the socket gave and sends what it asks to send.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace telnet {
constexpr uint8_t IAC = 255;
constexpr uint8_t DONT = 254;
constexpr uint8_t DO = 253;
constexpr uint8_t WONT = 252;
constexpr uint8_t WILL = 251;
constexpr uint8_t SB = 250;
constexpr uint8_t SE = 240;

constexpr uint8_t OPT_BINARY = 0;
constexpr uint8_t OPT_SGA = 3;
constexpr uint8_t OPT_COM_PORT = 44;

// COM-port option commands, client to server; the server answers with the code plus 100.
constexpr uint8_t CPO_SET_BAUDRATE = 1;
constexpr uint8_t CPO_SET_DATASIZE = 2;
constexpr uint8_t CPO_SET_PARITY = 3;
constexpr uint8_t CPO_SET_STOPSIZE = 4;
constexpr uint8_t CPO_SET_CONTROL = 5;
constexpr uint8_t CPO_SERVER_OFFSET = 100;

constexpr uint8_t CPO_PARITY_NONE = 1;
constexpr uint8_t CPO_STOPSIZE_1 = 1;
constexpr uint8_t CPO_CONTROL_NO_FLOW = 1;

// True when the bytes begin with a Telnet negotiation (IAC WILL/WONT/DO/DONT or a subnegotiation):
// what an RFC 2217 port sends at once to a client that opened it as raw TCP.
bool BeginsWithNegotiation(const std::vector<uint8_t>& bytes);
} // namespace telnet

// The four settings of the line, as RFC 2217 codes them.
struct SComPortSettings {
    uint32_t dwBaudRate = 0;
    uint8_t byDataSize = 0;
    uint8_t byParity = 0;
    uint8_t byStopSize = 0;
    bool operator==(const SComPortSettings&) const = default;
};

enum class EOptionState { Off, Asked, On };

class CTelnetCodec {
public:
    // Offers what the client wants: WILL COM-PORT, and binary and suppress-go-ahead both ways.
    void Start(std::vector<uint8_t>& out);

    // Appends the data with every 0xFF doubled.
    static void Escape(const uint8_t* pData, size_t nCount, std::vector<uint8_t>& out);

    // Takes bytes as they came, in any split: the data goes to data, the answers the negotiation
    // needs go to reply (to be sent before anything else).
    void Decode(const uint8_t* pIn, size_t nCount, std::vector<uint8_t>& data, std::vector<uint8_t>& reply);

    // The settings request: baud rate, data size, parity and stop size, each answered by the server;
    // and no flow control, which is not awaited (some servers never answer SET-CONTROL).
    static void SettingsRequest(const SComPortSettings& settings, std::vector<uint8_t>& out);

    // Whether the server agreed to the COM-port option (Off once it refused).
    EOptionState ComPort() const { return m_local[telnet::OPT_COM_PORT]; }
    bool ComPortRefused() const { return m_bComPortRefused; }
    // True once the server has answered all four settings; then Applied holds what it applied.
    bool SettingsAnswered() const { return m_nAnswered == ALL_ANSWERED; }
    const SComPortSettings& Applied() const { return m_applied; }

private:
    enum class EState { Data, Iac, Option, Sub, SubIac };
    static constexpr unsigned ALL_ANSWERED = 0xF;
    static constexpr size_t SUB_MOST = 64;  // longer subnegotiations are cut; none we read is

    void OnOption(uint8_t byVerb, uint8_t byOption, std::vector<uint8_t>& reply);
    void OnSubnegotiation();

    EState m_state = EState::Data;
    uint8_t m_byVerb = 0;
    std::vector<uint8_t> m_sub;
    EOptionState m_local[256]{};   // options this side performs
    EOptionState m_remote[256]{};  // options the server performs
    bool m_bComPortRefused = false;
    unsigned m_nAnswered = 0;  // one bit per setting answered
    SComPortSettings m_applied;
};
