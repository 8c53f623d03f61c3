// The send sequence every command handler runs.
#include "ui/data_exchange.h"
#include "ui/orvex_dlg.h"

namespace {

constexpr int32_t DEVICE_NUMBER_MAX = 16;

int32_t ClampDeviceNumber(int32_t n)
{
    if (n <= 0)
        n = 1;
    if (n > DEVICE_NUMBER_MAX)
        n = 1;
    return n;
}

}  // namespace

bool COrvexDlg::SendFrame(const std::function<SCommandFrame()>& buildFrame, std::initializer_list<SWireValue> values)
{
    // A field that is not an integer stops the send: the operator has just been told so, and
    // the frame would otherwise carry the stale members instead of what the window shows.
    if (!UpdateData(true))
        return false;
    // A number goes out exactly as the window holds it, so one its field cannot carry is refused
    // rather than sent cut to its low bits.
    for (const SWireValue& value : values)
        if (!CheckWireValue(m_host, value.nId, *value.pValue, value.nMax))
            return false;
    m_nAddress = ClampDeviceNumber(m_nAddress);
    m_nDeviceNumber = ClampDeviceNumber(m_nDeviceNumber);

    const SCommandFrame frame = buildFrame();
    // Pending before the first byte leaves, so an answer is never read against the old command.
    const SPendingRecord previous = m_Pending.NoteSentCommand(frame.by, frame.nLength);
    uint32_t dwWritten = 0;
    if (m_Comm.Write(frame.by, static_cast<uint32_t>(frame.nLength), dwWritten) != COMM_OK) {
        m_Pending.Restore(previous);
        ShowMessage(TEXT_SEND_FAILED);
        return false;
    }
    UpdateData(false);
    return true;
}
