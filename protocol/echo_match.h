#pragma once
// A two-wire RS-485 adapter hears its own transmission: what it sends comes back before the
// answer. The echo's first byte is the frame head, 0x64, which is also the acceptance, and its
// last is the frame tail, 0x84, which is also the refusal; it must never be read as an answer.
// CEchoMatch follows the bytes received after a frame went out against the frame, one at a time:
// a whole copy is the echo and is dropped; a copy that breaks off is an echo that differs from
// what was sent (another device talking, or noise). Where the line is not known to echo, a lone
// frame head may be the acceptance itself: it is held, and handed on as the answer when the next
// byte shows it was not an echo or when the caller's wait for the rest of an echo has passed.

#include <cstdint>

// Whether a line echoes: found out from the bytes (Auto), always (On), never (Off).
enum class EEchoMode { Auto, On, Off };

// The names settings use for the modes, and the mode of a name (false for none of them).
const char* EchoModeName(EEchoMode mode);
bool EchoModeOf(const char* pszName, EEchoMode& mode);

enum class EEchoStep {
    Answer,    // not echo: the byte is the answer's
    Echo,      // the byte continues the echo (held, or dropped once the echo is whole)
    Complete,  // the byte ends a whole echo: the answer follows
    Differs,   // the echo broke off from what was sent
    Release,   // the bytes held were the answer's: hand them on (Held()), then this byte
};

class CEchoMatch {
public:
    static constexpr int ECHO_MAX = 64;  // longer frames are never echo-checked past this many bytes
    // Where no echo is known, a copy of the frame's head, length and function bytes is taken for
    // an echo; fewer may be an acceptance followed by noise that happens to repeat the frame.
    static constexpr int ECHO_SURE = 3;

    // A frame went out. bExpected: the line is known to echo, so the echo must come first and
    // whole; otherwise bytes that are no copy of the frame end the look for one. bReport: the
    // answer is a report, whose envelope begins as the command's does (the automatic maximum's
    // report differs from its command only in the value), so a copy that breaks off may be its
    // head. nLength 0: nothing to look for (the mode is Off).
    void Begin(const uint8_t* pFrame, int nLength, bool bExpected, bool bReport);
    EEchoStep OnByte(uint8_t by);
    // The bytes held are the answer's after all (no byte came to continue an echo in time).
    void Release() { m_bDone = true; }

    bool Done() const { return m_bDone; }
    // Bytes are held that may still be the answer's head (see Release).
    bool MayBeAnswer() const
    {
        return !m_bDone && !m_bExpected && m_nMatched > 0 && (m_bReport || m_nMatched < ECHO_SURE);
    }
    // Some of an echo came, not yet all of it.
    bool Partial() const { return !m_bDone && m_nMatched > 0; }
    // What came so far can only be an echo, and it is not whole: the echo broke off.
    bool BrokeOff() const { return Partial() && !MayBeAnswer(); }
    bool Whole() const { return m_bWhole; }
    // The bytes held as a possible echo: after Release, the head of the answer.
    const uint8_t* Held() const { return m_frame; }
    int HeldCount() const { return m_nMatched; }

private:
    uint8_t m_frame[ECHO_MAX] = {};
    int m_nLength = 0;
    int m_nMatched = 0;
    bool m_bExpected = false;
    bool m_bReport = false;
    bool m_bDone = true;
    bool m_bWhole = false;
};
