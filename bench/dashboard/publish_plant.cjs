// Puts a plant of simulated controllers on the broker as their bridges would (no bridge, no line):
// per controller the retained state, 16 channel topics and availability, per site a bridge status.
//   node publish_plant.cjs URL USER PASSWORD SITES CONTROLLERS_PER_SITE
// Prints "ready MESSAGES BYTES" when the broker has acknowledged all of it. Then each stdin line
// "fault SITE ID CHANNEL" publishes that lamp open (state, channel topic, event) and prints
// "published EPOCH_MS" once the broker has acknowledged the channel topic.
// Run with NODE_PATH pointing at the dashboard's node_modules (MQTT.js, pinned there).
const mqtt = require("mqtt");
const readline = require("node:readline");

const [url, username, password, sitesText, perSiteText] = process.argv.slice(2);
const sites = Number(sitesText);
const perSite = Number(perSiteText);

const channel = (n, lamp) => ({
  channel: n, output: n % 3 === 0, lamp, current: 100 + n, max_current: 400, max_current_auto: false,
  trigger: false, source: "internal", frequency: 50, mode: "level", polarity: "high", delay: 10,
  delay_unit: "us", duration: 100, duration_unit: "us", boost: false, boost_percent: 100,
});
const state = (faulty) => ({
  address: 1,
  channels: Array.from({ length: 16 }, (_, i) => channel(i + 1, faulty === i + 1 ? "open" : "normal")),
});
const root = (s, c) => `orvex/site-${s}/ctl-${String(c).padStart(4, "0")}`;

const client = mqtt.connect(url, { username, password, reconnectPeriod: 0 });
const publish = (topic, payload, retain) =>
  client.publishAsync(topic, payload, { qos: 1, retain });

client.on("connect", async () => {
  let messages = 0;
  let bytes = 0;
  const all = [];
  const put = (topic, payload, retain = true) => {
    messages += 1;
    bytes += payload.length;
    all.push(publish(topic, payload, retain));
  };
  for (let s = 1; s <= sites; ++s) {
    for (let c = 1; c <= perSite; ++c) {
      const doc = state(0);
      put(`${root(s, c)}/state`, JSON.stringify(doc));
      for (const ch of doc.channels)
        put(`${root(s, c)}/ch/${ch.channel}`, JSON.stringify(ch));
      put(`${root(s, c)}/availability`, "online");
    }
    put(`orvex/site-${s}/bridge/bench-${s}/status`, "online");
  }
  await Promise.all(all);
  console.log(`ready ${messages} ${bytes}`);
  readline.createInterface({ input: process.stdin }).on("line", async (line) => {
    const [verb, site, id, chText] = line.trim().split(/\s+/);
    if (verb !== "fault")
      return;
    const n = Number(chText);
    const topicRoot = `orvex/${site}/${id}`;
    const doc = state(n);
    const when = Date.now();
    await Promise.all([
      publish(`${topicRoot}/state`, JSON.stringify(doc), true),
      publish(`${topicRoot}/ch/${n}`, JSON.stringify(doc.channels[n - 1]), true),
      publish(`${topicRoot}/events`, JSON.stringify({ event: "lamp_fault", channel: n, lamp: "open",
        timestamp: new Date(when).toISOString() }), false),
    ]);
    console.log(`published ${when}`);
  });
});
client.on("error", (error) => {
  console.error(`publisher: ${error.message}`);
  process.exit(1);
});
