// The viewer's pure parts under node's own test runner (node --test web/test/):
// a table of cases for each, the edge cases a card may bring among them.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const core = require('../viewer-core.js');

// One G-sensor record: tag, ms, x, y, z, number, flags, check byte.
function sample(ms, x, y, z, flags, { tag = 0x5A, badCheck = false } = {}) {
  const b = new Uint8Array(15), dv = new DataView(b.buffer);
  b[0] = tag;
  dv.setUint32(1, ms, true);
  dv.setInt16(5, x, true);
  dv.setInt16(7, y, true);
  dv.setInt16(9, z, true);
  dv.setUint16(11, 7, true);
  b[13] = flags;
  for (let k = 0; k < 14; k++) b[14] ^= b[k];
  if (badCheck) b[14] ^= 1;
  return b;
}
function block(...parts) {
  let n = 0;
  for (const p of parts) n += p.length;
  const out = new Uint8Array(n);
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}
const GSEN = Uint8Array.from([0x47, 0x53, 0x45, 0x4E]);
const b64 = bytes => Buffer.from(bytes).toString('base64');

test('decodeGsensor: samples, and the bytes that do not fit counted', async t => {
  const cases = [
    { name: 'empty block', bytes: new Uint8Array(0), n: 0, unfit: 0, tagged: false },
    { name: 'tag alone', bytes: GSEN, n: 0, unfit: 0, tagged: true },
    { name: 'shorter than the tag', bytes: Uint8Array.from([0x47, 0x53]), n: 0, unfit: 2, tagged: false },
    { name: 'no tag', bytes: block(Uint8Array.from([1, 2, 3, 4]), sample(0, 1, 2, 3, 0)), n: 0, unfit: 19, tagged: false },
    { name: 'one sample', bytes: block(GSEN, sample(1500, -1000, 250, 1024, 1)), n: 1, unfit: 0, tagged: true,
      first: { t: 1.5, x: -1000, y: 250, z: 1024 }, hard: 1 },
    { name: 'extremes of the fields', bytes: block(GSEN, sample(0xFFFFFFFF, -32768, 32767, 0, 0)), n: 1, unfit: 0,
      tagged: true, first: { t: 4294967.295, x: -32768, y: 32767, z: 0 }, hard: 0 },
    { name: 'damaged length: a short tail', bytes: block(GSEN, sample(0, 1, 1, 1, 0), sample(20, 2, 2, 2, 0),
      Uint8Array.from([0x5A, 1, 2, 3, 4, 5, 6])), n: 2, unfit: 7, tagged: true },
    { name: 'damaged length: one byte short of a sample', bytes: block(GSEN, sample(0, 1, 1, 1, 0).subarray(0, 14)),
      n: 0, unfit: 14, tagged: true },
    { name: 'wrong check byte and another tag', bytes: block(GSEN, sample(0, 5, 5, 5, 0, { badCheck: true }),
      sample(20, 6, 6, 6, 0, { tag: 0x5B }), sample(40, 7, 8, 9, 1)), n: 1, unfit: 30, tagged: true,
      first: { t: 0.04, x: 7, y: 8, z: 9 }, hard: 1 },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const g = core.decodeGsensor(b64(c.bytes));
      assert.equal(g.n, c.n);
      assert.equal(g.unfit, c.unfit);
      assert.equal(g.tagged, c.tagged);
      assert.equal(g.bytes, c.bytes.length);
      if (c.first) {
        assert.ok(Math.abs(g.t[0] - c.first.t) < 1e-9, String(g.t[0]));
        assert.deepEqual([g.x[0], g.y[0], g.z[0]], [c.first.x, c.first.y, c.first.z]);
        assert.equal(g.hard, c.hard);
      }
    });
  }
  await t.test('bytes that are a view into a larger buffer', () => {
    const whole = block(Uint8Array.from([9, 9, 9]), GSEN, sample(60, -5, 6, -7, 0));
    const g = core.decodeGsensorBytes(whole.subarray(3));
    assert.equal(g.n, 1);
    assert.deepEqual([g.t[0], g.x[0], g.y[0], g.z[0]], [0.06, -5, 6, -7]);
  });
  await t.test('what is not base64 is an empty block', () => {
    for (const text of ['@@@not base64', null, undefined, 42]) assert.equal(core.decodeGsensor(text).bytes, 0);
  });
  await t.test('a million samples', () => {
    const n = 1000000, bytes = new Uint8Array(4 + 15 * n);
    bytes.set(GSEN);
    const one = sample(0, 3, 4, 5, 0);
    for (let i = 0; i < n; i++) bytes.set(one, 4 + 15 * i);
    const g = core.decodeGsensorBytes(bytes);
    assert.equal(g.n, n);
    assert.equal(g.unfit, 0);
  });
});

