#pragma once
#include <cstdint>
#include <functional>

class CCommCOM;
class CReceiveRing;

// The reader thread's body: drains the port into the ring in chunks of up to CHUNK_SIZE bytes,
// polling every POLL_MS while the line is idle, until bKeepRunning() says otherwise (port closed
// or stop requested). When the ring has no room for a chunk it waits for the parser instead of
// overwriting unread bytes. Returns 0.
int ReaderThreadProc(CCommCOM& port, CReceiveRing& ring, uint8_t* pChunk, const std::function<bool()>& bKeepRunning);
