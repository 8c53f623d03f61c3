// What the broker says about the plant, from the bridge's topics only. The plant follows
//   orvex/<site>/<id>/summary, orvex/<site>/bridge/<host>/status and orvex/<site>/<id>/events;
// a site bridged to a central broker adds orvex/<site>/link/<name>/status (mosquitto's bridge
// notification, "1" or "0"). A controller's page adds that controller's ch/<n>, state and response.
// Payloads come from any client the broker lets publish: each is checked for size and shape
// before use, and what fails is counted, not shown.

export const CHANNEL_COUNT = 16;

// Topic filters below orvex/<site>/ with their QoS, and the largest payload each may carry.
// The statuses come first: mosquitto sends a subscription's retained messages filter by filter,
// and a summary is judged by its bridge's status.
export const PLANT_SUBSCRIPTIONS = [["bridge/+/status", 0], ["link/+/status", 0], ["bridge/+/lines/+/diagnostics", 0],
  ["+/summary", 0], ["+/events", 1]];
export const CONTROLLER_LEAVES = [["ch/+", 0], ["state", 0], ["response", 1]];
const SIZE_LIMITS = { summary: 2048, status: 16, link: 4, diagnostics: 8192, events: 2048, ch: 4096, state: 65536,
  response: 16384 };
// A last read this far ahead of the browser's clock is a clock that is wrong, not a fresh read.
const CLOCK_AHEAD_MS = 5000;
export const KNOWN_STATES = new Set(["normal", "lamp_fault", "channel_fault", "offline"]);
const NATURAL = new Intl.Collator("en", { numeric: true });

// Ids and names in the order people count: cam-2 before cam-10.
export function naturalCompare(a, b) {
  return NATURAL.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0);
}

// The largest payload the page takes on a topic (the door drops larger ones unread).
export function sizeLimitOf(topic) {
  const levels = topic.split("/");
  if (levels.length === 5 && (levels[2] === "bridge" || levels[2] === "link"))
    return levels[4] === "status" ? SIZE_LIMITS[levels[2] === "bridge" ? "status" : "link"] : 0;
  if (levels.length === 7 && levels[6] === "diagnostics")
    return SIZE_LIMITS.diagnostics;
  return SIZE_LIMITS[levels[3]] ?? 0;
}

// A site as the operator may name it: one topic level, no wildcard.
export function siteProblem(name) {
  return /[+#/\u0000]/.test(name) ? "site_wildcard" : null;
}
const MAX_LEVEL = 8192;  // a site, id or host longer than this is not one of ours (ids are shown cut)

// The tile states, worst first; the order is the order of the problems list.
export const STATES = ["lamp_fault", "channel_fault", "offline", "unknown", "loading", "normal"];
export const PROBLEM_STATES = new Set(["lamp_fault", "channel_fault", "offline", "unknown", "loading"]);
const SUMMARY_KEYS = ["availability", "bridge", "lamp_faults", "channel_faults", "outputs_on", "last_read",
  "poll_interval_s", "state_seq"];
const UTF8 = new TextDecoder();
const ISO_UTC = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,6})?Z$/;

export function stateTopic(c) {
  return `orvex/${c.site}/${c.id}/state`;
}

export function isChannelNumber(n) {
  return Number.isInteger(n) && n >= 1 && n <= CHANNEL_COUNT;
}

// Milliseconds since the epoch of a UTC ISO-8601 time, or NaN.
export function parseTime(text) {
  return typeof text === "string" && ISO_UTC.test(text) ? Date.parse(text) : NaN;
}

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function channelList(value) {
  if (!Array.isArray(value) || value.length > CHANNEL_COUNT)
    return null;
  for (let i = 0; i < value.length; ++i)
    if (!isChannelNumber(value[i]) || (i > 0 && value[i] <= value[i - 1]))
      return null;
  return value;
}

