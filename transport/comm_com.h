#pragma once
// The serial port: the panel's only access to the controller's wire. One header, the members
// that need no operating system in comm_com.cpp, and one implementation per platform
// (comm_com_win32.cpp, comm_com_posix.cpp), picked by the build.
// Every operation answers with a small result code and shows nothing.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "protocol/line_timing.h"
#include "transport/open_failure.h"

// Result codes. Each operation returns only its own (see CCommCOM below), so Open's failure and
// Write's or Read's "not open" share the 2 that the panel's callers have always been given.
constexpr int COMM_OK = 0;
constexpr int COMM_ALREADY_OPEN = 1;   // Open on an open port: nothing done
constexpr int COMM_OPEN_FAILED = 2;    // Open: the port could not be opened
constexpr int COMM_NOT_OPEN = 2;       // Write, Read, WaitForInput: the port is not open
constexpr int COMM_CONFIG_FAILED = 3;  // Open: opened, but configuring it failed; closed again
constexpr int COMM_NOTHING = 4;        // Write: nothing written; Read: nothing read
constexpr int COMM_SHORT = 6;          // fewer bytes than asked
constexpr int COMM_CLOSE_NOT_OPEN = 7;
constexpr int COMM_CLOSE_FAILED = 8;
constexpr int COMM_LOST = 9;  // the device went away (adapter pulled out): Close, then Open again once it is back
// Write: the port did not take the bytes within the write bound (a line held by flow control, a
// stalled adapter); what it still held is dropped. The owner closes the port: the next write
// would stall the same way, and the port's other operations may be running on other threads.
constexpr int COMM_STALLED = 10;

// What the port may take beyond the bytes' wire time before a write counts as stalled: timer
// granularity (15.6 ms on Windows), a USB adapter's transfers and a loaded machine's scheduling.
constexpr uint32_t WRITE_MARGIN_MS = 200;

// The code's name ("COMM_SHORT"; 2 is "COMM_OPEN_FAILED/COMM_NOT_OPEN"), for messages and test
// output; "unknown" for no code.
const char* CommResultName(int nResult);

// Line settings codes as the port takes them.
constexpr uint8_t NOPARITY_CODE = 0;
constexpr uint8_t ONESTOPBIT_CODE = 0;

class CCommCOM;

// How long bytes take on the port with its settings (baud, byte size, parity, stop bits).
CLineTiming LineTimingOf(const CCommCOM& port);

// The line a port name names: a network line for a URL (net_port_name.h), else the serial port.
std::unique_ptr<CCommCOM> MakeLine(const std::string& strPort);

class CCommCOM {
public:
    CCommCOM();
    CCommCOM(const CCommCOM&) = delete;
    CCommCOM& operator=(const CCommCOM&) = delete;
    // Closes the port if it is still open.
    virtual ~CCommCOM();

    // Returns the previous timeout; the new one takes effect at the next Open.
    virtual uint32_t SetTimeout(uint32_t dwTimeout);
    virtual int Open();
    virtual int Close();
    // Writes the whole buffer and waits until the driver's output queue has drained, for at most
    // WriteBoundMs(dwCount). COMM_STALLED when the bound passed first; COMM_LOST when the device
    // went away.
    virtual int Write(const uint8_t* pData, uint32_t dwCount, uint32_t& dwWritten);
    // Reads what the driver already holds, up to dwCapacity; never waits for data to arrive.
    // COMM_LOST when the device went away.
    virtual int Read(uint8_t* pBuffer, uint32_t dwCapacity, uint32_t& dwReceived);
    // Waits until received bytes are waiting in the driver, for at most dwMilliseconds.
    // COMM_OK: bytes are waiting; COMM_NOTHING: the time passed; COMM_NOT_OPEN; COMM_LOST.
    virtual int WaitForInput(uint32_t dwMilliseconds);

    virtual bool IsOpen() const;
    // Why the last Open failed (kind None after a successful one), for a serial port and a
    // network line alike.
    const SOpenFailure& OpenFailure() const;

    // Settings, written by the owner before each Open; they survive Close.
    std::string m_strPort;        // COM3 on Windows; a device path such as /dev/ttyUSB0 elsewhere
    uint32_t m_dwBaudRate = 0;
    uint8_t m_byByteSize = 0;
    uint8_t m_byParity = 0;
    uint8_t m_byStopBits = 0;
    uint32_t m_dwTimeout = 0;     // ms; taken at Open
    // ms for the whole Open where opening takes time (a network line connects and negotiates);
    // 0: m_dwTimeout. A serial port opens at once.
    uint32_t m_dwOpenTimeout = 0;

    // The longest a write of dwCount bytes may take, in ms: their wire time with the settings
    // above, and WRITE_MARGIN_MS.
    uint64_t WriteBoundMs(uint32_t dwCount) const;

protected:
    void SetOpenFailure(SOpenFailure failure) { m_openFailure = std::move(failure); }

private:
    // The platform's half of each operation, called once the port's state allows it; the checks
    // and the result codes both platforms share are in comm_com.cpp.
    int OpenPort();
    bool ClosePort();  // false: the system refused to close it
    // COMM_OK: dwDone of the bytes went out (or came in, of dwWanted that were waiting), which
    // the caller turns into COMM_OK, COMM_SHORT or COMM_NOTHING; any other code is the answer.
    int WritePort(const uint8_t* pData, uint32_t dwCount, uint32_t& dwDone);
    int ReadPort(uint8_t* pBuffer, uint32_t dwCapacity, uint32_t& dwGot, uint32_t& dwWanted);
    int WaitPort(uint32_t dwMilliseconds);

    // The open port and whatever the platform needs beside it (overlapped records and their
    // events on Windows); null while the port is closed.
    struct SOpenPort;
    // Defined beside SOpenPort, so that the portable members never need its layout.
    struct SOpenPortDeleter {
        void operator()(SOpenPort* pOpen) const noexcept;
    };
    std::unique_ptr<SOpenPort, SOpenPortDeleter> m_pOpen;
    SOpenFailure m_openFailure;
    // The tests ask the operating system about the open port's handle directly.
    friend class CCommCOMTestPeer;
};
