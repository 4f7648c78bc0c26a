'use strict';
// The overlay page as OBS loads it (its address carries the read-only overlay token) and as the
// settings page previews it.

const { test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { BASE, Harness, sent, eventually, setHidden, tookIn } = require('./support');

const CANVAS = { width: 960, height: 540 };
const DEFAULT_LOOK = { style: 'icon', bg_opacity: 85, color: 'purple', show_badge: true, show_popup: false, show_icon: true };
const h = new Harness();
before(() => h.start());
after(() => h.stop());
beforeEach(async () => {
  await h.set({ connected: 0, mode: 'disconnected', delay: 0, progress: 0, tail: 0, dumps: 0 });
  await h.api('POST', '/api/overlay', DEFAULT_LOOK);
});

async function openOverlay(query) {
  const page = await h.newPage({ viewport: CANVAS });
  await page.goto(BASE + '/overlay.html' + query);
  await eventually(() => sent(page, 'GET', '/api/status').length >= 1, 'the first status poll');
  return page;
}

function badge(page) {
  return page.evaluate(() => {
    const b = document.getElementById('badge');
    const style = getComputedStyle(b);
    return {
      shown: b.classList.contains('visible'),
      opacity: style.opacity,
      display: style.display,
      text: document.getElementById('stateText').textContent,
      icon: getComputedStyle(document.getElementById('stateIcon')).display !== 'none',
      background: style.backgroundColor,
      border: style.borderTopColor,
    };
  });
}

// Waits until the page has used a status that `matches` (a state that looks like the one before
// needs this to count as seen).
function seesStatus(page, matches) {
  return tookIn(page, '/api/status', matches, 'a status ' + matches);
}

async function shows(page, expected) {
  return eventually(async () => {
    const now = await badge(page);
    return Object.entries(expected).every(([k, v]) => now[k] === v) && now;
  }, JSON.stringify(expected));
}

function rgba(text) {
  const n = text.match(/[\d.]+/g).map(Number);
  return n.length === 3 ? n.concat([1]) : n;
}
function near(actual, expected) {
  const a = rgba(actual);
  return expected.every((v, i) => Math.abs(a[i] - v) < 0.006);
}

test('in OBS the badge appears only while a source is connected and names the state', async () => {
  const page = await openOverlay('?token=' + h.overlayToken);
  // The look is asked first; the status only once that answer is in.
  const apiCalls = page.requests.map((r) => new URL(r.url()).pathname).filter((p) => p.startsWith('/api/'));
  assert.equal(apiCalls[0], '/api/overlay');
  await eventually(() => sent(page, 'GET', '/api/status').length >= 2, 'two polls');
  await shows(page, { shown: false, opacity: '0' });
  for (const req of page.requests.filter((r) => r.url().includes('/api/'))) {
    assert.equal(req.headers()['x-vornell-token'], h.overlayToken, req.url());
  }

  const states = [
    [{ connected: 1, mode: 'live' }, 'live'],
    [{ mode: 'building', delay: 30000, progress: 0.333 }, 'building 33%'],
    [{ mode: 'vornell' }, 'vornell'],
    [{ mode: 'paused' }, 'vornell'],
  ];
  for (const [fields, text] of states) {
    await h.set(fields);
    await shows(page, { shown: true, opacity: '1', text });
  }
  await h.set({ connected: 0, mode: 'disconnected' });
  await shows(page, { shown: false, opacity: '0' });
  assert.deepEqual(page.errors, []);

  const menu = await page.evaluate(() => document.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })));
  assert.equal(menu, false);
  await page.close();
});

test('while a stream runs, its ticking counters and uptime do not wake the overlay', async () => {
  await h.set({ connected: 1, mode: 'live', uptime: 10, in: 100, out: 90 });
  const page = await openOverlay('?token=' + h.overlayToken);
  await shows(page, { shown: true, text: 'live' });
  await eventually(() => sent(page, 'GET', '/api/status').length >= 2, 'a held poll');
  const held = sent(page, 'GET', '/api/status').at(-1);
  await h.set({ in: 5000, out: 4990 });
  await page.waitForTimeout(1500);  // the server's uptime moves on meanwhile
  assert.equal(sent(page, 'GET', '/api/status').at(-1), held);
  assert.equal(page.finished.has(held), false);
  // What it shows still arrives on the held request.
  await h.set({ mode: 'building', delay: 30000, progress: 0.5 });
  await shows(page, { text: 'building 50%' });
  assert.ok(page.finished.has(held));
  await page.close();
});

test('a hidden overlay asks for nothing and catches up at once when shown', async () => {
  const page = await openOverlay('?token=' + h.overlayToken);
  const polls = () => sent(page, 'GET', '/api/status').length + sent(page, 'GET', '/api/overlay').length;
  await setHidden(page, true);
  await page.waitForTimeout(300);  // a poll already under way may still land
  const before = polls();
  await page.waitForTimeout(2500);
  assert.equal(polls(), before);
  await h.set({ connected: 1, mode: 'live' });
  await setHidden(page, false);
  await eventually(() => polls() === before + 2, 'status and look at once');
  await eventually(async () => (await badge(page)).shown === true, 'the badge');
  await page.close();
});