// The summary as the page uses it, or null when any field is not what the bridge writes.
export function checkedSummary(doc) {
  if (!isObject(doc))
    return null;
  for (const key of SUMMARY_KEYS)
    if (!(key in doc))
      return null;
  const lists = ["lamp_faults", "channel_faults", "outputs_on"].map((k) => channelList(doc[k]));
  const lastRead = doc.last_read === null ? null : parseTime(doc.last_read);
  if ((doc.availability !== "online" && doc.availability !== "offline") || lists.includes(null)
      || typeof doc.bridge !== "string" || doc.bridge === "" || doc.bridge.length > MAX_LEVEL
      || Number.isNaN(lastRead) || typeof doc.poll_interval_s !== "number" || !(doc.poll_interval_s > 0)
      || doc.poll_interval_s > 86400 || !Number.isSafeInteger(doc.state_seq) || doc.state_seq < 0)
    return null;
  return {
    availability: doc.availability, bridge: doc.bridge, lampFaults: lists[0], channelFaults: lists[1],
    outputsOn: lists[2], lastRead, pollSeconds: doc.poll_interval_s, stateSeq: doc.state_seq,
  };
}

// A channel object of the dump as far as the page relies on it; null when it is not one. A lamp
// word the page does not know is kept, and shown as unknown.
export function checkedChannel(item) {
  if (!isObject(item) || !isChannelNumber(item.channel) || typeof item.lamp !== "string" || item.lamp.length > 32)
    return null;
  for (const key of ["current", "max_current"])
    if (key in item && !Number.isInteger(item[key]))
      return null;
  return item;
}

// How long a summary stays good: the agreed rule, max(3 x poll, 30) + 30 seconds.
export function staleAfterMs(summary) {
  return (Math.max(3 * summary.pollSeconds, 30) + 30) * 1000;
}

export class CController {
  constructor(site, id) {
    this.site = site;
    this.id = id;
    this.summary = null;       // the last checked summary heard (kept across connections)
    this.fresh = false;        // the summary was heard on this connection
    this.lastFaults = [];      // the lamp faults when it was last known
    this.unknownSince = null;  // when it stopped being known (ms), null while known
    this.channels = new Array(CHANNEL_COUNT).fill(null);  // element n - 1 holds channel n (page open)
    this.address = undefined;
    this.state = "loading";    // one of STATES, kept by CPlant.classify
    this.reason = "";          // a short reason key for the tile
    this.settled = false;      // classified once the plant had loaded: a change from here is news
  }

  get key() {
    return `${this.site}/${this.id}`;
  }
}

export class CSite {
  constructor(name) {
    this.name = name;
    this.bridges = new Map();      // host -> "online" | "offline", heard on this connection
    this.bridgeSince = new Map();  // host -> when its status was last heard to change (ms)
    this.lines = new Map();        // host -> Map(line index -> checked diagnostics)
    this.links = new Map();        // mosquitto bridge name -> "1" | "0"
    this.controllers = new Map();  // id -> CController
  }
}

export class CPlant {
  constructor() {
    this.m_sites = new Map();
    this.nIgnored = 0;     // messages dropped for their size or shape
    this.loading = true;   // until the retained plant of this connection has come in
    this.blindSince = null;  // when the connection was lost (ms), null while connected
  }

  // The controllers the bridges say they serve, as their line diagnostics tell; 0 when none told.
  expected() {
    let n = 0;
    for (const site of this.m_sites.values())
      for (const lines of site.lines.values())
        for (const doc of lines.values())
          n += doc.controllers ?? 0;
    return n;
  }

  sites() {
    return [...this.m_sites.values()].sort((a, b) => naturalCompare(a.name, b.name));
  }

  hasSite(name) {
    return this.m_sites.has(name);
  }

  site(name) {
    let site = this.m_sites.get(name);
    if (!site) {
      site = new CSite(name);
      this.m_sites.set(name, site);
    }
    return site;
  }

  controller(siteName, id) {
    return this.m_sites.get(siteName)?.controllers.get(id);
  }

  controllerOrNew(siteName, id) {
    const site = this.site(siteName);
    let c = site.controllers.get(id);
    if (!c) {
      c = new CController(siteName, id);
      site.controllers.set(id, c);
    }
    return c;
  }

  *controllers() {
    for (const site of this.m_sites.values())
      yield* site.controllers.values();
  }

  // A new connection: nothing heard before it holds until it is heard again (a broker that
  // restarted without its retained messages must not leave the old "online" on the page).
  // The last values are kept, to be shown as such (stale), never as the present.
  forget() {
    this.loading = true;
    for (const site of this.m_sites.values()) {
      site.bridges.clear();
      site.links.clear();
      site.lines.clear();
      for (const c of site.controllers.values())
        c.fresh = false;
    }
  }

