// The camera's list page: the card's streams as tabs, each stream's files
// newest first with their start time, duration, state and size, each a
// link to its file page (files/NAME/, the file page fed from the API).
// Fed from the camera's API: GET api/files?stream=S&offset=N&limit=N
// answers a JSON array of { name, stream, start (ISO 8601, UTC), duration
// (seconds), frames (per track), sizes (bytes per track), state
// (complete, cut, recording, recorded-over) }. Each file shows its
// thumbnail, files/NAME/thumb0.mp4 (its first GOP), fetched only once the
// file scrolls near the screen. Runs after common.js and viewer-core.js.
(() => {
  const { fmt, isoUtc, newestFirst, stateText, totalBytes, bytesText } = VokCore;
  const STREAMS = [['event', 'Event'], ['normal', 'Normal'], ['parking', 'Parking'], ['manual', 'Manual']];
  const PAGE = 100;  // files asked for at a time
  const $ = id => document.getElementById(id);
  const list = $('files'), status = $('status'), more = $('more'), tabs = {};
  let stream = '', files = [], offset = 0, generation = 0, loading = Promise.resolve();

  // Thumbnails: a video element without a source until it comes within a
  // screen of the view; then its first frame (preload metadata and a
  // media fragment). One that cannot play gives way to a plain box.
  const thumbs = new Set();
  function loadThumb(v) {
    if (v.getAttribute('src')) return;
    v.preload = 'metadata';
    v.src = v.dataset.src;
  }
  const near = typeof IntersectionObserver === 'function'
    ? new IntersectionObserver(seen => {
      for (const e of seen) {
        if (!e.isIntersecting) continue;
        near.unobserve(e.target);
        loadThumb(e.target);
      }
    }, { rootMargin: '100% 0px' })
    : null;
  function thumb(f) {
    const v = el('video', { class: 'thumb', muted: '', playsinline: '', preload: 'none', 'aria-hidden': 'true',
      'data-src': VokCore.thumbPath(f.name) });
    v.muted = true;
    v.addEventListener('error', () => {
      const box = el('span', { class: 'thumb none' }, 'no picture');
      if (v.parentNode) v.replaceWith(box);
      thumbs.delete(v);
    }, { once: true });
    thumbs.add(v);
    if (near) near.observe(v);
    else loadThumb(v);
    return v;
  }

  function item(f) {
    const a = el('a', { href: 'files/' + encodeURIComponent(String(f.name)) + '/' });
    a.append(thumb(f));
    a.append(el('span', { class: 'when' }, isoUtc(f.start)));
    a.append(el('span', { class: 'dur' }, fmt(f.duration)));
    a.append(el('span', { class: 'name' }, String(f.name)));
    const state = typeof f.state === 'string' ? f.state : '';
    a.append(el('span', { class: 'state ' + state.replace(/[^a-z-]/g, '') }, stateText(f.state)));
    a.append(el('span', { class: 'size' }, bytesText(totalBytes(f.sizes))));
    const li = el('li', { class: 'file' });
    li.append(a);
    return li;
  }

  // The list emptied, its thumbnails let go (a row is kept while its stream
  // stays chosen, so that More does not fetch a thumbnail again).
  const rows = new Map();
  function clear() {
    for (const v of thumbs) {
      if (near) near.unobserve(v);
      v.removeAttribute('src');
      v.load();
    }
    thumbs.clear();
    rows.clear();
    list.replaceChildren();
  }

  function show() {
    list.replaceChildren();
    for (const f of newestFirst(files)) {
      const key = String(f.name);
      if (!rows.has(key)) rows.set(key, item(f));
      list.append(rows.get(key));
    }
    status.className = files.length ? '' : 'empty';
    status.textContent = files.length ? '' : 'No recordings in this stream.';
    $('sub').textContent = stream + ' stream: ' + files.length + (more.hidden ? '' : '+') +
      (files.length === 1 ? ' file' : ' files');
  }

  // The next page of the stream's files; a stream chosen meanwhile wins.
  function load() {
    const mine = generation;
    const url = 'api/files?stream=' + encodeURIComponent(stream) + '&offset=' + offset + '&limit=' + PAGE;
    status.className = 'loading';
    status.textContent = 'Loading...';
    more.hidden = true;
    return fetch(url, { headers: { Accept: 'application/json' } })
      .then(r => r.ok ? r.json() : r.text().then(t => { throw new Error(r.status + ' ' + (t || r.statusText)); }))
      .then(page => {
        if (mine !== generation) return;
        if (!Array.isArray(page)) throw new Error('the answer is not a list');
        for (let i = 0; i < page.length; i++) if (page[i] && typeof page[i] === 'object') files.push(VokCore.listedFile(page[i]));
        offset += page.length;
        more.hidden = page.length < PAGE;
        show();
      })
      .catch(e => {
        if (mine !== generation) return;
        const why = 'cannot list the ' + stream + ' stream: ' + (e && e.message ? e.message : String(e));
        errors.push(why);
        status.className = 'failed';
        status.textContent = why;
      });
  }

  function select(s) {
    stream = s;
    generation++;
    files = [];
    offset = 0;
    for (const [name] of STREAMS) tabs[name].setAttribute('aria-selected', String(name === s));
    history.replaceState(null, '', '#' + s);
    clear();
    loading = load();
  }

  for (const [name, label] of STREAMS) {
    const b = el('button', { type: 'button', role: 'tab', 'aria-selected': 'false', 'data-stream': name }, label);
    b.addEventListener('click', () => select(name));
    tabs[name] = b;
    $('tabs').append(b);
  }
  more.addEventListener('click', () => { loading = load(); });
  const asked = location.hash.slice(1);
  select(STREAMS.some(s => s[0] === asked) ? asked : STREAMS[0][0]);

  // Test hook: ?vok-test waits for the list and writes what the page shows
  // into #vok-test as JSON.
  async function selfTest() {
    await loading;
    const rows = Array.from(list.querySelectorAll('li.file a')).map(a => ({
      link: a.getAttribute('href'), when: a.querySelector('.when').textContent,
      duration: a.querySelector('.dur').textContent, name: a.querySelector('.name').textContent,
      state: a.querySelector('.state').textContent, size: a.querySelector('.size').textContent,
      thumb: a.querySelector('video.thumb') ? a.querySelector('video.thumb').getAttribute('data-src') : null }));
    const pre = $('vok-test');
    pre.textContent = JSON.stringify({ errors: errors, stream: stream, rows: rows, status: status.textContent,
      more: getComputedStyle(more).display !== 'none', width: document.documentElement.scrollWidth, inner: window.innerWidth,
      tabs: STREAMS.map(s => s[0]).filter(n => tabs[n].getAttribute('aria-selected') === 'true') });
    pre.setAttribute('data-done', '1');
  }
  if (q.has('vok-test')) selfTest().catch(e => errors.push(String(e)));
})();
