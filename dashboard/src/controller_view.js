// One controller in full: every channel's lamp, output, current and maximum, trigger and timing,
// boost, its history since the page opened; with the commands while the controller is available
// and the page is not read only. Rows are updated in place, so that what the operator is typing
// survives the updates; the table is built again only when the commands come or go.

import { CHANNEL_COUNT } from "./plant_model.js";
import { CAnswerSlot, checkField } from "./commands.js";
import { el, setText } from "./dom.js";
import { CHistory, KNOWN_LAMPS, sparkline } from "./history.js";
import { reasonText, stateWord } from "./plant_view.js";
import { t } from "./texts.js";

const KNOWN = {
  source: ["internal", "external"], mode: ["level", "edge"], polarity: ["high", "low"],
};

function onOff(flag) {
  return flag === true ? t("on") : flag === false ? t("off") : t("unknown");
}

// A word of the dump in the page's language; a value the page does not know is "unknown".
function word(kind, value) {
  return KNOWN[kind].includes(value) ? t(`${kind}_${value}`) : t("unknown");
}

export function lampWord(lamp) {
  return KNOWN_LAMPS.has(lamp) ? t(`lamp_${lamp}`) : t("unknown");
}

export class CControllerView {
  // send(controller, fields, show) sends a command; null when the page is read only.
  // historyUrl: a link to longer history, with {site} and {id} filled in; null for none.
  constructor(root, plant, c, send, historyUrl = null) {
    this.m_plant = plant;
    this.m_c = c;
    this.m_send = send;
    this.m_history = new CHistory();
    this.m_commands = null;  // whether the table was built with commands
    this.m_title = el("h2", { class: "cid", title: `${c.site}/${c.id}` }, el("span", { class: "csite" }, c.site), " · ", c.id);
    this.m_meta = el("p", { class: "meta" });
    this.m_table = el("table", { class: "channels" });
    this.m_events = el("ol", { class: "events history" });
    this.m_back = el("a", { href: "#/", class: "back" }, t("back"));
    this.m_eventsHead = el("h3", {}, t("history_events"));
    this.m_longer = historyUrl ? el("a", {
      class: "longer-history", rel: "noopener", target: "_blank",
      href: historyUrl.replace(/\{(site|id)\}/g, (whole, key) => encodeURIComponent(key === "site" ? c.site : c.id)),
    }, t("longer_history")) : null;
    this.m_node = el("section", { class: "controller-page", dataset: { site: c.site, id: c.id } },
      this.m_back, this.m_title, this.m_meta, this.m_table, this.m_eventsHead, this.m_longer, this.m_events);
    root.replaceChildren(this.m_node);
    for (const channel of c.channels)
      if (channel)
        this.m_history.addChannel(channel);
    this.update();
  }

  relabel() {
    setText(this.m_back, t("back"));
    setText(this.m_eventsHead, t("history_events"));
    if (this.m_longer)
      setText(this.m_longer, t("longer_history"));
    this.m_commands = null;
    this.update();
  }

  get controller() {
    return this.m_c;
  }

  available() {
    return this.m_plant.isAvailable(this.m_c);
  }

  build(commands) {
    this.m_commands = commands;
    this.m_rows = [];
    const head = el("tr", {}, ...["channel", "lamp", "output", "current", "trigger", "timing", "boost", "history"]
      .concat(commands ? ["commands"] : []).map((k) => el("th", {}, t(k))));
    const body = el("tbody");
    for (let n = 1; n <= CHANNEL_COUNT; ++n) {
      const row = this.makeRow(n, commands);
      this.m_rows.push(row);
      body.append(row.node);
    }
    this.m_table.replaceChildren(el("thead", {}, head), body);
  }

  makeRow(n, commands) {
    const row = {
      lamp: el("td", { class: "lamp" }),
      output: el("td", { class: "output" }),
      current: el("td", { class: "current" }),
      trigger: el("td", { class: "trigger" }),
      timing: el("td", { class: "timing" }),
      boost: el("td", { class: "boost" }),
      history: el("td", { class: "history" }),
    };
    const cells = [el("td", {}, n), row.lamp, row.output, row.current, row.trigger, row.timing, row.boost, row.history];
    if (commands)
      cells.push(this.makeCommands(n, row));
    row.node = el("tr", { class: "ch unknown", dataset: { channel: n } }, ...cells);
    return row;
  }