test('toFixes: rows into fixes, speed in km/h, what is not a fix left out', async t => {
  const cases = [
    { name: 'no rows', rows: [], want: [] },
    { name: 'not an array', rows: null, want: [] },
    { name: 'one fix', rows: [[0.5, 48.1, 11.5, 10, 90]], want: [{ t: 0.5, lat: 48.1, lon: 11.5, kmh: 18.52, course: 90 }] },
    { name: 'null speed and course', rows: [[1, 1, 2, null, null]], want: [{ t: 1, lat: 1, lon: 2, kmh: null, course: null }] },
    { name: 'NaN and text speed', rows: [[1, 1, 2, NaN, 3], [2, 1, 2, '5', 3]],
      want: [{ t: 1, lat: 1, lon: 2, kmh: null, course: 3 }, { t: 2, lat: 1, lon: 2, kmh: null, course: 3 }] },
    { name: 'no time or position', rows: [[null, 1, 2, 3, 4], [1, null, 2, 3, 4], [1, 2, Infinity, 3, 4], 'x', [1]],
      want: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const got = core.toFixes(c.rows);
      assert.equal(got.length, c.want.length);
      got.forEach((f, i) => {
        for (const k of ['t', 'lat', 'lon', 'course']) assert.equal(f[k], c.want[i][k], k);
        if (c.want[i].kmh === null) assert.equal(f.kmh, null);
        else assert.ok(Math.abs(f.kmh - c.want[i].kmh) < 1e-9);
      });
    });
  }
});

test('project: the route fitted into its box, its first fix the origin of the shape', async t => {
  const W = 480, H = 300, PAD = 20;
  const fix = (lat, lon) => ({ t: 0, lat, lon });
  const cases = [
    { name: 'no fix', fixes: [], check: at => assert.equal(at.length, 0) },
    { name: 'one fix: the middle of the box', fixes: [fix(48, 11)], check: at => assert.deepEqual(at, [[W / 2, H / 2]]) },
    { name: 'the same place twice', fixes: [fix(48, 11), fix(48, 11)],
      check: at => assert.deepEqual(at, [[W / 2, H / 2], [W / 2, H / 2]]) },
    { name: 'east: x grows, y stays', fixes: [fix(48, 11), fix(48, 11.01)], check: at => {
      assert.ok(at[1][0] > at[0][0]);
      assert.ok(Math.abs(at[1][1] - at[0][1]) < 1e-9);
      assert.ok(Math.abs(at[0][0] - PAD) < 1e-6 && Math.abs(at[1][0] - (W - PAD)) < 1e-6);
    } },
    { name: 'north: y shrinks (downwards on the screen)', fixes: [fix(48, 11), fix(48.01, 11)], check: at => {
      assert.ok(at[1][1] < at[0][1]);
      assert.ok(Math.abs(at[0][1] - (H - PAD)) < 1e-6 && Math.abs(at[1][1] - PAD) < 1e-6);
    } },
  ];
  for (const c of cases) await t.test(c.name, () => c.check(core.project(c.fixes, W, H, PAD)));
  await t.test('every point inside the box', () => {
    const fixes = [];
    for (let i = 0; i < 1000; i++) fixes.push(fix(48 + Math.sin(i) * 0.01, 11 + Math.cos(i * 1.3) * 0.02));
    for (const [x, y] of core.project(fixes, W, H, PAD)) {
      assert.ok(x >= PAD - 1e-6 && x <= W - PAD + 1e-6 && y >= PAD - 1e-6 && y <= H - PAD + 1e-6, x + ',' + y);
    }
  });
  await t.test('metres along the route', () => {
    assert.equal(core.routeMetres([]), 0);
    assert.equal(core.routeMetres([fix(48, 11)]), 0);
    // A degree of latitude on the mean sphere: 111,195 m.
    assert.ok(Math.abs(core.routeMetres([fix(0, 0), fix(1, 0), fix(2, 0)]) - 2 * 111195.08) < 1);
  });
});

