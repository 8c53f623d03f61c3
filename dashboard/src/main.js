// The dashboard: logs in to the broker over WebSockets, follows the bridge's topics and shows the
// plant. The password lives only in this page's memory: never stored, never in a URL.

import mqtt from "mqtt";
import { CONTROLLER_LEAVES, CPlant, PLANT_SUBSCRIPTIONS } from "./plant_model.js";
import { CCommandTracker } from "./commands.js";
import { CPlantView } from "./plant_view.js";
import { CControllerView } from "./controller_view.js";
import { CEventsView } from "./events_view.js";
import { chooseLanguage, setLanguage, language, t } from "./texts.js";

const $ = (id) => document.getElementById(id);
const SETTINGS_KEY = "orvex-dashboard";
const FLUSH_GAP_MS = 100;
// The retained plant has come in when no summary or status has arrived for this long after the
// subscription was granted; until then a controller not yet heard is "loading", not "unknown".
const SETTLE_MS = 500;
const RECLASSIFY_MS = 5000;  // a summary turns stale with time alone

class CDashboard {
  constructor() {
    this.m_plant = new CPlant();
    this.m_client = null;
    this.m_readOnly = false;
    this.m_dirty = new Set();
    this.m_plantDirty = false;
    this.m_frame = 0;
    this.m_lastFlush = -Infinity;
    this.m_lastConnection = null;
    this.m_lastState = null;
    this.m_followed = [];     // the open controller's topics
    this.m_followedKey = null;
    this.m_subscribed = false;
    this.m_lastPlantMessage = 0;
    this.m_site = "";
    this.m_plantView = null;
    this.m_controllerView = null;
    this.m_eventsView = null;
    this.m_historyUrl = null;
    this.m_tracker = new CCommandTracker((topic, text) => this.publish(topic, text));
  }

  async start() {
    setLanguage(chooseLanguage(localStorage.getItem(`${SETTINGS_KEY}-lang`), navigator.languages));
    $("lang").addEventListener("click", () => this.switchLanguage());
    $("logout").addEventListener("click", () => this.logOut());
    $("login").addEventListener("submit", (e) => {
      e.preventDefault();
      this.logIn();
    });
    window.addEventListener("hashchange", () => this.route());
    this.relabelStatic();
    await this.presetForm();
    $("login-view").hidden = false;
  }

  // config.json beside the page may preset the URL and the site; the last login's entries win.
  async presetForm() {
    let preset = {};
    try {
      const answer = await fetch("config.json", { cache: "no-store" });
      if (answer.ok)
        preset = await answer.json();
    } catch {
      // No preset: the page is still usable.
    }
    let saved = {};
    try {
      saved = JSON.parse(localStorage.getItem(SETTINGS_KEY) || "{}");
    } catch {
      saved = {};
    }
    const defaultUrl = location.protocol.startsWith("http")
      ? `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/` : "ws://localhost:8080/";
    // A URL with credentials in it, left by an older page, is neither used nor kept.
    if (saved.url && CDashboard.urlProblem(saved.url)) {
      delete saved.url;
      localStorage.setItem(SETTINGS_KEY, JSON.stringify(saved));
    }
    $("url").value = saved.url || preset.url || defaultUrl;
    $("site").value = saved.site ?? preset.site ?? "";
    $("user").value = saved.user || "";
    $("readonly").checked = saved.read_only ?? Boolean(preset.read_only);
    // Longer history (Prometheus, with the metrics of the bridge): a link per controller page.
    if (typeof preset.history_url === "string" && /^https?:\/\//i.test(preset.history_url))
      this.m_historyUrl = preset.history_url;
  }

  relabelStatic() {
    document.title = t("title");
    for (const node of document.querySelectorAll("[data-text]"))
      node.textContent = t(node.dataset.text);
    $("lang").textContent = t("language");
  }

  switchLanguage() {
    const code = language() === "zh" ? "en" : "zh";
    localStorage.setItem(`${SETTINGS_KEY}-lang`, code);
    setLanguage(code);
    this.relabelStatic();
    this.m_plantView?.relabel();
    this.m_eventsView?.relabel();
    this.m_controllerView?.relabel();
    this.m_plantDirty = true;
    this.schedule();
    // The words change, the connection's state does not.
    if (this.m_lastConnection)
      this.showConnection(this.m_lastConnection, this.m_lastState);
  }

  // A broker URL as the page accepts it: ws:// or wss://, and never with a user or password in it
  // (it would be remembered with the URL). Returns the text key of the problem, or null.
  static urlProblem(url) {
    let parsed;
    try {
      parsed = new URL(url);
    } catch {
      return "url_invalid";
    }
    if (parsed.protocol !== "ws:" && parsed.protocol !== "wss:")
      return "url_invalid";
    if (parsed.username || parsed.password || /^wss?:\/\/[^/?#]*@/i.test(url))
      return "url_credentials";
    return null;
  }

  logIn() {
    const url = $("url").value.trim();
    const problem = CDashboard.urlProblem(url);
    if (problem) {
      $("login-error").textContent = t(problem);
      $("url").value = "";
      return;
    }
    const user = $("user").value.trim();
    const site = $("site").value.trim();
    this.m_readOnly = $("readonly").checked;
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ url, user, site, read_only: this.m_readOnly }));
    const password = $("password").value;
    $("password").value = "";
    $("login-error").textContent = "";
    $("login-view").hidden = true;
    $("app").hidden = false;
    $("readonly-badge").hidden = !this.m_readOnly;
    document.body.dataset.readOnly = this.m_readOnly;
    this.m_plantView = new CPlantView($("plant"), this.m_plant);
    this.m_eventsView = new CEventsView($("events"));
    this.connect(url, user, password, site);
    this.route();
    setInterval(() => this.settle(), 100);
    setInterval(() => {
      for (const c of this.m_plant.controllers())
        this.m_dirty.add(c);
      this.schedule();
    }, RECLASSIFY_MS);
  }

