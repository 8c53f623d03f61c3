// The page's WebSocket, with a door in front of MQTT.js: a PUBLISH larger than its topic may be
// is skipped byte by byte as it streams in, never gathered nor parsed, and MQTT.js is handed a
// stand-in (same QoS and packet identifier, so it is acknowledged; topic DROPPED_TOPIC, no
// payload) that the plant counts as ignored. (The broker drops what exceeds the page's maximum
// packet size before it is sent: see MAX_PACKET.)

export const DROPPED_TOPIC = "$orvex/dropped";
// Below this a PUBLISH passes without a look at its topic (the plant's summaries and events).
const PASS_BELOW = 4096;
const MAX_TOPIC = 65535;

function varintBytes(n) {
  const out = [];
  do {
    let byte = n % 128;
    n = Math.floor(n / 128);
    if (n > 0)
      byte |= 128;
    out.push(byte);
  } while (n > 0);
  return out;
}

// The stand-in of a dropped PUBLISH: MQTT 5 (an empty property list) or 3.1.1.
function standIn(flags, packetId, v5) {
  const topic = new TextEncoder().encode(DROPPED_TOPIC);
  const qos = (flags >> 1) & 3;
  const body = [topic.length >> 8, topic.length & 255, ...topic];
  if (qos > 0)
    body.push(packetId >> 8, packetId & 255);
  if (v5)
    body.push(0);
  return new Uint8Array([0x30 | (flags & 0x0e), ...varintBytes(body.length), ...body]);
}

// Splits the broker's byte stream into what MQTT.js sees. limitOf(topic) is the largest payload
// the page takes on a topic (with its variable header, a few bytes more are allowed).
export class CDoor {
  constructor(limitOf, v5) {
    this.m_limitOf = limitOf;
    this.m_v5 = v5;
    this.m_head = [];        // fixed header bytes gathered so far
    this.m_pass = 0;         // bytes of the current packet still to pass through
    this.m_held = null;      // a large PUBLISH's first bytes, held until its topic is known
    this.m_need = 0;         // bytes of the held packet still missing for that
    this.m_skip = 0;         // bytes of a dropped packet still to skip
    this.m_remaining = 0;
    this.m_flags = 0;
  }

  // Returns the chunks (Uint8Array) to hand on for one chunk from the socket.
  take(bytes) {
    const out = [];
    let passFrom = -1;
    const flushPass = (end) => {
      if (passFrom >= 0 && end > passFrom)
        out.push(bytes.subarray(passFrom, end));
      passFrom = -1;
    };
    let i = 0;
    let headStart = -1;  // where the header being read began in this chunk; -1: in an earlier one
    while (i < bytes.length) {
      if (this.m_skip > 0) {
        const n = Math.min(this.m_skip, bytes.length - i);
        this.m_skip -= n;
        i += n;
        continue;
      }
      if (this.m_pass > 0) {
        if (passFrom < 0)
          passFrom = i;
        const n = Math.min(this.m_pass, bytes.length - i);
        this.m_pass -= n;
        i += n;
        continue;
      }
      if (this.m_held) {
        const n = Math.min(this.m_need, bytes.length - i);
        for (let k = i; k < i + n; ++k)
          this.m_held.push(bytes[k]);
        this.m_need -= n;
        i += n;
        if (this.m_need === 0)
          this.judgeHeld(out);
        continue;
      }
      // A fixed header: the type byte and a length of 1 to 4 bytes. Its bytes go on with the
      // packet once it is judged (a header cut across chunks goes on as a chunk of its own).
      if (this.m_head.length === 0)
        headStart = i;
      this.m_head.push(bytes[i++]);
      const head = this.m_head;
      if (head.length < 2 || (head[head.length - 1] & 128 && head.length < 5))
        continue;
      let remaining = 0;
      for (let k = head.length - 1; k >= 1; --k)
        remaining = remaining * 128 + (head[k] & 127);
      this.m_head = [];
      if ((head[0] >> 4) !== 3 || remaining <= PASS_BELOW) {
        if (headStart >= 0) {
          if (passFrom < 0)
            passFrom = headStart;
        } else {
          out.push(new Uint8Array(head));
          passFrom = i;
        }
        this.m_pass = remaining;
        continue;
      }
      if (headStart >= 0)
        flushPass(headStart);
      this.m_held = head;
      this.m_flags = head[0] & 15;
      this.m_remaining = remaining;
      this.m_headLength = head.length;
      this.m_need = 2;  // the topic's length
      this.m_stage = "length";
    }
    flushPass(this.m_head.length && headStart >= 0 ? headStart : bytes.length);
    return out;
  }

  // The held bytes reached what the current stage needs: the topic's length, then the topic and
  // the packet identifier.
  judgeHeld(out) {
    const held = this.m_held;
    const start = this.m_headLength;
    if (this.m_stage === "length") {
      const topicLength = (held[start] << 8) | held[start + 1];
      const qos = (this.m_flags >> 1) & 3;
      this.m_stage = "topic";
      this.m_need = Math.min(topicLength + (qos > 0 ? 2 : 0), this.m_remaining - 2, MAX_TOPIC + 2);
      if (this.m_need > 0)
        return;
    }
    const topicLength = (held[start] << 8) | held[start + 1];
    const topic = new TextDecoder().decode(new Uint8Array(held.slice(start + 2, start + 2 + topicLength)));
    const qos = (this.m_flags >> 1) & 3;
    const packetId = qos > 0 ? (held[start + 2 + topicLength] << 8) | held[start + 3 + topicLength] : 0;
    const consumed = held.length - start;
    const rest = this.m_remaining - consumed;
    this.m_held = null;
    // Its payload is at most `rest` bytes (less its MQTT 5 properties).
    if (rest <= this.m_limitOf(topic) + 64) {
      out.push(new Uint8Array(held));
      this.m_pass = rest;
      return;
    }
    this.m_skip = rest;
    out.push(standIn(this.m_flags, packetId, this.m_v5));
  }
}

// A WebSocket for MQTT.js (createWebsocket) whose incoming bytes go through a CDoor first.
export class CDoorSocket extends EventTarget {
  constructor(url, protocols, door) {
    super();
    this.OPEN = WebSocket.OPEN;
    this.m_socket = new WebSocket(url, protocols);
    this.m_socket.binaryType = "arraybuffer";
    this.m_door = door;
    for (const kind of ["open", "close", "error"])
      this.m_socket.addEventListener(kind, (e) => this.dispatchEvent(new e.constructor(e.type, e)));
    this.m_socket.addEventListener("message", (e) => {
      for (const chunk of door.take(new Uint8Array(e.data)))
        this.dispatchEvent(new MessageEvent("message", { data: chunk.slice().buffer }));
    });
  }

  get readyState() { return this.m_socket.readyState; }
  get bufferedAmount() { return this.m_socket.bufferedAmount; }
  get binaryType() { return "arraybuffer"; }
  set binaryType(value) { /* always array buffers: the door reads bytes */ }
  send(data) { this.m_socket.send(data); }
  close(code, reason) { this.m_socket.close(code, reason); }
}
