// Puts a plant of controllers on the broker as their bridges would (no bridge, no line): per site
// a bridge status and its line's diagnostics, per controller its retained summary in the
// bridge's format.
//   node publish_plant.cjs URL USER PASSWORD SITES CONTROLLERS_PER_SITE [SPECIAL...]
// SPECIAL: offline:SITE/ID, silent:SITE/ID (last read 10 minutes ago), lamp:SITE/ID:CHANNEL.
// Prints "ready MESSAGES BYTES" once the broker has acknowledged all of it. Then each stdin line
// "fault SITE ID CHANNEL" publishes that controller's summary with the lamp fault and prints
// "published EPOCH_MS" once the broker has acknowledged it; "quit" ends.
// Run with NODE_PATH pointing at the dashboard's node_modules (MQTT.js, pinned there).
const mqtt = require("mqtt");
const readline = require("node:readline");

const [url, username, password, sitesText, perSiteText, ...specials] = process.argv.slice(2);
const sites = Number(sitesText);
const perSite = Number(perSiteText);
const special = new Map();  // "site/id" -> {availability?, last_read?, lamp_faults?}
for (const item of specials) {
  const [kind, rest] = item.split(/:(.*)/s);
  const [key, channel] = rest.split(":");
  if (kind === "offline")
    special.set(key, { availability: "offline" });
  else if (kind === "silent")
    special.set(key, { last_read: new Date(Date.now() - 600000).toISOString() });
  else if (kind === "lamp")
    special.set(key, { lamp_faults: [Number(channel)] });
  else
    throw new Error(`unknown special ${item}`);
}

const siteName = (s) => `site-${s}`;
const idName = (c) => `ctl-${String(c).padStart(4, "0")}`;
const bridgeOf = (site) => `bench-${site.slice(5)}`;
const seq = new Map();
function summary(site, id, extra = {}) {
  const key = `${site}/${id}`;
  const n = (seq.get(key) ?? 0) + 1;
  seq.set(key, n);
  return JSON.stringify({
    availability: "online", bridge: bridgeOf(site), lamp_faults: [], channel_faults: [], outputs_on: [1, 2],
    last_read: new Date().toISOString(), poll_interval_s: 1, state_seq: n, ...special.get(key), ...extra,
  });
}

const client = mqtt.connect(url, { username, password, reconnectPeriod: 0 });
const publish = (topic, payload, retain = true) => client.publishAsync(topic, payload, { qos: 1, retain });

client.on("connect", async () => {
  let messages = 0;
  let bytes = 0;
  const all = [];
  const put = (topic, payload) => {
    messages += 1;
    bytes += payload.length;
    all.push(publish(topic, payload));
  };
  for (let s = 1; s <= sites; ++s) {
    put(`orvex/${siteName(s)}/bridge/${bridgeOf(siteName(s))}/status`, "online");
    // The line's diagnostics, with how many controllers it serves (the page counts the plant by it).
    put(`orvex/${siteName(s)}/bridge/${bridgeOf(siteName(s))}/lines/0/diagnostics`, JSON.stringify({
      port: "/dev/ttyUSB0", open: true, port_problem: null, controllers: perSite, queue_depth: 0, queue_bytes: 0,
      answered: { ok: perSite }, timeouts: 0, malformed: 0, last_good_read_age_s: 0.1, never_answered: [], unreachable: [],
    }));
  }
  for (let s = 1; s <= sites; ++s)
    for (let c = 1; c <= perSite; ++c)
      put(`orvex/${siteName(s)}/${idName(c)}/summary`, summary(siteName(s), idName(c)));
  await Promise.all(all);
  console.log(`ready ${messages} ${bytes}`);
  readline.createInterface({ input: process.stdin }).on("line", async (line) => {
    const [verb, site, id, chText] = line.trim().split(/\s+/);
    if (verb === "quit")
      return client.end(false, () => process.exit(0));
    if (verb !== "fault")
      return;
    const when = Date.now();
    await publish(`orvex/${site}/${id}/summary`, summary(site, id, { lamp_faults: [Number(chText)] }));
    console.log(`published ${when}`);
  });
});
client.on("error", (error) => {
  console.error(`publisher: ${error.message}`);
  process.exit(1);
});
