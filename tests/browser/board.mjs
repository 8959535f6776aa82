// The departures page in Debian's Chromium, as a person on a phone uses it: asks for a place of
// the samples (tests/browser/cif-board.jsonl), reads the board's rows, opens a train and reads
// its calls, and saves screenshots. The page must work under its own Content-Security-Policy,
// ask nothing of any other origin, and show the data's markup as text.
//
// Environment: TIMETABLE_URL (with-server.sh sets it), SCREENSHOT_DIR, and CHROMIUM
// (default /usr/bin/chromium). Run by ctest through with-server.sh; prints "N passed, N failed".
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const require = createRequire(process.env.PLAYWRIGHT_MODULE_DIR + '/');
const { chromium } = require('playwright-core');

const base = process.env.TIMETABLE_URL;
const shots = process.env.SCREENSHOT_DIR;
assert.ok(base, 'TIMETABLE_URL is not set');
assert.ok(shots, 'SCREENSHOT_DIR is not set');
mkdirSync(shots, { recursive: true });

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  // No sandbox as root (CI runs as root); the page is our own, on loopback.
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
let passed = 0, failed = 0;
async function check(name, fn) {
  try {
    await fn();
    passed++;
    console.log('ok   ' + name);
  } catch (e) {
    failed++;
    console.log('FAIL ' + name + '\n' + (e && e.stack ? e.stack : e));
  }
}

try {
  // A phone's screen: the page must be readable there.
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2,
                                             isMobile: true, hasTouch: true });
  const page = await context.newPage();
  const problems = [];
  const elsewhere = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('request', (r) => { if (!r.url().startsWith(base + '/')) elsewhere.push(r.url()); });

  await check('the page loads with its policy and its own script', async () => {
    const reply = await page.goto(base + '/');
    assert.equal(reply.status(), 200);
    const csp = reply.headers()['content-security-policy'] || '';
    assert.match(csp, /default-src 'none'/);
    assert.match(csp, /script-src 'self'/);
    assert.equal(await page.title(), 'Departures - Daybrook timetable');
    assert.equal(await page.locator('#place').count(), 1);
  });

  let rows = [];
  await check('a place of the samples gives its board', async () => {
    await page.fill('#place', 'xmt');
    await page.fill('#date', '2025-05-20');
    await page.fill('#from', '00:00');
    await page.fill('#to', '23:59');
    await page.click('button[type=submit]');
    await page.waitForSelector('#board tbody tr');
    rows = await page.$$eval('#board tbody tr', (trs) =>
      trs.map((tr) => Array.from(tr.cells, (td) => td.textContent.trim())));
    // The train of the day before that arrives after midnight, then the morning's departure.
    assert.equal(rows.length, 2, JSON.stringify(rows));
    assert.match(rows[0][0], /^00:13/);
    assert.match(rows[0][0], /arrives, started 19 May/);
    assert.equal(rows[0][1], '2Z02');
    assert.match(rows[0][2], /XMPLTWN/);
    assert.equal(rows[0][4], 'CIF');
    assert.match(rows[1][0], /^07:12/);
    assert.equal(rows[1][1], '2Z01');
    assert.match(rows[1][2], /Example City|EXAMPLE CITY/i);
    assert.match(rows[1][2], /XMPLCTY/);
    assert.equal(rows[1][3], 'ZZ');
    assert.equal(rows[1][4], 'CIF');
    assert.equal(await page.inputValue('#place'), 'XMT');
    assert.match(page.url(), /\?place=XMT&date=2025-05-20/);
    await page.screenshot({ path: join(shots, 'timetable-board.png'), fullPage: true });
  });

  await check('a click on a train shows its calls, markup in the data as text', async () => {
    await page.click('#board tbody tr:nth-child(2)');
    await page.waitForSelector('#train-section:not([hidden]) #calls tbody tr');
    assert.match(await page.textContent('#train-title'), /2Z01 \(Z90001\) of 2025-05-20/);
    const calls = await page.$$eval('#calls tbody tr', (trs) =>
      trs.map((tr) => Array.from(tr.cells, (td) => td.textContent.trim())));
    assert.equal(calls.length, 4, JSON.stringify(calls));
    assert.match(calls[0][0], /XMPLTWN/);
    assert.equal(calls[0][2], '07:12');
    assert.match(calls[1][0], /XMPLJN/);
    assert.equal(calls[1][1], 'passes');
    assert.match(calls[2][0], /XMPLMID/);
    assert.equal(calls[2][1], '07:24');
    assert.equal(calls[2][2], '07:25');
    assert.match(calls[3][0], /XMPLCTY/);
    assert.equal(calls[3][1], '07:32');
    // The stored name holds an <img> tag: shown as its text, never made an element.
    assert.match(calls[2][0], /<img src=x id=injected>/);
    assert.equal(await page.locator('#injected').count(), 0);
    await page.screenshot({ path: join(shots, 'timetable-train.png'), fullPage: true });
  });

  await check('an unknown place says so', async () => {
    await page.fill('#place', 'QQQ');
    await page.click('button[type=submit]');
    await page.waitForSelector('#status.error');
    assert.match(await page.textContent('#status'), /QQQ/);
    assert.equal(await page.isHidden('#board-section'), true);
  });

  await check('a kept address shows its board again', async () => {
    await page.goto(base + '/?place=XMT&date=2025-05-20&from=07:00&to=08:00');
    await page.waitForSelector('#board tbody tr');
    assert.equal(await page.locator('#board tbody tr').count(), 1);
  });

  await check('nothing broke the policy, and nothing was asked elsewhere', async () => {
    assert.deepEqual(problems.filter((p) => !/status of 404/.test(p)), []);
    assert.deepEqual(elsewhere, []);
  });
  await context.close();
} finally {
  await browser.close();
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