test('thinRoute: at most the points asked for, the first and the last always', async t => {
  const line = n => Array.from({ length: n }, (_, i) => [i * 0.001, Math.sin(i / 50) * 100]);
  const cases = [
    { name: 'no point', at: [], most: 10, len: 0 },
    { name: 'one point', at: [[1, 2]], most: 10, len: 1 },
    { name: 'two points on one place', at: [[1, 2], [1, 2]], most: 10, len: 2 },
    { name: 'few apart points stay all', at: [[0, 0], [10, 0], [20, 0], [30, 0]], most: 10, len: 4 },
    { name: 'exactly as many as asked stay all', at: [[0, 0], [10, 0], [20, 0], [30, 0]], most: 4, len: 4 },
    { name: 'close points thinned', at: [[0, 0], [0.1, 0], [0.2, 0], [0.3, 0], [10, 0]], most: 10, len: 2 },
    { name: '200,000 points', at: line(200000), most: 20000 },
    { name: 'points that are not numbers', at: [[0, 0], [NaN, NaN], [Infinity, 1], [5, 5]], most: 1 },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const drawn = core.thinRoute(c.at, c.most);
      if (c.len !== undefined) assert.equal(drawn.length, c.len);
      if (!c.at.length) return;
      assert.ok(drawn.length <= Math.max(c.most, 2), String(drawn.length));
      assert.equal(drawn[0], c.at[0]);
      assert.equal(drawn[drawn.length - 1], c.at[c.at.length - 1]);
    });
  }
});

test('thinSeries: per column first, lowest, highest and last, no peak lost', async t => {
  const series = (t, v) => ({ n: t.length, t: Float64Array.from(t), v: Float64Array.from(v) });
  const cases = [
    { name: 'no sample', s: series([], []), span: 10, cols: 4, want: [] },
    { name: 'one sample', s: series([3], [7]), span: 10, cols: 4, want: [0] },
    { name: 'one column, peak inside', s: series([0, 0.1, 0.2, 0.3, 0.4], [1, 5, -9, 2, 3]), span: 10, cols: 4,
      want: [0, 1, 2, 4] },
    { name: 'one per column', s: series([0, 3, 6, 9], [1, 2, 3, 4]), span: 9, cols: 3, want: [0, 1, 2, 3] },
    { name: 'past the span: last column', s: series([0, 50], [1, 2]), span: 10, cols: 4, want: [0, 1] },
    { name: 'NaN value and time not drawn', s: series([0, NaN, 2, 3], [1, 1, NaN, 4]), span: 4, cols: 4, want: [0, 3] },
    { name: 'not in time order', s: series([3, 0, 2], [1, 2, 3]), span: 4, cols: 4, want: [1, 2, 0] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const order = core.timeOrder(c.s.n, c.s.t);
      assert.deepEqual(core.thinSeries(c.s.n, c.s.t, c.s.v, order, c.span, c.cols), c.want);
    });
  }
  await t.test('a million samples: at most four a column, the extremes among them', () => {
    const n = 1000000, cols = 411, tt = new Float64Array(n), v = new Float64Array(n);
    for (let i = 0; i < n; i++) { tt[i] = i * 0.02; v[i] = (i * 7919) % 2001 - 1000; }
    v[123457] = 5000;
    v[876543] = -5000;
    const picks = core.thinSeries(n, tt, v, core.timeOrder(n, tt), n * 0.02, cols);
    assert.ok(picks.length <= 4 * (cols + 1) && picks.length >= cols, String(picks.length));
    assert.ok(picks.includes(123457) && picks.includes(876543));
    for (let k = 1; k < picks.length; k++) assert.ok(tt[picks[k]] > tt[picks[k - 1]]);
  });
});

