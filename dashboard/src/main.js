// The dashboard: logs in to the broker over WebSockets, follows the bridge's topics and shows the
// plant. The password lives only in this page's memory: never stored, never in a URL.

import mqtt from "mqtt";
import { CONTROLLER_LEAVES, CPlant, KNOWN_STATES, PLANT_SUBSCRIPTIONS, siteProblem, sizeLimitOf } from "./plant_model.js";
import { CDoor, CDoorSocket } from "./door.js";
import { CAlarms } from "./alarms.js";
import { CCommandTracker } from "./commands.js";
import { CPlantView } from "./plant_view.js";
import { CControllerView } from "./controller_view.js";
import { CEventsView } from "./events_view.js";
import { chooseLanguage, setLanguage, language, t } from "./texts.js";
import { el } from "./dom.js";

const $ = (id) => document.getElementById(id);
const SETTINGS_KEY = "orvex-dashboard";
const FLUSH_GAP_MS = 100;
// The retained plant has come in when no summary or status has arrived for this long after the
// subscription was granted; until then a controller not yet heard is "loading", not "unknown".
const SETTLE_MS = 500;
const RECLASSIFY_MS = 1000;  // a summary turns stale with time alone, and the time texts tick
// The broker is asked to answer within this (MQTT.js pings after it, and gives up at 1.5 times
// it): a page that cannot hear the broker says so within 4.5 s.
const KEEPALIVE_S = 3;
const OFFLINE_NEWS_MS = 1000;
// The largest packet the broker may send the page (MQTT 5 Maximum Packet Size): mosquitto drops a
// larger one for this client instead of sending it. Its WebSockets output goes out at about 40 KB
// a second (2.0.11), so that one 250 KB message would hold every later one up for 6 s. A
// controller's state (about 5 KB) is the largest the page needs.
const MAX_PACKET = 10240;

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
    this.m_tracker = new CCommandTracker((topic, text, expiryS, onAck) => this.publish(topic, text, expiryS, onAck));
    this.m_alarms = null;
    this.m_tick = false;
    this.m_fromMessages = false;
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
    // The wall display: read only, large, connected at once with the remembered URL and the
    // user of the address (an account that needs no password, see the documentation).
    const wall = new URLSearchParams(location.search);
    if (wall.has("wall")) {
      document.body.classList.add("wall");
      $("readonly").checked = true;
      if (wall.get("user") !== null)
        $("user").value = wall.get("user");
      if (wall.get("site") !== null)
        $("site").value = wall.get("site");
      $("password").value = "";
      this.logIn();
      return;
    }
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
    if (siteProblem(site)) {
      $("login-error").textContent = t(siteProblem(site));
      return;
    }
    this.m_readOnly = $("readonly").checked;
    // The wall's own choices (read only, its user) are not the next login's.
    if (!document.body.classList.contains("wall"))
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
    this.m_alarms = new CAlarms($("banner"), this.m_plant, localStorage, SETTINGS_KEY);
    this.connect(url, user, password, site);
    this.route();
    setInterval(() => this.settle(), 100);
    setInterval(() => {
      for (const c of this.m_plant.controllers())
        this.m_dirty.add(c);
      this.m_tick = true;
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
      protocolVersion: 5,
      reconnectPeriod: 1000,
      connectTimeout: 5000,
      keepalive: KEEPALIVE_S,
      properties: { maximumPacketSize: MAX_PACKET },
      resubscribe: false,  // each connection subscribes afresh (see "connect")
      createWebsocket: (address, protocols) => new CDoorSocket(address, protocols, new CDoor(sizeLimitOf, true)),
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
      this.m_plant.blindSince = null;
      this.m_subscribed = false;
      this.markAll();
      this.subscribePlant();
      this.m_followed = [];
      this.m_followedKey = null;
      this.follow(this.m_controllerView?.controller ?? null);
    });
    client.on("reconnect", () => {
      nAttempt += 1;
      this.showConnection(["conn_reconnecting", { n: nAttempt }], "reconnecting");
    });
    client.on("close", () => {
      this.lostBroker();
      if (this.m_lastState === "connected")
        this.showConnection(["conn_reconnecting", { n: nAttempt + 1 }], "reconnecting");
    });
    client.on("error", (error) => {
      // A refused login is not cured by trying again (MQTT 3.1.1 and 5 codes).
      if (error && [4, 5, 134, 135].includes(error.code)) {
        client.end(true);
        this.showConnection(["conn_refused", { message: error.message }], "refused");
      }
    });
    client.on("message", (topic, payload, packet) => this.onMessage(topic, payload, Boolean(packet && packet.retain)));
  }

  // Every filter under the chosen site (or all); the bridges' statuses of every site, so that the
  // sites on the broker are known (a mistyped site is told, not taken for an empty broker).
  subscribePlant() {
    const client = this.m_client;
    const prefix = this.m_site ? `orvex/${this.m_site}/` : "orvex/+/";
    const filters = PLANT_SUBSCRIPTIONS.map(([filter, qos]) => [filter === "bridge/+/status" ? `orvex/+/${filter}` : prefix + filter, { qos }]);
    client.subscribe(Object.fromEntries(filters), () => {
      this.m_subscribed = true;
      this.m_lastPlantMessage = performance.now();
    });
    this.m_plantFilters = filters.map(([filter]) => filter);
  }

  // Another site, from those found: the plant is followed again from the start.
  chooseSite(site) {
    if (this.m_client?.connected && this.m_plantFilters)
      this.m_client.unsubscribe(this.m_plantFilters);
    this.m_site = site;
    let saved = {};
    try {
      saved = JSON.parse(localStorage.getItem(SETTINGS_KEY) || "{}");
    } catch {
      saved = {};
    }
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ ...saved, site }));
    this.m_plant.forget();
    this.m_subscribed = false;
    this.m_plantView.showSiteNote(site, [site]);
    this.markAll();
    if (this.m_client?.connected)
      this.subscribePlant();
  }

  // From the moment the broker is not heard: nothing shown is current, no command can go, and
  // what waited for an answer is not sent again by the client after a reconnection.
  lostBroker() {
    if (this.m_plant.blindSince !== null)
      return;
    this.m_plant.blindSince = Date.now();
    this.m_tracker.abandonAll();
    const client = this.m_client;
    if (client)
      for (const [id, pending] of Object.entries(client.outgoing))
        if (pending && pending.cmd === "publish")
          client.removeOutgoingMessage(Number(id));
    this.markAll();
  }

  showConnection([key, values], state = "connecting") {
    this.m_lastConnection = [key, values];
    this.m_lastState = state;
    const node = $("connection");
    if (this.m_plant.blindSince !== null && state !== "connected")
      values = { ...values, since: new Date(this.m_plant.blindSince).toLocaleTimeString() };
    node.textContent = t(state !== "connected" && this.m_plant.blindSince !== null ? `${key}_since` : key, values);
    node.dataset.state = state;
    document.body.dataset.connection = state;
  }

  publish(topic, text, expiryS, onAck) {
    if (!this.m_client || !this.m_client.connected || this.m_plant.blindSince !== null)
      return false;
    this.m_client.publish(topic, text, { qos: 1, properties: { messageExpiryInterval: expiryS } }, onAck);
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
    this.m_fromMessages = true;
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
      if (this.m_notFound && this.m_notFound === change.controller.key)
        this.route();
    } else if (change.kind === "removed") {
      this.m_plantDirty = true;
    } else if (change.kind === "site") {
      for (const c of this.m_plant.site(change.site).controllers.values())
        this.m_dirty.add(c);
      this.m_plantDirty = true;
      // A bridge that goes offline is one event, not one per controller (`was` is what this
      // connection heard before).
      if (change.host && change.was && change.now && change.was !== change.now)
        this.m_eventsView.add(change.site, change.host, { event: `bridge_${change.now}`, bridge: true,
          timestamp: new Date().toISOString() });
    } else if (change.kind === "channels") {
      if (view && view.controller === change.controller) {
        view.addChannels(change.channels);
        this.m_dirty.add(change.controller);
      }
    } else if (change.kind === "event") {
      this.m_eventsView.add(change.site, change.id, change.event);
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
    // The gap paces bursts of messages; the clock's tick does not hold a message back.
    if (this.m_fromMessages)
      this.m_lastFlush = performance.now();
    this.m_fromMessages = false;
    const now = Date.now();
    const view = this.m_controllerView;
    let viewDirty = false;
    for (const c of this.m_dirty) {
      const was = c.state;
      if (this.m_plant.classify(c, now) !== was)
        this.m_plantDirty = true;
      this.announce(c, now);
      viewDirty ||= view?.controller === c;
    }
    this.m_dirty.clear();
    if (viewDirty)
      view.update();
    // The clock alone changes only the texts on screen: the rows are laid out again only when
    // a state changed (10 000 controllers cost a layout that a lamp fault would wait behind).
    const tick = this.m_tick;
    this.m_tick = false;
    if (!this.m_plantDirty && tick)
      this.m_plantView.render();
    if (this.m_plantDirty) {
      this.m_plantDirty = false;
      this.m_plantView.relayout();
      this.updateBanner();
      if (!this.m_plant.loading)
        this.m_plantView.showSiteNote(this.m_site, this.m_plant.sites().filter((x) => x.bridges.size || x.controllers.size)
          .map((x) => x.name), (name) => this.chooseSite(name));
    }
  }

  // A state change is news only between known states, against the last one told: what a lost
  // connection, a broker restart or an offline bridge hides and then shows again unchanged is not
  // news (the connection and the bridge are told once, by themselves). A controller that becomes
  // unknown on its own (no read for too long, its clock ahead) is.
  announce(c, now) {
    if (c.state === "loading")
      return;
    const own = c.state === "unknown" && (c.reason === "r_stale" || c.reason === "r_clock_ahead" || c.reason === "r_never_read");
    if (!KNOWN_STATES.has(c.state) && !own)
      return;
    // A bridge that stops says its controllers offline just before itself: offline is news once
    // it has lasted a second with the bridge still online.
    if (c.state === "offline" && c.announced !== "offline") {
      c.offlineSeen ??= now;
      if (now - c.offlineSeen < OFFLINE_NEWS_MS)
        return;
    } else {
      c.offlineSeen = undefined;
    }
    if (c.announced !== undefined && c.announced !== c.state)
      this.m_eventsView.add(c.site, c.id, { event: "state", state: c.state, timestamp: new Date(now).toISOString() });
    c.announced = c.state;
  }

  updateBanner() {
    this.m_alarms.update(this.m_lastState === "connected" ? null : this.m_plant.blindSince);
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

  // A link's site and id, or null when it does not parse.
  static parseLink(hash) {
    const match = /^#\/c\/([^/]+)\/([^/]+)$/.exec(hash);
    if (!match)
      return null;
    try {
      const [site, id] = [decodeURIComponent(match[1]), decodeURIComponent(match[2])];
      return /[+#/\u0000]/.test(site + id) ? null : { site, id };
    } catch {
      return null;
    }
  }

  route() {
    if (!this.m_plantView)
      return;
    const overview = $("overview");
    const detail = $("detail");
    this.m_notFound = null;
    const link = location.hash.startsWith("#/c/") ? CDashboard.parseLink(location.hash) : undefined;
    const c = link ? this.m_plant.controller(link.site, link.id) : null;
    if (link !== undefined && !c) {
      // Shown as what it is; no controller is made of it (it appears when its summary does).
      this.follow(null);
      this.m_controllerView = null;
      this.m_notFound = link ? `${link.site}/${link.id}` : null;
      detail.replaceChildren(el("section", { class: "not-found" }, el("a", { href: "#/", class: "back" }, t("back")),
        el("p", { class: "error" }, link ? t("link_no_controller", { site: link.site, id: link.id }) : t("link_invalid"))));
      overview.hidden = true;
      detail.hidden = false;
      return;
    }
    if (c) {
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
      this.m_plantView.restoreScroll();
      overview.hidden = false;
      this.m_plantView.relayout();
    }
  }
}

new CDashboard().start();