test('after the encoder stops the badge stays while the delayed tail plays, then fades', async () => {
  const page = await openOverlay('?token=' + h.overlayToken);
  await h.set({ connected: 1, mode: 'vornell', delay: 30000 });
  await shows(page, { shown: true, opacity: '1', text: 'vornell' });
  await h.set({ connected: 0, tail: 30000 });
  await seesStatus(page, (st) => st.tail_remaining_ms === 30000 && st.is_connected === false);
  await shows(page, { shown: true, opacity: '1', text: 'vornell' });
  await h.set({ mode: 'building', progress: 0.5, tail: 5000 });
  await shows(page, { shown: true, opacity: '1', text: 'building 50%' });
  // Then the destinations wait a few seconds for the encoder to come back.
  await h.set({ mode: 'vornell', progress: 0, tail: 0, grace: 60000 });
  await eventually(async () => {
    const b = await badge(page);
    return b.shown === true && /^waiting (60|59)s$/.test(b.text);
  }, 'the wait for the source');
  await h.set({ mode: 'disconnected', progress: 0, tail: 0, grace: 0 });
  await shows(page, { shown: false, opacity: '0' });
  await page.close();
});

test('the preview shows the styled badge without a source', async () => {
  const page = await openOverlay('?preview=1&t=123&token=' + h.overlayToken);
  await shows(page, { shown: true, opacity: '1', text: 'vornell' });
  // The pill's text is heavy; the state word in the brand face is not.
  assert.deepEqual(await page.evaluate(() => [document.getElementById('badge'), document.getElementById('stateText')]
    .map((e) => getComputedStyle(e).fontWeight)), ['900', '400']);
  // At the size of a 1080p browser source, on its transparent background.
  await page.setViewportSize({ width: 1920, height: 1080 });
  await h.shot(page, 'overlay-badge', { omitBackground: true, clip: { x: 1520, y: 0, width: 400, height: 100 } });
  await page.close();
});

test('colour, opacity and the two switches follow the stored look within one config poll', async () => {
  const page = await openOverlay('?preview=1&token=' + h.overlayToken);
  const looks = [
    [{ color: 'teal', bg_opacity: 100 }, [20, 184, 166, 1], 0.2],
    [{ color: 'teal', bg_opacity: 0 }, [20, 184, 166, 0], 0],
    [{ color: 'mauve', bg_opacity: 85 }, [208, 188, 255, 0.85], 0.17],
    [{ color: 'rose', bg_opacity: 40 }, [244, 63, 94, 0.4], 0.08],
  ];
  for (const [look, background, borderAlpha] of looks) {
    await h.api('POST', '/api/overlay', Object.assign({}, DEFAULT_LOOK, look));
    await eventually(async () => {
      const b = await badge(page);
      return near(b.background, background) && near(b.border, [255, 255, 255, borderAlpha]);
    }, JSON.stringify(look));
  }

  await h.api('POST', '/api/overlay', Object.assign({}, DEFAULT_LOOK, { show_icon: false }));
  await shows(page, { icon: false, display: 'flex' });
  await h.api('POST', '/api/overlay', Object.assign({}, DEFAULT_LOOK, { show_badge: false }));
  await h.set({ connected: 1, mode: 'live' });
  await shows(page, { display: 'none', text: 'live' });
  await page.close();
});

test('without a valid token the server refuses and the badge stays invisible', async () => {
  await h.set({ connected: 1, mode: 'live' });
  for (const query of ['', '?token=' + 'f'.repeat(64)]) {
    const page = await openOverlay(query);
    const answer = await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/status');
    assert.equal(answer.status(), 401);
    await shows(page, { shown: false, opacity: '0' });
    await page.close();
  }
});

test('the cut badge shows for a few seconds after a dump, only when switched on', async () => {
  await h.set({ connected: 1, mode: 'vornell', delay: 30000, dumps: 3 });
  await h.api('POST', '/api/overlay', Object.assign({}, DEFAULT_LOOK, { show_dump: true }));
  const page = await openOverlay('?token=' + h.overlayToken);
  const cut = () => page.$eval('#cutBadge', (b) => ({
    shown: b.classList.contains('visible'), opacity: getComputedStyle(b).opacity, text: b.textContent.trim(),
  }));
  // Dumps made before the page loaded show nothing.
  await shows(page, { shown: true, text: 'vornell' });
  await seesStatus(page, (st) => st.dump_count === 3);
  assert.equal((await cut()).shown, false);

  await h.set({ dumps: 4, dumpms: 10000, dumpage: 0 });
  await eventually(async () => { const c = await cut(); return c.shown && c.opacity === '1'; }, 'the cut badge');
  const shownAt = Date.now();
  assert.equal((await cut()).text, 'cut');
  await h.shot(page, 'overlay-cut', { omitBackground: true, clip: { x: 760, y: 0, width: 200, height: 100 } });
  await eventually(async () => (await cut()).opacity === '0', 'the cut badge to fade', 10000);
  assert.ok(Date.now() - shownAt >= 3000, 'shown for ' + (Date.now() - shownAt) + ' ms');

  // Off (the default): the next dump shows nothing.
  await h.api('POST', '/api/overlay', DEFAULT_LOOK);
  await tookIn(page, '/api/overlay', (look) => look.show_dump === false, 'the look without the cut badge');
  await h.set({ dumps: 5, dumpms: 10000, dumpage: 0 });
  await seesStatus(page, (st) => st.dump_count === 5);
  assert.equal((await cut()).shown, false);
  assert.deepEqual(page.errors, []);
  await page.close();
});