test('time to fix: exact under the cursor', async t => {
  const times = [0, 1, 2, 2, 5];
  const order = core.timeOrder(times.length, times);
  const cases = [
    { name: 'before the first fix: the first', at: -1, want: 0 },
    { name: 'on a fix', at: 1, want: 1 },
    { name: 'between fixes: the one before', at: 1.999, want: 1 },
    { name: 'two fixes at one time: the later one', at: 2, want: 3 },
    { name: 'after the last fix', at: 100, want: 4 },
    { name: 'within a microsecond counts as on it', at: 5 - 5e-7, want: 4 },
    { name: 'NaN: the first', at: NaN, want: 0 },
  ];
  for (const c of cases) await t.test(c.name, () => assert.equal(core.fixAt(order, times, c.at), c.want));
  await t.test('no fix', () => assert.equal(core.fixAt(new Uint32Array(0), [], 3), -1));
  await t.test('fixes out of order: by time', () => {
    const tt = [5, 1, 3];
    const o = core.timeOrder(3, tt);
    assert.deepEqual(Array.from(o), [1, 2, 0]);
    assert.equal(core.fixAt(o, tt, 4), 2);
    assert.equal(core.fixAt(o, tt, 0), 1);
    assert.equal(core.lastAtOrBefore(o, tt, 0), -1);
  });
  await t.test('200,000 fixes: every tenth time lands on its fix', () => {
    const n = 200000, tt = new Float64Array(n);
    for (let i = 0; i < n; i++) tt[i] = i * 0.1;
    const o = core.timeOrder(n, tt);
    for (let i = 0; i < n; i += 997) {
      assert.equal(core.fixAt(o, tt, tt[i] + 0.05), i);
      assert.equal(core.fixAt(o, tt, tt[i]), i);
    }
  });
});

test('fileDuration: the longest of tracks, route and G-sensor', async t => {
  const g = times => ({ n: times.length, t: Float64Array.from(times) });
  const cases = [
    { name: 'nothing', tracks: [], fixes: [], g: g([]), want: 0 },
    { name: 'tracks at their frame rates', tracks: [{ frames: 50, fps: 10 }, { frames: 100, fps: 25 }], fixes: [],
      g: g([]), want: 5 },
    { name: 'no frame rate: 25', tracks: [{ frames: 50, fps: 0 }], fixes: [], g: g([]), want: 2 },
    { name: 'a later fix', tracks: [{ frames: 10, fps: 10 }], fixes: [{ t: 7 }, { t: 3 }], g: g([]), want: 7 },
    { name: 'a later sample', tracks: [], fixes: [], g: g([1, 9.5, 2]), want: 9.5 },
  ];
  for (const c of cases) await t.test(c.name, () => assert.equal(core.fileDuration(c.tracks, c.fixes, c.g), c.want));
});

