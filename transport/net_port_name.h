#pragma once
// Port names that name a network line instead of a local device: a serial device server reached
// as tcp://host:port (raw bytes) or rfc2217://host:port (Telnet with the COM-port option).
#include <cstdint>
#include <string>

enum class ENetMode { Raw, Rfc2217 };

struct SNetAddress {
    ENetMode mode = ENetMode::Raw;
    std::string strHost;  // a host name, an IPv4 address, or an IPv6 address without its brackets
    uint16_t nPort = 0;
};

// True for a name with a scheme ("...://"): such a name is never a local device, so a network
// line opens it, or it fails with the reason ParseNetPortName gives.
bool IsNetPortName(const std::string& strName);

// Splits tcp://host:port or rfc2217://host:port (IPv6 in brackets: tcp://[::1]:2000).
// On failure returns false with the reason in strError.
bool ParseNetPortName(const std::string& strName, SNetAddress& address, std::string& strError);
