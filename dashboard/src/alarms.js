// The alarms above the plant: the page not hearing the broker, each offline bridge (one alarm for
// all its controllers), each lamp fault per controller and channel with since when. A lamp fault
// can be acknowledged (kept in this browser, across reloads): it stays listed, dimmed, until it
// clears; a new one comes first. A controller no longer known keeps its last faults, marked stale.

import { el } from "./dom.js";
import { naturalCompare } from "./plant_model.js";
import { t } from "./texts.js";

const SHOWN = 20;

function clock(ms) {
  return new Date(ms).toLocaleTimeString();
}

export class CAlarms {
  constructor(root, plant, storage, key) {
    this.m_root = root;
    this.m_plant = plant;
    this.m_storage = storage;
    this.m_key = `${key}-acks`;
    this.m_since = new Map();  // "site/id/channel" -> first seen (ms)
    let acks = [];
    try {
      acks = JSON.parse(storage.getItem(this.m_key) || "[]");
    } catch {
      acks = [];
    }
    this.m_acks = new Set(Array.isArray(acks) ? acks.filter((k) => typeof k === "string") : []);
    this.m_shown = "";
    this.m_blindSince = null;
  }

  saveAcks() {
    this.m_storage.setItem(this.m_key, JSON.stringify([...this.m_acks]));
  }

  acknowledge(key) {
    this.m_acks.add(key);
    this.saveAcks();
    this.update(this.m_blindSince);
  }

  // The alarms as they stand: [{key, kind, text, acked?, stale?}], new ones first.
  collect(blindSince, now = Date.now()) {
    const alarms = [];
    if (blindSince !== null)
      alarms.push({ key: "blind", kind: "blind", text: t("al_blind", { since: clock(blindSince) }) });
    for (const site of this.m_plant.sites())
      for (const [host, status] of site.bridges)
        if (status === "offline")
          alarms.push({ key: `bridge/${site.name}/${host}`, kind: "bridge",
            text: t("al_bridge", { site: site.name, host, since: clock(site.bridgeSince.get(host) ?? now) }) });
    const faults = [];
    const standing = new Set();
    for (const c of this.m_plant.controllers()) {
      const live = c.state === "lamp_fault";
      const list = live ? c.summary.lampFaults : c.staleFaults ?? [];
      for (const channel of list) {
        const key = `${c.site}/${c.id}/${channel}`;
        standing.add(key);
        if (!this.m_since.has(key))
          this.m_since.set(key, now);
        faults.push({ key, kind: "lamp", c, channel, stale: !live, acked: this.m_acks.has(key),
          text: t(live ? "al_lamp" : "al_lamp_stale", {
            site: c.site, id: c.id, channel, since: clock(this.m_since.get(key)),
            known: clock(c.unknownSince ?? now),
          }) });
      }
    }
    // A fault that cleared on a known controller is over, its acknowledgement with it.
    let changed = false;
    for (const key of [...this.m_since.keys()])
      if (!standing.has(key))
        this.m_since.delete(key);
    for (const key of [...this.m_acks]) {
      const [site, id] = [key.slice(0, key.indexOf("/")), key.slice(key.indexOf("/") + 1, key.lastIndexOf("/"))];
      const c = this.m_plant.controller(site, id);
      if (!standing.has(key) && c && (c.state === "normal" || c.state === "channel_fault" || c.state === "lamp_fault")) {
        this.m_acks.delete(key);
        changed = true;
      }
    }
    if (changed)
      this.saveAcks();
    faults.sort((a, b) => a.acked - b.acked || naturalCompare(a.c.site, b.c.site) || naturalCompare(a.c.id, b.c.id)
      || a.channel - b.channel);
    return alarms.concat(faults);
  }

  update(blindSince) {
    this.m_blindSince = blindSince;
    const alarms = this.collect(blindSince);
    const shown = alarms.slice(0, SHOWN);
    const signature = JSON.stringify([shown.map((a) => [a.key, a.text, a.acked]), alarms.length]);
    if (signature === this.m_shown)
      return;
    this.m_shown = signature;
    const root = this.m_root;
    root.hidden = alarms.length === 0;
    const focused = document.activeElement?.dataset?.alarm;
    root.classList.toggle("all-acked", alarms.every((a) => a.acked));
    const items = shown.map((a) => el("li", {
      class: `alarm ${a.kind}${a.acked ? " acked" : ""}${a.stale ? " stale" : ""}`, dataset: { key: a.key },
    }, el("span", { class: "what" }, a.text), a.kind === "lamp" && !a.acked
      ? el("button", { type: "button", class: "ack", dataset: { alarm: a.key }, onclick: () => this.acknowledge(a.key) },
        t("acknowledge"))
      : a.acked ? el("span", { class: "acked-note" }, t("acknowledged")) : null));
    const more = alarms.length > shown.length ? el("li", { class: "more" }, t("al_more", { n: alarms.length - shown.length })) : null;
    root.replaceChildren(el("ul", { class: "alarms" }, ...items, more));
    // The focus moves to the next alarm's button after an acknowledgement, never to the page's top.
    if (focused !== undefined) {
      const next = root.querySelector("button.ack");
      if (next)
        next.focus({ preventScroll: true });
    }
  }
}
