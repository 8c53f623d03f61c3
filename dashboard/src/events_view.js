// The events feed, newest first: the bridge's lamp events and the state changes seen while the
// page is open. An event heard twice (a QoS 1 message sent again after a reconnection) is shown
// once; a kind the page does not know is shown as unknown, in a neutral colour.

import { el } from "./dom.js";
import { t } from "./texts.js";
import { lampWord } from "./controller_view.js";
import { stateWord } from "./plant_view.js";

const KEEP = 500;

function describe(event) {
  if (event.event === "lamp_fault")
    return t("ev_lamp_fault", { lamp: lampWord(event.lamp) });
  if (event.event === "lamp_normal")
    return t("ev_lamp_normal");
  if (event.event === "state")
    return t("ev_state", { state: stateWord(event.state) });
  if (event.bridge && (event.event === "bridge_offline" || event.event === "bridge_online"))
    return t(`ev_${event.event}`);
  return t("ev_unknown", { kind: event.event });
}

function kindOf(event) {
  if (event.event === "lamp_fault")
    return "bad";
  if (event.event === "lamp_normal" || (event.bridge && event.event === "bridge_online"))
    return "good";
  if (event.bridge)
    return "bad";
  if (event.event === "state")
    return event.state === "normal" ? "good" : event.state === "unknown" ? "neutral" : "bad";
  return "neutral";
}

// The model checked the timestamp (UTC ISO-8601) before the event came here.
function timeOf(event) {
  return new Date(event.timestamp).toLocaleString();
}

export class CEventsView {
  constructor(root) {
    this.m_list = el("ol", { class: "events" });
    this.m_empty = el("p", { class: "empty" }, t("no_events"));
    this.m_items = [];  // {site, id, event}, newest first
    this.m_seen = new Set();
    root.replaceChildren(this.m_empty, this.m_list);
  }

  add(site, id, event) {
    const key = JSON.stringify([site, id, event.event, event.channel, event.lamp, event.timestamp]);
    if (this.m_seen.has(key))
      return;
    this.m_seen.add(key);
    this.m_items.unshift({ site, id, event });
    this.m_list.prepend(this.item(this.m_items[0]));
    if (this.m_items.length > KEEP) {
      const old = this.m_items.pop();
      this.m_seen.delete(JSON.stringify([old.site, old.id, old.event.event, old.event.channel, old.event.lamp,
        old.event.timestamp]));
      this.m_list.lastElementChild.remove();
    }
    this.m_empty.hidden = true;
  }

  item({ site, id, event }) {
    return el("li", { class: `event ${kindOf(event)}`, dataset: { site, id, channel: event.channel ?? "", event: event.event } },
      el("time", {}, timeOf(event)), " ",
      el("span", { class: "who", title: `${site}/${id}` }, event.bridge ? `${site} · ${t("bridge")} ${id}` : `${site} · ${id}`),
      event.channel ? el("span", { class: "channel" }, ` ${t("channel")} ${event.channel}`) : null,
      " ", el("span", { class: "what" }, describe(event)));
  }

  relabel() {
    this.m_empty.textContent = t("no_events");
    this.m_list.replaceChildren(...this.m_items.map((x) => this.item(x)));
  }
}
