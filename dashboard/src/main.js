// The dashboard: logs in to the broker over WebSockets, follows the bridge's topics and shows the
// plant. The password lives only in this page's memory: never stored, never in a URL.

import mqtt from "mqtt";
import { CPlant, SUBSCRIPTIONS, stateTopic } from "./plant_model.js";
import { CCommandTracker } from "./commands.js";
import { CPlantView } from "./plant_view.js";
import { CControllerView } from "./controller_view.js";
import { CEventsView } from "./events_view.js";
import { chooseLanguage, setLanguage, language, t } from "./texts.js";

const $ = (id) => document.getElementById(id);
const SETTINGS_KEY = "orvex-dashboard";
const FLUSH_GAP_MS = 100;  // URL, user, site, read-only; never the password

class CDashboard {
  constructor() {
    this.m_plant = new CPlant();
    this.m_client = null;
    this.m_readOnly = false;
    this.m_dirty = new Set();
    this.m_bannerDirty = false;
    this.m_bridgesDirty = null;
    this.m_frame = 0;
    this.m_lastFlush = -Infinity;
    this.m_lastConnection = null;
    this.m_lastState = null;
    this.m_stateTopic = null;
    this.m_plantView = null;
    this.m_controllerView = null;
    this.m_eventsView = null;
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
    $("url").value = saved.url || preset.url || defaultUrl;
    $("site").value = saved.site ?? preset.site ?? "";
    $("user").value = saved.user || "";
    $("readonly").checked = saved.read_only ?? Boolean(preset.read_only);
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
    this.route();
    this.m_bannerDirty = true;
    this.schedule();
    this.showConnection(this.m_lastConnection || ["conn_connecting", {}]);
  }

  logIn() {
    const url = $("url").value.trim();
    if (!/^wss?:\/\//i.test(url)) {
      $("login-error").textContent = t("url_invalid");
      return;
    }
    const user = $("user").value.trim();
    const site = $("site").value.trim();
    this.m_readOnly = $("readonly").checked;
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ url, user, site, read_only: this.m_readOnly }));
    const password = $("password").value;
    $("password").value = "";
    $("login-error").textContent = "";
    this.connect(url, user, password, site);
    $("login-view").hidden = true;
    $("app").hidden = false;
    $("readonly-badge").hidden = !this.m_readOnly;
    document.body.dataset.readOnly = this.m_readOnly;
    this.m_plantView = new CPlantView($("plant"), this.m_plant);
    this.m_eventsView = new CEventsView($("events"));
    this.route();
  }

  logOut() {
    this.m_client?.end(true);
    this.m_client = null;
    location.hash = "";
    location.reload();
  }

  connect(url, user, password, site) {
    const prefix = site ? `orvex/${site}/` : "orvex/+/";
    const options = {
      clientId: `orvex-dashboard-${crypto.getRandomValues(new Uint32Array(2)).join("")}`,
      clean: true,
      reconnectPeriod: 1000,
      connectTimeout: 5000,
      keepalive: 10,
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
      client.subscribe(Object.fromEntries(SUBSCRIPTIONS.map(([filter, qos]) => [prefix + filter, { qos }])));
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
    client.on("message", (topic, payload) => this.onMessage(topic, payload.toString()));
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

  onMessage(topic, text) {
    const change = this.m_plant.apply(topic, text);
    if (!change)
      return;
    if (change.kind === "controller") {
      this.m_dirty.add(change.controller);
      this.m_bannerDirty = true;
      // An availability change while the page is open is an event of its own; the first value
      // heard (retained) is not.
      const moved = change.availabilityChanged;
      if (moved && moved.from !== undefined) {
        const event = { event: moved.to === "online" ? "available" : "unavailable", timestamp: new Date().toISOString() };
        this.m_eventsView.add(change.controller.site, change.controller.id, event);
      }
    } else if (change.kind === "bridge") {
      for (const c of this.m_plant.site(change.site).controllers.values())
        this.m_dirty.add(c);
      this.m_bridgesDirty = (this.m_bridgesDirty || new Set()).add(change.site);
    } else if (change.kind === "event") {
      this.m_eventsView.add(change.controller.site, change.controller.id, change.event);
    } else if (change.kind === "response") {
      this.m_tracker.onResponse(change.response);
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
    for (const site of this.m_bridgesDirty || [])
      this.m_plantView.updateBridges(site);
    this.m_bridgesDirty = null;
    for (const c of this.m_dirty) {
      this.m_plantView.updateController(c);
      if (this.m_controllerView && this.m_controllerView.controller === c)
        this.m_controllerView.update();
    }
    this.m_dirty.clear();
    if (this.m_bannerDirty) {
      this.m_bannerDirty = false;
      this.updateBanner();
    }
  }

  updateBanner() {
    const faults = this.m_plant.faults();
    const banner = $("banner");
    banner.hidden = faults.length === 0;
    if (faults.length === 0)
      return;
    const shown = faults.slice(0, 10).map(({ controller, channel }) =>
      t("banner_item", { id: controller.id, channel: channel.channel, lamp: t(`lamp_${channel.lamp}`) }));
    const more = faults.length > shown.length ? ` (+${faults.length - shown.length})` : "";
    banner.textContent = t("banner", { list: shown.join(", ") + more });
  }

  // Only the open controller's state is followed (see SUBSCRIPTIONS); the client subscribes
  // again by itself after a reconnection.
  followState(c) {
    const topic = c ? stateTopic(c) : null;
    if (topic === this.m_stateTopic || !this.m_client)
      return;
    if (this.m_stateTopic)
      this.m_client.unsubscribe(this.m_stateTopic);
    if (topic)
      this.m_client.subscribe(topic, { qos: 0 });
    this.m_stateTopic = topic;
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
      this.followState(c);
      const send = this.m_readOnly ? null : (ctrl, fields, show) => this.m_tracker.send(ctrl, fields, show);
      this.m_controllerView = new CControllerView(detail, this.m_plant, c, send);
      overview.hidden = true;
      detail.hidden = false;
    } else {
      this.followState(null);
      this.m_controllerView = null;
      detail.replaceChildren();
      detail.hidden = true;
      overview.hidden = false;
    }
  }
}

new CDashboard().start();
