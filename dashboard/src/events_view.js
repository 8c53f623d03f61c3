// The events feed, newest first: the bridge's lamp events and the availability changes seen
// while the page is open.

import { el } from "./dom.js";
import { t } from "./texts.js";
import { lampWord } from "./plant_view.js";

const KEEP = 500;

function describe(event) {
  if (event.event === "lamp_fault")
    return t("ev_lamp_fault", { lamp: lampWord(event.lamp) });
  if (event.event === "lamp_normal")
    return t("ev_lamp_normal");
  if (event.event === "available")
    return t("ev_available");
  if (event.event === "unavailable")
    return t("ev_unavailable");
  return event.event;
}

function timeOf(event) {
  const when = typeof event.timestamp === "string" ? new Date(event.timestamp) : new Date();
  return Number.isNaN(when.getTime()) ? String(event.timestamp) : when.toLocaleString();
}

export class CEventsView {
  constructor(root) {
    this.m_list = el("ol", { class: "events" });
    this.m_empty = el("p", { class: "empty" }, t("no_events"));
    this.m_items = [];  // {site, id, event}, newest first
    root.replaceChildren(this.m_empty, this.m_list);
  }

  add(site, id, event) {
    this.m_items.unshift({ site, id, event });
    this.m_list.prepend(this.item(this.m_items[0]));
    if (this.m_items.length > KEEP) {
      this.m_items.pop();
      this.m_list.lastElementChild.remove();
    }
    this.m_empty.hidden = true;
  }

  item({ site, id, event }) {
    const kind = event.event === "lamp_fault" || event.event === "unavailable" ? "bad" : "good";
    return el("li", { class: `event ${kind}`, dataset: { site, id, channel: event.channel ?? "", event: event.event } },
      el("time", {}, timeOf(event)), " ",
      el("span", { class: "who" }, `${site}/${id}`),
      event.channel ? el("span", { class: "channel" }, ` ${t("channel")} ${event.channel}`) : null,
      " ", el("span", { class: "what" }, describe(event)));
  }

  relabel() {
    this.m_empty.textContent = t("no_events");
    this.m_list.replaceChildren(...this.m_items.map((x) => this.item(x)));
  }
}
