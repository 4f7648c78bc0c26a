'use strict';
// The mini player, as an OBS dock (no shell) and inside the shell (with the command bridge).

const { test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { BASE, Harness, calls, sent, bodies, eventually, setHidden, watchMutations, fnv1a, unchangedOf, tookIn } = require('./support');

const MINI = { width: 401, height: 264 };
const SUCCESS = 'rgb(181, 204, 186)';
const WARNING = 'rgb(245, 208, 106)';
const PRIMARY = 'rgb(208, 188, 255)';
const VARIANT = 'rgb(202, 196, 208)';
const OUTLINE = 'rgb(147, 143, 153)';
const ERROR_TONE = 'rgb(242, 184, 181)';
const FAIL = 'rgb(255, 107, 107)';

const h = new Harness();
before(() => h.start());
after(() => h.stop());
beforeEach(async () => {
  await h.set({ connected: 0, mode: 'disconnected', delay: 0, progress: 0, bitrate: 0, filled: 0, buffer: 60, tail: 0, dumps: 0, dumpms: 0 });
});

async function display(page) {
  return page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const active = [...document.querySelectorAll('.preset.active')].map((t) => t.textContent);
    return {
      status: q('#statusText').textContent,
      color: getComputedStyle(q('#statusText')).color,
      dot: getComputedStyle(q('#statusDot')).backgroundColor,
      glow: getComputedStyle(q('#statusDot')).boxShadow !== 'none',
      delay: q('#delayValue').textContent,
      uptime: q('#uptime').textContent,
      buffer: q('#bufferInd').textContent,
      active,
      track: q('#progressTrack').classList.contains('show'),
      width: q('#progressBar').style.width,
    };
  });
}

// The uptime counts on while the test looks: from `secs` up to two seconds later.
function uptimeFrom(secs) {
  const text = (s) => [Math.floor(s / 3600), Math.floor(s / 60) % 60, s % 60].map((n) => String(n).padStart(2, '0')).join(':');
  const accepted = [text(secs), text(secs + 1), text(secs + 2)];
  const check = (shown) => accepted.includes(shown);
  check.toJSON = () => accepted[0] + '..' + accepted[2];
  return check;
}

// Waits until the display shows every expected field (the page polls once a second).
async function shows(page, expected) {
  let now;
  try {
    return await eventually(async () => {
      now = await display(page);
      return Object.entries(expected).every(([k, v]) => (typeof v === 'function' ? v(now[k]) : JSON.stringify(now[k]) === JSON.stringify(v))) && now;
    }, JSON.stringify(expected));
  } catch (err) {
    err.message += '; the window showed ' + JSON.stringify(now);
    throw err;
  }
}