test('formatting', async t => {
  const cases = [
    [core.fmt, 0, '0:00.0'], [core.fmt, 59.94, '0:59.9'], [core.fmt, 59.96, '1:00.0'], [core.fmt, 61.26, '1:01.3'],
    [core.fmt, 3600, '60:00.0'], [core.fmt, -1.5, '-0:01.5'], [core.fmt, -0.01, '0:00.0'],
    [core.fmt, NaN, '-'], [core.fmt, Infinity, '-'], [core.fmt, null, '-'], [core.fmt, '5', '-'],
    [core.utc, 0, 'unknown'], [core.utc, 1751871600, '2025-07-07 07:00:00 UTC'], [core.utc, NaN, 'unknown'],
    [core.utc, 1e300, 'unknown'], [core.utc, 1.5, '1970-01-01 00:00:01 UTC'],
    [core.isoUtc, '2025-07-07T07:00:00Z', '2025-07-07 07:00:00 UTC'], [core.isoUtc, 'soon', 'unknown'],
    [core.isoUtc, undefined, 'unknown'],
    [core.stateText, 'complete', 'complete'], [core.stateText, 'cut', 'cut by a power loss'],
    [core.stateText, 'recording', 'recording now'], [core.stateText, 'recorded-over', 'recorded over'],
    [core.stateText, 'toString', 'toString'], [core.stateText, undefined, 'unknown'],
    [core.bytesText, 0, '0 B'], [core.bytesText, 999, '999 B'], [core.bytesText, 1000, '1.0 kB'],
    [core.bytesText, 999949, '999.9 kB'], [core.bytesText, 999950, '1.0 MB'], [core.bytesText, 268435456, '268.4 MB'],
    [core.bytesText, 5e15, '5000.0 TB'], [core.bytesText, -1, ''], [core.bytesText, NaN, ''],
  ];
  for (const [f, v, want] of cases) await t.test(f.name + '(' + String(v) + ')', () => assert.equal(f(v), want));
});

test('totalBytes: a number or the sum of the tracks', async t => {
  const cases = [[1234, 1234], [[100, 200], 300], [[100, null, 'x', -5, 200], 300], [[], NaN], [null, NaN],
    [[0, 0], 0], [undefined, NaN]];
  for (const [sizes, want] of cases) await t.test(JSON.stringify(sizes) || 'undefined', () => assert.equal(core.totalBytes(sizes), want));
});

test('fileApiPath: the API address of a file page', async t => {
  const cases = [
    ['/files/EVT_20250707_070000/', '/api/files/EVT_20250707_070000'],
    ['/files/EVT_20250707_070000/index.html', '/api/files/EVT_20250707_070000'],
    ['/files/A%20B/', '/api/files/A%20B'],
    ['/', ''], ['', ''], ['/files/../', ''], ['/files/./', ''],
  ];
  for (const [path, want] of cases) await t.test(path || '(empty)', () => assert.equal(core.fileApiPath(path), want));
});

test('newestFirst: by start time, then name, timeless last', async t => {
  const f = (name, start) => ({ name, start });
  const cases = [
    { name: 'empty', files: [], want: [] },
    { name: 'one', files: [f('A', '2025-01-01T00:00:00Z')], want: ['A'] },
    { name: 'by time', files: [f('A', '2025-01-01T00:00:00Z'), f('C', '2025-01-03T00:00:00Z'),
      f('B', '2025-01-02T00:00:00Z')], want: ['C', 'B', 'A'] },
    { name: 'one time: by name, later first', files: [f('A', '2025-01-01T00:00:00Z'), f('B', '2025-01-01T00:00:00Z')],
      want: ['B', 'A'] },
    { name: 'no or bad time last', files: [f('X', null), f('A', '2025-01-01T00:00:00Z'), f('Y', 'bad')],
      want: ['A', 'Y', 'X'] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => assert.deepEqual(core.newestFirst(c.files).map(x => x.name), c.want));
  }
  await t.test('the list given is left as it was', () => {
    const files = [f('A', '2025-01-01T00:00:00Z'), f('B', '2025-01-02T00:00:00Z')];
    core.newestFirst(files);
    assert.deepEqual(files.map(x => x.name), ['A', 'B']);
  });
});

test('extent: smallest and largest, one by one', async t => {
  const cases = [
    { name: 'none', v: [], want: [Infinity, -Infinity] },
    { name: 'one', v: [3], want: [3, 3] },
    { name: 'NaN passed over', v: [NaN, 2, NaN, -1], want: [-1, 2] },
    { name: '3,000,000 values (more than a call could take spread)', v: Float64Array.from({ length: 3000000 }, (_, i) => i - 5),
      want: [-5, 2999994] },
  ];
  for (const c of cases) await t.test(c.name, () => assert.deepEqual(core.extent(c.v.length, i => c.v[i]), c.want));
});

