// The file page: both video tracks on one clock, the route, the speed and
// G-sensor plots and the file's facts, for the file's data D (the JSON an
// export's page carries, or the camera's GET /api/files/NAME). Runs after
// common.js and viewer-core.js.
function showFile(D) {
  const { fmt, utc, extent, decodeGsensor, toFixes, fileDuration, routeMetres, project, thinRoute, timeOrder,
    lastAtOrBefore, fixAt, thinSeries } = VokCore;
  const SVG = 'http://www.w3.org/2000/svg';
  function sv(tag, attrs) {
    const e = document.createElementNS(SVG, tag);
    for (const k in attrs || {}) e.setAttribute(k, attrs[k]);
    return e;
  }
  const $ = id => document.getElementById(id);

  const G = decodeGsensor(D.gsensor);
  const fixes = toFixes(D.route);
  const fixTimes = Float64Array.from(fixes, f => f.t), fixOrder = timeOrder(fixes.length, fixTimes);
  const trackSeconds = D.tracks.map(t => t.frames / (t.fps || 25));
  let duration = fileDuration(D.tracks, fixes, G);
  // A file the camera records now plays live from its HLS playlist where
  // the browser plays HLS; elsewhere its MP4 holds what was recorded so far.
  const live = D.state === 'recording';

  document.title = D.name + ' - vokexport';
  $('title').textContent = D.name;
  $('sub').textContent = D.stream + ' stream, started ' + utc(D.start_time) + ', ' + fmt(duration) +
    (live ? ', recording now' : D.complete ? ', complete' : ', cut by a power loss');

  // Videos: one clock. The first video with an MP4 leads; the others follow it.
  const vids = [];
  D.tracks.forEach((t, i) => {
    const fig = el('figure');
    if (t.mp4) {
      const v = el('video', { preload: 'auto', playsinline: '' });
      v.muted = true;
      const hls = live && t.hls && v.canPlayType('application/vnd.apple.mpegurl') !== '';
      v.src = hls ? t.hls : 'track' + i + '.mp4';
      fig.append(v);
      vids.push({ v: v, track: i, seconds: trackSeconds[i], hls: hls });
    } else {
      fig.append(el('div', { class: 'novideo' }, t.frames ? (D.no_mp4 || 'no MP4 of this track') : 'no video on track ' + i));
    }
    const live_note = vids.length && vids[vids.length - 1].track === i && vids[vids.length - 1].hls ? ' (live)' : '';
    const facts = 'track ' + i + ': ' + t.frames + ' frames at ' + (t.fps || '?') + ' fps';
    const caption = el('figcaption', {}, facts +
      (live_note || (t.mp4 ? ' (track' + i + '.mp4)' : t.frames ? ' (track' + i + '.h264 only)' : '')));
    fig.append(caption);
    if (live_note) Object.assign(vids[vids.length - 1], { caption: caption, facts: facts });
    $('videos').append(fig);
  });
  // A browser whose own HLS player gives up on the live stream plays the
  // MP4 of what the camera has recorded so far instead, and says so.
  for (const o of vids) {
    if (!o.hls) continue;
    o.v.addEventListener('error', () => {
      if (!o.hls) return;
      o.hls = false;
      o.v.src = 'track' + o.track + '.mp4';
      o.caption.textContent = o.facts + ' (track' + o.track + '.mp4): the browser could not play the live stream, ' +
        'so it plays what was recorded so far';
      if (playing) { const p = o.v.play(); if (p) p.catch(() => {}); }
    });
  }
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
    if (!live && now() >= duration - 0.01) seek(0);
    playing = true;
    $('play').textContent = 'Pause';
    $('play').title = '';
    for (const o of vids) {
      const p = o.v.play();
      // A video the browser will not start leaves the page paused, with
      // the reason on the button, so that the next tap starts it again
      // (a pause() while play() was still pending is no failure).
      if (p) p.catch(e => { if (playing && e.name !== 'AbortError') { pause(); $('play').title = 'Could not play: ' + e.message; } });
    }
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
      // Live: the file grows while it plays.
      if (live && isFinite(lead().duration) && lead().duration > duration) {
        duration = lead().duration;
        slider.max = duration.toFixed(3);
      }
      // (Live tracks each play at their own live edge: not set to the lead's time.)
      for (const o of live ? [] : vids.slice(1)) {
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
  // A video that has not played shows its first picture: some browsers
  // draw nothing until a first seek.
  for (const o of vids) {
    o.v.addEventListener('loadeddata', () => { if (!playing && !o.hls && o.v.currentTime === 0) o.v.currentTime = 0; },
      { once: true });
  }

  // The route in a local projection: metres east and north of its first fix.
  const W = 480, H = 300, PAD = 20;
  const route = { svg: sv('svg', { viewBox: '0 0 ' + W + ' ' + H, id: 'route' }), at: [], drawn: 0, marker: null, index: -1 };
  let metres = 0;
  if (fixes.length) {
    route.at = project(fixes, W, H, PAD);
    metres = routeMetres(fixes);
    // Drawn thinned; the marker and a click still use every fix.
    const drawn = thinRoute(route.at, 20000);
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
      const pts = thinSeries(s.n, s.t, s.v, s.order, span, COLS).map(i => X(s.t[i]).toFixed(1) + ',' + Y(s.v[i]).toFixed(1));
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
      route.index = fixAt(fixOrder, fixTimes, t);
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
  if (live) fact('Recording', 'recording now: the page shows what was on the card when it opened', 'cut');
  else fact('Recording', D.complete ? 'complete (stopped by the recorder)' : 'cut by a power loss', D.complete ? 'ok' : 'cut');
  fact('Export ended at', D.ended_at);
  fact('GPS', D.gps_sentences + ' sentences, ' + fixes.length + ' fixes, ' + D.no_fix + ' without fix, ' + D.refused + ' refused');
  fact('G-sensor', G.n + ' samples, ' + G.bytes + ' bytes' + (G.unfit ? ', ' + G.unfit + ' bytes that do not fit' : ''));
  if (D.text) fact('Text', D.text);
  // The camera's downloads: each saved under the file's name.
  if (Array.isArray(D.downloads) && D.downloads.length) {
    const tr = el('tr'), td = el('td', { class: 'downloads' });
    tr.append(el('th', {}, 'Download'));
    for (const url of D.downloads.concat(vids.filter(o => !o.hls).map(o => 'track' + o.track + '.mp4'))) {
      td.append(el('a', { href: url, download: '', class: 'download' }, VokCore.baseName(url)));
    }
    tr.append(td);
    facts.append(tr);
  }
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
    const out = { errors: errors, videos: loaded, live: live, sources: vids.map(o => o.v.currentSrc), duration: duration, time: now(),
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
}
withData(VokCore.fileApiPath(location.pathname), showFile);
