// The landing page's own script: it fetches the scripts' JSON document from the section's data
// path every few seconds and redraws the section as the server renders it
// (landing_page_scripts.cpp). Every text is set as text (textContent), never as markup, so that
// what a script or a process named stays text here too.
#include "internal/server/landing_page.hpp"

namespace kestrix::server {

namespace {

// The credentials of a page opened as http://user:password@host/ are left out of the data's
// address, which a fetch refuses with them; the browser sends those it holds for the server.
constexpr std::string_view kScript = R"js(
(function () {
  'use strict';
  var section = document.getElementById('scripts');
  var status = document.getElementById('refresh-status');
  if (!section || !window.fetch) return;
  var dash = '\u2014';
  var refreshed = 0;
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function header(names) {
    var head = el('thead'), tr = el('tr');
    names.forEach(function (n) { tr.appendChild(el('th', '', n)); });
    head.appendChild(tr);
    return head;
  }
  function cells(tr, list) {
    list.forEach(function (c) { tr.appendChild(el('td', c[0], c[1])); });
  }
  function scriptRow(s) {
    var tr = el('tr');
    tr.setAttribute('data-script', s.name);
    var skipped = String(s.probesSkipped);
    if (s.skippedProbes.length) {
      skipped += ' (' + s.skippedProbes.join(', ') +
          (s.probesSkipped > s.skippedProbes.length ? ', ...' : '') + ')';
    }
    cells(tr, [['name', s.name], [s.up ? 'state up' : 'state down', s.up ? 'up' : 'down'],
               ['', String(s.probesAttached)], ['', skipped], ['', String(s.restarts)],
               ['', s.started === null ? dash : s.started],
               ['error', s.lastError === '' ? dash : s.lastError], ['cpu', s.cpu]]);
    return tr;
  }
  function bars(series) {
    var box = el('div', 'series');
    var title = series.labels.map(function (l) { return l[0] + '=' + l[1]; }).join(', ');
    if (title) box.appendChild(el('div', 'series-labels', title));
    var most = 0, last = 0;
    series.bars.forEach(function (b) { most = Math.max(most, b.count); });
    series.bars.forEach(function (b) {
      var bar = el('div', 'bar');
      bar.appendChild(el('span', 'bound', b.le === null ? '> ' + last : '\u2264 ' + b.le));
      var track = el('span', 'track'), fill = el('span', 'fill');
      fill.style.width = (most === 0 ? 0 : 100 * b.count / most).toFixed(1) + '%';
      track.appendChild(fill);
      bar.appendChild(track);
      bar.appendChild(el('span', 'count', String(b.count)));
      box.appendChild(bar);
      if (b.le !== null) last = b.le;
    });
    return box;
  }
  function variables(s) {
    var box = el('div', 'script');
    box.setAttribute('data-script', s.name);
    box.appendChild(el('h3', '', s.name));
    if (!s.variables.length) {
      box.appendChild(el('p', 'empty', 'No variables served.'));
      return box;
    }
    var table = el('table', 'variables'), body = el('tbody');
    table.appendChild(header(['Variable', 'Kind', 'Metric', 'Labels']));
    s.variables.forEach(function (v) {
      var tr = el('tr');
      cells(tr, [['variable', '@' + v.name], ['', v.kind], ['metric', v.metric],
                 ['', v.labels.length ? v.labels.join(', ') : dash]]);
      body.appendChild(tr);
    });
    table.appendChild(body);
    box.appendChild(table);
    s.variables.forEach(function (v) {
      if (!v.histogram) return;
      var hist = el('div', 'histogram');
      hist.setAttribute('data-variable', v.name);
      hist.appendChild(el('h4', '', '@' + v.name));
      if (!v.series.length) hist.appendChild(el('p', 'empty', 'No samples yet.'));
      v.series.forEach(function (series) { hist.appendChild(bars(series)); });
      if (v.moreSeries > 0) hist.appendChild(el('p', 'more', v.moreSeries + ' more series'));
      box.appendChild(hist);
    });
    return box;
  }
  function draw(view) {
    var parts = [el('h2', '', 'Scripts'), el('p', 'taken', 'As of ' + view.taken)];
    if (view.gatherError) {
      parts.push(el('p', 'warning', 'The metrics could not all be gathered: ' + view.gatherError));
    }
    if (!view.scripts.length) {
      parts.push(el('p', 'empty', 'No scripts run.'));
    } else {
      var table = el('table', 'scripts-table'), body = el('tbody');
      table.appendChild(header(['Script', 'State', 'Probes attached', 'Probes skipped',
                                'Restarts', 'Child started', 'Last error', 'CPU (probes)']));
      view.scripts.forEach(function (s) { body.appendChild(scriptRow(s)); });
      table.appendChild(body);
      parts.push(table);
      view.scripts.forEach(function (s) { parts.push(variables(s)); });
    }
    while (section.firstChild) section.removeChild(section.firstChild);
    parts.forEach(function (p) { section.appendChild(p); });
    section.setAttribute('data-refreshed', String(++refreshed));
  }
  function refresh() {
    var url = new URL(section.getAttribute('data-source'), window.location.href);
    url.username = '';
    url.password = '';
    fetch(url.href, {credentials: 'same-origin', cache: 'no-store'})
      .then(function (r) {
        if (!r.ok) throw new Error('HTTP ' + r.status);
        return r.json();
      })
      .then(function (view) {
        draw(view);
        status.textContent = '';
      })
      .catch(function (e) { status.textContent = 'Cannot refresh: ' + e.message; });
  }
  refresh();
  window.setInterval(refresh, 5000);
})();
)js";

}  // namespace

std::string_view LandingPageScript() { return kScript; }

}  // namespace kestrix::server
