// Drives the player page in headless Chromium:
//   node play.mjs BASE_URL TOKEN CAMERA_ID CAMERA_NAME
// From the status page it follows the camera's link, plays a finished span
// and then the newest recording, and checks that playback advances, that
// it reaches and keeps the live edge, and that the token travels only as
// the pages' ?token= and in Authorization headers, never to other hosts.
// Exits 0 when every check passes; reports on standard error.
// VISTREL_PLAYER_SCREENSHOT=file.png keeps a picture of the page at the end.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const [base, token, camera, name] = process.argv.slice(2);
const deadline = Date.now() + 120_000;
const log = (...a) => console.error('[play]', ...a);

function check(cond, what) {
  if (!cond) throw new Error('check failed: ' + what);
}

async function until(what, fn, ms = 30_000, every = 250) {
  const end = Math.min(Date.now() + ms, deadline);
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, every));
  }
}

const pad = (n) => String(n).padStart(2, '0');
// The page's local clock text, in the browser's zone (set below).
const clockOf = (ms) => {
  const d = new Date(ms + zoneOffset * 3600_000);
  return `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
};

// What the relay says is recorded, asked as an app would.
async function newestRecorded() {
  const res = await fetch(`${base}/api/v1/cameras/${camera}/recordings`, {
    headers: { Authorization: 'Bearer ' + token },
  });
  check(res.ok, 'file list answers 200, not ' + res.status);
  const { segments } = await res.json();
  return { segments, newest: Math.max(...segments.map((s) => s.start + s.duration)) };
}

// A zone where it is midday now, so that the recordings of the last minute
// lie on the page's current day whatever the hour of the run.
const zoneOffset = 12 - new Date().getUTCHours();
const timezoneId = zoneOffset === 0 ? 'Etc/UTC' : zoneOffset > 0 ? `Etc/GMT-${zoneOffset}` : `Etc/GMT+${-zoneOffset}`;

const profile = mkdtempSync(join(tmpdir(), 'vistrel-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  timezoneId,
  args: [
    '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run', '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1',
  ],
});

const requests = [];
const problems = [];
context.on('request', (req) => {
  // A request still starting when the page closes has no headers to give;
  // its rejection must not end the run after the checks have passed.
  requests.push(req.allHeaders().then((headers) => ({
    url: req.url(), navigation: req.isNavigationRequest(), headers,
  }), () => null));
});
context.on('response', (res) => {
  // The status page has no icon, and a browser asks for one without a token.
  if (res.status() >= 400 && new URL(res.url()).pathname !== '/favicon.ico') {
    problems.push(`answer ${res.status()}: ${res.url()}`);
  }
});
context.on('requestfailed', (req) => {
  // A playlist replaced while its media loads is aborted on purpose.
  if (!/ERR_ABORTED/.test(req.failure()?.errorText || '')) problems.push('request failed: ' + req.url() + ' ' + req.failure()?.errorText);
});

let code = 0;
try {
  const page = context.pages()[0] || (await context.newPage());
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => {
    // Failed loads are judged by their answers above.
    if (m.type() === 'error' && !/^Failed to load resource/.test(m.text())) problems.push('console error: ' + m.text());
  });

  const status = await page.goto(`${base}/?token=${encodeURIComponent(token)}`);
  check(status.status() === 200, 'status page answers 200');
  await page.getByRole('link', { name, exact: true }).click();
  await page.waitForURL(new RegExp(`/player/${camera}\\?token=`));
  await until('the camera name', async () => (await page.locator('h1').textContent()) === 'Recordings of ' + name);

  const { segments } = await newestRecorded();
  const done = segments.filter((s) => !s.open).pop();
  const open = segments.find((s) => s.open);
  check(done && open, 'a finished file and the file being written: ' + JSON.stringify(segments));
  await until('the spans on the day bar', async () => (await page.locator('#bar .span.open').count()) === 1);

  // A finished span, from the list under the bar (on the day bar it is a
  // sliver): plays from its start to its end.
  await page.getByRole('button', { name: 'Play from ' + clockOf(done.start) }).click();
  const video = page.locator('#video');
  const t0 = await until('playback of the finished span', async () => {
    const t = await video.evaluate((v) => v.currentTime);
    return t > 0 && !(await video.evaluate((v) => v.paused)) ? t : 0;
  });
  await until('time to advance', async () => (await video.evaluate((v) => v.currentTime)) > t0 + 2);
  const at = Date.parse(await page.locator('#position').getAttribute('datetime'));
  check(at >= done.start && at < done.start + done.duration, `position ${at} lies in the finished span`);
  log('finished span plays at', new Date(at).toISOString());

  // The newest recording: the file being written, then what it grows by.
  await page.getByRole('button', { name: 'Play latest' }).click();
  await until('the live edge', async () => page.locator('#live').isVisible(), 40_000);
  const first = await newestRecorded();
  const pos = Date.parse(await page.locator('#position').getAttribute('datetime'));
  check(pos >= open.start, 'playing the open file');
  check(first.newest - pos <= 8_000 && pos <= first.newest + 500,
        `position ${pos} within the last fragments before ${first.newest}`);
  log('live edge reached,', first.newest - pos, 'ms behind the newest fragment');

  // Following: the position moves past what was the newest fragment then.
  await until('playback past the earlier edge', async () => {
    const p = Date.parse(await page.locator('#position').getAttribute('datetime'));
    return p > first.newest + 2_000;
  }, 30_000);
  const later = await newestRecorded();
  const pos2 = Date.parse(await page.locator('#position').getAttribute('datetime'));
  check(later.newest - pos2 <= 8_000, `still near the edge: ${later.newest - pos2} ms behind`);
  check(await video.evaluate((v) => v.error === null), 'no media error');
  log('followed the recording to', new Date(pos2).toISOString());

  if (process.env.VISTREL_PLAYER_SCREENSHOT) await page.screenshot({ path: process.env.VISTREL_PLAYER_SCREENSHOT, fullPage: true });

  // The player keeps fetching; stop it so the list below is complete.
  await page.close();
  const seen = (await Promise.all(requests)).filter((r) => r !== null);
  const origin = new URL(base).origin;
  for (const r of seen) {
    const u = new URL(r.url);
    check(u.origin === origin, 'no request leaves the relay: ' + r.url);
    if (u.pathname.startsWith('/api/')) {
      check(!u.search.includes('token'), 'no token in an API URL: ' + r.url);
      check(r.headers.authorization === 'Bearer ' + token, 'bearer header on ' + r.url);
    } else if (u.searchParams.has('token')) {
      check(r.navigation && (u.pathname === '/' || u.pathname === `/player/${camera}`), 'token only in page addresses: ' + r.url);
    }
  }
  const ranged = seen.filter((r) => r.url.includes('/segments/') && r.headers.range);
  check(ranged.length > 0, 'fragments fetched with byte ranges');
  check(problems.length === 0, 'no failed requests or page errors:\n  ' + problems.join('\n  '));
  log(`ok: ${seen.length} requests, ${ranged.length} byte ranges`);
} catch (e) {
  log(e.stack || String(e));
  if (problems.length) log('also:', problems.join('; '));
  code = 1;
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
process.exit(code);
