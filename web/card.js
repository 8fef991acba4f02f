// The card page of an export: one row per exported file with its
// thumbnail and a link to its page. Runs after common.js and viewer-core.js.
function showCard(D) {
  const { fmt, utc } = VokCore;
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
}
withData(null, showCard);
