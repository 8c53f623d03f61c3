// The plant as a dense grid of tiles: counts, filters, the problems first, then every controller
// grouped by site and bridge. Only the rows on screen are in the document (a plant of 10 000 keeps
// a few hundred nodes); the layout is a list of rows with their offsets, rebuilt when data or
// filters change, and cut to the screen on every scroll.

import { PROBLEM_STATES, STATES, naturalCompare } from "./plant_model.js";
import { el, setText, controllerHash } from "./dom.js";
import { t } from "./texts.js";

const TILE_W = 172;
const TILE_H = 52;
const TABLE_ROW_H = 26;
const ID_SHOWN = 22;  // longer ids are shortened in the middle, where ids of one plant differ
const GAP = 4;
const HEAD_H = 30;
const OVERSCAN_PX = 400;
const SEVERITY = new Map(STATES.map((s, i) => [s, i]));

function byId(a, b) {
  return naturalCompare(a.id, b.id);
}

function bySeverity(a, b) {
  return SEVERITY.get(a.state) - SEVERITY.get(b.state) || naturalCompare(a.site, b.site) || byId(a, b);
}

export function shortId(id, shown = ID_SHOWN) {
  if (id.length <= shown)
    return id;
  const head = Math.ceil((shown - 1) / 2);
  return `${id.slice(0, head)}…${id.slice(id.length - (shown - 1 - head))}`;
}

function clock(ms) {
  return new Date(ms).toLocaleTimeString();
}

// The columns of the table view, with the text each cell (and the CSV) shows.
const COLUMNS = [
  ["site", (c) => c.site],
  ["id", (c) => c.id],
  ["state", (c) => `${stateWord(c.state)}: ${reasonText(c)}`],
  ["last_read", (c) => (c.summary?.lastRead ? new Date(c.summary.lastRead).toISOString() : "")],
  ["bridge", (c) => c.summary?.bridge ?? ""],
];

