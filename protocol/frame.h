#pragma once
// The envelope every message travels in, in both directions:
//   head 0x64, L, function 0x10, address, entries of 4 bytes, CRC lo, CRC hi, tail 0x84
// with L = 2 + 4 x entries and the CRC over the length byte and the L bytes after it.

#include <cstdint>

constexpr uint8_t FRAME_HEAD = 0x64;
constexpr uint8_t FRAME_FUNC = 0x10;
constexpr uint8_t FRAME_TAIL = 0x84;

// The controller's single-byte answers.
constexpr uint8_t ANSWER_ACCEPTED = 0x64;
constexpr uint8_t ANSWER_REFUSED = 0x84;

constexpr int FRAME_OVERHEAD = 7;       // head, length, function, address, CRC (2), tail
constexpr int MAX_COMMAND_ENTRIES = 7;  // the trigger and timing command
constexpr int MAX_COMMAND_FRAME = FRAME_OVERHEAD + 4 * MAX_COMMAND_ENTRIES;

struct SFrameEntry {
    uint8_t byCode;
    uint8_t byChannel;
    uint8_t byValue1;  // high byte of a 16-bit value
    uint8_t byValue2;  // low byte
};

// A 16-bit value as an entry's two value bytes, high byte first (the low 16 bits of n).
constexpr SFrameEntry MakeEntry16(uint8_t byCode, uint8_t byChannel, int32_t nValue)
{
    const uint32_t v = static_cast<uint32_t>(nValue);
    return SFrameEntry{byCode, byChannel, static_cast<uint8_t>((v >> 8) & 0xFFu), static_cast<uint8_t>(v & 0xFFu)};
}

// Where the fixed bytes of a frame sit, and the first entry's code and channel.
constexpr int FRAME_AT_LENGTH = 1;
constexpr int FRAME_AT_ADDRESS = 3;
constexpr int FRAME_AT_FIRST_CODE = 4;
constexpr int FRAME_AT_FIRST_CHANNEL = 5;

// A command frame as the panel sends it.
struct SCommandFrame {
    uint8_t by[MAX_COMMAND_FRAME];
    int nLength;

    uint8_t Address() const { return by[FRAME_AT_ADDRESS]; }
    // The first entry's code: it says what kind of answer the command draws.
    uint8_t FirstCode() const { return by[FRAME_AT_FIRST_CODE]; }
    uint8_t FirstChannel() const { return by[FRAME_AT_FIRST_CHANNEL]; }
};

// Builds a frame addressed to the low byte of nAddress; nEntries is 1 to MAX_COMMAND_ENTRIES.
SCommandFrame BuildFrame(int32_t nAddress, const SFrameEntry* pEntries, int nEntries);

// Writes the envelope around nEntries entries already placed from offset 4 of pFrame
// (length byte, function, address, CRC, tail); returns the frame length. Used for reports too,
// where the length byte carries only the low eight bits of L.
int SealFrame(uint8_t* pFrame, int32_t nAddress, int nEntries);
