// Every text of the page, English and Chinese side by side; {name} is filled in by t().
const TEXTS = {
  title: ["Orvex plant", "Orvex 工厂"],
  login_title: ["Log in to the broker", "登录 MQTT 服务器"],
  broker_url: ["Broker URL", "服务器地址"],
  user: ["User", "用户名"],
  password: ["Password", "密码"],
  site: ["Site (empty: all)", "站点（留空：全部）"],
  read_only: ["Read only (no commands)", "只读（不发送命令）"],
  connect: ["Connect", "连接"],
  log_out: ["Log out", "退出"],
  language: ["中文", "English"],
  url_invalid: ["The broker URL must start with ws:// or wss://", "服务器地址须以 ws:// 或 wss:// 开头"],
  conn_connecting: ["Connecting…", "正在连接…"],
  conn_connected: ["Connected", "已连接"],
  conn_reconnecting: ["Connection lost: reconnecting (attempt {n})…", "连接已断开：正在重新连接（第 {n} 次）…"],
  conn_refused: ["The broker refused the login: {message}", "服务器拒绝登录：{message}"],
  read_only_badge: ["read only", "只读"],
  plant: ["Plant", "工厂"],
  events: ["Events", "事件"],
  no_events: ["No events since the page opened.", "页面打开后尚无事件。"],
  no_controllers: ["No controller on the broker yet.", "服务器上尚无控制器。"],
  back: ["← Plant", "← 工厂"],
  site_label: ["Site {site}", "站点 {site}"],
  bridge: ["Bridge", "网桥"],
  bridge_unknown: ["unknown", "未知"],
  available: ["available", "可用"],
  unavailable: ["unavailable", "不可用"],
  online: ["online", "在线"],
  offline: ["offline", "离线"],
  unknown: ["unknown", "未知"],
  faults: ["Lamp faults: {n}", "灯故障：{n}"],
  banner: ["Lamp fault: {list}", "灯故障：{list}"],
  banner_item: ["{id} channel {channel} {lamp}", "{id} 通道 {channel} {lamp}"],
  lamp_normal: ["normal", "正常"],
  lamp_open: ["open", "开路"],
  lamp_short: ["short", "短路"],
  on: ["on", "开"],
  off: ["off", "关"],
  channel: ["Ch", "通道"],
  lamp: ["Lamp", "灯"],
  output: ["Output", "输出"],
  current: ["Current / max (mA)", "电流 / 最大 (mA)"],
  auto: ["auto", "自动"],
  trigger: ["Trigger", "触发"],
  timing: ["Timing", "时序"],
  boost: ["Boost", "增亮"],
  commands: ["Commands", "命令"],
  source_internal: ["internal", "内部"],
  source_external: ["external", "外部"],
  mode_level: ["level", "电平"],
  mode_edge: ["edge", "边沿"],
  polarity_high: ["high/rising", "高/上升"],
  polarity_low: ["low/falling", "低/下降"],
  trigger_detail: ["{source}, {frequency} Hz, {mode}, {polarity}", "{source}，{frequency} Hz，{mode}，{polarity}"],
  timing_detail: ["delay {delay} {delay_unit}, duration {duration} {duration_unit}",
    "延时 {delay} {delay_unit}，持续 {duration} {duration_unit}"],
  device_number: ["Device number {n}", "设备号 {n}"],
  no_state: ["No state read yet.", "尚未读取状态。"],
  switch_on: ["Switch on", "打开"],
  switch_off: ["Switch off", "关闭"],
  set_current: ["Set", "设置"],
  boost_on: ["Boost on", "开启增亮"],
  boost_off: ["Boost off", "关闭增亮"],
  percent: ["%", "%"],
  sending: ["sending…", "发送中…"],
  resp_ok: ["ok", "成功"],
  resp_refused: ["refused: {message}", "被拒绝：{message}"],
  resp_timeout: ["timeout: {message}", "超时：{message}"],
  resp_error: ["error ({code}): {message}", "错误（{code}）：{message}"],
  resp_none: ["no response within {s} s (no right to command, or the bridge is away)",
    "{s} 秒内无应答（无命令权限，或网桥不在线）"],
  resp_not_connected: ["not connected", "未连接"],
  check_integer: ["{what} must be a whole number", "{what}必须是整数"],
  check_range: ["{what} must be {min} to {max}", "{what}须在 {min} 到 {max} 之间"],
  check_max: ["current must be at most the channel's maximum, {max} mA", "电流不能超过本通道最大电流 {max} mA"],
  what_current: ["current (mA)", "电流 (mA)"],
  what_boost_percent: ["boost percent", "增亮百分比"],
  ev_lamp_fault: ["lamp {lamp}", "灯{lamp}"],
  ev_lamp_normal: ["lamp normal again", "灯恢复正常"],
  ev_available: ["controller available", "控制器可用"],
  ev_unavailable: ["controller unavailable", "控制器不可用"],
  ev_time: ["Time", "时间"],
  ev_controller: ["Controller", "控制器"],
  ev_what: ["What happened", "事件内容"],
};

let g_nLanguage = 0;  // 0 English, 1 Chinese

export function chooseLanguage(stored, browserLanguages) {
  if (stored === "en" || stored === "zh")
    return stored;
  const first = (browserLanguages || []).find(Boolean) || "en";
  return first.toLowerCase().startsWith("zh") ? "zh" : "en";
}

export function setLanguage(code) {
  g_nLanguage = code === "zh" ? 1 : 0;
  document.documentElement.lang = code === "zh" ? "zh-CN" : "en";
}

export function language() {
  return g_nLanguage === 1 ? "zh" : "en";
}

export function t(key, values = {}) {
  const row = TEXTS[key];
  if (!row)
    return key;
  return row[g_nLanguage].replace(/\{(\w+)\}/g, (whole, name) => (name in values ? String(values[name]) : whole));
}