  // One place per command group for its answer, beside the control that sent it.
  makeCommands(n, row) {
    const answer = () => {
      const node = el("span", { class: "answer" });
      return { node, slot: new CAnswerSlot(node) };
    };
    const output = answer();
    // Switching asks once more, with the value it will send; Escape or Cancel goes back.
    const question = el("span", { class: "confirm-question" });
    const ask = el("span", { class: "confirm", hidden: "" }, question, " ");
    let wanted = null;
    const back = (focusButton) => {
      ask.hidden = true;
      row.outputButton.hidden = false;
      wanted = null;
      if (focusButton)
        row.outputButton.focus();
    };
    const confirm = el("button", {
      type: "button", class: "cmd-confirm",
      onclick: () => {
        const fields = { channel: n, output: wanted };
        back(true);
        this.m_send(this.m_c, fields, output.slot.claim());
      },
    }, t("confirm"));
    const cancel = el("button", { type: "button", class: "cmd-cancel", onclick: () => back(true) }, t("cancel"));
    ask.append(confirm, " ", cancel);
    ask.addEventListener("keydown", (e) => e.key === "Escape" && back(true));
    row.outputButton = el("button", {
      type: "button", class: "cmd-output",
      onclick: () => {
        const channel = this.m_c.channels[n - 1];
        wanted = !(channel && channel.output);
        question.textContent = t(wanted ? "confirm_on" : "confirm_off", { n });
        row.outputButton.hidden = true;
        ask.hidden = false;
        confirm.focus();
      },
    }, t("switch_on"));
    const currentInput = el("input", { class: "in-current", inputmode: "numeric", size: 6, "aria-label": t("what_current") });
    const current = answer();
    const sendCurrent = () => {
      const channel = this.m_c.channels[n - 1];
      const checked = checkField("current", currentInput.value, channel ? channel.max_current : undefined);
      if (checked.problem)
        return current.slot.claim()("error", checked.problem);
      this.m_send(this.m_c, { channel: n, current: checked.value }, current.slot.claim());
    };
    currentInput.addEventListener("keydown", (e) => e.key === "Enter" && sendCurrent());
    const percentInput = el("input", { class: "in-boost", inputmode: "numeric", size: 5, "aria-label": t("what_boost_percent") });
    const boost = answer();
    const boostOn = el("button", {
      type: "button", class: "cmd-boost-on",
      onclick: () => {
        const fields = { channel: n, boost: true };
        if (percentInput.value.trim() !== "") {
          const checked = checkField("boost_percent", percentInput.value);
          if (checked.problem)
            return boost.slot.claim()("error", checked.problem);
          fields.boost_percent = checked.value;
        }
        this.m_send(this.m_c, fields, boost.slot.claim());
      },
    }, t("boost_on"));
    const boostOff = el("button", {
      type: "button", class: "cmd-boost-off",
      onclick: () => this.m_send(this.m_c, { channel: n, boost: false }, boost.slot.claim()),
    }, t("boost_off"));
    return el("td", { class: "commands" },
      el("div", { class: "cmd" }, row.outputButton, ask, output.node),
      el("div", { class: "cmd" }, currentInput,
        el("button", { type: "button", class: "cmd-current", onclick: sendCurrent }, t("set_current")), current.node),
      el("div", { class: "cmd" }, percentInput, t("percent"), " ", boostOn, boostOff, boost.node));
  }

  // Channels as heard (ch/<n> or state): into the history, then shown.
  addChannels(channels) {
    for (const channel of channels)
      this.m_history.addChannel(channel);
  }

  update() {
    const c = this.m_c;
    const available = this.available();
    this.m_history.addAvailability(c.state);
    const commands = Boolean(this.m_send) && available;
    if (commands !== this.m_commands)
      this.build(commands);
    this.m_node.dataset.available = available;
    this.m_node.dataset.state = c.state;
    const s = c.summary;
    this.m_meta.replaceChildren(
      el("span", { class: `state s-${c.state}` }, stateWord(c.state)), ` ${reasonText(c)}`,
      s ? ` · ${t("bridge")} ${s.bridge}` : "",
      " · ", c.address !== undefined ? t("device_number", { n: c.address }) : t("no_state"));
    const now = Date.now();
    c.channels.forEach((ch, i) => {
      const row = this.m_rows[i];
      if (!ch)
        return;
      const lamp = KNOWN_LAMPS.has(ch.lamp) ? ch.lamp : "unknown";
      // An unavailable controller's last values are shown greyed: never a green lamp.
      row.node.className = `ch lamp-${lamp}${available ? "" : " stale"}`;
      row.node.dataset.lamp = lamp;
      row.node.dataset.output = ch.output ? "on" : "off";
      setText(row.lamp, lampWord(ch.lamp));
      setText(row.output, onOff(ch.output));
      setText(row.current, `${ch.current} / ${ch.max_current}${ch.max_current_auto ? ` (${t("auto")})` : ""}`);
      setText(row.trigger, `${onOff(ch.trigger)} · ${t("trigger_detail", {
        source: word("source", ch.source), frequency: ch.frequency, mode: word("mode", ch.mode),
        polarity: word("polarity", ch.polarity),
      })}`);
      setText(row.timing, t("timing_detail", ch));
      setText(row.boost, ch.boost ? `${t("on")} ${ch.boost_percent} %` : t("off"));
      row.history.replaceChildren(sparkline(this.m_history.points[i], this.m_history.started, now));
      if (row.outputButton)
        setText(row.outputButton, ch.output ? t("switch_off") : t("switch_on"));
    });
    this.m_events.replaceChildren(...this.m_history.events.map((e) => el("li", {
      class: `event ${e.kind}`, dataset: { channel: e.channel ?? "", what: e.what },
    }, el("time", {}, new Date(e.t).toLocaleTimeString()), " ",
    e.channel ? el("span", { class: "channel" }, `${t("channel")} ${e.channel} `) : null,
    el("span", { class: "what" }, t(e.what, {
      ...e.values, from: e.values.from === undefined ? "" : (e.what === "h_lamp" ? lampWord(e.values.from) : e.values.from),
      to: e.values.to === undefined ? "" : (e.what === "h_lamp" ? lampWord(e.values.to) : e.values.to),
      state: e.values.state ? stateWord(e.values.state) : "",
    })))));
  }
}
