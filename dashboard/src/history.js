// A controller's history since its page opened: per channel the current and lamp over time, and
// the changes as events, newest first. A value is recorded only when it differs from the last
// one held, so a retained topic heard again after a reconnection adds nothing.

import { CHANNEL_COUNT } from "./plant_model.js";

const KEEP_POINTS = 600;
const KEEP_EVENTS = 300;
const SVG = "http://www.w3.org/2000/svg";
export const KNOWN_LAMPS = new Set(["normal", "open", "short"]);

export class CHistory {
  constructor(now = Date.now()) {
    this.started = now;
    this.points = Array.from({ length: CHANNEL_COUNT }, () => []);  // [{t, current, max, lamp}]
    this.events = [];  // {t, channel?, what, values}, newest first
    this.m_availability = undefined;
  }

  // One channel as heard; returns true when anything was recorded.
  addChannel(channel, now = Date.now()) {
    const list = this.points[channel.channel - 1];
    const last = list[list.length - 1];
    const point = { t: now, current: channel.current, max: channel.max_current, lamp: channel.lamp, output: channel.output };
    if (last && last.current === point.current && last.lamp === point.lamp && last.output === point.output
        && last.max === point.max)
      return false;
    list.push(point);
    if (list.length > KEEP_POINTS)
      list.shift();
    if (last) {
      if (last.lamp !== point.lamp)
        this.addEvent(now, channel.channel, "h_lamp", { from: last.lamp, to: point.lamp }, KNOWN_LAMPS.has(point.lamp)
          ? (point.lamp === "normal" ? "good" : "bad") : "neutral");
      if (last.output !== point.output)
        this.addEvent(now, channel.channel, point.output ? "h_output_on" : "h_output_off", {}, "neutral");
      if (last.current !== point.current)
        this.addEvent(now, channel.channel, "h_current", { from: last.current, to: point.current }, "neutral");
    }
    return true;
  }

  // The controller's tile state as the page saw it; only a change is an event.
  addAvailability(state, now = Date.now()) {
    if (state === "loading" || state === this.m_availability)
      return;
    const was = this.m_availability;
    this.m_availability = state;
    if (was !== undefined)
      this.addEvent(now, undefined, "h_state", { state }, state === "normal" ? "good" : state === "unknown" ? "neutral" : "bad");
  }

  addEvent(t, channel, what, values, kind) {
    this.events.unshift({ t, channel, what, values, kind });
    if (this.events.length > KEEP_EVENTS)
      this.events.pop();
  }
}

// A small picture of one channel since the page opened: the current as a line (scaled to the
// channel's maximum), the lamp as a band below it, red while not normal, grey while unknown.
export function sparkline(points, from, to, width = 140, height = 26) {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("class", "spark");
  svg.setAttribute("width", width);
  svg.setAttribute("height", height);
  svg.setAttribute("viewBox", `0 0 ${width} ${height}`);
  if (!points.length)
    return svg;
  const span = Math.max(1, to - from);
  const x = (t) => ((t - from) / span) * width;
  const lineH = height - 6;
  const y = (p) => lineH - (Math.min(p.current, p.max || 1) / Math.max(1, p.max || 1)) * (lineH - 2) - 1;
  let d = "";
  points.forEach((p, i) => {
    const end = i + 1 < points.length ? points[i + 1].t : to;
    d += `${i ? "L" : "M"}${x(p.t).toFixed(1)},${y(p).toFixed(1)}H${x(end).toFixed(1)}`;
    const band = document.createElementNS(SVG, "rect");
    band.setAttribute("x", x(p.t).toFixed(1));
    band.setAttribute("y", height - 4);
    band.setAttribute("width", Math.max(1, x(end) - x(p.t)).toFixed(1));
    band.setAttribute("height", 4);
    band.setAttribute("class", `band ${KNOWN_LAMPS.has(p.lamp) ? p.lamp : "unknown"}`);
    svg.append(band);
  });
  const path = document.createElementNS(SVG, "path");
  path.setAttribute("d", d);
  path.setAttribute("class", "current-line");
  svg.append(path);
  return svg;
}
