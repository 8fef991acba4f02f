'use strict';
// What every page's script starts with: the errors the test hook reports,
// element helpers, the address's query, a wait for a media element's
// events, and the page's data.
const errors = [];
window.addEventListener('error', e => errors.push(String(e.message)));
window.addEventListener('unhandledrejection', e => errors.push(String(e.reason)));
function el(tag, attrs, text) {
  const e = document.createElement(tag);
  for (const k in attrs || {}) e.setAttribute(k, attrs[k]);
  if (text !== undefined) e.textContent = text;
  return e;
}
const q = new URLSearchParams(location.search);
function waitFor(v, names, ms) {
  return new Promise(r => {
    const done = () => { clearTimeout(timer); r(); };
    const timer = setTimeout(done, ms);
    for (const n of names) v.addEventListener(n, done, { once: true });
  });
}

// Shows the page for its data: the JSON in #vok-data when the page carries
// it (an export's page), else what url answers (the camera's API). When
// neither gives data, the page says so in #vok-error.
function withData(url, show) {
  const fail = why => {
    errors.push(why);
    const e = document.getElementById('vok-error');
    if (e) { e.textContent = why; e.hidden = false; }
  };
  const text = document.getElementById('vok-data').textContent;
  if (text.trim() !== '') {
    show(JSON.parse(text));
    return;
  }
  if (!url) { fail('this page carries no data'); return; }
  fetch(url, { headers: { Accept: 'application/json' } })
    .then(r => r.ok ? r.json() : r.text().then(t => { throw new Error(r.status + ' ' + (t || r.statusText)); }))
    .then(d => show(VokCore.pageData(d)))
    .catch(e => fail('cannot load ' + url + ': ' + (e && e.message ? e.message : String(e))));
}
