// The page is written by hand and kept small: plain DOM, inline SVG, no outside resources,
// so that it works wherever the metrics listener can be reached, without network access.
// It holds its five minutes of samples itself; the server keeps no history for it.
#include "server/status_page.hpp"

#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

namespace vantrel::status_page {
namespace {

namespace bhttp = boost::beast::http;

// Relative references only: "metrics" resolves next to wherever /status was reached.
constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>vantrel-server status</title>
<link rel="icon" href="data:,">
<style>
body{margin:0;font:14px/1.4 system-ui,sans-serif;background:#f3f4f6;color:#1f2937}
header{display:flex;flex-wrap:wrap;gap:12px;align-items:center;padding:10px 20px;background:#1f2937;color:#f9fafb}
header h1{font-size:18px;margin:0 8px 0 0;font-weight:600}
.badge{padding:2px 10px;border-radius:10px;font-size:12px;font-weight:600;background:#6b7280}
.badge.up{background:#15803d}.badge.down{background:#b91c1c}
#updated{margin-left:auto;color:#d1d5db;font-size:12px}
#error{color:#fecaca;font-size:12px}
main{display:grid;grid-template-columns:repeat(auto-fill,minmax(440px,1fr));gap:12px;padding:12px 20px}
section{background:#fff;border-radius:8px;padding:8px 12px;box-shadow:0 1px 2px rgba(0,0,0,.1)}
section h2{font-size:13px;margin:0 0 4px;font-weight:600}
.plot{height:150px}
.plot svg{display:block}
.legend{display:flex;flex-wrap:wrap;gap:2px 18px;margin-top:4px;font-size:12px;min-height:18px}
.sw{display:inline-block;width:10px;height:10px;border-radius:2px;margin-right:5px;vertical-align:-1px}
.legend b,td.v{font-variant-numeric:tabular-nums;font-weight:600}
.legend i{font-style:normal;color:#6b7280;margin-left:6px}
.none{color:#9ca3af}
table{border-collapse:collapse;font-size:12px;width:100%}
td{padding:2px 6px;border-top:1px solid #e5e7eb}
td.v{text-align:right}
</style>
</head>
<body>
<header>
<h1>vantrel-server</h1>
<span id="translator-state" class="badge">translator unknown</span>
<span id="nats-state" class="badge" hidden></span>
<span id="error" hidden></span>
<span id="updated">waiting for metrics</span>
</header>
<main id="charts"></main>
<script>
"use strict";
(function () {
  const P = "vantrel_server_";
  const WINDOW = 300000, PERIOD = 1000, GAP = 3500, H = 150;
  const COLORS = ["#2563eb", "#ea580c", "#16a34a", "#dc2626", "#7c3aed", "#0891b2"];
  const CHARTS = [
    {title: "Subscribers connected", fam: ["subscribers_connected"]},
    {title: "Translator connected", fam: ["translator_connected"], step: true, max: 1},
    {title: "Events sent per second", fam: ["events_sent_total"], rate: true},
    {title: "Bytes sent per second", fam: ["bytes_sent_total"], rate: true, unit: "B"},
    {title: "Subscriber dropouts per second", fam: ["subscriber_dropouts_total"], rate: true},
    {title: "History: events held", fam: ["history_events"], optional: true},
    {title: "History: bytes held", fam: ["history_bytes"], unit: "B", optional: true},
    {title: "History: write errors and replays per second",
     fam: ["history_write_errors_total", "replays_total"], rate: true, optional: true},
    {title: "NATS connected", fam: ["nats_connected"], step: true, max: 1, optional: true},
    {title: "NATS events per second",
     fam: ["nats_published_total", "nats_publish_errors_total", "nats_received_total"],
     rate: true, optional: true}
  ];
  const samples = [];
  let polls = 0;

  function esc(s) {
    return String(s).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;");
  }

  /* One exposition line: name, optional {labels}, value, optional timestamp. */
  function parseLine(line) {
    const m = /^([a-zA-Z_:][a-zA-Z0-9_:]*)/.exec(line);
    if (!m) return null;
    const name = m[1], labels = {};
    let i = name.length;
    if (line[i] === "{") {
      i++;
      for (;;) {
        while (line[i] === " " || line[i] === ",") i++;
        if (line[i] === "}") { i++; break; }
        const lm = /^([a-zA-Z_][a-zA-Z0-9_]*)\s*=\s*"/.exec(line.slice(i));
        if (!lm) return null;
        i += lm[0].length;
        let v = "";
        while (i < line.length && line[i] !== '"') {
          if (line[i] === "\\" && i + 1 < line.length) {
            i++;
            v += line[i] === "n" ? "\n" : line[i];
          } else {
            v += line[i];
          }
          i++;
        }
        if (line[i] !== '"') return null;
        i++;
        labels[lm[1]] = v;
      }
    }
    const rest = line.slice(i).trim().split(/\s+/);
    const value = rest[0] === "+Inf" ? Infinity : rest[0] === "-Inf" ? -Infinity : Number(rest[0]);
    if (rest[0] === "" || (isNaN(value) && rest[0] !== "NaN")) return null;
    const names = Object.keys(labels);
    const key = name + (names.length ? "{" + names.map(function (k) {
      return k + '="' + labels[k].replace(/\\/g, "\\\\").replace(/"/g, '\\"').replace(/\n/g, "\\n") + '"';
    }).join(",") + "}" : "");
    return {key: key, name: name, labels: labels, value: value};
  }

  function parse(text) {
    const out = new Map();
    for (const raw of text.split("\n")) {
      const line = raw.trim();
      if (!line || line[0] === "#") continue;
      const s = parseLine(line);
      if (s) out.set(s.key, s);
    }
    return out;
  }

  function fmtNum(v) {
    if (v === null || v === undefined || !isFinite(v)) return "\u2014";
    const a = Math.abs(v);
    if (a >= 1e9) return (v / 1e9).toFixed(1) + "G";
    if (a >= 1e6) return (v / 1e6).toFixed(1) + "M";
    if (a >= 1e4) return (v / 1e3).toFixed(1) + "k";
    if (a >= 100 || Number.isInteger(v)) return v.toFixed(0);
    return String(Number(v.toFixed(a >= 10 ? 1 : 2)));
  }

  function fmtBytes(v) {
    if (v === null || v === undefined || !isFinite(v)) return "\u2014";
    const units = ["B", "KiB", "MiB", "GiB", "TiB"];
    let u = 0;
    while (Math.abs(v) >= 1024 && u < units.length - 1) { v /= 1024; u++; }
    return (u === 0 ? v.toFixed(0) : v.toFixed(1)) + " " + units[u];
  }

  function fmt(chart, v) { return chart.unit === "B" ? fmtBytes(v) : fmtNum(v); }

  function niceMax(v) {
    if (!(v > 0)) return 1;
    const p = Math.pow(10, Math.floor(Math.log10(v)));
    for (const m of [1, 2, 2.5, 5, 10]) if (v <= m * p) return m * p;
    return 10 * p;
  }

  function familyOf(chart, name) {
    return name.startsWith(P) && chart.fam.indexOf(name.slice(P.length)) >= 0;
  }

  function seriesLabel(chart, s) {
    const short = s.name.slice(P.length).replace(/_total$/, "");
    const names = Object.keys(s.labels);
    if (!names.length) return short.replace(/_/g, " ");
    let text;
    if ("compressed" in s.labels) text = s.labels.compressed === "true" ? "compressed" : "plain";
    else text = names.map(function (k) { return s.labels[k]; }).join(" ");
    return chart.fam.length > 1 ? short.replace(/_/g, " ") + " " + text : text;
  }

  /* Points of one series over the window: gauge values, or per-second counter increases. */
  function points(chart, key, t0) {
    const pts = [];
    for (let i = 0; i < samples.length; i++) {
      const cur = samples[i];
      if (cur.t < t0) continue;
      const s = cur.v.get(key);
      if (!s) continue;
      if (!chart.rate) { pts.push({t: cur.t, v: s.value}); continue; }
      if (i === 0) continue;
      const prev = samples[i - 1];
      if (cur.t - prev.t > GAP) continue;
      const before = prev.v.get(key);
      let d = s.value - (before ? before.value : 0);
      if (d < 0) d = s.value;
      pts.push({t: cur.t, v: d / ((cur.t - prev.t) / 1000)});
    }
    return pts;
  }

  function path(chart, pts, x, y) {
    let d = "";
    for (let i = 0; i < pts.length; i++) {
      const p = pts[i], q = pts[i - 1];
      const px = x(p.t).toFixed(1), py = y(p.v).toFixed(1);
      if (!q || p.t - q.t > GAP) d += "M" + px + " " + py;
      else if (chart.step) d += "H" + px + "V" + py;
      else d += "L" + px + " " + py;
    }
    return d;
  }

  function drawPlot(chart, lines, now) {
    const W = Math.max(240, chart.plot.clientWidth || 600);
    const L = 64, R = 10, T = 8, B = 18, pw = W - L - R, ph = H - T - B, t0 = now - WINDOW;
    let top = 0;
    for (const ln of lines) for (const p of ln.pts) if (isFinite(p.v) && p.v > top) top = p.v;
    top = chart.max || niceMax(top);
    const x = function (t) { return L + (t - t0) / WINDOW * pw; };
    const y = function (v) { return T + ph - Math.min(Math.max(v, 0), top) / top * ph; };
    let s = '<svg width="' + W + '" height="' + H + '" viewBox="0 0 ' + W + " " + H + '" role="img">';
    s += '<g font-size="10" fill="#6b7280">';
    for (const f of chart.max ? [0, 1] : [0, 0.5, 1]) {
      const gy = (T + ph - f * ph).toFixed(1);
      s += '<line x1="' + L + '" x2="' + (W - R) + '" y1="' + gy + '" y2="' + gy + '" stroke="#e5e7eb"/>';
      s += '<text x="' + (L - 6) + '" y="' + gy + '" dy="3" text-anchor="end">' +
        esc(chart.max ? String(top * f) : fmt(chart, top * f)) + "</text>";
    }
    for (let m = 0; m <= 5; m++) {
      const gx = (L + m / 5 * pw).toFixed(1);
      s += '<line x1="' + gx + '" x2="' + gx + '" y1="' + T + '" y2="' + (T + ph) + '" stroke="#f3f4f6"/>';
      s += '<text x="' + gx + '" y="' + (H - 4) + '" text-anchor="' + (m === 0 ? "start" : m === 5 ? "end" : "middle") +
        '">' + (m === 5 ? "now" : "\u2212" + (5 - m) + " min") + "</text>";
    }
    s += "</g>";
    for (const ln of lines) {
      const d = path(chart, ln.pts, x, y);
      if (d) s += '<path d="' + d + '" fill="none" stroke="' + ln.color + '" stroke-width="1.6" stroke-linejoin="round"/>';
    }
    chart.plot.innerHTML = s + "</svg>";
  }

  const main = document.getElementById("charts");
  for (const chart of CHARTS) {
    chart.colors = new Map();
    chart.el = document.createElement("section");
    chart.el.innerHTML = "<h2>" + esc(chart.title) + '</h2><div class="plot"></div><div class="legend"></div>';
    chart.plot = chart.el.querySelector(".plot");
    chart.legend = chart.el.querySelector(".legend");
    chart.el.hidden = !!chart.optional;
    main.appendChild(chart.el);
  }
  const other = document.createElement("section");
  other.innerHTML = "<h2>Other figures</h2><table></table>";
  other.hidden = true;
  main.appendChild(other);

  function render() {
    if (!samples.length) return;
    const last = samples[samples.length - 1], now = last.t, t0 = now - WINDOW;
    const charted = new Set();
    for (const chart of CHARTS) {
      const keys = new Map();
      for (const sm of samples) {
        if (sm.t < t0) continue;
        for (const s of sm.v.values()) if (familyOf(chart, s.name)) keys.set(s.key, s);
      }
      for (const s of last.v.values()) if (familyOf(chart, s.name)) keys.set(s.key, s);
      const sorted = Array.from(keys.keys()).sort();
      for (const k of sorted) {
        charted.add(k);
        if (!chart.colors.has(k)) chart.colors.set(k, COLORS[chart.colors.size % COLORS.length]);
      }
      if (chart.optional && !sorted.length) { chart.el.hidden = true; continue; }
      chart.el.hidden = false;
      const lines = sorted.map(function (k) {
        return {key: k, s: keys.get(k), color: chart.colors.get(k), pts: points(chart, k, t0)};
      });
      drawPlot(chart, lines, now);
      let html = "";
      for (const ln of lines) {
        const cur = last.v.get(ln.key);
        html += '<span><span class="sw" style="background:' + ln.color + '"></span>' + esc(seriesLabel(chart, ln.s)) + " ";
        html += '<b data-metric="' + esc(ln.key) + '">' + (cur ? esc(String(cur.value)) : "\u2014") + "</b>";
        if (chart.rate) {
          const p = ln.pts[ln.pts.length - 1];
          const r = p && p.t === now ? p.v : null;
          html += '<i data-rate="' + esc(ln.key) + '">' + esc(fmt(chart, r)) + "/s</i>";
        } else if (chart.unit === "B" && cur) {
          html += "<i>" + esc(fmtBytes(cur.value)) + "</i>";
        }
        html += "</span>";
      }
      chart.legend.innerHTML = html || '<span class="none">no data yet</span>';
    }
    let rows = "";
    for (const s of last.v.values()) {
      if (charted.has(s.key)) continue;
      rows += "<tr><td>" + esc(s.key) + '</td><td class="v" data-metric="' + esc(s.key) + '">' +
        esc(String(s.value)) + "</td></tr>";
    }
    other.querySelector("table").innerHTML = rows;
    other.hidden = !rows;
    badge("translator-state", "translator", last.v.get(P + "translator_connected"), false);
    badge("nats-state", "NATS", last.v.get(P + "nats_connected"), true);
    const d = new Date(last.wall);
    const updated = document.getElementById("updated");
    updated.textContent = "updated " + d.toLocaleTimeString() + " \u00b7 " + polls + " polls";
  }

  function badge(id, what, s, hideAbsent) {
    const el = document.getElementById(id);
    el.hidden = hideAbsent && !s;
    el.className = "badge" + (s ? (s.value === 1 ? " up" : " down") : "");
    el.textContent = what + (s ? (s.value === 1 ? " connected" : " disconnected") : " unknown");
  }

  function showError(text) {
    const el = document.getElementById("error");
    el.hidden = !text;
    el.textContent = text ? "metrics unreachable: " + text : "";
  }

  async function poll() {
    const started = Date.now();
    try {
      const res = await fetch("metrics", {cache: "no-store"});
      if (!res.ok) throw new Error("HTTP status " + res.status);
      const text = await res.text();
      const t = performance.now();
      samples.push({t: t, wall: Date.now(), v: parse(text)});
      while (samples.length > 2 && samples[1].t < t - WINDOW - 2 * PERIOD) samples.shift();
      polls++;
      showError("");
      render();
      document.body.dataset.polls = String(polls);
    } catch (e) {
      showError(e && e.message ? e.message : String(e));
    }
    setTimeout(poll, Math.max(0, PERIOD - (Date.now() - started)));
  }

  window.addEventListener("resize", render);
  poll();
})();
</script>
</body>
</html>
)html";

}  // namespace

http::Response response(const http::Request& request) {
    if (request.method() != bhttp::verb::get && request.method() != bhttp::verb::head)
        return http::method_not_allowed();
    http::Response res{bhttp::status::ok, 11};
    res.set(bhttp::field::content_type, "text/html; charset=utf-8");
    res.set(bhttp::field::cache_control, "no-store");
    res.body() = std::string(kPage);
    res.prepare_payload();
    return res;
}

}  // namespace vantrel::status_page
