// Commands as `set` messages: each value checked against its field on the wire before anything
// is sent, a transaction id on each, and one answer per command shown where it was asked for.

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

// Sends commands and routes each response to the place that asked. `publish(topic, text)`
// returns false when there is no connection.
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
    const doc = { transaction, ...fields };
    const root = `orvex/${controller.site}/${controller.id}`;
    if (!this.m_publish(`${root}/set`, JSON.stringify(doc))) {
      show("error", t("resp_not_connected"));
      return null;
    }
    show("pending", t("sending"), transaction);
    const timer = setTimeout(() => {
      this.m_pending.delete(transaction);
      show("error", t("resp_none", { s: RESPONSE_WAIT_MS / 1000 }));
    }, RESPONSE_WAIT_MS);
    this.m_pending.set(transaction, { show, timer, topic: `${root}/response` });
    return transaction;
  }

  // A response of any client's command comes here; only our own transactions are shown, and
  // only from the response topic of the controller that was sent the command.
  onResponse(topic, response) {
    const entry = this.m_pending.get(response.transaction);
    if (!entry || entry.topic !== topic)
      return false;
    clearTimeout(entry.timer);
    this.m_pending.delete(response.transaction);
    const { ok, text } = describeResponse(response);
    entry.show(ok ? "ok" : "error", text);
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
