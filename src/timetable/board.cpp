// The departures page: plain HTML, a stylesheet and a small script, all served from here.
// The script writes what the answers hold as text (textContent), never as markup, and the
// Content-Security-Policy (assets.h) allows no inline script or style, so none is used.
#include "timetable/assets.h"

// Holds the departures page as three string constants: the markup, its stylesheet and its script.
// The markup loads the other two from /board.css and /board.js. The script fills the markup's
// empty tables and titles through their ids, and the stylesheet keys on those same ids and on
// class names the script sets, so renaming an id or class means changing it in each constant that
// uses it. A submitted form leads to a board of calls, and choosing a row of that board leads to
// the calls of one train.
const std::string_view kBoardHtml = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Departures - Daybrook timetable</title>
<link rel="stylesheet" href="/board.css">
<script src="/board.js" defer></script>
</head>
<body>
<header><h1>Departures</h1></header>
<main>
<form id="ask" autocomplete="off">
  <label>Place
    <input id="place" name="place" required maxlength="7" placeholder="CRS or TIPLOC"
           pattern="[A-Za-z0-9]{1,7}" autocapitalize="characters" spellcheck="false"></label>
  <label>Date <input id="date" name="date" type="date" required></label>
  <label>From <input id="from" name="from" type="time" value="00:00" required></label>
  <label>To <input id="to" name="to" type="time" value="23:59" required></label>
  <button type="submit">Show</button>
</form>
<p id="status" role="status" aria-live="polite"></p>
<section id="board-section" hidden>
  <h2 id="board-title"></h2>
  <div class="scroll">
  <table id="board">
    <thead><tr><th>Time</th><th>Headcode</th><th>Destination</th><th>Operator</th><th>Plan</th></tr></thead>
    <tbody></tbody>
  </table>
  </div>
</section>
<section id="train-section" hidden>
  <h2 id="train-title"></h2>
  <p id="train-summary"></p>
  <div class="scroll">
  <table id="calls">
    <thead><tr><th>Place</th><th>Arrives</th><th>Departs</th></tr></thead>
    <tbody></tbody>
  </table>
  </div>
</section>
</main>
<footer><a href="/openapi.json">API description (OpenAPI)</a></footer>
</body>
</html>
)html";

