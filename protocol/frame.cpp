#include "protocol/frame.h"

#include "protocol/crc16.h"

#include <cstring>

int SealFrame(uint8_t* pFrame, int32_t nAddress, int nEntries)
{
    const int nL = 2 + 4 * nEntries;
    pFrame[0] = FRAME_HEAD;
    pFrame[1] = static_cast<uint8_t>(nL & 0xFF);
    pFrame[2] = FRAME_FUNC;
    pFrame[3] = static_cast<uint8_t>(nAddress & 0xFF);
    const uint16_t crc = Crc16(pFrame + 1, nL + 1);
    pFrame[nL + 2] = static_cast<uint8_t>(crc & 0xFFu);
    pFrame[nL + 3] = static_cast<uint8_t>(crc >> 8);
    pFrame[nL + 4] = FRAME_TAIL;
    return nL + 5;
}

SCommandFrame BuildFrame(int32_t nAddress, const SFrameEntry* pEntries, int nEntries)
{
    SCommandFrame frame{};
    for (int i = 0; i < nEntries; ++i) {
        uint8_t* p = frame.by + 4 + 4 * i;
        p[0] = pEntries[i].byCode;
        p[1] = pEntries[i].byChannel;
        p[2] = pEntries[i].byValue1;
        p[3] = pEntries[i].byValue2;
    }
    frame.nLength = SealFrame(frame.by, nAddress, nEntries);
    return frame;
}