  ignore() {
    this.nIgnored += 1;
    return null;
  }

  // Takes one message; returns what changed, or null for a message the page does not use:
  //   {kind: "controller", controller, from?: previous summary}   (a summary)
  //   {kind: "site", site}                                        (a bridge or link status)
  //   {kind: "removed", controller}                               (an empty retained summary)
  //   {kind: "channels", controller, channels, retained}          (ch/<n> or state, page open)
  //   {kind: "event", controller, event}
  //   {kind: "response", controller, topic, response}
  apply(topic, payload, retained = false) {
    const levels = topic.split("/");
    if (levels.length < 4 || levels.length > 7 || levels[0] !== "orvex" || levels.some((l) => l === "" || l.length > MAX_LEVEL))
      return this.ignore();
    const siteName = levels[1];
    if (levels.length === 7 && levels[2] === "bridge" && levels[4] === "lines" && levels[6] === "diagnostics")
      return this.applyDiagnostics(siteName, levels[3], levels[5], payload);
    const leaf = levels.length === 5 && (levels[2] === "bridge" || levels[2] === "link") && levels[4] === "status"
      ? (levels[2] === "bridge" ? "status" : "link") : levels[3];
    const limit = SIZE_LIMITS[leaf];
    if (limit === undefined || payload.length > limit)
      return this.ignore();
    const text = UTF8.decode(payload);
    if (leaf === "status" || leaf === "link") {
      const valid = leaf === "status" ? text === "online" || text === "offline" : text === "1" || text === "0";
      // An empty payload clears a retained status: it is no longer known.
      if (!valid && text !== "")
        return this.ignore();
      const site = this.site(siteName);
      const map = leaf === "status" ? site.bridges : site.links;
      const was = map.get(levels[3]);
      if (text === "")
        map.delete(levels[3]);
      else
        map.set(levels[3], text);
      if (leaf === "status" && was !== text)
        site.bridgeSince.set(levels[3], Date.now());
      return { kind: "site", site: siteName, host: leaf === "status" ? levels[3] : null, was, now: text };
    }
    const id = levels[2];
    if (leaf === "summary" && levels.length === 4) {
      if (text === "") {  // a controller removed from its bridge's configuration
        const site = this.m_sites.get(siteName);
        const c = site?.controllers.get(id);
        if (!c)
          return null;
        site.controllers.delete(id);
        return { kind: "removed", controller: c };
      }
      const summary = checkedSummary(parseJson(text));
      if (!summary)
        return this.ignore();
      const c = this.controllerOrNew(siteName, id);
      const from = c.summary;
      c.summary = summary;
      c.fresh = true;
      return { kind: "controller", controller: c, from };
    }
    if (leaf === "events" && levels.length === 4) {
      const event = parseJson(text);
      if (!isObject(event) || typeof event.event !== "string" || event.event.length > 64
          || ("channel" in event && !isChannelNumber(event.channel)) || Number.isNaN(parseTime(event.timestamp)))
        return this.ignore();
      // An event of an id with no summary is shown, but makes no controller of it.
      return { kind: "event", site: siteName, id, controller: this.controller(siteName, id) ?? null, event };
    }
    if (leaf === "ch" && levels.length === 5) {
      const channel = checkedChannel(parseJson(text));
      if (!channel || String(channel.channel) !== levels[4])
        return this.ignore();
      const c = this.controller(siteName, id);
      if (!c)
        return null;
      c.channels[channel.channel - 1] = channel;
      return { kind: "channels", controller: c, channels: [channel], retained };
    }
    if (leaf === "state" && levels.length === 4) {
      const doc = parseJson(text);
      if (!isObject(doc) || !Array.isArray(doc.channels) || doc.channels.length > CHANNEL_COUNT)
        return this.ignore();
      const channels = doc.channels.map(checkedChannel);
      if (channels.includes(null))
        return this.ignore();
      const c = this.controller(siteName, id);
      if (!c)
        return null;
      if (Number.isInteger(doc.address))
        c.address = doc.address;
      for (const channel of channels)
        c.channels[channel.channel - 1] = channel;
      return { kind: "channels", controller: c, channels, retained };
    }
    if (leaf === "response" && levels.length === 4) {
      const response = parseJson(text);
      if (!isObject(response) || typeof response.status !== "string")
        return this.ignore();
      return { kind: "response", topic, response };
    }
    return this.ignore();
  }

