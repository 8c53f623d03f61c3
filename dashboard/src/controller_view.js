// One controller in full: every channel's lamp, output, current and maximum, trigger and timing,
// boost; with the commands unless the page is read only. Built once per visit and updated in
// place, so that what the operator is typing survives the updates.

import { CHANNEL_COUNT } from "./plant_model.js";
import { checkField } from "./commands.js";
import { el, setText } from "./dom.js";
import { availabilityWords, showChannel } from "./plant_view.js";
import { t } from "./texts.js";

function onOff(flag) {
  return flag ? t("on") : t("off");
}

export class CControllerView {
  // send(controller, fields, show) sends a command; null when the page is read only.
  constructor(root, plant, c, send) {
    this.m_plant = plant;
    this.m_c = c;
    this.m_send = send;
    this.m_rows = [];
    this.m_title = el("h2", {}, c.id);
    this.m_meta = el("p", { class: "meta" });
    const head = el("tr", {}, ...["channel", "lamp", "output", "current", "trigger", "timing", "boost"]
      .concat(send ? ["commands"] : []).map((k) => el("th", {}, t(k))));
    const body = el("tbody");
    for (let n = 1; n <= CHANNEL_COUNT; ++n) {
      const row = this.makeRow(n);
      this.m_rows.push(row);
      body.append(row.node);
    }
    this.m_node = el("section", { class: "controller-page", dataset: { site: c.site, id: c.id } },
      el("a", { href: "#/", class: "back" }, t("back")), this.m_title, this.m_meta,
      el("table", { class: "channels" }, el("thead", {}, head), body));
    root.replaceChildren(this.m_node);
    this.update();
  }

  get controller() {
    return this.m_c;
  }

  makeRow(n) {
    const row = {
      lamp: el("td", { class: "lamp" }),
      output: el("td", { class: "output" }),
      current: el("td", { class: "current" }),
      trigger: el("td", { class: "trigger" }),
      timing: el("td", { class: "timing" }),
      boost: el("td", { class: "boost" }),
    };
    const cells = [el("td", {}, n), row.lamp, row.output, row.current, row.trigger, row.timing, row.boost];
    if (this.m_send)
      cells.push(this.makeCommands(n, row));
    row.node = el("tr", { class: "ch", dataset: { channel: n } }, ...cells);
    return row;
  }

  // One place per command group for its answer, beside the control that sent it.
  makeCommands(n, row) {
    const answer = () => el("span", { class: "answer" });
    const show = (node) => (kind, text) => {
      node.className = `answer ${kind}`;
      node.textContent = text;
    };
    const outputAnswer = answer();
    row.outputButton = el("button", {
      type: "button", class: "cmd-output",
      onclick: () => {
        const channel = this.m_c.channels[n - 1];
        this.m_send(this.m_c, { channel: n, output: !(channel && channel.output) }, show(outputAnswer));
      },
    }, t("switch_on"));
    const currentInput = el("input", { class: "in-current", inputmode: "numeric", size: 6, "aria-label": t("what_current") });
    const currentAnswer = answer();
    const sendCurrent = () => {
      const channel = this.m_c.channels[n - 1];
      const checked = checkField("current", currentInput.value, channel ? channel.max_current : undefined);
      if (checked.problem)
        return show(currentAnswer)("error", checked.problem);
      this.m_send(this.m_c, { channel: n, current: checked.value }, show(currentAnswer));
    };
    currentInput.addEventListener("keydown", (e) => e.key === "Enter" && sendCurrent());
    const percentInput = el("input", { class: "in-boost", inputmode: "numeric", size: 5, "aria-label": t("what_boost_percent") });
    const boostAnswer = answer();
    const boostOn = el("button", {
      type: "button", class: "cmd-boost-on",
      onclick: () => {
        const fields = { channel: n, boost: true };
        if (percentInput.value.trim() !== "") {
          const checked = checkField("boost_percent", percentInput.value);
          if (checked.problem)
            return show(boostAnswer)("error", checked.problem);
          fields.boost_percent = checked.value;
        }
        this.m_send(this.m_c, fields, show(boostAnswer));
      },
    }, t("boost_on"));
    const boostOff = el("button", {
      type: "button", class: "cmd-boost-off",
      onclick: () => this.m_send(this.m_c, { channel: n, boost: false }, show(boostAnswer)),
    }, t("boost_off"));
    return el("td", { class: "commands" },
      el("div", { class: "cmd" }, row.outputButton, outputAnswer),
      el("div", { class: "cmd" }, currentInput,
        el("button", { type: "button", class: "cmd-current", onclick: sendCurrent }, t("set_current")), currentAnswer),
      el("div", { class: "cmd" }, percentInput, t("percent"), " ", boostOn, boostOff, boostAnswer));
  }

  update() {
    const c = this.m_c;
    const words = availabilityWords(this.m_plant, c);
    this.m_node.dataset.available = words.available;
    this.m_meta.replaceChildren(
      el("span", { class: `avail ${words.available ? "yes" : "no"}` }, words.available ? t("available") : t("unavailable")),
      ` ${t("bridge")} ${words.bridge} · `,
      c.address !== undefined ? t("device_number", { n: c.address }) : t("no_state"),
      " · ", t("faults", { n: c.faults().length }));
    c.channels.forEach((ch, i) => {
      const row = this.m_rows[i];
      if (!showChannel(row, ch))
        return;
      setText(row.current, `${ch.current} / ${ch.max_current}${ch.max_current_auto ? ` (${t("auto")})` : ""}`);
      setText(row.trigger, `${onOff(ch.trigger)} · ${t("trigger_detail", {
        source: t(`source_${ch.source}`), frequency: ch.frequency, mode: t(`mode_${ch.mode}`),
        polarity: t(`polarity_${ch.polarity}`),
      })}`);
      setText(row.timing, t("timing_detail", ch));
      setText(row.boost, ch.boost ? `${t("on")} ${ch.boost_percent} %` : t("off"));
      if (row.outputButton)
        setText(row.outputButton, ch.output ? t("switch_off") : t("switch_on"));
    });
  }
}
