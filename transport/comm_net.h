#pragma once
// A network line: a serial device server reached over TCP, raw (tcp://host:port) or with the
// RFC 2217 COM-port option (rfc2217://host:port), behind the serial port's own operations, so that
// the session above reads and writes it as it does a local port. m_strPort holds the URL; the
// line settings are the ones RFC 2217 asks the server for. A closed or reset connection is
// COMM_LOST, as a pulled-out adapter is. One implementation per platform, picked by the build.

#include <memory>
#include <string>

#include "transport/comm_com.h"

class CCommNet : public CCommCOM {
public:
    CCommNet();
    ~CCommNet() override;

    // Connects, and with RFC 2217 sets the line and awaits the server's answers, all within
    // m_dwOpenTimeout (else m_dwTimeout). OpenFailure() tells why it failed. COMM_OPEN_FAILED: no connection (bad name, unknown host, refused, timed
    // out); COMM_CONFIG_FAILED: connected, but the server refused or changed the settings.
    int Open() override;
    int Close() override;
    // Writes the whole buffer into the connection, within WriteBoundMs (else COMM_STALLED).
    int Write(const uint8_t* pData, uint32_t dwCount, uint32_t& dwWritten) override;
    int Read(uint8_t* pBuffer, uint32_t dwCapacity, uint32_t& dwReceived) override;
    int WaitForInput(uint32_t dwMilliseconds) override;
    bool IsOpen() const override;

private:
    // Open's work; m_strError says why it failed, which Open gives as the open failure.
    int Establish();

    struct SNetLine;
    struct SNetLineDeleter {
        void operator()(SNetLine* pLine) const noexcept;
    };
    std::unique_ptr<SNetLine, SNetLineDeleter> m_pLine;
    std::string m_strError;
};