  // The worst state of a controller and a short reason, by the agreed rule: a summary counts
  // only while its bridge's status (and the site's link, when it has one) is online and its
  // last read is recent.
  applyDiagnostics(siteName, host, line, payload) {
    if (payload.length > SIZE_LIMITS.diagnostics || !/^\d{1,4}$/.test(line))
      return this.ignore();
    const text = UTF8.decode(payload);
    const site = this.site(siteName);
    if (!site.lines.has(host))
      site.lines.set(host, new Map());
    if (text === "") {
      site.lines.get(host).delete(Number(line));
      return { kind: "site", site: siteName };
    }
    const doc = parseJson(text);
    const ids = (v) => Array.isArray(v) && v.length <= 10000 && v.every((x) => typeof x === "string" && x.length <= MAX_LEVEL);
    const count = (v) => Number.isSafeInteger(v) && v >= 0;
    if (!isObject(doc) || typeof doc.port !== "string" || doc.port.length > 4096 || typeof doc.open !== "boolean"
        || !(doc.port_problem === null || (typeof doc.port_problem === "string" && doc.port_problem.length <= 4096))
        || !count(doc.queue_depth) || !ids(doc.unreachable) || !ids(doc.never_answered)
        || ("controllers" in doc && !count(doc.controllers)))
      return this.ignore();
    site.lines.get(host).set(Number(line), {
      port: doc.port, open: doc.open, portProblem: doc.port_problem, queueDepth: doc.queue_depth,
      unreachable: doc.unreachable, neverAnswered: doc.never_answered, controllers: doc.controllers,
    });
    return { kind: "site", site: siteName };
  }

  classify(c, now = Date.now()) {
    const [state, reason, detail] = this.stateOf(c, now);
    const available = state === "normal" || state === "lamp_fault" || state === "channel_fault";
    if (available) {
      c.lastFaults = c.summary.lampFaults;
      c.unknownSince = null;
    } else if (state !== "loading" && c.unknownSince === null) {
      c.unknownSince = reason === "r_blind" ? this.blindSince : now;
    }
    c.state = state;
    c.reason = reason;
    c.reasonDetail = detail;
    // What was known of its lamps before it became unknown: shown as such, marked stale.
    c.staleFaults = !available && c.lastFaults.length ? c.lastFaults : null;
    c.settled ||= !this.loading && state !== "loading";
    return c.state;
  }

  stateOf(c, now) {
    if (this.blindSince !== null)
      return ["unknown", "r_blind", { since: this.blindSince }];
    const s = c.fresh ? c.summary : null;
    const site = this.site(c.site);
    const wait = this.loading ? "loading" : "unknown";
    if (!s)
      return [wait, this.loading ? "r_loading" : "r_not_heard", {}];
    for (const [name, up] of site.links)
      if (up !== "1")
        return ["unknown", "r_link_down", { name }];
    const bridge = site.bridges.get(s.bridge);
    if (bridge === undefined)
      return [wait, this.loading ? "r_loading" : "r_bridge_unknown", { host: s.bridge }];
    if (bridge !== "online")
      return ["unknown", "r_bridge_offline", { host: s.bridge }];
    if (s.availability !== "online")
      return ["offline", "r_offline", {}];
    if (s.lastRead === null)
      return ["unknown", "r_never_read", {}];
    if (s.lastRead - now > CLOCK_AHEAD_MS)
      return ["unknown", "r_clock_ahead", { s: Math.round((s.lastRead - now) / 1000) }];
    if (now - s.lastRead > staleAfterMs(s))
      return ["unknown", "r_stale", { s: Math.round((now - s.lastRead) / 1000) }];
    if (s.lampFaults.length)
      return ["lamp_fault", "r_lamp", { list: s.lampFaults.join(", ") }];
    if (s.channelFaults.length)
      return ["channel_fault", "r_channel", { list: s.channelFaults.join(", ") }];
    return ["normal", s.outputsOn.length ? "r_outputs" : "r_idle", { n: s.outputsOn.length }];
  }

  isAvailable(c) {
    return c.state === "normal" || c.state === "lamp_fault" || c.state === "channel_fault";
  }
}