function csvField(text) {
  // A leading = + - @ would be a formula to a spreadsheet: quoted with a tick.
  const safe = /^[=+\-@\t\r]/.test(text) ? `'${text}` : text;
  return /[",\n\r]/.test(safe) ? `"${safe.replace(/"/g, '""')}"` : safe;
}

export function stateWord(state) {
  return t(`st_${state}`);
}

export function reasonText(c) {
  const detail = c.reasonDetail || {};
  const text = t(c.reason, detail.since !== undefined ? { ...detail, time: clock(detail.since) } : detail);
  if (c.staleFaults)
    return `${text} · ${t("stale_faults", { list: c.staleFaults.join(", ") })}`;
  return text;
}

export class CPlantView {
  constructor(root, plant) {
    this.m_root = root;
    this.m_plant = plant;
    this.m_rows = [];        // {top, height, head?: {...}} or {top, height, tiles: [c], area}
    this.m_height = 0;
    this.m_columns = 1;
    this.m_filter = { text: "", state: "all", site: "all" };
    this.m_mode = "tiles";
    this.m_sort = { key: "site", up: true };
    this.m_order = [];       // the controllers shown, in order (the table, the CSV, keyboard moves)
    this.m_onSite = null;    // choose(site) for a site that is not on the broker
    this.m_siteNames = "";
    this.m_frame = 0;
    this.m_tiles = new Map();  // area and controller -> the tile on screen
    this.m_nextTiles = null;
    this.m_counts = {};
    for (const key of ["controllers", "known", "online", "lamp_faults", "offline", "unknown", "loading", "ignored"])
      this.m_counts[key] = el("span", { class: `count ${key}`, dataset: { count: key } });
    this.m_loading = el("span", { class: "loading-note" });
    this.m_search = el("input", { id: "search", type: "search", spellcheck: "false", autocomplete: "off" });
    this.m_state = el("select", { id: "state-filter" });
    this.m_site = el("select", { id: "site-filter" });
    this.m_labels = ["filter_search", "filter_state", "filter_site"].map((k) => el("span", { dataset: { text: k } }));
    this.m_modeButton = el("button", { type: "button", id: "view-mode", onclick: () => this.setMode(this.m_mode === "tiles" ? "table" : "tiles") });
    this.m_csv = el("button", { type: "button", id: "export-csv", onclick: () => this.exportCsv() });
    this.m_grid = el("div", { class: "grid", role: "list" });
    this.m_grid.addEventListener("keydown", (e) => this.onKey(e));
    this.m_empty = el("p", { class: "empty" });
    this.m_siteNote = el("div", { class: "site-note", hidden: "" });
    this.m_search.addEventListener("input", () => this.setFilter("text", this.m_search.value.trim().toLowerCase()));
    this.m_state.addEventListener("change", () => this.setFilter("state", this.m_state.value));
    this.m_site.addEventListener("change", () => this.setFilter("site", this.m_site.value));
    root.replaceChildren(
      el("div", { class: "counts", "aria-live": "polite" }, ...Object.values(this.m_counts), this.m_loading),
      this.m_siteNote,
      el("div", { class: "filters" },
        el("label", {}, this.m_labels[0], " ", this.m_search),
        el("label", {}, this.m_labels[1], " ", this.m_state),
        el("label", {}, this.m_labels[2], " ", this.m_site), this.m_modeButton, this.m_csv),
      this.m_empty, this.m_grid);
    this.m_onScroll = () => this.scheduleRender();
    window.addEventListener("scroll", this.m_onScroll, { passive: true });
    window.addEventListener("resize", () => this.relayout());
    this.relabel();
  }

  relabel() {
    this.m_search.placeholder = t("search");
    for (const label of this.m_labels)
      label.textContent = t(label.dataset.text);
    this.m_modeButton.textContent = this.m_mode === "tiles" ? t("view_table") : t("view_tiles");
    this.m_csv.textContent = t("export_csv");
    const states = ["all", "problems", ...STATES];
    this.m_state.replaceChildren(...states.map((s) =>
      el("option", { value: s }, s === "all" ? t("all_states") : s === "problems" ? t("problems") : stateWord(s))));
    this.m_state.value = this.m_filter.state;
    this.m_siteNames = "";
    this.relayout();
  }

  setMode(mode) {
    this.m_mode = mode;
    this.m_root.dataset.mode = mode;
    this.m_modeButton.textContent = mode === "tiles" ? t("view_table") : t("view_tiles");
    this.relayout();
  }

  setSort(key) {
    this.m_sort = { key, up: this.m_sort.key === key ? !this.m_sort.up : true };
    this.relayout();
  }

  // What the table shows, as it is sorted and filtered.
  csv() {
    const lines = [COLUMNS.map(([key]) => key).join(",")];
    for (const [c] of this.m_order)
      lines.push(COLUMNS.map(([, text]) => csvField(text(c))).join(","));
    return `${lines.join("\r\n")}\r\n`;
  }

  exportCsv() {
    const url = URL.createObjectURL(new Blob([this.csv()], { type: "text/csv" }));
    const link = el("a", { href: url, download: "orvex-plant.csv" });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }

  // The chosen site is not among those found: said so, with the sites that are.
  showSiteNote(site, found, choose) {
    if (!site || found.includes(site) || found.length === 0) {
      this.m_siteNote.hidden = true;
      return;
    }
    const key = JSON.stringify([site, found]);
    if (this.m_siteNote.dataset.key === key && !this.m_siteNote.hidden)
      return;
    this.m_siteNote.dataset.key = key;
    this.m_siteNote.hidden = false;
    this.m_siteNote.replaceChildren(el("span", {}, t("site_not_found", { site })), " ",
      ...found.map((name) => el("button", { type: "button", class: "choose-site", dataset: { site: name }, onclick: () => choose(name) }, name)));
  }

  restoreScroll() {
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
    if (f.text && !c.id.toLowerCase().includes(f.text) && !c.site.toLowerCase().includes(f.text)
        && !(c.summary?.bridge ?? "").toLowerCase().includes(f.text))
      return false;
    if (f.state === "problems")
      return PROBLEM_STATES.has(c.state) && c.state !== "loading";
    return f.state === "all" || c.state === f.state;
  }

  // Counts, order and rows from the plant as it is now; then what is on screen.
  relayout() {
    const plant = this.m_plant;
    const counts = { controllers: 0, known: 0, online: 0, lamp_faults: 0, offline: 0, unknown: 0, loading: 0 };
    const shown = [];
    const problems = [];
    const groups = [];
    this.updateSiteFilter();
    for (const site of plant.sites()) {
      const byBridge = new Map();
      for (const c of site.controllers.values()) {
        counts.controllers += 1;
        if (plant.isAvailable(c))
          counts.online += 1;
        if (c.state === "offline" || plant.isAvailable(c))
          counts.known += 1;
        if (c.state === "lamp_fault" || c.staleFaults)
          counts.lamp_faults += 1;
        if (c.state === "offline")
          counts.offline += 1;
        else if (c.state === "unknown" || c.state === "loading")
          counts[c.state] += 1;
        if (!this.matches(c))
          continue;
        shown.push(c);
        if (PROBLEM_STATES.has(c.state) && c.state !== "loading")
          problems.push(c);
        const host = c.summary?.bridge ?? "";
        if (!byBridge.has(host))
          byBridge.set(host, []);
        byBridge.get(host).push(c);
      }
      for (const host of [...byBridge.keys()].sort(naturalCompare))
        groups.push({ site, host, list: byBridge.get(host).sort(byId) });
    }
    // The plant the bridges say they serve, when that is more than the page has heard of.
    const expected = Math.max(plant.expected(), counts.controllers);
    const blind = plant.blindSince !== null ? clock(plant.blindSince) : null;
    for (const [key, n] of Object.entries(counts)) {
      const blindText = blind && key !== "controllers" && key !== "known" && key !== "loading";
      setText(this.m_counts[key], key === "known" ? t("n_known", { n, m: expected })
        : blindText ? t("count_blind", { what: t(`w_${key}`), time: blind }) : t(`n_${key}`, { n }));
      this.m_counts[key].dataset.n = n;
      this.m_counts[key].dataset.blind = Boolean(blindText);
    }
    this.m_counts.known.dataset.m = expected;
    this.m_counts.loading.hidden = counts.loading === 0;
    setText(this.m_counts.ignored, t("n_ignored", { n: plant.nIgnored }));
    this.m_counts.ignored.dataset.n = plant.nIgnored;
    this.m_counts.ignored.hidden = plant.nIgnored === 0;
    setText(this.m_loading, plant.loading ? t("loading") : "");
    this.m_root.dataset.loading = plant.loading;

    if (this.m_mode === "table") {
      this.layoutTable(shown);
      setText(this.m_empty, shown.length ? "" : counts.controllers === 0 ? (plant.loading ? t("loading") : t("no_controllers")) : t("no_match"));
      this.m_empty.hidden = shown.length > 0;
      this.render();
      return;
    }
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
    this.m_order = rows.filter((r) => r.tiles).flatMap((r) => r.tiles.map((c) => [c, r.area]));
    this.m_rows = rows;
    this.m_height = top;
    this.m_grid.style.height = `${top}px`;
    setText(this.m_empty, counts.controllers === 0
      ? (plant.loading ? t("loading") : t("no_controllers")) : rows.length ? "" : t("no_match"));
    this.m_empty.hidden = rows.length > 0;
    this.render();
  }

  layoutTable(list) {
    const [key, up] = [this.m_sort.key, this.m_sort.up];
    const text = Object.fromEntries(COLUMNS)[key];
    list.sort((a, b) => (naturalCompare(text(a), text(b)) || naturalCompare(a.site, b.site) || byId(a, b)) * (up ? 1 : -1));
    const rows = [{ top: 0, height: TABLE_ROW_H, tableHead: true }];
    let top = TABLE_ROW_H;
    for (const c of list) {
      rows.push({ top, height: TABLE_ROW_H, controller: c });
      top += TABLE_ROW_H;
    }
    this.m_order = list.map((c) => [c, "table"]);
    this.m_rows = rows;
    this.m_height = top;
    this.m_grid.style.height = `${top}px`;
  }

  // Tab and the arrows move over every tile of the list, not only those drawn: the next one is
  // drawn and focused.
  onKey(e) {
    const keys = { Tab: e.shiftKey ? -1 : 1, ArrowRight: 1, ArrowLeft: -1, ArrowDown: this.m_mode === "tiles" ? this.m_columns : 1,
      ArrowUp: this.m_mode === "tiles" ? -this.m_columns : -1 };
    const step = keys[e.key];
    const at = e.target.closest?.("[data-id]");
    if (!step || !at)
      return;
    const index = this.m_order.findIndex(([c, area]) => c.site === at.dataset.site && c.id === at.dataset.id && area === at.dataset.area);
    const next = index + step;
    if (index < 0 || next < 0 || next >= this.m_order.length)
      return;  // out of the list: the browser's own Tab goes on to the next control
    e.preventDefault();
    this.focusAt(next);
  }

  focusAt(index) {
    const [c, area] = this.m_order[index];
    const row = this.m_rows.find((r) => (r.tiles && r.area === area && r.tiles.includes(c)) || r.controller === c);
    if (row) {
      const gridTop = this.m_grid.getBoundingClientRect().top + window.scrollY;
      const y = gridTop + row.top;
      if (y < window.scrollY + 40 || y + row.height > window.scrollY + window.innerHeight)
        window.scrollTo(0, Math.max(0, y - window.innerHeight / 3));
      this.render();
    }
    const node = this.m_tiles.get(`${area}\n${c.key}`)?.node;
    node?.focus({ preventScroll: true });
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
    // A focused tile keeps the focus while the rows around it are drawn again (moving it into a
    // new row takes the focus from it).
    const focused = document.activeElement;
    const keep = focused && this.m_grid.contains(focused) ? focused : null;
    const nodes = [];
    this.m_nextTiles = new Map();
    // The table's head stays first, whatever is on screen.
    if (this.m_rows[0]?.tableHead && lo > 0)
      nodes.push(this.rowNode(this.m_rows[0]));
    for (let i = lo; i < this.m_rows.length && this.m_rows[i].top < to; ++i)
      nodes.push(this.rowNode(this.m_rows[i]));
    this.m_grid.replaceChildren(...nodes);
    this.m_tiles = this.m_nextTiles;
    if (keep && keep.isConnected && document.activeElement !== keep)
      keep.focus({ preventScroll: true });
  }

  rowNode(row) {
    const node = this.rowContent(row);
    node.style.top = `${row.top}px`;  // CSSOM: the page's policy forbids style attributes
    return node;
  }

  rowContent(row) {
    if (row.tableHead)
      return el("div", { class: "row thead", role: "row" }, ...COLUMNS.map(([key]) => el("button", {
        type: "button", class: `th col-${key}${this.m_sort.key === key ? (this.m_sort.up ? " up" : " down") : ""}`,
        dataset: { sort: key }, onclick: () => this.setSort(key),
      }, t(`col_${key}`))));
    if (row.controller)
      return this.tableRow(row.controller);
    if (row.head) {
      const h = row.head;
      if (h.kind === "problems")
        return el("h3", { class: "row head problems" }, t("problems_head", { n: h.n }));
      const blind = this.m_plant.blindSince;
      const status = h.host && blind === null ? h.site.bridges.get(h.host) : undefined;
      const bridge = h.host
        ? el("span", { class: `bridge-status ${status ?? "unknown"}`, dataset: { host: h.host } },
          `${t("bridge")} ${h.host}: ${blind !== null ? t("not_known_since", { time: clock(blind) })
            : status ? t(status) : t("unknown")}`)
        : null;
      const health = h.host && blind === null ? this.lineHealth(h.site, h.host) : null;
      return el("h3", { class: "row head group", dataset: { site: h.site.name, host: h.host } },
        el("span", { class: "site-name", title: h.site.name }, t("site_label", { site: h.site.name })), " ", bridge,
        el("span", { class: "n" }, ` · ${t("n_controllers", { n: h.n })}`), health);
    }
    return el("div", { class: "row tiles" }, ...row.tiles.map((c) => this.tile(c, row.area)));
  }

  // The bridge's lines as their diagnostics tell: port problems, the queue, who does not answer.
  lineHealth(site, host) {
    const lines = site.lines.get(host);
    if (!lines || lines.size === 0)
      return null;
    let queue = 0, unreachable = 0;
    const problems = [];
    for (const line of lines.values()) {
      queue += line.queueDepth;
      unreachable += line.unreachable.length;
      if (line.portProblem)
        problems.push(`${line.port}: ${line.portProblem}`);
    }
    const bad = problems.length > 0 || unreachable > 0;
    return el("span", { class: `line-health${bad ? " bad" : ""}`, dataset: { queue, unreachable, problems: problems.length } },
      ` · ${t("line_health", { lines: lines.size, queue, unreachable })}`,
      ...problems.map((p) => ` · ${t("port_problem", { message: p })}`));
  }

  tableRow(c) {
    const key = `table\n${c.key}`;
    let entry = this.m_tiles.get(key);
    if (!entry) {
      const cells = COLUMNS.map(([col]) => el("span", { class: `td col-${col}` }));
      entry = { cells, node: el("a", { class: "row trow", href: controllerHash(c), dataset: { site: c.site, id: c.id, area: "table" } }, ...cells) };
    }
    this.m_nextTiles.set(key, entry);
    COLUMNS.forEach(([, text], i) => setText(entry.cells[i], text(c)));
    entry.node.className = `row trow s-${c.state}`;
    entry.node.dataset.state = c.state;
    return entry.node;
  }

  // A tile on screen stays the same node while it stays on screen (moved, updated in place), so
  // that a pointer on it or a reference to it survives the updates.
  tile(c, area) {
    const key = `${area}\n${c.key}`;
    let tile = this.m_tiles.get(key);
    if (!tile) {
      const why = el("span", { class: "why" });
      tile = { why, node: el("a", { href: controllerHash(c), dataset: { site: c.site, id: c.id, area } },
        el("span", { class: "tsite" }, shortId(c.site)), el("span", { class: "tid" }, shortId(c.id)), why) };
    }
    this.m_nextTiles.set(key, tile);
    const reason = reasonText(c);
    const { node } = tile;
    if (node.dataset.state !== c.state || node.dataset.stale !== String(Boolean(c.staleFaults))) {
      node.className = `tile s-${c.state}${c.staleFaults ? " stale-fault" : ""}`;
      node.dataset.state = c.state;
      node.dataset.stale = Boolean(c.staleFaults);
    }
    setText(tile.why, reason);
    const title = `${c.site}/${c.id}\n${stateWord(c.state)}: ${reason}`;
    if (node.title !== title)
      node.title = title;
    return node;
  }
}
