#include "viewer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace vokexport {
namespace {

// The first bytes of every page this program writes: a card page is
// replaced only when the file in its place begins with them.
constexpr std::string_view kDoctype = "<!DOCTYPE html>\n<!-- written by vokexport -->\n";

// Style shared by both pages.
constexpr std::string_view kStyle = R"CSS(
:root { color-scheme: light; --ink: #1d2430; --muted: #5b6575; --line: #d5dae2; --accent: #0b62c4; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, sans-serif; color: var(--ink); background: #f3f5f8; }
header { background: #1d2430; color: #fff; padding: 10px 16px; }
header h1 { margin: 0; font-size: 18px; font-weight: 600; }
header .sub { color: #c7cfdb; font-size: 13px; }
main { padding: 12px 16px; display: grid; gap: 12px; }
section { background: #fff; border: 1px solid var(--line); border-radius: 6px; padding: 10px 12px; }
h2 { margin: 0 0 6px; font-size: 14px; font-weight: 600; }
.videos { display: grid; grid-template-columns: 1fr 1fr; gap: 10px; }
.videos figure { margin: 0; }
.videos video { width: 100%; background: #000; aspect-ratio: 4 / 3; display: block; }
.videos figcaption, .note { color: var(--muted); font-size: 13px; }
.novideo { aspect-ratio: 4 / 3; background: #e8ebf0; display: flex; align-items: center;
  justify-content: center; padding: 12px; text-align: center; color: var(--muted); }
.controls { display: flex; gap: 10px; align-items: center; margin-top: 8px; }
.controls button { font: inherit; padding: 4px 14px; border: 1px solid var(--accent);
  background: var(--accent); color: #fff; border-radius: 4px; cursor: pointer; }
.controls input[type=range] { flex: 1; }
.time { font-variant-numeric: tabular-nums; min-width: 110px; }
.row2 { display: grid; grid-template-columns: 1fr 1fr; gap: 12px; }
svg { display: block; width: 100%; height: auto; background: #fbfcfd; border: 1px solid var(--line);
  cursor: crosshair; }
table { border-collapse: collapse; width: 100%; }
td, th { text-align: left; padding: 3px 8px; border-bottom: 1px solid var(--line); vertical-align: middle; }
th { color: var(--muted); font-weight: 500; }
.cut { color: #b3261e; font-weight: 600; }
.ok { color: #1b7a3a; font-weight: 600; }
.warn li { color: #8a5300; }
.thumb { width: 160px; aspect-ratio: 4 / 3; background: #e8ebf0; display: block; }
a { color: var(--accent); }
)CSS";

// What both pages' scripts start with: the errors the test hook reports,
// the page's data D, element and time helpers, the URL's query and a wait
// for a media element's events.
constexpr std::string_view kCommonScript = R"JS(
'use strict';
const errors = [];
window.addEventListener('error', e => errors.push(String(e.message)));
window.addEventListener('unhandledrejection', e => errors.push(String(e.reason)));
const D = JSON.parse(document.getElementById('vok-data').textContent);
function el(tag, attrs, text) {
  const e = document.createElement(tag);
  for (const k in attrs || {}) e.setAttribute(k, attrs[k]);
  if (text !== undefined) e.textContent = text;
  return e;
}
function fmt(s) {
  if (!isFinite(s)) return '-';
  const m = Math.floor(s / 60), r = s - 60 * m;
  return m + ':' + (r < 10 ? '0' : '') + r.toFixed(1);
}
function utc(t) { return t ? new Date(t * 1000).toISOString().replace('T', ' ').replace('.000Z', ' UTC') : 'unknown'; }
const q = new URLSearchParams(location.search);
function waitFor(v, names, ms) {
  return new Promise(r => {
    const done = () => { clearTimeout(timer); r(); };
    const timer = setTimeout(done, ms);
    for (const n of names) v.addEventListener(n, done, { once: true });
  });
}
)JS";

// The file page's script. D is the file's data (see Write_File_Page).
constexpr std::string_view kFileScript = R"JS(
const SVG = 'http://www.w3.org/2000/svg';
function sv(tag, attrs) {
  const e = document.createElementNS(SVG, tag);
  for (const k in attrs || {}) e.setAttribute(k, attrs[k]);
  return e;
}
const $ = id => document.getElementById(id);

// The smallest and largest of n values get(i); a card may hold any number
// of them, so they are looked at one by one (never spread into a call).
function extent(n, get) {
  let lo = Infinity, hi = -Infinity;
  for (let i = 0; i < n; i++) { const v = get(i); if (v < lo) lo = v; if (v > hi) hi = v; }
  return [lo, hi];
}

// The G-sensor block: "GSEN" and the recorder's 15-byte samples, into
// typed arrays (a card's block may hold any number of samples): n samples
// with their time t (s), x, y, z (mg) and how many are above 400 mg.
function decodeGsensor(b64) {
  const raw = atob(b64), bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  const most = Math.floor(Math.max(0, bytes.length - 4) / 15);
  const out = { n: 0, t: new Float64Array(most), x: new Int16Array(most), y: new Int16Array(most),
    z: new Int16Array(most), hard: 0, unfit: 0, bytes: bytes.length, tagged: false };
  if (bytes.length === 0) return out;
  out.tagged = bytes.length >= 4 && String.fromCharCode(bytes[0], bytes[1], bytes[2], bytes[3]) === 'GSEN';
  if (!out.tagged) { out.unfit = bytes.length; return out; }
  const dv = new DataView(bytes.buffer);
  let at = 4;
  for (; at + 15 <= bytes.length; at += 15) {
    let x = 0;
    for (let k = 0; k < 14; k++) x ^= bytes[at + k];
    if (bytes[at] !== 0x5A || x !== bytes[at + 14]) { out.unfit += 15; continue; }
    const i = out.n++;
    out.t[i] = dv.getUint32(at + 1, true) / 1000;
    out.x[i] = dv.getInt16(at + 5, true);
    out.y[i] = dv.getInt16(at + 7, true);
    out.z[i] = dv.getInt16(at + 9, true);
    if ((bytes[at + 13] & 1) === 1) out.hard++;
  }
  out.unfit += bytes.length - at;
  return out;
}

const G = decodeGsensor(D.gsensor);
const fixes = D.route.map(p => ({ t: p[0], lat: p[1], lon: p[2], kmh: p[3] === null ? null : p[3] * 1.852, course: p[4] }));
const trackSeconds = D.tracks.map(t => t.frames / (t.fps || 25));
let duration = 0;
for (const s of trackSeconds) duration = Math.max(duration, s);
if (fixes.length) duration = Math.max(duration, fixes[fixes.length - 1].t);
if (G.n) duration = Math.max(duration, extent(G.n, i => G.t[i])[1]);

document.title = D.name + ' - vokexport';
$('title').textContent = D.name;
$('sub').textContent = D.stream + ' stream, started ' + utc(D.start_time) + ', ' + fmt(duration) +
  (D.complete ? ', complete' : ', cut by a power loss');

// Videos: one clock. The first video with an MP4 leads; the others follow it.
const vids = [];
D.tracks.forEach((t, i) => {
  const fig = el('figure');
  if (t.mp4) {
    const v = el('video', { preload: 'auto', playsinline: '' });
    v.muted = true;
    v.src = 'track' + i + '.mp4';
    fig.append(v);
    vids.push({ v: v, track: i, seconds: trackSeconds[i] });
  } else {
    fig.append(el('div', { class: 'novideo' }, t.frames ? (D.no_mp4 || 'no MP4 of this track') : 'no video on track ' + i));
  }
  fig.append(el('figcaption', {}, 'track ' + i + ': ' + t.frames + ' frames at ' + (t.fps || '?') + ' fps' +
    (t.mp4 ? ' (track' + i + '.mp4)' : t.frames ? ' (track' + i + '.h264 only)' : '')));
  $('videos').append(fig);
});
if (D.no_mp4) $('mp4note').textContent = D.no_mp4;

let clock = 0, playing = false, last = 0;
const lead = () => vids.length ? vids[0].v : null;
function now() { return lead() ? lead().currentTime : clock; }
const slider = $('slider');
slider.max = duration.toFixed(3);
function seek(t) {
  t = Math.min(Math.max(0, t), duration);
  clock = t;
  for (const o of vids) o.v.currentTime = Math.min(t, isFinite(o.v.duration) ? o.v.duration : t);
  update(t);
}
function play() {
  if (now() >= duration - 0.01) seek(0);
  playing = true;
  $('play').textContent = 'Pause';
  for (const o of vids) { const p = o.v.play(); if (p) p.catch(() => {}); }
  last = performance.now();
  requestAnimationFrame(tick);
}
function pause() {
  playing = false;
  $('play').textContent = 'Play';
  for (const o of vids) o.v.pause();
}
function tick(ts) {
  if (!playing) return;
  if (lead()) {
    const t = lead().currentTime;
    for (const o of vids.slice(1)) {
      if (!o.v.seeking && t <= o.seconds && Math.abs(o.v.currentTime - t) > 0.1) o.v.currentTime = t;
    }
    if (lead().ended && vids.every(o => o.v.ended || o.v.paused)) pause();
  } else {
    clock += (ts - last) / 1000;
    if (clock >= duration) { clock = duration; pause(); }
  }
  last = ts;
  update(now());
  requestAnimationFrame(tick);
}
$('play').addEventListener('click', () => playing ? pause() : play());
slider.addEventListener('input', () => seek(parseFloat(slider.value)));
for (const o of vids) o.v.addEventListener('seeked', () => { if (!playing) update(now()); });

// The route in a local projection: metres east and north of its first fix.
const R = 6371008.8, rad = Math.PI / 180;
function haversine(a, b) {
  const dl = (b.lat - a.lat) * rad, dn = (b.lon - a.lon) * rad;
  const h = Math.sin(dl / 2) ** 2 + Math.cos(a.lat * rad) * Math.cos(b.lat * rad) * Math.sin(dn / 2) ** 2;
  return 2 * R * Math.asin(Math.min(1, Math.sqrt(h)));
}
const W = 480, H = 300, PAD = 20;
const route = { svg: sv('svg', { viewBox: '0 0 ' + W + ' ' + H, id: 'route' }), at: [], drawn: 0, marker: null, index: -1 };
let metres = 0;
if (fixes.length) {
  const lat0 = fixes[0].lat, lon0 = fixes[0].lon, k = Math.cos(lat0 * rad);
  const xy = fixes.map(f => [(f.lon - lon0) * rad * R * k, (f.lat - lat0) * rad * R]);
  const [minx, maxx] = extent(xy.length, i => xy[i][0]), [miny, maxy] = extent(xy.length, i => xy[i][1]);
  const s = Math.min((W - 2 * PAD) / Math.max(maxx - minx, 1), (H - 2 * PAD) / Math.max(maxy - miny, 1));
  const ox = (W - s * (maxx - minx)) / 2, oy = (H - s * (maxy - miny)) / 2;
  route.at = xy.map(p => [ox + s * (p[0] - minx), H - oy - s * (p[1] - miny)]);
  for (let i = 1; i < fixes.length; i++) metres += haversine(fixes[i - 1], fixes[i]);
  // Drawn thinned: a fix closer than half a unit to the one drawn before it
  // adds nothing to the line (the last fix is always drawn); the marker and
  // a click still use every fix.
  let step = 0.5, drawn;
  do {
    drawn = [route.at[0]];
    for (let i = 1; i < route.at.length; i++) {
      const p = route.at[i], q = drawn[drawn.length - 1];
      if (Math.abs(p[0] - q[0]) + Math.abs(p[1] - q[1]) >= step || i === route.at.length - 1) drawn.push(p);
    }
    step *= 2;
  } while (drawn.length > 20000);
  route.drawn = drawn.length;
  route.svg.append(sv('polyline', { id: 'route-line', points: drawn.map(p => p[0].toFixed(1) + ',' + p[1].toFixed(1)).join(' '),
    fill: 'none', stroke: '#0b62c4', 'stroke-width': 3, 'stroke-linejoin': 'round', 'data-fixes': route.at.length }));
  const a = route.at[0], b = route.at[route.at.length - 1];
  route.svg.append(sv('circle', { id: 'route-start', cx: a[0], cy: a[1], r: 7, fill: '#1b7a3a' }));
  route.svg.append(sv('rect', { id: 'route-end', x: b[0] - 6, y: b[1] - 6, width: 12, height: 12, fill: '#b3261e' }));
  route.marker = sv('circle', { id: 'route-marker', r: 8, fill: '#f6b400', stroke: '#1d2430', 'stroke-width': 2 });
  route.svg.append(route.marker);
  route.svg.addEventListener('click', e => {
    const box = route.svg.getBoundingClientRect();
    const x = (e.clientX - box.left) * W / box.width, y = (e.clientY - box.top) * H / box.height;
    let best = 0, bd = Infinity;
    route.at.forEach((p, i) => { const d = (p[0] - x) ** 2 + (p[1] - y) ** 2; if (d < bd) { bd = d; best = i; } });
    seek(fixes[best].t);
  });
  $('route-facts').textContent = fixes.length + ' fixes, ' + (metres / 1000).toFixed(2) + ' km driven' +
    ' (start: green dot, end: red square)';
} else {
  route.svg.append(sv('text', { x: W / 2, y: H / 2, 'text-anchor': 'middle', fill: '#5b6575' }));
  route.svg.lastChild.textContent = 'no GPS fix in this file';
  $('route-facts').textContent = D.gps_sentences + ' GPS sentences, no valid fix';
}
$('routebox').append(route.svg);

// The fix of time t: the last one that came at or before it.
function fixAt(t) {
  let lo = 0, hi = fixes.length - 1, best = 0;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (fixes[mid].t <= t + 1e-6) { best = mid; lo = mid + 1; } else hi = mid - 1;
  }
  return best;
}

// The order of n times t by time (the identity when they are sorted, as
// a recorder writes them).
function timeOrder(n, t) {
  const order = new Uint32Array(n);
  let sorted = true;
  for (let i = 0; i < n; i++) { order[i] = i; if (i && t[i] < t[i - 1]) sorted = false; }
  if (!sorted) order.sort((a, b) => t[a] - t[b] || a - b);
  return order;
}

// The last of the ordered samples at or before time t; -1 when none is.
function lastAtOrBefore(order, t, at) {
  let lo = 0, hi = order.length - 1, best = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (t[order[mid]] <= at + 1e-6) { best = mid; lo = mid + 1; } else hi = mid - 1;
  }
  return best < 0 ? -1 : order[best];
}

// A small plot of series against the file's time, with a cursor and what
// each series holds at the cursor's time (its last sample at or before
// it, from every sample); a click seeks. A series is { n, t, v, color,
// name }: n samples, their times t[i] and values v[i]. The line is drawn
// thinned: per column of the plot the first, lowest, highest and last
// sample, so no peak is lost, however many samples there are.
function plot(box, series, unit) {
  const PW = 480, PH = 150, L = 64, B = 18, COLS = PW - L - 6;
  const svg = sv('svg', { viewBox: '0 0 ' + PW + ' ' + PH });
  let lo = Infinity, hi = -Infinity, count = 0, drawn = 0;
  for (const s of series) {
    const [a, b] = extent(s.n, i => s.v[i]);
    lo = Math.min(lo, a); hi = Math.max(hi, b); count += s.n;
  }
  if (!count) { lo = 0; hi = 1; }
  if (hi - lo < 1e-9) { lo -= 1; hi += 1; }
  const span = Math.max(duration, 1e-3);
  const X = t => L + COLS * t / span, Y = v => 6 + (PH - B - 12) * (hi - v) / (hi - lo);
  svg.append(sv('line', { x1: L, y1: PH - B, x2: PW - 6, y2: PH - B, stroke: '#9aa4b2' }));
  const label = (x, y, text, anchor) => { const t = sv('text', { x: x, y: y, 'font-size': 11, fill: '#5b6575', 'text-anchor': anchor }); t.textContent = text; svg.append(t); };
  label(L - 4, Y(hi) + 4, hi.toFixed(0), 'end');
  label(L - 4, Y(lo) + 4, lo.toFixed(0) + ' ' + unit, 'end');
  label(L, PH - 4, '0:00', 'start');
  label(PW - 6, PH - 4, fmt(duration), 'end');
  for (const s of series) {
    s.order = timeOrder(s.n, s.t);
    if (!s.n) continue;
    const first = new Int32Array(COLS + 1).fill(-1), last = new Int32Array(COLS + 1).fill(-1);
    const low = new Int32Array(COLS + 1), high = new Int32Array(COLS + 1);
    for (let k = 0; k < s.n; k++) {
      const i = s.order[k];
      const c = Math.min(COLS, Math.max(0, Math.floor(COLS * s.t[i] / span)));
      if (first[c] < 0) { first[c] = low[c] = high[c] = i; }
      if (s.v[i] < s.v[low[c]]) low[c] = i;
      if (s.v[i] > s.v[high[c]]) high[c] = i;
      last[c] = i;
    }
    const pts = [];
    for (let c = 0; c <= COLS; c++) {
      if (first[c] < 0) continue;
      const picks = [first[c], low[c], high[c], last[c]].sort((a, b) => s.t[a] - s.t[b] || a - b);
      for (let k = 0; k < picks.length; k++) {
        if (k && picks[k] === picks[k - 1]) continue;
        pts.push(X(s.t[picks[k]]).toFixed(1) + ',' + Y(s.v[picks[k]]).toFixed(1));
      }
    }
    drawn += pts.length;
    svg.append(sv('polyline', { points: pts.join(' '), fill: 'none', stroke: s.color, 'stroke-width': 1.5,
      'data-samples': s.n }));
  }
  const cursor = sv('line', { y1: 4, y2: PH - B, stroke: '#f6b400', 'stroke-width': 2, class: 'cursor' });
  svg.append(cursor);
  svg.addEventListener('click', e => {
    const box = svg.getBoundingClientRect();
    seek((((e.clientX - box.left) * PW / box.width) - L) / COLS * span);
  });
  box.append(svg);
  const readout = el('p', { class: 'note readout' });
  box.append(readout);
  // What each series holds at time t: its last sample at or before t.
  const values = t => series.map(s => { const i = lastAtOrBefore(s.order, s.t, t); return i < 0 ? null : s.v[i]; });
  return { count: count, drawn: drawn, values: values, at: t => {
    cursor.setAttribute('x1', X(t)); cursor.setAttribute('x2', X(t));
    const v = values(t);
    readout.textContent = count ? 'at ' + fmt(t) + ': ' + series.map((s, k) =>
      (s.name ? s.name + ' ' : '') + (v[k] === null ? '-' : (+v[k]).toFixed(unit === 'mg' ? 0 : 1))).join(', ') + ' ' + unit : '';
  } };
}
const speedFixes = fixes.filter(f => f.kmh !== null);
const speedSeries = { n: speedFixes.length, t: speedFixes.map(f => f.t), v: speedFixes.map(f => f.kmh), color: '#0b62c4', name: '' };
const speedPlot = plot($('speedbox'), [speedSeries], 'km/h');
$('speed-facts').textContent = speedSeries.n + ' fixes with a speed' +
  (speedSeries.n ? ', top ' + extent(speedSeries.n, i => speedSeries.v[i])[1].toFixed(1) + ' km/h' : '');
const gPlot = plot($('gbox'), [
  { n: G.n, t: G.t, v: G.x, color: '#b3261e', name: 'x' },
  { n: G.n, t: G.t, v: G.y, color: '#1b7a3a', name: 'y' },
  { n: G.n, t: G.t, v: G.z, color: '#6b4fbb', name: 'z' }], 'mg');
$('g-facts').textContent = G.n + ' samples (x red, y green, z purple)' +
  (G.hard ? ', ' + G.hard + ' above 400 mg' : '') +
  (G.unfit ? '; ' + G.unfit + ' raw bytes do not fit the recorder\'s sample layout' : '') +
  (G.bytes === 0 ? ' (no G-sensor block)' : '');

function update(t) {
  $('time').textContent = fmt(t) + ' / ' + fmt(duration);
  slider.value = t.toFixed(3);
  if (route.marker) {
    route.index = fixAt(t);
    const p = route.at[route.index];
    route.marker.setAttribute('cx', p[0].toFixed(1));
    route.marker.setAttribute('cy', p[1].toFixed(1));
    route.marker.setAttribute('data-fix', route.index);
    const f = fixes[route.index];
    $('fix').textContent = 'fix ' + (route.index + 1) + ' of ' + fixes.length + ': ' + f.lat.toFixed(5) + ', ' +
      f.lon.toFixed(5) + (f.kmh !== null ? ', ' + f.kmh.toFixed(1) + ' km/h' : '');
  }
  speedPlot.at(t);
  gPlot.at(t);
}

// The file's facts.
const facts = $('facts');
function fact(k, v, cls) { const tr = el('tr'); tr.append(el('th', {}, k)); tr.append(el('td', cls ? { class: cls } : {}, v)); facts.append(tr); }
fact('Name', D.name);
fact('Stream', D.stream);
fact('Start time', utc(D.start_time));
fact('Duration', fmt(duration) + ' (' + duration.toFixed(3) + ' s)');
D.tracks.forEach((t, i) => fact('Track ' + i, t.frames + ' frames, ' + t.bytes + ' bytes, ' + (t.fps || '?') + ' fps' + (t.mp4 ? ', track' + i + '.mp4' : '')));
fact('Recording', D.complete ? 'complete (stopped by the recorder)' : 'cut by a power loss', D.complete ? 'ok' : 'cut');
fact('Export ended at', D.ended_at);
fact('GPS', D.gps_sentences + ' sentences, ' + fixes.length + ' fixes, ' + D.no_fix + ' without fix, ' + D.refused + ' refused');
fact('G-sensor', G.n + ' samples, ' + G.bytes + ' bytes' + (G.unfit ? ', ' + G.unfit + ' bytes that do not fit' : ''));
if (D.text) fact('Text', D.text);
const warn = $('warnings');
if (D.warnings.length) for (const w of D.warnings) warn.append(el('li', {}, w));
else warn.append(el('li', { class: 'none' }, 'none'));
update(0);

// Test hook: ?vok-test=T loads the videos, seeks to T and writes what the
// page shows into #vok-test as JSON.
async function selfTest(T) {
  await Promise.all(vids.map(o => o.v.readyState >= 1 ? null : waitFor(o.v, ['loadedmetadata', 'error'], 15000)));
  const loaded = vids.map(o => ({ track: o.track, duration: o.v.duration, width: o.v.videoWidth,
    height: o.v.videoHeight, error: o.v.error ? o.v.error.code : 0 }));
  const seeks = vids.map(o => waitFor(o.v, ['seeked', 'error'], 15000));
  seek(T);
  await Promise.all(seeks);
  update(now());
  const m = route.marker;
  const out = { errors: errors, videos: loaded, duration: duration, time: now(),
    times: vids.map(o => o.v.currentTime), route_points: route.at.length, metres: metres,
    marker_fix: m ? route.index : -1, marker_lat: m ? fixes[route.index].lat : null,
    marker_lon: m ? fixes[route.index].lon : null, marker_cx: m ? parseFloat(m.getAttribute('cx')) : null,
    marker_cy: m ? parseFloat(m.getAttribute('cy')) : null, fix_xy: route.at.length <= 10000 ? route.at : null,
    speed_samples: speedPlot.count, gsensor_samples: G.n, gsensor_unfit: G.unfit,
    route_drawn: route.drawn, speed_drawn: speedPlot.drawn, gsensor_drawn: gPlot.drawn,
    speed_at: speedPlot.values(now()), gsensor_at: gPlot.values(now()),
    facts: facts.rows.length, route_facts: $('route-facts').textContent, data_keys: Object.keys(D).join(','),
    text_codes: Array.from(D.text, c => c.charCodeAt(0)),
    warning_codes: D.warnings.length ? Array.from(D.warnings[0], c => c.charCodeAt(0)) : [],
    warnings: D.warnings.length, no_mp4: D.no_mp4 };
  const pre = $('vok-test');
  pre.textContent = JSON.stringify(out);
  pre.setAttribute('data-done', '1');
}
if (q.has('vok-test')) selfTest(parseFloat(q.get('vok-test')) || 0).catch(e => errors.push(String(e)));
)JS";

constexpr std::string_view kFileBody = R"HTML(<header><h1 id="title"></h1><div class="sub" id="sub"></div></header>
<main>
<section><h2>Video</h2><div class="videos" id="videos"></div><p class="note" id="mp4note"></p>
<div class="controls"><button id="play" type="button">Play</button><input id="slider" type="range" min="0" step="0.01" value="0"><span class="time" id="time"></span></div></section>
<div class="row2">
<section><h2>Route</h2><div id="routebox"></div><p class="note" id="route-facts"></p><p class="note" id="fix"></p></section>
<div>
<section><h2>Speed</h2><div id="speedbox"></div><p class="note" id="speed-facts"></p></section>
<section style="margin-top:12px"><h2>G-sensor</h2><div id="gbox"></div><p class="note" id="g-facts"></p></section>
</div></div>
<section><h2>File</h2><table id="facts"></table><h2 style="margin-top:10px">Export warnings</h2><ul class="warn" id="warnings"></ul></section>
<pre id="vok-test" hidden></pre>
</main>
)HTML";

constexpr std::string_view kCardScript = R"JS(
const body = document.getElementById('rows');
const thumbs = [];
for (const r of D.rows) {
  const tr = el('tr', { class: 'file' });
  const th = el('td');
  if (r.thumb) {
    const v = el('video', { class: 'thumb', preload: 'auto' });
    v.muted = true;
    v.src = encodeURIComponent(r.name) + '/' + r.thumb + '#t=0.5';
    thumbs.push(v);
    th.append(v);
  } else {
    th.append(el('div', { class: 'thumb novideo' }, 'no MP4'));
  }
  tr.append(th);
  const name = el('td');
  if (r.page) name.append(el('a', { href: encodeURIComponent(r.name) + '/index.html' }, r.name));
  else name.textContent = r.name;
  tr.append(name);
  tr.append(el('td', {}, r.stream));
  tr.append(el('td', {}, utc(r.start_time)));
  tr.append(el('td', {}, fmt(r.seconds)));
  tr.append(el('td', { class: r.complete ? 'ok' : 'cut' }, r.complete ? 'complete' : 'cut'));
  tr.append(el('td', {}, r.status));
  body.append(tr);
}
document.getElementById('count').textContent = D.rows.length + (D.rows.length === 1 ? ' file' : ' files');
async function selfTest() {
  await Promise.all(thumbs.map(v => v.readyState >= 2 ? null : waitFor(v, ['loadeddata', 'error'], 15000)));
  const rows = Array.from(body.querySelectorAll('tr.file')).map(tr => {
    const a = tr.querySelector('a');
    return { name: tr.children[1].textContent, link: a ? a.getAttribute('href') : null };
  });
  const pre = document.getElementById('vok-test');
  pre.textContent = JSON.stringify({ errors: errors, rows: rows,
    thumbs_loaded: thumbs.filter(v => v.readyState >= 2 && !v.error).length, thumbs: thumbs.length });
  pre.setAttribute('data-done', '1');
}
if (q.has('vok-test')) selfTest().catch(e => errors.push(String(e)));
)JS";

constexpr std::string_view kCardBody = R"HTML(<header><h1>Recordings</h1><div class="sub" id="count"></div></header>
<main><section><table><thead><tr><th></th><th>File</th><th>Stream</th><th>Start time</th><th>Duration</th><th>Recording</th><th>Export</th></tr></thead>
<tbody id="rows"></tbody></table></section>
<pre id="vok-test" hidden></pre></main>
)HTML";

std::string Base64(const std::vector<uint8_t> &b) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((b.size() + 2) / 3 * 4);
    for (size_t i = 0; i < b.size(); i += 3) {
        const uint32_t v = (uint32_t{b[i]} << 16) | (i + 1 < b.size() ? uint32_t{b[i + 1]} << 8 : 0) |
                           (i + 2 < b.size() ? uint32_t{b[i + 2]} : 0);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < b.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < b.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

std::string Number(double v, int decimals) {
    if (!std::isfinite(v)) return "null";
    char s[64];
    std::snprintf(s, sizeof s, "%.*f", decimals, v);
    return s;
}

std::string U(uint64_t v) { return std::to_string(v); }

std::string Page(std::string_view title, std::string_view body, const std::string &json, std::string_view script) {
    std::string page(kDoctype);
    page += "<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    // Nothing from anywhere but this file: no network, no other file's script.
    page += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; media-src 'self'; "
            "img-src 'self' data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n";
    page += "<title>";
    page += title;
    page += "</title>\n<style>";
    page += kStyle;
    page += "</style>\n</head><body>\n";
    page += body;
    page += "<script type=\"application/json\" id=\"vok-data\">";
    page += json;
    page += "</script>\n<script>";
    page += kCommonScript;
    page += script;
    page += "</script>\n</body></html>\n";
    return page;
}

// Writes text to path through a hidden file beside it, renamed into place.
bool Put_File(const std::string &path, const std::string &text, char *error, size_t cap) {
    const size_t slash = path.rfind('/');
    const std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                            ".index.html.vokexport-" + std::to_string(getpid());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::snprintf(error, cap, "cannot create %s: %s", tmp.c_str(), std::strerror(errno));
        return false;
    }
    size_t at = 0;
    while (at < text.size()) {
        const ssize_t w = write(fd, text.data() + at, text.size() - at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            std::snprintf(error, cap, "cannot write %s: %s", path.c_str(), std::strerror(w < 0 ? errno : ENOSPC));
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
        at += static_cast<size_t>(w);
    }
    if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        std::snprintf(error, cap, "cannot write %s: %s", path.c_str(), std::strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string Json_For_Script(const std::string &bytes) {
    std::string out = "\"";
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b >= 0x20 && b < 0x7F && b != '<' && b != '>' && b != '&') {
            out += static_cast<char>(b);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", b);
            out += esc;
        }
    }
    return out + "\"";
}

namespace {

// One JSON object appended to out member by member, the commas between
// them. Values go in as JSON text (a number, true or false, or a string
// from Json_For_Script). Built by appending only: a string literal added
// to a temporary string is what GCC 12's restrict check misreads.
class JsonObject {
  public:
    explicit JsonObject(std::string &out) : out_(out) { out_ += '{'; }
    JsonObject &Member(std::string_view key, std::string_view value) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += key;
        out_ += "\":";
        out_ += value;
        return *this;
    }
    JsonObject &Member(std::string_view key, bool value) {
        return Member(key, std::string_view(value ? "true" : "false"));
    }
    void End() { out_ += '}'; }

  private:
    std::string &out_;
    bool first_ = true;
};

// A JSON array of the items, each appended by put.
template <typename Items, typename Put>
std::string Json_Array(const Items &items, Put put) {
    std::string a = "[";
    for (size_t i = 0; i < items.size(); i++) {
        if (i != 0) a += ',';
        put(a, items[i]);
    }
    a += ']';
    return a;
}

}  // namespace

std::string File_Page_Json(const FilePage &p) {
    const std::string tracks = Json_Array(p.tracks, [](std::string &a, const PageTrack &k) {
        JsonObject(a).Member("frames", U(k.frames)).Member("bytes", U(k.bytes)).Member("fps", U(k.fps))
            .Member("mp4", k.mp4).End();
    });
    const std::string route = Json_Array(p.route, [](std::string &a, const RoutePoint &r) {
        a += '[';
        a += Number(r.t, 4);
        a += ',';
        a += Number(r.lat, 7);
        a += ',';
        a += Number(r.lon, 7);
        a += ',';
        a += r.has_speed ? Number(r.speed_knots, 3) : std::string("null");
        a += ',';
        a += r.has_course ? Number(r.course, 2) : std::string("null");
        a += ']';
    });
    const std::string warnings =
        Json_Array(p.warnings, [](std::string &a, const std::string &w) { a += Json_For_Script(w); });
    std::string gsensor = "\"";
    gsensor += Base64(p.gsensor);
    gsensor += '"';
    std::string j;
    JsonObject(j)
        .Member("name", Json_For_Script(p.name))
        .Member("stream", Json_For_Script(p.stream))
        .Member("text", Json_For_Script(p.text))
        .Member("start_time", U(p.start_time))
        .Member("complete", p.complete)
        .Member("ended_at", Json_For_Script(p.ended_at))
        .Member("tracks", tracks)
        .Member("route", route)
        .Member("gps_sentences", U(p.gps_sentences))
        .Member("no_fix", U(p.no_fix))
        .Member("refused", U(p.refused))
        .Member("gsensor", gsensor)
        .Member("warnings", warnings)
        .Member("no_mp4", Json_For_Script(p.no_mp4))
        .End();
    return j;
}

std::string File_Page_Html(const FilePage &p) { return Page("vokexport", kFileBody, File_Page_Json(p), kFileScript); }

bool Write_File_Page(const std::string &path, const FilePage &p, char *error, size_t cap) {
    return Put_File(path, File_Page_Html(p), error, cap);
}

bool Write_Card_Page(const std::string &path, const std::vector<CardRow> &rows, char *error, size_t cap) {
    // A page of the user's own in its place is left alone.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        char head[64] = {};
        const ssize_t n = read(fd, head, kDoctype.size());
        close(fd);
        if (n != static_cast<ssize_t>(kDoctype.size()) || std::string_view(head, kDoctype.size()) != kDoctype) {
            std::snprintf(error, cap, "%s exists and was not written by vokexport: not replaced", path.c_str());
            return false;
        }
    } else if (errno != ENOENT) {
        std::snprintf(error, cap, "cannot look at %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    const std::string list = Json_Array(rows, [](std::string &a, const CardRow &r) {
        JsonObject(a)
            .Member("name", Json_For_Script(r.name))
            .Member("stream", Json_For_Script(r.stream))
            .Member("start_time", U(r.start_time))
            .Member("seconds", Number(r.seconds, 3))
            .Member("complete", r.complete)
            .Member("status", Json_For_Script(r.status))
            .Member("page", r.page)
            .Member("thumb", Json_For_Script(r.thumb))
            .End();
    });
    std::string j;
    JsonObject(j).Member("rows", list).End();
    return Put_File(path, Page("Recordings - vokexport", kCardBody, j, kCardScript), error, cap);
}

}  // namespace vokexport