  logOut() {
    this.m_client?.end(true);
    this.m_client = null;
    location.hash = "";
    location.reload();
  }

  connect(url, user, password, site) {
    this.m_site = site;
    const options = {
      clientId: `orvex-dashboard-${crypto.getRandomValues(new Uint32Array(2)).join("")}`,
      clean: true,
      reconnectPeriod: 1000,
      connectTimeout: 5000,
      keepalive: 10,
      resubscribe: false,  // each connection subscribes afresh (see "connect")
    };
    if (user)
      options.username = user;
    if (password)
      options.password = password;
    this.showConnection(["conn_connecting", {}]);
    const client = mqtt.connect(url, options);
    this.m_client = client;
    let nAttempt = 0;
    client.on("connect", () => {
      nAttempt = 0;
      this.showConnection(["conn_connected", {}], "connected");
      // Nothing heard before holds until it is heard again on this connection.
      this.m_plant.forget();
      this.m_subscribed = false;
      this.markAll();
      const prefix = site ? `orvex/${site}/` : "orvex/+/";
      client.subscribe(Object.fromEntries(PLANT_SUBSCRIPTIONS.map(([filter, qos]) => [prefix + filter, { qos }])), () => {
        this.m_subscribed = true;
        this.m_lastPlantMessage = performance.now();
      });
      this.m_followed = [];
      this.m_followedKey = null;
      this.follow(this.m_controllerView?.controller ?? null);
    });
    client.on("reconnect", () => {
      nAttempt += 1;
      this.showConnection(["conn_reconnecting", { n: nAttempt }], "reconnecting");
    });
    client.on("close", () => {
      if (this.m_lastState === "connected")
        this.showConnection(["conn_reconnecting", { n: nAttempt + 1 }], "reconnecting");
    });
    client.on("error", (error) => {
      // A refused login is not cured by trying again.
      if (error && (error.code === 4 || error.code === 5)) {
        client.end(true);
        this.showConnection(["conn_refused", { message: error.message }], "refused");
      }
    });
    client.on("message", (topic, payload, packet) => this.onMessage(topic, payload, Boolean(packet && packet.retain)));
  }

  showConnection([key, values], state = "connecting") {
    this.m_lastConnection = [key, values];
    this.m_lastState = state;
    const node = $("connection");
    node.textContent = t(key, values);
    node.dataset.state = state;
    document.body.dataset.connection = state;
  }

  publish(topic, text) {
    if (!this.m_client || !this.m_client.connected)
      return false;
    this.m_client.publish(topic, text, { qos: 1 });
    return true;
  }

  markAll() {
    for (const c of this.m_plant.controllers())
      this.m_dirty.add(c);
    this.m_plantDirty = true;
    this.schedule();
  }

  settle() {
    if (!this.m_plant.loading || !this.m_subscribed || performance.now() - this.m_lastPlantMessage < SETTLE_MS)
      return;
    this.m_plant.loading = false;
    this.markAll();
  }

