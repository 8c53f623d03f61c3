// The plant: sites, then controllers, each with availability, its bridge, a lamp-fault count and
// a glance of its sixteen channels. Cards are made once and updated in place, so a change costs
// one card however large the plant.

import { CHANNEL_COUNT } from "./plant_model.js";
import { el, setText, controllerHash } from "./dom.js";
import { t } from "./texts.js";

export function lampWord(lamp) {
  return t(`lamp_${lamp}`);
}

// What a channel's cell shows alike on the plant and on a controller's page: the row coloured by
// its lamp, and lamp and output in words. False for a channel not reported yet.
export function showChannel(cell, channel) {
  if (!channel) {
    cell.node.className = "ch unknown";
    return false;
  }
  cell.node.className = `ch lamp-${channel.lamp}`;
  cell.node.dataset.lamp = channel.lamp;
  cell.node.dataset.output = channel.output ? "on" : "off";
  setText(cell.lamp, lampWord(channel.lamp));
  setText(cell.output, channel.output ? t("on") : t("off"));
  return true;
}

export function availabilityWords(plant, c) {
  const bridge = plant.bridgeOf(c);
  return {
    available: plant.isAvailable(c),
    controller: c.availability ? t(c.availability) : t("unknown"),
    bridge: bridge ? `${bridge.host}: ${bridge.status ? t(bridge.status) : t("unknown")}` : t("bridge_unknown"),
  };
}

export class CPlantView {
  constructor(root, plant) {
    this.m_root = root;
    this.m_plant = plant;
    this.m_sites = new Map();  // site -> {node, bridges, list, cards: Map(id -> card), order: [ids]}
    this.m_empty = el("p", { class: "empty" }, t("no_controllers"));
    root.append(this.m_empty);
  }

  relabel() {
    setText(this.m_empty, t("no_controllers"));
    for (const [name, site] of this.m_sites) {
      setText(site.title, t("site_label", { site: name }));
      this.updateBridges(name);
      for (const id of site.cards.keys())
        this.updateController(this.m_plant.controller(name, id));
    }
  }

  siteBlock(name) {
    let site = this.m_sites.get(name);
    if (site)
      return site;
    const title = el("span", { class: "site-name" }, t("site_label", { site: name }));
    const bridges = el("span", { class: "bridges" });
    const list = el("div", { class: "controllers" });
    const node = el("section", { class: "site", dataset: { site: name } }, el("h2", {}, title, " ", bridges), list);
    site = { node, title, bridges, list, cards: new Map(), order: [] };
    // Sites in name order.
    const names = [...this.m_sites.keys(), name].sort();
    const next = names[names.indexOf(name) + 1];
    this.m_root.insertBefore(node, next ? this.m_sites.get(next).node : null);
    this.m_sites.set(name, site);
    this.m_empty.hidden = true;
    return site;
  }

  updateBridges(name) {
    const site = this.siteBlock(name);
    const parts = [];
    for (const [host, status] of [...this.m_plant.site(name).bridges].sort()) {
      parts.push(el("span", { class: `bridge-status ${status}`, dataset: { host } },
        `${t("bridge")} ${host}: ${t(status)}`));
    }
    site.bridges.replaceChildren(...parts);
    // Every card of the site: their availability depends on the bridges.
    for (const id of site.cards.keys())
      this.updateController(this.m_plant.controller(name, id));
  }

  card(c) {
    const site = this.siteBlock(c.site);
    let card = site.cards.get(c.id);
    if (card)
      return card;
    const cells = [];
    for (let n = 1; n <= CHANNEL_COUNT; ++n) {
      const cell = {
        node: null,
        lamp: el("span", { class: "lamp-word" }),
        output: el("span", { class: "output" }),
        current: el("span", { class: "current" }),
      };
      cell.node = el("li", { class: "ch", dataset: { channel: n } },
        el("b", {}, n), cell.lamp, cell.output, cell.current);
      cells.push(cell);
    }
    card = {
      link: el("a", { href: controllerHash(c), class: "controller-id" }, c.id),
      avail: el("span", { class: "avail" }),
      bridge: el("span", { class: "bridge" }),
      faults: el("span", { class: "faults" }),
      cells,
    };
    card.node = el("article", { class: "controller", dataset: { site: c.site, id: c.id } },
      el("header", {}, card.link, card.avail, card.bridge, card.faults),
      el("ol", { class: "glance" }, ...cells.map((x) => x.node)));
    // Controllers in id order within their site.
    let lo = 0, hi = site.order.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (site.order[mid] < c.id)
        lo = mid + 1;
      else
        hi = mid;
    }
    const at = lo;
    site.list.insertBefore(card.node, at < site.order.length ? site.cards.get(site.order[at]).node : null);
    site.order.splice(at, 0, c.id);
    site.cards.set(c.id, card);
    return card;
  }

  updateController(c) {
    if (!c)
      return;
    const card = this.card(c);
    const words = availabilityWords(this.m_plant, c);
    card.node.dataset.available = words.available;
    setText(card.avail, words.available ? t("available") : t("unavailable"));
    card.avail.className = `avail ${words.available ? "yes" : "no"}`;
    setText(card.bridge, `${t("bridge")} ${words.bridge}`);
    const nFaults = c.faults().length;
    setText(card.faults, t("faults", { n: nFaults }));
    card.faults.className = `faults ${nFaults ? "some" : "none"}`;
    c.channels.forEach((channel, i) => {
      const cell = card.cells[i];
      if (showChannel(cell, channel))
        setText(cell.current, `${channel.current}/${channel.max_current}`);
    });
  }
}