test('as an OBS dock it uses the Stream Deck routes without a token; presets, custom values, skip', async () => {
  const page = await h.newPage({ viewport: MINI });
  await page.goto(BASE + '/');
  await eventually(() => sent(page, 'GET', '/api/sd/status').length >= 2, 'two status polls');
  await shows(page, { status: 'DISCONNECTED', color: VARIANT, dot: OUTLINE, glow: false, active: ['0s'] });

  await page.click('.preset[data-ms="30000"]');
  await shows(page, { delay: '30', active: ['30s'] });

  // Only whole, non-negative numbers of seconds are sent; a fraction is cut to its whole part.
  const inputs = [['12.7', 'click'], ['-5', 'click'], ['', 'click'], ['abc', 'click'], ['0', 'click'], ['45', 'Enter']];
  for (const [text, how] of inputs) {
    await page.fill('#customInput', '');
    await page.focus('#customInput');
    if (text) await page.keyboard.type(text);
    if (how === 'Enter') await page.keyboard.press('Enter');
    else await page.click('#setBtn');
  }
  await eventually(() => bodies(page, 'POST', '/api/sd/delay').length === 4, 'four delay requests');
  assert.deepEqual(bodies(page, 'POST', '/api/sd/delay'),
    [{ delay_ms: 30000 }, { delay_ms: 12000 }, { delay_ms: 0 }, { delay_ms: 45000 }]);
  await shows(page, { delay: '45', active: [] });
  assert.equal((await h.api('GET', '/api/status')).delay_ms, 45000);

  await page.click('#skipBtn');
  await eventually(() => sent(page, 'POST', '/api/sd/skip').length === 1, 'the skip request');
  await shows(page, { delay: '0', active: ['0s'] });
  // After each call the status is read at once, without waiting on a held answer.
  const after = (control) => sent(page, 'GET', '/api/sd/status').filter((r) => page.requests.indexOf(r) > page.requests.indexOf(control));
  for (const control of [...sent(page, 'POST', '/api/sd/delay'), ...sent(page, 'POST', '/api/sd/skip')]) {
    assert.ok(after(control).some((r) => unchangedOf(r) === null), control.url());
  }

  assert.equal(sent(page, 'GET', '/api/status').length, 0);
  assert.equal(sent(page, 'POST', '/api/delay').length, 0);
  for (const req of page.requests) assert.equal(req.headers()['x-vornell-token'], undefined, req.url());

  // The preferences need the token, so the pin is never repainted and keeps its first tooltip.
  await eventually(() => sent(page, 'GET', '/api/prefs').length === 1, 'the preferences read');
  assert.equal((await sent(page, 'GET', '/api/prefs')[0].response()).status(), 401);
  assert.equal(await page.getAttribute('#pinBtn', 'title'), 'Always on top');

  // Without the shell the settings button can only say so; the window buttons do nothing.
  await page.click('#settingsBtn');
  assert.match(await page.getAttribute('#settingsBtn', 'title'), /bridge unavailable/);
  await eventually(() => page.$eval('#settingsBtn', (b) => getComputedStyle(b).color === 'rgb(255, 107, 107)'), 'the failure tint');
  await page.click('#minBtn');
  await page.click('#closeBtn');
  await page.click('#bufferInd');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('repaints state, delay, presets, progress and uptime from the status', async () => {
  const page = await h.newPage({ viewport: MINI });
  await page.goto(BASE + '/');
  const cases = [
    [{ connected: 1, mode: 'live', uptime: 90061 },
      { status: 'LIVE', color: SUCCESS, dot: SUCCESS, glow: true, uptime: uptimeFrom(90061), delay: '0', active: ['0s'], track: false }],
    [{ mode: 'building', delay: 30000, progress: 0.456 },
      { status: 'BUILDING', color: WARNING, dot: WARNING, glow: true, delay: '30', active: ['30s'], track: true, width: '46%' }],
    [{ mode: 'vornell', delay: 14600 },
      { status: 'VORNELL', color: PRIMARY, dot: PRIMARY, delay: '15', active: [], track: true, width: '100%' }],
    [{ delay: 15000 }, { delay: '15', active: ['15s'] }],
    [{ mode: 'paused' }, { status: 'PAUSED', color: VARIANT, dot: OUTLINE, glow: false, track: false, width: '0px' }],
    [{ connected: 0, mode: 'disconnected', delay: 0 },
      { status: 'DISCONNECTED', color: VARIANT, glow: false, uptime: '00:00:00', active: ['0s'], track: false }],
    // A new connection counts from its own start.
    [{ connected: 1, mode: 'live', uptime: 5 }, { status: 'LIVE', uptime: uptimeFrom(5) }],
  ];
  for (const [fields, expected] of cases) {
    await h.set(fields);
    await shows(page, expected);
  }
  await page.close();
});

test('idle, it waits on one held request and repaints nothing; a change arrives on it; hidden, it asks for nothing', async () => {
  const page = await h.newPage({ viewport: MINI });
  await page.clock.install();
  await page.goto(BASE + '/');
  // An OBS dock: the Stream Deck route. The long-polled reads name the fields the window shows; the
  // whole status is read now and then for the uptime and the bitrate.
  const polls = () => sent(page, 'GET', '/api/sd/status').filter((r) => new URL(r.url()).searchParams.has('fields'));
  await eventually(() => polls().length >= 1, 'the first poll');
  const first = await (await polls()[0].response()).text();
  assert.equal(unchangedOf(polls()[0]), null);  // nothing to name yet
  await page.waitForTimeout(200);  // its answer painted
  const changes = await watchMutations(page);

  // The next poll names the first answer; the server holds it while the state stays, so however
  // long nothing changes, nothing more is asked and nothing is written to the page.
  await page.clock.runFor(1000);
  await eventually(() => polls().length === 2, 'the second poll');
  assert.equal(unchangedOf(polls()[1]), fnv1a(first));
  let finished = false;
  polls()[1].response().then(() => { finished = true; });
  await page.clock.runFor(10000);
  await page.waitForTimeout(600);  // real time: the server rechecks every 250 ms
  assert.equal(finished, false);
  assert.equal(polls().length, 2);
  assert.deepEqual(await changes(), []);

  // A change is answered on the held request and paints only what changed.
  await h.set({ bitrate: 0, filled: 0, buffer: 120 });
  await shows(page, { buffer: 'Buffer 120s · 117 MB' });
  assert.equal(JSON.parse(await (await polls()[1].response()).text()).protective_buffer_secs, 120);
  assert.deepEqual(await changes(), ['childList bufferInd']);
  // The poll after it names the new answer and is held in turn.
  await tookIn(page, '/api/sd/status', (st) => st.protective_buffer_secs === 120);

  // Hidden: the held request is abandoned and nothing is asked however long; shown: one at once.
  await setHidden(page, true);
  const held = polls()[polls().length - 1];
  await eventually(() => held.failure() !== null, 'the held request abandoned');
  const before = polls().length;
  await page.clock.runFor(30000);
  await page.waitForTimeout(300);
  assert.equal(polls().length, before);
  await h.set({ connected: 1, mode: 'live', uptime: 61 });
  await setHidden(page, false);
  await eventually(() => polls().length === before + 1, 'the poll on showing');
  await shows(page, { status: 'LIVE', uptime: uptimeFrom(61) });
  // The uptime is counted by the page: it goes on while the next request is held.
  const uptime = async () => {
    const [h, m, sec] = (await page.$eval('#uptime', (e) => e.textContent)).split(':').map(Number);
    return h * 3600 + m * 60 + sec;
  };
  const start = await uptime();
  await page.clock.runFor(2000);
  await eventually(() => polls().length === before + 2, 'the next poll');
  const advanced = (await uptime()) - start;
  assert.ok(advanced >= 2 && advanced <= 3, 'the uptime advanced ' + advanced + ' s');
  assert.equal(page.finished.has(polls()[before + 1]), false);
  await page.close();
});

test('after the encoder stops it counts down the delayed tail instead of looking disconnected', async () => {
  const page = await h.newPage({ viewport: MINI });
  await page.goto(BASE + '/');
  await h.set({ connected: 1, mode: 'vornell', delay: 30000 });
  await shows(page, { status: 'VORNELL' });
  // The seconds round up, so the last part of a second still counts.
  const cases = [
    [{ connected: 0, tail: 12000 },
      { status: 'ENDING IN 12s', color: PRIMARY, dot: PRIMARY, glow: true, delay: '30', active: ['30s'], track: true, width: '100%' }],
    [{ tail: 11001 }, { status: 'ENDING IN 12s' }],
    [{ tail: 400 }, { status: 'ENDING IN 1s' }],
    [{ delay: 300000, tail: 272000 }, { status: 'ENDING IN 4m 32s', delay: '300' }],
    [{ mode: 'building', delay: 30000, progress: 0.5, tail: 9000 }, { status: 'ENDING IN 9s', color: PRIMARY, track: true, width: '50%' }],
    [{ mode: 'disconnected', delay: 0, progress: 0, tail: 0 },
      { status: 'DISCONNECTED', color: VARIANT, dot: OUTLINE, glow: false, track: false }],
  ];
  for (const [fields, expected] of cases) {
    await h.set(fields);
    await shows(page, expected);
  }
  await page.close();
});

test('after the tail it says that the output waits for the source, and for how long', async () => {
  const page = await h.newPage({ viewport: MINI });
  await page.goto(BASE + '/');
  await h.set({ connected: 0, mode: 'vornell', delay: 30000, tail: 0, grace: 5000 });
  const status = () => page.$eval('#statusText', (e) => [e.textContent, getComputedStyle(e).color]);
  await eventually(async () => {
    const [text, color] = await status();
    return /^WAITING FOR SOURCE [1-5]s$/.test(text) && color === WARNING;
  }, 'the wait for the source');
  // The delayed tail comes first: while it plays, it is what the window shows.
  await h.set({ tail: 3000 });
  await shows(page, { status: 'ENDING IN 3s' });
  await h.set({ tail: 0, grace: 0, mode: 'disconnected', delay: 0 });
  await shows(page, { status: 'DISCONNECTED' });
  await page.close();
});

test('the buffer indicator estimates memory from the bitrate and shows the fill while it fills', async () => {
  const page = await h.newPage({ viewport: MINI });
  await page.goto(BASE + '/');
  const cases = [
    [{ buffer: 60, bitrate: 0, filled: 0 }, 'Buffer 60s · 58 MB'],
    [{ connected: 1, mode: 'live', buffer: 60, bitrate: 6000000, filled: 12 }, 'Buffer 12/60s · 44 MB'],
    [{ filled: 60 }, 'Buffer 60s · 44 MB'],
    [{ connected: 0, mode: 'disconnected', filled: 12 }, 'Buffer 60s · 44 MB'],
    [{ buffer: 0 }, 'Buffer off'],
  ];
  for (const [fields, text] of cases) {
    await h.set(fields);
    await shows(page, { buffer: text });
  }

  await h.set({ connected: 1, mode: 'vornell', delay: 30000, uptime: 3725, buffer: 60, bitrate: 6000000, filled: 60 });
  await shows(page, { status: 'VORNELL', delay: '30', buffer: 'Buffer 60s · 44 MB' });
  await h.shot(page, 'mini-player');
  await page.close();
});

function dumpButton(page) {
  return page.$eval('#dumpBtn', (b) => ({ text: b.textContent, enabled: !b.disabled, color: getComputedStyle(b).color }));
}
async function dumpShows(page, expected, timeoutMs) {
  return eventually(async () => {
    const now = await dumpButton(page);
    return Object.entries(expected).every(([k, v]) => now[k] === v) && now;
  }, 'DUMP ' + JSON.stringify(expected), timeoutMs);
}

test('DUMP is enabled only while the output runs delayed and carries the configured length', async () => {
  await h.api('POST', '/api/prefs', { dump_secs: 20 });
  const page = await h.newPage({ viewport: MINI, bridge: { api_token: h.token } });
  await page.goto(BASE + '/');
  const cases = [
    [{}, false],
    [{ connected: 1, mode: 'live' }, false],
    [{ mode: 'building', delay: 30000, progress: 0.2 }, true],
    [{ mode: 'vornell' }, true],
    [{ mode: 'paused' }, false],
    // After the encoder stopped the delayed tail still airs, so it can still be dumped.
    [{ connected: 0, mode: 'disconnected', tail: 8000 }, true],
    [{ tail: 0 }, false],
  ];
  for (const [fields, enabled] of cases) {
    await h.set(fields);
    await dumpShows(page, { text: 'DUMP 20s', enabled });
  }
  await h.shot(page, 'mini-player-dump-disabled');
  // A length changed on the settings page reaches the open window.
  await h.api('POST', '/api/prefs', { dump_secs: 15 });
  await dumpShows(page, { text: 'DUMP 15s' }, 8000);
  assert.equal(sent(page, 'POST', '/api/dump').length, 0);
  await page.close();
  await h.api('POST', '/api/prefs', { dump_secs: 10 });
});

test('a dump says how much it cut, that nothing was cut, or that it failed', async () => {
  // Dumps before the page loaded count as seen.
  await h.set({ connected: 1, mode: 'vornell', delay: 30000, dumps: 2, dumpms: 10000, dumpage: 60000 });
  const page = await h.newPage({ viewport: MINI, bridge: { api_token: h.token } });
  // The engine removes the stream while the request is on its way; the server's control channel
  // stands in for it.
  let removal = null;
  await page.route('**/api/dump', async (route) => {
    if (removal) await h.set(removal);
    await route.continue();
  });
  await page.goto(BASE + '/');
  await dumpShows(page, { text: 'DUMP 10s', enabled: true, color: ERROR_TONE });
  const cases = [
    [{ dumps: 3, dumpms: 4000, dumpage: 0 }, 'CUT 4s', SUCCESS],
    [null, 'NOTHING CUT', VARIANT],
    [{ dumps: 4, dumpms: 2500, dumpage: 0 }, 'CUT 2.5s', SUCCESS],
  ];
  for (const [fields, text, color] of cases) {
    removal = fields;
    await page.click('#dumpBtn');
    await dumpShows(page, { text, color });
    // The flash ends and the button offers the next dump.
    await dumpShows(page, { text: 'DUMP 10s', enabled: true, color: ERROR_TONE });
  }
  await h.shot(page, 'mini-player-dump');
  // The server's configured length applies: the request names none, and it carries the token.
  const requests = sent(page, 'POST', '/api/dump');
  assert.equal(requests.length, 3);
  for (const req of requests) {
    assert.equal(req.postData(), null);
    assert.equal(req.headers()['x-vornell-token'], h.token);
  }

  await page.unroute('**/api/dump');
  await page.route('**/api/dump', (route) => route.abort());
  await page.click('#dumpBtn');
  await dumpShows(page, { text: 'DUMP FAILED', color: FAIL });
  await dumpShows(page, { text: 'DUMP 10s', enabled: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('as an OBS dock DUMP goes to the Stream Deck route without a token and names no length', async () => {
  await h.set({ connected: 1, mode: 'vornell', delay: 30000 });
  const page = await h.newPage({ viewport: MINI });
  await page.goto(BASE + '/');
  // The preferences need the token, so the length is unknown here; the server applies its own.
  await dumpShows(page, { text: 'DUMP', enabled: true });
  await page.click('#dumpBtn');
  await dumpShows(page, { text: 'NOTHING CUT' });
  const [req] = sent(page, 'POST', '/api/sd/dump');
  assert.equal(req.headers()['x-vornell-token'], undefined);
  assert.equal((await req.response()).status(), 200);
  assert.equal(sent(page, 'POST', '/api/dump').length, 0);
  await page.close();
});

test('inside the shell it sends the token on every call and drives the window commands', async () => {
  await h.api('POST', '/api/prefs', { main_always_on_top: true });
  const page = await h.newPage({
    viewport: MINI,
    bridge: {
      api_token: h.token,
      show_settings_window: [null, { reject: 'settings rebuild build: no display' }, null],
    },
  });
  await page.goto(BASE + '/');
  await eventually(() => sent(page, 'GET', '/api/status').length >= 2, 'two status polls');
  // The preferences read and the first poll start together and share one token request.
  assert.equal((await calls(page, 'api_token')).length, 1);
  assert.equal(sent(page, 'GET', '/api/sd/status').length, 0);
  for (const req of page.requests.filter((r) => r.url().includes('/api/'))) {
    assert.equal(req.headers()['x-vornell-token'], h.token, req.url());
  }

  await eventually(async () => (await page.getAttribute('#pinBtn', 'title')) === 'Always on top (click to unpin)', 'the pin from the preferences');
  await page.click('#pinBtn');
  assert.equal(await page.getAttribute('#pinBtn', 'title'), 'Click to pin (always on top)');
  await page.click('#pinBtn');
  assert.deepEqual((await calls(page, 'set_main_always_on_top')).map((c) => c.args), [{ on: false }, { on: true }]);

  await page.click('.preset[data-ms="60000"]');
  await eventually(() => bodies(page, 'POST', '/api/delay').length === 1, 'the delay request');
  assert.deepEqual(bodies(page, 'POST', '/api/delay'), [{ delay_ms: 60000 }]);
  assert.equal(sent(page, 'POST', '/api/delay')[0].headers()['x-vornell-token'], h.token);

  await page.click('#settingsBtn');
  await page.click('#settingsBtn');
  await eventually(async () => (await page.getAttribute('#settingsBtn', 'title')) === 'invoke error: settings rebuild build: no display', 'the failure tooltip');
  await page.click('#bufferInd');
  await page.click('#minBtn');
  await page.click('#closeBtn');
  const sequence = (await calls(page)).filter((c) => c.command !== 'api_token' && c.command !== 'set_main_always_on_top');
  assert.deepEqual(sequence, [
    { command: 'show_settings_window', args: {} },
    { command: 'show_settings_window', args: {} },
    { command: 'show_settings_window', args: { page: 'settings' } },
    { command: 'mini_minimize', args: {} },
    { command: 'mini_close', args: {} },
  ]);
  await page.close();
  await h.api('POST', '/api/prefs', { main_always_on_top: false });
});

test('a failed token request leaves the page without a token for good', async () => {
  const page = await h.newPage({ viewport: MINI, bridge: { api_token: { reject: 'keyring locked' } } });
  await page.goto(BASE + '/');
  await eventually(() => sent(page, 'GET', '/api/status').length >= 2, 'two status polls');
  assert.equal((await calls(page, 'api_token')).length, 1);
  for (const req of page.requests) assert.equal(req.headers()['x-vornell-token'], undefined);
  await shows(page, { status: 'DISCONNECTED', delay: '0' });
  await page.close();
});

test('the context menu opens clamped inside the window and reloads the page', async () => {
  const page = await h.newPage({ viewport: MINI });
  await page.goto(BASE + '/');
  await page.mouse.click(390, 255, { button: 'right' });
  const menu = await page.$eval('#ctxMenu', (m) => ({
    open: getComputedStyle(m).display !== 'none', left: m.style.left, top: m.style.top, text: m.textContent,
  }));
  assert.deepEqual(menu, { open: true, left: '241px', top: '214px', text: '↻  Refresh' });
  await Promise.all([page.waitForEvent('load'), page.click('#ctxRefresh')]);
  assert.equal(await page.$eval('#ctxMenu', (m) => getComputedStyle(m).display), 'none');
  await page.close();
});
