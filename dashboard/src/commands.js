// Commands as `set` messages: each value checked against its field on the wire before anything
// is sent, a transaction id and a deadline on each, and one answer per command shown where it was
// asked for. A command can only run while its asker still waits: the bridge refuses one past its
// "deadline", the broker drops one older than its message expiry, and one that the connection
// lost is never sent again.

import { t } from "./texts.js";

// The fields a command here can carry, with their ranges on the wire (as the bridge checks them).
export const FIELDS = {
  current: { what: "what_current", min: 0, max: 65535 },
  boost_percent: { what: "what_boost_percent", min: 0, max: 65535 },
};

export const RESPONSE_WAIT_MS = 5000;

// Returns {value} or {problem} for the text typed into a field; `limit` narrows the maximum
// (the channel's maximum current).
export function checkField(name, text, limit) {
  const field = FIELDS[name];
  const what = t(field.what);
  const trimmed = String(text).trim();
  if (!/^\d+$/.test(trimmed))
    return { problem: t("check_integer", { what }) };
  const value = Number(trimmed);
  if (value < field.min || value > field.max)
    return { problem: t("check_range", { what, min: field.min, max: field.max }) };
  if (limit !== undefined && value > limit)
    return { problem: t("check_max", { max: limit }) };
  return { value };
}

function randomTag() {
  const bytes = new Uint8Array(6);
  crypto.getRandomValues(bytes);
  return [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// The words shown for a response document of the bridge.
export function describeResponse(response) {
  if (response.status === "ok")
    return { ok: true, text: t("resp_ok") };
  const error = response.error || {};
  const message = typeof error.message === "string" ? error.message : "";
  if (error.code === "refused")
    return { ok: false, text: t("resp_refused", { message }) };
  if (error.code === "timeout")
    return { ok: false, text: t("resp_timeout", { message }) };
  return { ok: false, text: t("resp_error", { code: String(error.code), message }) };
}

// Sends commands and routes each response to the place that asked. `publish(topic, text,
// expiryS, onAck)` returns false when there is no connection; onAck(error) follows the broker's
// PUBACK (MQTT 5: a refused right is told at once).
export class CCommandTracker {
  constructor(publish) {
    this.m_publish = publish;
    this.m_tag = randomTag();
    this.m_nNext = 1;
    this.m_pending = new Map();  // transaction -> {show, timer}
  }

  // show(kind, text): kind is "pending", "ok" or "error".
  send(controller, fields, show) {
    const transaction = `dash-${this.m_tag}-${this.m_nNext++}`;
    const deadline = new Date(Date.now() + RESPONSE_WAIT_MS);
    const doc = { transaction, deadline: deadline.toISOString(), ...fields };
    const root = `orvex/${controller.site}/${controller.id}`;
    const onAck = (error) => {
      const entry = this.m_pending.get(transaction);
      if (!error || !entry)
        return;
      this.finish(transaction, "error", error.code === 135 || error.code === 5
        ? t("resp_denied") : t("resp_broker_refused", { message: error.message }));
    };
    if (!this.m_publish(`${root}/set`, JSON.stringify(doc), RESPONSE_WAIT_MS / 1000, onAck)) {
      show("error", t("resp_not_connected"));
      return null;
    }
    show("pending", t("sending"), transaction);
    const timer = setTimeout(() => this.finish(transaction, "error", t("resp_none", {
      s: RESPONSE_WAIT_MS / 1000, time: deadline.toLocaleTimeString(),
    })), RESPONSE_WAIT_MS);
    this.m_pending.set(transaction, { show, timer, topic: `${root}/response`, deadline });
    return transaction;
  }

  finish(transaction, kind, text) {
    const entry = this.m_pending.get(transaction);
    if (!entry)
      return;
    clearTimeout(entry.timer);
    this.m_pending.delete(transaction);
    entry.show(kind, text);
  }

  // The connection is gone: what waits is not sent again (the caller drops it from the client's
  // store) and says so; past its deadline nothing can run it.
  abandonAll() {
    for (const [transaction, entry] of [...this.m_pending])
      this.finish(transaction, "error", t("resp_lost", { time: entry.deadline.toLocaleTimeString() }));
  }

  // A response of any client's command comes here; only our own transactions are shown, and
  // only from the response topic of the controller that was sent the command.
  onResponse(topic, response) {
    const entry = this.m_pending.get(response.transaction);
    if (!entry || entry.topic !== topic)
      return false;
    const { ok, text } = describeResponse(response);
    this.finish(response.transaction, ok ? "ok" : "error", text);
    return true;
  }
}

// The place beside a control where its answers go. Each new result (a local check, a send)
// claims it; a late answer of an older claim is dropped, so it never hides a newer result.
export class CAnswerSlot {
  constructor(node) {
    this.m_node = node;
    this.m_nClaim = 0;
  }

  claim() {
    const mine = ++this.m_nClaim;
    return (kind, text, transaction) => {
      if (mine !== this.m_nClaim)
        return;
      this.m_node.className = `answer ${kind}`;
      this.m_node.textContent = text;
      if (transaction !== undefined)
        this.m_node.dataset.transaction = transaction;  // for whoever reads the broker's log beside
    };
  }
}
