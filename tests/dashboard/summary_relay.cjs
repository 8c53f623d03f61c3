// For a bridge that does not publish <root>/summary: derives each controller's summary, in the
// bridge's format, from its retained state and availability, and publishes it retained. The
// tests start it only when the bridge under test publishes no summaries. What it heard before a
// reconnection is forgotten, as a restarted broker forgets.
//   node summary_relay.cjs URL USER PASSWORD POLL_INTERVAL_S
// Prints "ready" once subscribed. Run with NODE_PATH at the dashboard's node_modules.
const mqtt = require("mqtt");

const [url, username, password, pollText] = process.argv.slice(2);
const poll = Number(pollText);
let known = new Map();  // root -> {availability, state, seq, text}

const client = mqtt.connect(url, { username, password, reconnectPeriod: 300, resubscribe: false });

function publish(root) {
  const k = known.get(root);
  if (!k.availability || !k.state)
    return;
  const channels = Array.isArray(k.state.channels) ? k.state.channels : [];
  const numbers = (pick) => channels.filter(pick).map((c) => c.channel).sort((a, b) => a - b);
  const text = JSON.stringify({
    availability: k.availability, bridge: k.state.bridge, lamp_faults: numbers((c) => c.lamp !== "normal"),
    channel_faults: [], outputs_on: numbers((c) => c.output === true),
    last_read: new Date().toISOString(), poll_interval_s: poll, state_seq: k.seq,
  });
  client.publish(`${root}/summary`, text, { qos: 1, retain: true });
}

client.on("connect", () => {
  known = new Map();
  client.subscribe({ "orvex/+/+/state": { qos: 0 }, "orvex/+/+/availability": { qos: 0 } }, () => console.log("ready"));
});
client.on("message", (topic, payload) => {
  const levels = topic.split("/");
  const root = levels.slice(0, 3).join("/");
  const k = known.get(root) ?? { seq: 0 };
  known.set(root, k);
  if (levels[3] === "availability") {
    k.availability = payload.toString();
  } else {
    try {
      k.state = JSON.parse(payload.toString());
      k.seq += 1;
    } catch {
      return;
    }
  }
  publish(root);
});
setInterval(() => {
  for (const root of known.keys())
    publish(root);
}, 10000);
client.on("error", (error) => console.error(`relay: ${error.message}`));
