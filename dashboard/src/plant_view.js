// The plant as a dense grid of tiles: counts, filters, the problems first, then every controller
// grouped by site and bridge. Only the rows on screen are in the document (a plant of 10 000 keeps
// a few hundred nodes); the layout is a list of rows with their offsets, rebuilt when data or
// filters change, and cut to the screen on every scroll.

import { PROBLEM_STATES, STATES } from "./plant_model.js";
import { el, setText, controllerHash } from "./dom.js";
import { t } from "./texts.js";

const TILE_W = 172;
const TILE_H = 46;
const GAP = 4;
const HEAD_H = 30;
const OVERSCAN_PX = 400;
const SEVERITY = new Map(STATES.map((s, i) => [s, i]));

function byId(a, b) {
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

function bySeverity(a, b) {
  return SEVERITY.get(a.state) - SEVERITY.get(b.state) || (a.site < b.site ? -1 : a.site > b.site ? 1 : 0) || byId(a, b);
}

export function stateWord(state) {
  return t(`st_${state}`);
}

export function reasonText(c) {
  return t(c.reason, c.reasonDetail || {});
}

export class CPlantView {
  constructor(root, plant) {
    this.m_root = root;
    this.m_plant = plant;
    this.m_rows = [];        // {top, height, head?: {...}} or {top, height, tiles: [c], area}
    this.m_height = 0;
    this.m_columns = 1;
    this.m_filter = { text: "", state: "all", site: "all" };
    this.m_siteNames = "";
    this.m_frame = 0;
    this.m_tiles = new Map();  // area and controller -> the tile on screen
    this.m_nextTiles = null;
    this.m_counts = {};
    for (const key of ["controllers", "online", "lamp_faults", "offline", "unknown", "loading", "ignored"])
      this.m_counts[key] = el("span", { class: `count ${key}`, dataset: { count: key } });
    this.m_loading = el("span", { class: "loading-note" });
    this.m_search = el("input", { id: "search", type: "search", spellcheck: "false", autocomplete: "off" });
    this.m_state = el("select", { id: "state-filter" });
    this.m_site = el("select", { id: "site-filter" });
    this.m_grid = el("div", { class: "grid" });
    this.m_empty = el("p", { class: "empty" });
    this.m_search.addEventListener("input", () => this.setFilter("text", this.m_search.value.trim().toLowerCase()));
    this.m_state.addEventListener("change", () => this.setFilter("state", this.m_state.value));
    this.m_site.addEventListener("change", () => this.setFilter("site", this.m_site.value));
    root.replaceChildren(
      el("div", { class: "counts" }, ...Object.values(this.m_counts), this.m_loading),
      el("div", { class: "filters" }, this.m_search, this.m_state, this.m_site),
      this.m_empty, this.m_grid);
    this.m_onScroll = () => this.scheduleRender();
    window.addEventListener("scroll", this.m_onScroll, { passive: true });
    window.addEventListener("resize", () => this.relayout());
    this.relabel();
  }

  relabel() {
    this.m_search.placeholder = t("search");
    this.m_search.setAttribute("aria-label", t("search"));
    const states = ["all", "problems", ...STATES];
    this.m_state.replaceChildren(...states.map((s) =>
      el("option", { value: s }, s === "all" ? t("all_states") : s === "problems" ? t("problems") : stateWord(s))));
    this.m_state.value = this.m_filter.state;
    this.m_siteNames = "";
    this.relayout();
  }

  setFilter(key, value) {
    this.m_filter[key] = value;
    window.scrollTo(0, 0);
    this.relayout();
  }

  updateSiteFilter() {
    const names = this.m_plant.sites().map((s) => s.name);
    const joined = names.join("\n");
    if (joined === this.m_siteNames)
      return;
    this.m_siteNames = joined;
    this.m_site.replaceChildren(el("option", { value: "all" }, t("all_sites")),
      ...names.map((n) => el("option", { value: n }, n)));
    this.m_site.value = names.includes(this.m_filter.site) ? this.m_filter.site : "all";
  }

  matches(c) {
    const f = this.m_filter;
    if (f.site !== "all" && c.site !== f.site)
      return false;
    if (f.text && !c.id.toLowerCase().includes(f.text))
      return false;
    if (f.state === "problems")
      return PROBLEM_STATES.has(c.state) && c.state !== "loading";
    return f.state === "all" || c.state === f.state;
  }

  // Counts, order and rows from the plant as it is now; then what is on screen.
  relayout() {
    const plant = this.m_plant;
    const counts = { controllers: 0, online: 0, lamp_faults: 0, offline: 0, unknown: 0, loading: 0 };
    const problems = [];
    const groups = [];
    this.updateSiteFilter();
    for (const site of plant.sites()) {
      const byBridge = new Map();
      for (const c of site.controllers.values()) {
        counts.controllers += 1;
        if (plant.isAvailable(c))
          counts.online += 1;
        if (c.state === "lamp_fault")
          counts.lamp_faults += 1;
        else if (c.state === "offline")
          counts.offline += 1;
        else if (c.state === "unknown" || c.state === "loading")
          counts[c.state] += 1;
        if (!this.matches(c))
          continue;
        if (PROBLEM_STATES.has(c.state) && c.state !== "loading")
          problems.push(c);
        const host = c.summary?.bridge ?? "";
        if (!byBridge.has(host))
          byBridge.set(host, []);
        byBridge.get(host).push(c);
      }
      for (const host of [...byBridge.keys()].sort())
        groups.push({ site, host, list: byBridge.get(host).sort(byId) });
    }
    for (const [key, n] of Object.entries(counts)) {
      setText(this.m_counts[key], t(`n_${key}`, { n }));
      this.m_counts[key].dataset.n = n;
    }
    this.m_counts.loading.hidden = counts.loading === 0;
    setText(this.m_counts.ignored, t("n_ignored", { n: plant.nIgnored }));
    this.m_counts.ignored.dataset.n = plant.nIgnored;
    this.m_counts.ignored.hidden = plant.nIgnored === 0;
    setText(this.m_loading, plant.loading ? t("loading") : "");
    this.m_root.dataset.loading = plant.loading;

    const width = this.m_grid.clientWidth || this.m_root.clientWidth || 800;
    this.m_columns = Math.max(1, Math.floor((width + GAP) / (TILE_W + GAP)));
    const rows = [];
    let top = 0;
    const addList = (head, list, area) => {
      rows.push({ top, height: HEAD_H, head });
      top += HEAD_H;
      for (let i = 0; i < list.length; i += this.m_columns) {
        rows.push({ top, height: TILE_H + GAP, tiles: list.slice(i, i + this.m_columns), area });
        top += TILE_H + GAP;
      }
    };
    if (problems.length && this.m_filter.state === "all")
      addList({ kind: "problems", n: problems.length }, problems.sort(bySeverity), "problems");
    for (const g of groups)
      addList({ kind: "group", site: g.site, host: g.host, n: g.list.length }, g.list, "group");
    this.m_rows = rows;
    this.m_height = top;
    this.m_grid.style.height = `${top}px`;
    setText(this.m_empty, counts.controllers === 0
      ? (plant.loading ? t("loading") : t("no_controllers")) : rows.length ? "" : t("no_match"));
    this.m_empty.hidden = rows.length > 0;
    this.render();
  }

  scheduleRender() {
    if (this.m_frame)
      return;
    this.m_frame = requestAnimationFrame(() => {
      this.m_frame = 0;
      this.render();
    });
  }

  // The rows that meet the window (with a margin), by binary search over their offsets.
  render() {
    if (this.m_root.offsetParent === null && this.m_root.closest("[hidden]"))
      return;
    const gridTop = this.m_grid.getBoundingClientRect().top;
    const from = -gridTop - OVERSCAN_PX;
    const to = -gridTop + window.innerHeight + OVERSCAN_PX;
    let lo = 0, hi = this.m_rows.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.m_rows[mid].top + this.m_rows[mid].height < from)
        lo = mid + 1;
      else
        hi = mid;
    }
    const nodes = [];
    this.m_nextTiles = new Map();
    for (let i = lo; i < this.m_rows.length && this.m_rows[i].top < to; ++i)
      nodes.push(this.rowNode(this.m_rows[i]));
    this.m_grid.replaceChildren(...nodes);
    this.m_tiles = this.m_nextTiles;
  }

  rowNode(row) {
    const node = this.rowContent(row);
    node.style.top = `${row.top}px`;  // CSSOM: the page's policy forbids style attributes
    return node;
  }

  rowContent(row) {
    if (row.head) {
      const h = row.head;
      if (h.kind === "problems")
        return el("h3", { class: "row head problems" }, t("problems_head", { n: h.n }));
      const status = h.host ? h.site.bridges.get(h.host) : undefined;
      const bridge = h.host
        ? el("span", { class: `bridge-status ${status ?? "unknown"}`, dataset: { host: h.host } },
          `${t("bridge")} ${h.host}: ${status ? t(status) : t("unknown")}`)
        : null;
      return el("h3", { class: "row head group", dataset: { site: h.site.name, host: h.host } },
        el("span", { class: "site-name", title: h.site.name }, t("site_label", { site: h.site.name })), " ", bridge,
        el("span", { class: "n" }, ` · ${t("n_controllers", { n: h.n })}`));
    }
    return el("div", { class: "row tiles" }, ...row.tiles.map((c) => this.tile(c, row.area)));
  }

  // A tile on screen stays the same node while it stays on screen (moved, updated in place), so
  // that a pointer on it or a reference to it survives the updates.
  tile(c, area) {
    const key = `${area}\n${c.key}`;
    let tile = this.m_tiles.get(key);
    if (!tile) {
      const why = el("span", { class: "why" });
      tile = { why, node: el("a", { href: controllerHash(c), dataset: { site: c.site, id: c.id, area } },
        el("span", { class: "tid" }, c.id), why) };
    }
    this.m_nextTiles.set(key, tile);
    const reason = reasonText(c);
    const { node } = tile;
    if (node.dataset.state !== c.state) {
      node.className = `tile s-${c.state}`;
      node.dataset.state = c.state;
    }
    setText(tile.why, reason);
    const title = `${c.site}/${c.id}\n${stateWord(c.state)}: ${reason}`;
    if (node.title !== title)
      node.title = title;
    return node;
  }
}