test('listedFile and pageData: the camera API\'s names read as the pages\' own', async t => {
  const cases = [
    { name: 'API names', f: { name: 'E1', start_time: '2026-01-02T03:04:05Z', bytes: [10, 20] },
      start: '2026-01-02T03:04:05Z', sizes: [10, 20] },
    { name: 'page names kept', f: { name: 'E2', start: 'S', sizes: [1], start_time: 'T', bytes: [2] },
      start: 'S', sizes: [1] },
    { name: 'neither', f: { name: 'E3' }, start: undefined, sizes: undefined },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const got = core.listedFile(c.f);
      assert.equal(got.start, c.start);
      assert.deepEqual(got.sizes, c.sizes);
      assert.equal(got.name, c.f.name);
    });
  }
  const inner = { name: 'E1', route: [] };
  assert.equal(core.pageData({ name: 'E1', page: inner }), inner);
  const flat = { name: 'E1', route: [] };
  assert.equal(core.pageData(flat), flat);
  assert.equal(core.pageData({ page: [1] }).page[0], 1);
  assert.equal(core.pageData(null), null);
});

test('pageData: the camera\'s state, HLS playlists and downloads added to a copy of the page', async t => {
  const page = () => ({ name: 'E1', tracks: [{ frames: 40, fps: 10, mp4: true }, { frames: 0, fps: 10, mp4: false }] });
  const answer = (extra) => Object.assign({ name: 'E1', page: page() }, extra);
  const cases = [
    { name: 'recording, both playlists', a: answer({ state: 'recording',
      tracks: [{ hls: '/files/E1/track0.m3u8' }, { mp4: null }], downloads: ['/files/E1/route.gpx'] }),
      state: 'recording', hls: ['/files/E1/track0.m3u8', undefined], downloads: ['/files/E1/route.gpx'] },
    { name: 'complete', a: answer({ state: 'complete' }), state: 'complete', hls: [undefined, undefined] },
    { name: 'addresses that are not the camera\'s own left out', a: answer({ state: 'recording',
      tracks: [{ hls: 'http://elsewhere/x.m3u8' }, { hls: 5 }], downloads: ['//elsewhere/a', 7, 'javascript:x', '/\\evil', '/ok'] }),
      state: 'recording', hls: [undefined, undefined], downloads: ['/ok'] },
    { name: 'more tracks answered than the page has', a: answer({ tracks: [{ hls: '/a' }, { hls: '/b' }, { hls: '/c' }] }),
      state: undefined, hls: ['/a', '/b'] },
    { name: 'tracks not a list', a: answer({ state: 'cut', tracks: 'x' }), state: 'cut', hls: [undefined, undefined] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const d = core.pageData(c.a);
      assert.notEqual(d, c.a.page);
      assert.equal(d.name, 'E1');
      assert.equal(d.state, c.state);
      assert.equal(d.tracks.length, 2);
      assert.deepEqual(d.tracks.map(x => x.hls), c.hls);
      assert.equal(d.tracks[0].frames, 40);
      if (c.downloads) assert.deepEqual(d.downloads, c.downloads);
      else assert.equal(d.downloads, undefined);
      assert.equal(c.a.page.state, undefined, 'the answer\'s page is left as it was');
      assert.equal(c.a.page.tracks[0].hls, undefined, 'the answer\'s tracks are left as they were');
    });
  }
  await t.test('//elsewhere is not the camera\'s', () => {
    const d = core.pageData(answer({ downloads: ['//elsewhere/a'] }));
    assert.deepEqual(d.downloads, []);
  });
});

test('thumbPath and baseName', async t => {
  const cases = [
    [core.thumbPath, 'EVENT_20260101_000000', 'files/EVENT_20260101_000000/thumb0.mp4#t=0.1'],
    [core.thumbPath, 'A B/..', 'files/A%20B%2F../thumb0.mp4#t=0.1'],
    [core.baseName, '/files/E1/route.gpx', 'route.gpx'],
    [core.baseName, '/files/E1/info.json?x=/y#z', 'info.json'],
    [core.baseName, 'plain', 'plain'],
  ];
  for (const [f, v, want] of cases) await t.test(f.name + '(' + v + ')', () => assert.equal(f(v), want));
});