// The dark scheme redefines the ink, paper, muted, line and accent colours but neither board
// colour, so the board stays dark with yellow text in both schemes; that is why rules under #board
// use fixed greys rather than the variables. The rule for the selected row has the same
// specificity as the hover and focus rule and must stay after it, or a chosen row would lose its
// own colour under the pointer. That hover and focus background also stands in for the focus
// outline, which is switched off.
const std::string_view kBoardCss = R"css(:root {
  color-scheme: light dark;
  --ink: #1b1f24; --paper: #ffffff; --muted: #5b6470; --line: #d5dae0; --accent: #0b5cad;
  --board: #10161d; --board-ink: #ffd24a;
}
@media (prefers-color-scheme: dark) {
  :root { --ink: #e6e9ed; --paper: #14181d; --muted: #a3acb7; --line: #39414b; --accent: #7fb6ff; }
}
* { box-sizing: border-box; }
body {
  margin: 0; font-family: system-ui, sans-serif; font-size: 1rem; line-height: 1.4;
  color: var(--ink); background: var(--paper);
}
header, main, footer { max-width: 52rem; margin: 0 auto; padding: 0 0.75rem; }
h1 { font-size: 1.5rem; margin: 0.75rem 0; }
h2 { font-size: 1.2rem; margin: 1rem 0 0.5rem; }
form { display: flex; flex-wrap: wrap; gap: 0.5rem 0.75rem; align-items: end; }
label { display: flex; flex-direction: column; font-size: 0.85rem; color: var(--muted); }
input, button { font: inherit; padding: 0.45rem 0.5rem; min-height: 2.5rem; }
input { border: 1px solid var(--line); border-radius: 0.3rem; color: var(--ink); background: var(--paper); }
#place { width: 8rem; text-transform: uppercase; }
button {
  border: 0; border-radius: 0.3rem; background: var(--accent); color: #fff; cursor: pointer;
  padding: 0.45rem 1rem;
}
#status { min-height: 1.4em; color: var(--muted); }
#status.error { color: #c62828; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 0.45rem 0.5rem; border-bottom: 1px solid var(--line); }
th { font-size: 0.8rem; text-transform: uppercase; letter-spacing: 0.04em; color: var(--muted); }
#board { background: var(--board); color: var(--board-ink); border-radius: 0.3rem; }
#board th { color: #c9ced6; border-color: #2c3540; }
#board td { border-color: #2c3540; font-variant-numeric: tabular-nums; }
#board tbody tr { cursor: pointer; }
#board tbody tr:hover, #board tbody tr:focus { background: #1f2a36; outline: none; }
#board tbody tr[aria-selected="true"] { background: #263545; }
.clock { font-weight: 600; white-space: nowrap; }
.note { display: block; font-size: 0.75rem; color: #c9ced6; }
.code { font-family: ui-monospace, monospace; }
.name { display: block; }
.vstp { color: #ff9e7a; font-weight: 600; }
#calls td.passing, #calls tr.passing td { color: var(--muted); font-style: italic; }
footer { margin: 1.5rem auto; font-size: 0.85rem; }
a { color: var(--accent); }
@media (max-width: 30rem) {
  th, td { padding: 0.4rem 0.3rem; font-size: 0.9rem; }
  th { font-size: 0.7rem; letter-spacing: 0; }
  .note { font-size: 0.7rem; }
}
)css";

// lookUp compares the two times as text, which works because time inputs give zero-padded 24-hour
// values: "07:24" sorts before "19:05". Equal times pass, while a window running over midnight,
// such as 23:00 to 01:00, is refused before any request. The address is updated with replaceState,
// so repeated searches add no entries to the browser's history. The start-up lines at the end set
// today's local date first and then let the address override it; only a place in the address
// starts a search by itself. They must stay below the months constant and the element lookups they
// rely on.
const std::string_view kBoardJs = R"js('use strict';
// The departures board: asks /v1/locations for the place and window, lists the calls, and on a
// click asks /v1/trains for the train's calls. Everything from an answer goes in as text.
(function () {
  const $ = (id) => document.getElementById(id);
  const form = $('ask'), status = $('status');

  function say(text, isError) {
    status.textContent = text;
    status.className = isError ? 'error' : '';
  }
  function cell(row, text, className) {
    const td = document.createElement('td');
    if (className) td.className = className;
    if (text !== undefined && text !== null) td.textContent = String(text);
    row.appendChild(td);
    return td;
  }
  function clear(el) { while (el.firstChild) el.removeChild(el.firstChild); }
  // "2025-05-19T07:24:00+01:00" to "07:24".
  function clock(t) { return typeof t === 'string' && t.length >= 16 ? t.substring(11, 16) : ''; }
  const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  // "2025-05-19" to "19 May".
  function shortDate(d) {
    const m = /^\d{4}-(\d{2})-(\d{2})$/.exec(String(d));
    return m ? Number(m[2]) + ' ' + months[Number(m[1]) - 1] : String(d);
  }
  function nameOf(answer, tiploc, given) {
    if (typeof given === 'string' && given) return given;
    const names = answer && answer.names;
    if (names && typeof names === 'object' && typeof names[tiploc] === 'string') return names[tiploc];
    return '';
  }
  async function ask(path) {
    let reply;
    try {
      reply = await fetch(path, { headers: { Accept: 'application/json' } });
    } catch (e) {
      throw new Error('The server cannot be reached.');
    }
    let body = null;
    try { body = await reply.json(); } catch (e) { body = null; }
    if (!reply.ok) {
      const detail = body && typeof body.detail === 'string' ? body.detail : reply.statusText;
      throw new Error(reply.status === 503 ? 'The timetable is not available just now.' : detail);
    }
    return body;
  }

  async function showTrain(call, row) {
    for (const r of document.querySelectorAll('#board tbody tr')) r.setAttribute('aria-selected', 'false');
    row.setAttribute('aria-selected', 'true');
    const section = $('train-section'), body = $('calls').tBodies[0];
    say('Asking for train ' + call.trainUid + '...');
    let train;
    try {
      train = await ask('/v1/trains/' + encodeURIComponent(call.trainUid) + '/' +
                        encodeURIComponent(call.runDate));
    } catch (e) {
      say(e.message, true);
      return;
    }
    clear(body);
    $('train-title').textContent = 'Train ' + (train.headcode || '') + ' (' + train.trainUid +
                                   ') of ' + train.date;
    const plan = train.vstp ? 'VSTP' : 'CIF timetable';
    $('train-summary').textContent = train.runs
      ? 'Operator ' + (train.operator || '-') + ', STP ' + train.stpIndicator + ', ' + plan + ' plan.'
      : 'Cancelled on this day (STP ' + train.stpIndicator + ', ' + plan + ' plan).';
    for (const stop of train.calls || []) {
      const tr = document.createElement('tr');
      const timed = stop.publicArrival || stop.publicDeparture || stop.workingArrival || stop.workingDeparture;
      if (!timed) tr.className = 'passing';
      const place = cell(tr, '');
      const name = nameOf(train, stop.tiploc, stop.name);
      const n = document.createElement('span');
      n.className = 'name';
      n.textContent = name || stop.tiploc;
      place.appendChild(n);
      if (name) {
        const c = document.createElement('span');
        c.className = 'note code';
        c.textContent = stop.tiploc;
        place.appendChild(c);
      }
      cell(tr, timed ? clock(stop.publicArrival || stop.workingArrival) : 'passes');
      cell(tr, timed ? clock(stop.publicDeparture || stop.workingDeparture) : '');
      body.appendChild(tr);
    }
    section.hidden = false;
    say((train.calls || []).length + ' stops of train ' + train.trainUid + '.');
    section.scrollIntoView({ block: 'nearest' });
  }

  function showBoard(place) {
    const body = $('board').tBodies[0];
    clear(body);
    $('train-section').hidden = true;
    $('board-title').textContent = 'Calls at ' + place.location + ' on ' + place.date;
    const calls = place.calls || [];
    for (const call of calls) {
      const tr = document.createElement('tr');
      tr.tabIndex = 0;
      tr.dataset.train = call.trainUid;
      const departs = call.publicDeparture || call.workingDeparture;
      const arrives = call.publicArrival || call.workingArrival;
      const t = cell(tr, '', 'time');
      const at = document.createElement('span');
      at.className = 'clock';
      at.textContent = clock(departs || arrives);
      t.appendChild(at);
      const notes = [];
      if (!departs) notes.push('arrives');
      if (call.runDate !== place.date) notes.push('started ' + shortDate(call.runDate));
      if (notes.length) {
        const n = document.createElement('span');
        n.className = 'note';
        n.textContent = notes.join(', ');
        t.appendChild(n);
      }
      cell(tr, call.headcode || call.trainUid, 'code');
      const dest = cell(tr, '');
      const destName = nameOf(place, call.destination, call.destinationName);
      const d = document.createElement('span');
      d.className = 'name';
      d.textContent = destName || call.destination;
      dest.appendChild(d);
      if (destName) {
        const c = document.createElement('span');
        c.className = 'note code';
        c.textContent = call.destination;
        dest.appendChild(c);
      }
      cell(tr, call.operator || '-', 'code');
      const plan = cell(tr, call.vstp ? 'VSTP' : 'CIF', call.vstp ? 'vstp' : '');
      plan.title = call.vstp ? 'a short-notice plan from the VSTP feed'
                             : 'from the timetable files (CIF)';
      tr.addEventListener('click', () => showTrain(call, tr));
      tr.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); showTrain(call, tr); } });
      body.appendChild(tr);
    }
    $('board-section').hidden = false;
    say(calls.length === 0 ? 'No train calls there in that window.'
                           : calls.length + (calls.length === 1 ? ' train.' : ' trains.') +
                             ' Choose one for its calls.');
  }

  async function lookUp() {
    const place = $('place').value.trim().toUpperCase();
    const date = $('date').value, from = $('from').value, to = $('to').value;
    $('place').value = place;
    if (from > to) {
      say('The window ends before it starts: choose a To after the From.', true);
      return;
    }
    const query = new URLSearchParams({ place: place, date: date, from: from, to: to });
    history.replaceState(null, '', '?' + query.toString());
    say('Asking for ' + place + '...');
    try {
      const answer = await ask('/v1/locations/' + encodeURIComponent(place) + '/' +
                               encodeURIComponent(date) + '?from=' + encodeURIComponent(from) +
                               '&to=' + encodeURIComponent(to));
      showBoard(answer);
    } catch (e) {
      $('board-section').hidden = true;
      $('train-section').hidden = true;
      say(e.message, true);
    }
  }

  form.addEventListener('submit', (e) => { e.preventDefault(); lookUp(); });
  // A board's address names its place, date and window, so it can be kept and shared.
  const given = new URLSearchParams(location.search);
  const today = new Date();
  const pad = (n) => String(n).padStart(2, '0');
  $('date').value = today.getFullYear() + '-' + pad(today.getMonth() + 1) + '-' + pad(today.getDate());
  for (const key of ['place', 'date', 'from', 'to']) {
    const v = given.get(key);
    if (v) $(key).value = v;
  }
  if (given.get('place')) lookUp();
})();
)js";
