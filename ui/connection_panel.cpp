// The connection panel: port list, connect and disconnect, exit.
#include "protocol/parser_thread.h"
#include "res/resource.h"
#include "transport/reader_thread.h"
#include "ui/orvex_dlg.h"

#include <system_error>

void COrvexDlg::OnRefreshPorts()
{
    CSerInfoArray ports;
    std::string strFailure;
    bool bFailed = false;
    // A discovery failure must not end the program: the ports found before it are still listed
    // and the operator reads why the list may be short.
    try {
        m_listPorts(ports);
    } catch (const std::exception& e) {
        bFailed = true;
        strFailure = e.what();
    }

    m_host.ResetComboBox(IDC_PORT_COMBO);
    bool bAny = false;
    for (const SSerInfo& port : ports) {
        // Records cut short by a failure may carry no name yet; an empty entry could not be opened.
        if (port.strCom.empty())
            continue;
        m_host.AddComboString(IDC_PORT_COMBO, port.strCom);
        bAny = true;
    }
    if (bAny)
        m_host.SelectComboItem(IDC_PORT_COMBO, 0);
    if (bFailed)
        ShowMessage(strFailure);
}

void COrvexDlg::OnConnect()
{
    if (m_Comm.IsOpen())
        Disconnect();
    else
        Connect();
}

void COrvexDlg::Connect()
{
    if (!m_pRing)
        return;  // shut down already
    m_Comm.m_strPort = m_host.GetText(IDC_PORT_COMBO).substr(0, PORT_NAME_MAX);
    m_Comm.m_dwBaudRate = LINE_BAUD_RATE;
    m_Comm.m_byByteSize = LINE_BYTE_SIZE;
    m_Comm.m_byParity = NOPARITY_CODE;
    m_Comm.m_byStopBits = ONESTOPBIT_CODE;
    m_Comm.m_dwTimeout = LINE_TIMEOUT_MS;
    if (m_Comm.Open() != COMM_OK) {
        m_host.SetText(IDC_STATUS, TEXT_CONNECT_FAILED);
        return;
    }
    m_host.SetText(IDC_CONNECT, TEXT_DISCONNECT);
    m_host.SetText(IDC_STATUS, TEXT_CONNECTED);
    m_host.EnableControl(IDC_PORT_COMBO, false);

    m_pRing->Reset(0);
    m_bStopWorkers = false;
    const std::function<bool()> keepRunning = [this] { return m_Comm.IsOpen() && !m_bStopWorkers.load(); };
    // A worker is counted only once its thread exists: a start the system refuses must leave
    // nothing behind for a stop to wait for. A worker that ends before it is counted takes the
    // count below zero for that moment; only this thread waits on it, and only after both counts.
    try {
        m_hReaderThread = StartWorkerThread([this, keepRunning] {
            try {
                ReaderThreadProc(m_Comm, *m_pRing, m_pChunk.get(), keepRunning);
            } catch (...) {
            }
            --m_nRunningWorkers;
        });
        ++m_nRunningWorkers;
        m_hParserThread = StartWorkerThread([this, keepRunning] {
            try {
                ParserThreadProc([this](uint8_t& by) { return m_pRing->TakeByte(by); }, m_Pending, *this, keepRunning);
            } catch (...) {
            }
            --m_nRunningWorkers;
        });
        ++m_nRunningWorkers;
    } catch (const std::system_error&) {
        // Without both workers no answer could ever be read: the connection is not made.
        Disconnect();
        m_host.SetText(IDC_STATUS, TEXT_CONNECT_FAILED);
        return;
    }

    OnReadConfiguration();
}

std::thread COrvexDlg::StartWorkerThread(std::function<void()> body)
{
    return std::thread(std::move(body));
}

void COrvexDlg::StopWorkers()
{
    m_bStopWorkers = true;
    // The parser may be waiting for the window thread to carry out an action: keep serving it.
    while (m_nRunningWorkers.load() > 0)
        m_host.DispatchHandOvers(POLL_MS);
    if (m_hReaderThread.joinable())
        m_hReaderThread.join();
    if (m_hParserThread.joinable())
        m_hParserThread.join();
}

void COrvexDlg::Disconnect()
{
    StopWorkers();
    m_Comm.Close();
    m_host.SetText(IDC_CONNECT, TEXT_CONNECT);
    m_host.SetText(IDC_STATUS, TEXT_NOT_CONNECTED);
    m_host.EnableControl(IDC_PORT_COMBO, true);
}

void COrvexDlg::OnExit()
{
    m_host.RequestClose();
}
