// The viewer's pure parts: no document, no window. In a page this is a
// classic script that defines VokCore; under node it is a module whose
// exports are the same functions (web/test/ tests them there).
//
// A card may hold any number of fixes and samples, damaged or not: every
// function here looks at arrays one element at a time (never spread into
// a call, never recursive) and ends on any input.
const VokCore = (() => {
  'use strict';

  // Seconds as m:ss.s (rounded to the tenth first, so that 59.96 is
  // 1:00.0); '-' for what is not a finite number.
  function fmt(s) {
    if (typeof s !== 'number' || !isFinite(s)) return '-';
    const tenths = Math.round(Math.abs(s) * 10), m = Math.floor(tenths / 600), r = (tenths - 600 * m) / 10;
    return (s < 0 && tenths ? '-' : '') + m + ':' + (r < 10 ? '0' : '') + r.toFixed(1);
  }

  // A time in seconds since 1970 as 'YYYY-MM-DD hh:mm:ss UTC'; 'unknown'
  // for 0 (a file without a start time) and for what is not a time.
  function utc(t) {
    if (!t || typeof t !== 'number' || !isFinite(t) || Math.abs(t) > 8.64e12) return 'unknown';
    return new Date(t * 1000).toISOString().replace('T', ' ').replace(/\.\d{3}Z$/, ' UTC');
  }

  // The smallest and largest of n values get(i), [Infinity, -Infinity]
  // when there is none; values that are not numbers are passed over.
  function extent(n, get) {
    let lo = Infinity, hi = -Infinity;
    for (let i = 0; i < n; i++) { const v = get(i); if (v < lo) lo = v; if (v > hi) hi = v; }
    return [lo, hi];
  }

  // The bytes of a base64 text; empty for what is not base64.
  function base64Bytes(b64) {
    let raw;
    try { raw = typeof b64 === 'string' ? atob(b64) : ''; } catch (e) { raw = ''; }
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes;
  }

  // The G-sensor block: "GSEN" and the recorder's 15-byte samples (0x5A,
  // u32 ms since the file's start, i16 x, y, z in mg, u16 sample number,
  // flags with bit 0 for above 400 mg, XOR of bytes 0 to 13), into typed
  // arrays: n samples with their time t (s), x, y, z (mg), how many are
  // above 400 mg (hard), and the bytes that do not fit the layout (unfit:
  // a record with another tag or a wrong check byte, a short tail, or the
  // whole block when it is not tagged).
  function decodeGsensorBytes(bytes) {
    const most = Math.floor(Math.max(0, bytes.length - 4) / 15);
    const out = { n: 0, t: new Float64Array(most), x: new Int16Array(most), y: new Int16Array(most),
      z: new Int16Array(most), hard: 0, unfit: 0, bytes: bytes.length, tagged: false };
    if (bytes.length === 0) return out;
    out.tagged = bytes.length >= 4 && String.fromCharCode(bytes[0], bytes[1], bytes[2], bytes[3]) === 'GSEN';
    if (!out.tagged) { out.unfit = bytes.length; return out; }
    const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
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

  function decodeGsensor(b64) { return decodeGsensorBytes(base64Bytes(b64)); }

  const finite = v => typeof v === 'number' && isFinite(v);

  // The page's route rows [t, lat, lon, knots or null, course or null] as
  // fixes { t, lat, lon, kmh, course }: a row without a finite time and
  // position is left out, a speed that is not a finite number is null.
  function toFixes(rows) {
    const out = [];
    const n = Array.isArray(rows) ? rows.length : 0;
    for (let i = 0; i < n; i++) {
      const p = rows[i];
      if (!Array.isArray(p) || !finite(p[0]) || !finite(p[1]) || !finite(p[2])) continue;
      out.push({ t: p[0], lat: p[1], lon: p[2], kmh: finite(p[3]) ? p[3] * 1.852 : null,
        course: finite(p[4]) ? p[4] : null });
    }
    return out;
  }

  // The file's length in seconds: its longest track (frames at the frame
  // rate, 25 when it has none), its last fix, its last G-sensor sample.
  function fileDuration(tracks, fixes, g) {
    let d = 0;
    for (const t of tracks || []) {
      const s = (t.frames || 0) / (t.fps || 25);
      if (s > d) d = s;
    }
    const f = extent(fixes.length, i => fixes[i].t)[1];
    if (f > d) d = f;
    const s = extent(g ? g.n : 0, i => g.t[i])[1];
    if (s > d) d = s;
    return d;
  }

  const R = 6371008.8, rad = Math.PI / 180;

  // The great-circle distance in metres between two fixes.
  function haversine(a, b) {
    const dl = (b.lat - a.lat) * rad, dn = (b.lon - a.lon) * rad;
    const h = Math.sin(dl / 2) ** 2 + Math.cos(a.lat * rad) * Math.cos(b.lat * rad) * Math.sin(dn / 2) ** 2;
    return 2 * R * Math.asin(Math.min(1, Math.sqrt(h)));
  }

  // The metres along the fixes in their order.
  function routeMetres(fixes) {
    let m = 0;
    for (let i = 1; i < fixes.length; i++) m += haversine(fixes[i - 1], fixes[i]);
    return m;
  }

  // The fixes in a local projection (metres east and north of the first
  // fix), scaled to fit a w x h box with pad units around it and centred,
  // y downwards: one [x, y] per fix.
  function project(fixes, w, h, pad) {
    if (!fixes.length) return [];
    const lat0 = fixes[0].lat, lon0 = fixes[0].lon, k = Math.cos(lat0 * rad);
    const xy = fixes.map(f => [(f.lon - lon0) * rad * R * k, (f.lat - lat0) * rad * R]);
    const [minx, maxx] = extent(xy.length, i => xy[i][0]), [miny, maxy] = extent(xy.length, i => xy[i][1]);
    const s = Math.min((w - 2 * pad) / Math.max(maxx - minx, 1), (h - 2 * pad) / Math.max(maxy - miny, 1));
    const ox = (w - s * (maxx - minx)) / 2, oy = (h - s * (maxy - miny)) / 2;
    return xy.map(p => [ox + s * (p[0] - minx), h - oy - s * (p[1] - miny)]);
  }

  // The points of a projected route to draw, at most most of them: a point
  // closer than step (half a unit at first, doubled until few enough
  // remain) to the one drawn before it adds nothing to the line. The first
  // and the last point are always drawn.
  function thinRoute(at, most) {
    if (!at.length) return [];
    let step = 0.5, drawn;
    for (let round = 0; round < 80; round++) {
      drawn = [at[0]];
      for (let i = 1; i < at.length; i++) {
        const p = at[i], q = drawn[drawn.length - 1];
        if (Math.abs(p[0] - q[0]) + Math.abs(p[1] - q[1]) >= step || i === at.length - 1) drawn.push(p);
      }
      if (drawn.length <= most) return drawn;
      step *= 2;
    }
    // Points no step thins (not finite): the first and the last.
    return at.length > 1 ? [at[0], at[at.length - 1]] : [at[0]];
  }

  // The order of n times t by time (the identity when they are sorted, as
  // a recorder writes them).
  function timeOrder(n, t) {
    const order = new Uint32Array(n);
    let sorted = true;
    for (let i = 0; i < n; i++) { order[i] = i; if (i && !(t[i] >= t[i - 1])) sorted = false; }
    if (!sorted) {
      const key = i => finite(t[i]) ? t[i] : Infinity;
      order.sort((a, b) => (key(a) - key(b)) || a - b);
    }
    return order;
  }

  // The last of the ordered samples at or before time at; -1 when none is.
  function lastAtOrBefore(order, t, at) {
    let lo = 0, hi = order.length - 1, best = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (t[order[mid]] <= at + 1e-6) { best = mid; lo = mid + 1; } else hi = mid - 1;
    }
    return best < 0 ? -1 : order[best];
  }

  // The fix of time at: the last that came at or before it, else the
  // first one; -1 when there is none.
  function fixAt(order, t, at) {
    if (!order.length) return -1;
    const i = lastAtOrBefore(order, t, at);
    return i < 0 ? order[0] : i;
  }

  // The samples of a series to draw over cols + 1 columns for span
  // seconds: per column the first, lowest, highest and last sample (in the
  // time order given), so that no peak is lost however many samples there
  // are; in time order, each sample once. Samples without a finite time
  // and value are not drawn.
  function thinSeries(n, t, v, order, span, cols) {
    const first = new Int32Array(cols + 1).fill(-1), last = new Int32Array(cols + 1).fill(-1);
    const low = new Int32Array(cols + 1), high = new Int32Array(cols + 1);
    for (let k = 0; k < n; k++) {
      const i = order[k];
      if (!finite(t[i]) || !finite(v[i])) continue;
      const c = Math.min(cols, Math.max(0, Math.floor(cols * t[i] / span)));
      if (first[c] < 0) { first[c] = low[c] = high[c] = i; }
      if (v[i] < v[low[c]]) low[c] = i;
      if (v[i] > v[high[c]]) high[c] = i;
      last[c] = i;
    }
    const picks = [];
    for (let c = 0; c <= cols; c++) {
      if (first[c] < 0) continue;
      const four = [first[c], low[c], high[c], last[c]].sort((a, b) => t[a] - t[b] || a - b);
      for (let k = 0; k < four.length; k++) {
        if (k && four[k] === four[k - 1]) continue;
        picks.push(four[k]);
      }
    }
    return picks;
  }

  // The address of the file's data in the camera's API for a file page at
  // pathname (/files/NAME/ or /files/NAME/index.html): /api/files/NAME, the
  // name as it stands in the address; '' when the address names no file.
  function fileApiPath(pathname) {
    const parts = String(pathname).split('/');
    const name = parts.length >= 2 ? parts[parts.length - 2] : '';
    if (!name || name === '.' || name === '..') return '';
    return '/api/files/' + name;
  }

  // A listed file as the camera's API names its fields (start_time, bytes
  // per track), with the names the list page reads (start, sizes).
  function listedFile(f) {
    const out = Object.assign({}, f);
    if (out.start === undefined) out.start = out.start_time;
    if (out.sizes === undefined) out.sizes = out.bytes;
    return out;
  }

  // The file page's data from what the camera's API answers for a file:
  // the page's own object under "page" (or the page's object itself), with
  // what only the camera knows added to a copy: the file's state (a file
  // being recorded is played live), each track's HLS playlist and the
  // download addresses. An answer that adds nothing gives its page as it is.
  const ownPath = u => typeof u === 'string' && u.charAt(0) === '/' && u.charAt(1) !== '/' && u.charAt(1) !== '\\';
  function pageData(answer) {
    const p = answer && answer.page;
    if (!p || typeof p !== 'object' || Array.isArray(p)) return answer;
    const state = typeof answer.state === 'string' ? answer.state : undefined;
    const tracks = Array.isArray(answer.tracks) && Array.isArray(p.tracks) ? answer.tracks : null;
    const downloads = Array.isArray(answer.downloads) ? answer.downloads : null;
    if (state === undefined && !tracks && !downloads) return p;
    const out = Object.assign({}, p);
    if (state !== undefined) out.state = state;
    if (downloads) out.downloads = downloads.filter(ownPath);
    if (tracks) {
      out.tracks = [];
      for (let i = 0; i < p.tracks.length; i++) {
        const t = Object.assign({}, p.tracks[i]), a = tracks[i];
        if (a && ownPath(a.hls)) t.hls = a.hls;
        out.tracks.push(t);
      }
    }
    return out;
  }

  // The address of a file's thumbnail (its first GOP as a small MP4) from
  // the list page, and the media fragment that shows its first frame.
  function thumbPath(name) {
    return 'files/' + encodeURIComponent(String(name)) + '/thumb0.mp4#t=0.1';
  }

  // The last part of an address's path: what a download is called.
  function baseName(url) {
    const path = String(url).split(/[?#]/)[0];
    return path.slice(path.lastIndexOf('/') + 1);
  }

  // The phone list: a stream's files newest first (by start time, then
  // name), files without a start time last.
  function newestFirst(files) {
    const key = f => { const v = Date.parse(f && f.start); return isFinite(v) ? v : -Infinity; };
    const keyed = [];
    for (let i = 0; i < files.length; i++) keyed.push({ f: files[i], k: key(files[i]), i: i });
    keyed.sort((a, b) => (b.k > a.k) - (b.k < a.k) ||
      (String(b.f && b.f.name) > String(a.f && a.f.name)) - (String(b.f && b.f.name) < String(a.f && a.f.name)) ||
      a.i - b.i);
    return keyed.map(e => e.f);
  }

  // An ISO 8601 time as 'YYYY-MM-DD hh:mm:ss UTC'; 'unknown' when it is none.
  function isoUtc(iso) {
    const v = Date.parse(iso);
    return typeof iso === 'string' && isFinite(v) ? utc(Math.floor(v / 1000)) : 'unknown';
  }

  // What a file's state says to a person; another state as it stands.
  const kStates = { complete: 'complete', cut: 'cut by a power loss', recording: 'recording now',
    'recorded-over': 'recorded over' };
  function stateText(state) {
    return Object.prototype.hasOwnProperty.call(kStates, state) ? kStates[state] : String(state || 'unknown');
  }

  // The bytes of a file: a number, or the sum of a list's (per track);
  // what is not a number counts nothing; NaN when there is no number.
  function totalBytes(sizes) {
    const list = Array.isArray(sizes) ? sizes : [sizes];
    let sum = NaN;
    for (let i = 0; i < list.length; i++) {
      if (finite(list[i]) && list[i] >= 0) sum = (isNaN(sum) ? 0 : sum) + list[i];
    }
    return sum;
  }

  // A count of bytes for a person: B, kB, MB, GB (powers of 1000); '' for
  // what is not a count.
  function bytesText(n) {
    if (!finite(n) || n < 0) return '';
    if (n < 1000) return n + ' B';
    const units = ['kB', 'MB', 'GB', 'TB'];
    let v = n / 1000, u = 0;
    while (v >= 999.95 && u < units.length - 1) { v /= 1000; u++; }
    return v.toFixed(1) + ' ' + units[u];
  }

  return { totalBytes, bytesText, fmt, utc, extent, base64Bytes, decodeGsensorBytes, decodeGsensor, toFixes, fileDuration, haversine,
    routeMetres, project, thinRoute, timeOrder, lastAtOrBefore, fixAt, thinSeries, fileApiPath, newestFirst, listedFile, pageData,
    thumbPath, baseName,
    isoUtc, stateText };
})();
if (typeof module !== 'undefined') module.exports = VokCore;