  onMessage(topic, payload, retained) {
    const change = this.m_plant.apply(topic, payload, retained);
    if (!change) {
      this.m_plantDirty ||= this.m_plant.nIgnored > 0;
      return;
    }
    const view = this.m_controllerView;
    if (change.kind === "controller" || change.kind === "site")
      this.m_lastPlantMessage = performance.now();
    if (change.kind === "controller") {
      this.m_dirty.add(change.controller);
      this.m_plantDirty = true;
    } else if (change.kind === "removed") {
      this.m_plantDirty = true;
    } else if (change.kind === "site") {
      for (const c of this.m_plant.site(change.site).controllers.values())
        this.m_dirty.add(c);
      this.m_plantDirty = true;
    } else if (change.kind === "channels") {
      if (view && view.controller === change.controller) {
        view.addChannels(change.channels);
        this.m_dirty.add(change.controller);
      }
    } else if (change.kind === "event") {
      this.m_eventsView.add(change.controller.site, change.controller.id, change.event);
    } else if (change.kind === "response") {
      this.m_tracker.onResponse(change.topic, change.response);
    }
    this.schedule();
  }

  // Updates go out with the next frame, however many messages came in it; during a burst (the
  // retained plant on connection) at most every FLUSH_GAP_MS, so the page lays itself out a few
  // times a second rather than at every frame.
  schedule() {
    if (this.m_frame)
      return;
    const wait = this.m_lastFlush + FLUSH_GAP_MS - performance.now();
    this.m_frame = -1;
    const frame = () => requestAnimationFrame(() => this.flush());
    if (wait > 0)
      setTimeout(frame, wait);
    else
      frame();
  }

  flush() {
    this.m_frame = 0;
    this.m_lastFlush = performance.now();
    const now = Date.now();
    const view = this.m_controllerView;
    let viewDirty = false;
    for (const c of this.m_dirty) {
      const [was, settled] = [c.state, c.settled];
      if (this.m_plant.classify(c, now) !== was) {
        this.m_plantDirty = true;
        // A change seen live is an event; the first word after a (re)connection is not.
        if (settled && was !== "loading" && c.state !== "loading")
          this.m_eventsView.add(c.site, c.id, { event: "state", state: c.state, timestamp: new Date(now).toISOString() });
      }
      viewDirty ||= view?.controller === c;
    }
    this.m_dirty.clear();
    if (viewDirty)
      view.update();
    if (this.m_plantDirty) {
      this.m_plantDirty = false;
      this.m_plantView.relayout();
      this.updateBanner();
    }
  }

  updateBanner() {
    const faulty = [...this.m_plant.controllers()].filter((c) => c.state === "lamp_fault")
      .sort((a, b) => (a.key < b.key ? -1 : 1));
    const banner = $("banner");
    banner.hidden = faulty.length === 0;
    if (faulty.length === 0)
      return;
    const shown = faulty.slice(0, 10).map((c) => t("banner_item", { id: c.id, list: c.summary.lampFaults.join(", ") }));
    const more = faulty.length > shown.length ? ` (+${faulty.length - shown.length})` : "";
    banner.textContent = t("banner", { list: shown.join("; ") + more });
  }

  // Only the open controller's channels, state and responses are followed.
  follow(c) {
    const key = c ? c.key : null;
    if (key === this.m_followedKey || !this.m_client)
      return;
    if (this.m_followed.length)
      this.m_client.unsubscribe(this.m_followed);
    this.m_followed = c ? CONTROLLER_LEAVES.map(([leaf]) => `orvex/${c.site}/${c.id}/${leaf}`) : [];
    if (c)
      this.m_client.subscribe(Object.fromEntries(CONTROLLER_LEAVES.map(([leaf, qos]) => [`orvex/${c.site}/${c.id}/${leaf}`, { qos }])));
    this.m_followedKey = key;
  }

  route() {
    if (!this.m_plantView)
      return;
    const match = /^#\/c\/([^/]+)\/([^/]+)$/.exec(location.hash);
    const overview = $("overview");
    const detail = $("detail");
    if (match) {
      const site = decodeURIComponent(match[1]);
      const id = decodeURIComponent(match[2]);
      const c = this.m_plant.controllerOrNew(site, id);
      this.m_plant.classify(c);
      if (this.m_controllerView?.controller !== c) {
        const send = this.m_readOnly ? null : (ctrl, fields, show) => this.m_tracker.send(ctrl, fields, show);
        this.m_controllerView = new CControllerView(detail, this.m_plant, c, send, this.m_historyUrl);
      } else {
        this.m_controllerView.update();
      }
      this.follow(c);
      overview.hidden = true;
      detail.hidden = false;
    } else {
      this.follow(null);
      this.m_controllerView = null;
      detail.replaceChildren();
      detail.hidden = true;
      overview.hidden = false;
      this.m_plantView.relayout();
    }
  }
}

new CDashboard().start();
