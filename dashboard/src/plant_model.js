// What the broker says about the plant, from the bridge's topics only:
//   orvex/<site>/<id>/state | ch/<n> | availability | events | response
//   orvex/<site>/bridge/<host>/status
// Payloads come from any client the broker lets publish, so every one is checked before use.

export const CHANNEL_COUNT = 16;
const LAMPS = ["normal", "open", "short"];

// Topic filters below orvex/<site>/ with their QoS. The plant is followed through the channel
// topics, not the state: mosquitto 2.0's WebSockets listener stalls a connection that is sent a
// burst of messages above about 4 KB, and a state is about 5 KB (a channel about 330 bytes).
// A controller's page adds that one controller's state (its device number). On connection the
// broker queues every retained message matched for the page at once, QoS 0 included, so its
// max_queued_messages must exceed 18 per controller (mosquitto's default, 1000, drops the rest).
export const SUBSCRIPTIONS = [
  ["+/ch/+", 0], ["+/availability", 0], ["bridge/+/status", 0], ["+/events", 1], ["+/response", 1],
];

export function stateTopic(c) {
  return `orvex/${c.site}/${c.id}/state`;
}

function isChannelNumber(n) {
  return Number.isInteger(n) && n >= 1 && n <= CHANNEL_COUNT;
}

// A channel object of the dump as far as the page relies on it; null when it is not one.
function checkedChannel(item) {
  if (!item || typeof item !== "object" || !isChannelNumber(item.channel))
    return null;
  if (!LAMPS.includes(item.lamp))
    return null;
  return item;
}

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export class CController {
  constructor(site, id) {
    this.site = site;
    this.id = id;
    this.availability = undefined;  // "online", "offline" or undefined (not yet heard)
    this.bridgeHost = undefined;    // a "bridge" field in the state or a channel, when the bridge gives one
    this.address = undefined;
    this.channels = new Array(CHANNEL_COUNT).fill(null);  // element n - 1 holds channel n
  }

  get key() {
    return `${this.site}/${this.id}`;
  }

  faults() {
    return this.channels.filter((c) => c && c.lamp !== "normal");
  }
}

export class CSite {
  constructor(name) {
    this.name = name;
    this.bridges = new Map();      // host -> "online" | "offline"
    this.controllers = new Map();  // id -> CController
  }
}

export class CPlant {
  constructor() {
    this.m_sites = new Map();
  }

  sites() {
    return [...this.m_sites.values()].sort((a, b) => a.name.localeCompare(b.name));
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

  // Takes one message; returns what changed, or null for a message the page does not use:
  //   {kind: "controller", controller, availabilityChanged?: {from, to}}
  //   {kind: "bridge", site, host}
  //   {kind: "event", controller, event}
  //   {kind: "response", controller, response}
  apply(topic, text) {
    const levels = topic.split("/");
    if (levels[0] !== "orvex" || levels.length < 4)
      return null;
    const siteName = levels[1];
    if (levels.length === 5 && levels[2] === "bridge" && levels[4] === "status") {
      if (text !== "online" && text !== "offline")
        return null;
      this.site(siteName).bridges.set(levels[3], text);
      return { kind: "bridge", site: siteName, host: levels[3] };
    }
    const id = levels[2];
    const leaf = levels.slice(3).join("/");
    if (leaf === "availability") {
      if (text !== "online" && text !== "offline")
        return null;
      const c = this.controllerOrNew(siteName, id);
      const from = c.availability;
      c.availability = text;
      return { kind: "controller", controller: c, availabilityChanged: from !== text ? { from, to: text } : null };
    }
    if (leaf === "state") {
      const doc = parseJson(text);
      if (!doc || typeof doc !== "object" || !Array.isArray(doc.channels))
        return null;
      const c = this.controllerOrNew(siteName, id);
      if (Number.isInteger(doc.address))
        c.address = doc.address;
      if (typeof doc.bridge === "string" && doc.bridge !== "")
        c.bridgeHost = doc.bridge;
      for (const item of doc.channels) {
        const channel = checkedChannel(item);
        if (channel)
          c.channels[channel.channel - 1] = channel;
      }
      return { kind: "controller", controller: c };
    }
    if (levels.length === 5 && levels[3] === "ch") {
      const channel = checkedChannel(parseJson(text));
      if (!channel || String(channel.channel) !== levels[4])
        return null;
      const c = this.controllerOrNew(siteName, id);
      c.channels[channel.channel - 1] = channel;
      if (typeof channel.bridge === "string" && channel.bridge !== "")
        c.bridgeHost = channel.bridge;
      return { kind: "controller", controller: c };
    }
    if (leaf === "events") {
      const event = parseJson(text);
      if (!event || typeof event.event !== "string" || !isChannelNumber(event.channel))
        return null;
      return { kind: "event", controller: this.controllerOrNew(siteName, id), event };
    }
    if (leaf === "response") {
      const response = parseJson(text);
      if (!response || typeof response !== "object")
        return null;
      return { kind: "response", controller: this.controller(siteName, id), response };
    }
    return null;
  }

  // The bridge whose status decides whether this controller's availability still holds: the one
  // the state names, else the only bridge of its site. undefined when it cannot be told.
  bridgeOf(c) {
    const bridges = this.site(c.site).bridges;
    if (c.bridgeHost !== undefined)
      return { host: c.bridgeHost, status: bridges.get(c.bridgeHost) };
    if (bridges.size === 1) {
      const [[host, status]] = bridges;
      return { host, status };
    }
    return undefined;
  }

  // A controller's availability holds only while its bridge is online (a bridge that died leaves
  // its controllers' retained "online" behind). When the state does not name the bridge and the
  // site has several, every bridge of the site must be online.
  isAvailable(c) {
    if (c.availability !== "online")
      return false;
    const bridge = this.bridgeOf(c);
    if (bridge)
      return bridge.status === "online";
    const bridges = [...this.site(c.site).bridges.values()];
    return bridges.length > 0 && bridges.every((s) => s === "online");
  }

  // Every faulty lamp of the plant, in site, controller and channel order.
  faults() {
    const list = [];
    for (const site of this.sites())
      for (const c of [...site.controllers.values()].sort((a, b) => a.id.localeCompare(b.id)))
        for (const channel of c.faults())
          list.push({ controller: c, channel });
    return list;
  }
}
