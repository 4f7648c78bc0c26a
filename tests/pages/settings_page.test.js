'use strict';
// The settings page in the shell: a stand-in bridge answers the shell's commands, the real server
// answers the API.

const { test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { BASE, Harness, calls, sent, bodies, eventually, setHidden, watchMutations, fnv1a, unchangedOf } = require('./support');

const WINDOW = { width: 1280, height: 720 };
const DEFAULT_KEYS = { toggle_delay: 'Ctrl+Shift+D', skip_live: 'Ctrl+Shift+L', overlay_toggle: 'Ctrl+Shift+O', toggle_delay_ms: 30000, dump: 'Ctrl+Alt+Shift+D' };
const DEFAULT_LOOK = { style: 'icon', bg_opacity: 85, color: 'purple', show_badge: true, show_popup: false, show_icon: true, show_dump: false };
const h = new Harness();
before(() => h.start());
after(() => h.stop());
beforeEach(() => h.set({ connected: 0, mode: 'disconnected', delay: 0, bitrate: 0, filled: 0, buffer: 60, in: 0, out: 0, tail: 0 }));

function bridge(extra = {}) {
  return Object.assign({
    api_token: h.token,
    overlay_url: h.overlayUrl,
    pending_settings_page: null,
    app_version: '1.0.1',
    chatbot_info: { enabled: false, public_url: '', json_url: '' },
    update_keybinds: null,
  }, extra);
}

async function openSettings(extra, tab) {
  const page = await h.newPage({ viewport: WINDOW, bridge: bridge(extra) });
  await page.goto(BASE + '/settings.html');
  await eventually(() => sent(page, 'GET', '/api/status').length >= 1, 'the first status poll');
  if (tab) await page.click('.nav-item[data-page="' + tab + '"]');
  return page;
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const visible = (page, sel) => page.$eval(sel, (e) => !!(e.offsetWidth || e.offsetHeight));
const color = (page, sel) => page.$eval(sel, (e) => getComputedStyle(e).color);

test('start-up asks the shell once for each thing and fills the frame', async () => {
  const page = await openSettings();
  await eventually(async () => (await text(page, '#appVersion')) === 'v1.0.1', 'the version');
  const commands = (await calls(page)).map((c) => c.command).sort();
  assert.deepEqual(commands, ['api_token', 'app_version', 'chatbot_info', 'keystore_status', 'overlay_url', 'pending_settings_page']);
  assert.equal(await visible(page, '#keystoreWarning'), false);
  // The page itself uses the full token; the preview frame only the overlay's read-only one.
  await eventually(() => page.requests.some((r) => r.frame() !== page.mainFrame()), 'the preview requests');
  for (const req of page.requests.filter((r) => new URL(r.url()).pathname.startsWith('/api/'))) {
    const expected = req.frame() === page.mainFrame() ? h.token : h.overlayToken;
    assert.equal(req.headers()['x-vornell-token'], expected, req.url());
  }
  // The preview runs on the overlay's own read-only token, never the full one.
  const src = await page.getAttribute('#previewFrame', 'src');
  assert.match(src, new RegExp('^/overlay\\.html\\?preview=1&t=\\d+&token=' + h.overlayToken + '$'));
  assert.notEqual(h.overlayToken, h.token);
  const shown = await page.$$eval('[data-overlay-url]', (els) => els.map((e) => e.textContent));
  assert.deepEqual(shown, [h.overlayUrl, h.overlayUrl]);

  await h.set({ connected: 1, mode: 'building', in: 1234567, out: 1200000, uptime: 3661 });
  await eventually(async () => (await text(page, '#statusText')) === 'BUILDING', 'the status badge');
  await eventually(async () => (await color(page, '#statusBadge')) === 'rgb(245, 208, 106)', 'the building colour');
  assert.equal(await text(page, '#packetsIn'), (1234567).toLocaleString('en-US'));
  assert.equal(await text(page, '#packetsOut'), (1200000).toLocaleString('en-US'));
  assert.equal(await text(page, '#uptime'), '01:01:01');

  // Tabs: one active at a time; unknown names change nothing.
  await page.evaluate(() => window.navigateToPage('settings'));
  await page.evaluate(() => window.navigateToPage('nowhere'));
  const active = await page.$$eval('.tab.active', (els) => els.map((e) => e.dataset.tab));
  assert.deepEqual(active, ['settings']);
  assert.equal(await page.$eval('.nav-item.active', (e) => e.dataset.page), 'settings');

  await page.click('#minBtn');
  await page.click('#closeBtn');
  assert.deepEqual((await calls(page)).slice(-2).map((c) => c.command), ['minimize_settings_window', 'close_settings_window']);
  assert.deepEqual(page.errors, []);

  // An uncaught script error shows itself on a banner instead of failing silently.
  await page.evaluate(() => setTimeout(() => { throw new Error('boom'); }, 0));
  const banner = await eventually(() => page.$eval('body', (b) => {
    const el = b.querySelector('.js-error-banner');
    return el && el.textContent;
  }), 'the error banner');
  assert.match(banner, /^\[vornell JS error\] .*boom\n {2}at .*:\d+$/);
  await page.close();
});

test('the title bar counts down the delayed tail after the encoder stops', async () => {
  const page = await openSettings();
  const cases = [
    [{ connected: 1, mode: 'vornell', delay: 30000 }, 'VORNELL', 'rgb(208, 188, 255)'],
    [{ connected: 0, tail: 12000 }, 'ENDING IN 12s', 'rgb(208, 188, 255)'],
    [{ mode: 'building', tail: 65500 }, 'ENDING IN 1m 06s', 'rgb(208, 188, 255)'],
    [{ mode: 'vornell', tail: 0, grace: 60000 }, /^WAITING FOR SOURCE (60|59)s$/, 'rgb(245, 208, 106)'],
    [{ mode: 'disconnected', delay: 0, tail: 0, grace: 0 }, 'DISCONNECTED', 'rgb(230, 224, 233)'],
  ];
  for (const [fields, label, badgeColor] of cases) {
    await h.set(fields);
    const matches = (shown) => (label instanceof RegExp ? label.test(shown) : shown === label);
    await eventually(async () => matches(await text(page, '#statusText')) &&
      (await color(page, '#statusBadge')) === badgeColor, label + ' in ' + badgeColor);
  }
  await page.close();
});

test('a pending page from the mini player opens its tab', async () => {
  const page = await openSettings({ pending_settings_page: 'settings' });
  await eventually(() => page.$eval('.tab.active', (e) => e.dataset.tab === 'settings'), 'the Settings tab');
  await page.close();
});

test('destinations: add, edit keeping or replacing the key, reveal, toggle, delete, shown as text', async () => {
  const page = await openSettings();
  const rows = () => page.$$eval('.dest-row', (els) => els.map((e) => e.querySelector('.dest-name').textContent));
  await eventually(async () => (await text(page, '#destList')).includes('No destinations added yet.'), 'the empty list');
  const reveal = async (id) => (await h.api('POST', '/api/destinations/reveal', { id })).key;

  // A custom destination needs an address.
  await page.click('[data-preset="custom"]');
  await page.click('#submitBtn');

  await page.click('[data-preset="twitch"]');
  assert.equal(await page.inputValue('#destUrl'), 'rtmp://live.twitch.tv/app');
  assert.equal(await text(page, '#keyLinkText'), 'Get Twitch stream key');
  await page.click('#keyLink');
  assert.deepEqual((await calls(page, 'open_url')).map((c) => c.args), [{ url: 'https://dashboard.twitch.tv/settings/stream' }]);
  assert.equal(page.url(), BASE + '/settings.html');
  await page.fill('#destKey', 'live_sk_one');
  await page.click('#submitBtn');
  await eventually(async () => (await rows()).length === 1, 'the new row');
  const [first] = await h.api('GET', '/api/destinations');
  assert.equal(first.key_set, true);
  assert.deepEqual(bodies(page, 'POST', '/api/destinations'),
    [{ name: 'Twitch', platform: 'twitch', url: 'rtmp://live.twitch.tv/app', key: 'live_sk_one', input: 'horizontal' }]);

  // Editing with the key left empty keeps the stored key.
  await page.click('.dest-row button[title="Edit"]');
  assert.equal(await page.getAttribute('#destKey', 'placeholder'), '🔑 saved — leave blank to keep, type to replace');
  assert.equal(await text(page, '#submitBtn'), 'SAVE CHANGES');
  assert.equal(await visible(page, '#cancelBtn'), true);
  await page.fill('#destName', 'Twitch main');
  await page.click('#submitBtn');
  await eventually(async () => (await rows())[0] === 'Twitch main', 'the renamed row');
  assert.deepEqual(bodies(page, 'PUT', '/api/destinations/update'),
    [{ id: first.id, name: 'Twitch main', platform: 'twitch', url: 'rtmp://live.twitch.tv/app', key: '', input: 'horizontal' }]);
  assert.equal(await reveal(first.id), 'live_sk_one');

  // Show fetches the stored key into the field; Hide empties it again.
  await page.click('.dest-row button[title="Edit"]');
  await page.click('#revealBtn');
  await eventually(async () => (await page.inputValue('#destKey')) === 'live_sk_one', 'the revealed key');
  assert.equal(await page.getAttribute('#destKey', 'type'), 'text');
  assert.equal(await text(page, '#revealBtn'), 'Hide');
  await page.click('#revealBtn');
  assert.equal(await page.inputValue('#destKey'), '');
  assert.equal(await page.getAttribute('#destKey', 'type'), 'password');

  // A typed key replaces the stored one.
  await page.fill('#destKey', 'live_sk_two');
  await page.click('#submitBtn');
  await eventually(() => sent(page, 'PUT', '/api/destinations/update').length === 2, 'the second update');
  await eventually(async () => (await reveal(first.id)) === 'live_sk_two', 'the replaced key');

  // A preset while editing turns the form back into an add form.
  await page.click('.dest-row button[title="Edit"]');
  await page.click('[data-preset="twitch"]');
  assert.equal(await text(page, '#submitBtn'), 'ADD DESTINATION');
  await page.fill('#destName', 'Twitch backup');
  await page.click('#submitBtn');
  await eventually(async () => (await rows()).length === 2, 'a second row');
  assert.equal(await reveal(first.id), 'live_sk_two');
  await h.shot(page, 'settings-streams');

  // Markup in a name is shown as the characters typed.
  const markup = '<img src=x onerror="window.__injected=1"><b>bold</b>';
  await page.click('[data-preset="custom"]');
  await page.fill('#destName', markup);
  await page.fill('#destUrl', 'rtmp://127.0.0.1:19350/live');
  await page.click('#submitBtn');
  await eventually(async () => (await rows()).length === 3, 'a third row');
  assert.equal((await rows())[2], markup);
  assert.equal(await page.$$eval('#destList img, #destList b', (els) => els.length), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.equal(sent(page, 'POST', '/api/destinations').length, 3);

  // The switch sends only the toggle; the list is not reloaded.
  const listReads = sent(page, 'GET', '/api/destinations').length;
  await page.click('.dest-row:first-child .switch');
  await eventually(() => sent(page, 'POST', '/api/destinations/toggle').length === 1, 'the toggle');
  assert.deepEqual(bodies(page, 'POST', '/api/destinations/toggle'), [{ id: first.id, enabled: false }]);
  assert.equal(sent(page, 'GET', '/api/destinations').length, listReads);
  await eventually(async () => (await h.api('GET', '/api/destinations'))[0].enabled === false, 'the stored switch');

  const doomed = (await h.api('GET', '/api/destinations'))[2].id;
  await page.click('.dest-row:nth-child(3) button[title="Delete"]');
  await eventually(async () => (await rows()).length === 2, 'the row to go');
  assert.deepEqual(bodies(page, 'DELETE', '/api/destinations/delete'), [{ id: doomed }]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a refused destination keeps what was typed and says why', async () => {
  const page = await openSettings();
  const rowCount = () => page.$$eval('.dest-row', (els) => els.length);
  // The list loads after the first status poll: count what the server holds and wait for the page to show it.
  const before = (await h.api('GET', '/api/destinations')).length;
  await eventually(async () => (await rowCount()) === before, 'the stored destinations');

  // An address that is no RTMP server: the server's reason, the form as typed, nothing stored.
  await page.click('[data-preset="custom"]');
  await page.fill('#destName', 'Recorder');
  await page.fill('#destUrl', '/home/streamer/stream.flv');
  await page.fill('#destKey', 'sk_typed');
  await page.click('#submitBtn');
  await eventually(() => visible(page, '#destError'), 'the refusal');
  assert.equal(await text(page, '#destError'), 'The server URL must begin with rtmp:// or rtmps://');
  assert.equal(await page.inputValue('#destName'), 'Recorder');
  assert.equal(await page.inputValue('#destUrl'), '/home/streamer/stream.flv');
  assert.equal(await page.inputValue('#destKey'), 'sk_typed');
  assert.equal(await rowCount(), before);

  // A keyring that refuses the key: its words are shown and the key is still in the field.
  const keyring = 'keystore put_key failed: Cannot create an item in a locked collection';
  await page.route('**/api/destinations', (route) => (route.request().method() === 'POST'
    ? route.fulfill({ status: 500, contentType: 'text/plain; charset=utf-8', body: keyring })
    : route.continue()));
  await page.fill('#destUrl', 'rtmp://127.0.0.1:19350/live');
  await page.click('#submitBtn');
  await eventually(async () => (await text(page, '#destError')) === keyring, 'the keyring error');
  assert.equal(await page.inputValue('#destKey'), 'sk_typed');
  await page.unroute('**/api/destinations');

  // Fixed and sent again: the form empties and the message goes.
  await page.click('#submitBtn');
  await eventually(async () => (await rowCount()) === before + 1, 'the new row');
  assert.equal(await visible(page, '#destError'), false);
  assert.equal(await page.inputValue('#destKey'), '');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('overlay controls send the whole look and reload the preview', async () => {
  await h.api('POST', '/api/overlay', { style: 'icon', bg_opacity: 85, color: 'purple', show_badge: true, show_popup: false, show_icon: true });
  let page = await openSettings({}, 'overlay');
  await eventually(() => page.$eval('.swatch.active', (e) => e.dataset.color === 'purple').catch(() => false), 'the stored colour');
  const loads = () => page.requests.filter((r) => new URL(r.url()).pathname === '/overlay.html').length;
  const before = loads();

  await page.click('.swatch[data-color="teal"]');
  await page.click('.switch:has(#showIcon)');
  await page.focus('#opacityRange');
  for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowLeft');
  await eventually(() => bodies(page, 'POST', '/api/overlay').length === 5, 'five saves');
  const look = { style: 'icon', color: 'teal', show_badge: true, show_popup: false, show_dump: false };
  assert.deepEqual(bodies(page, 'POST', '/api/overlay'), [
    Object.assign({}, look, { bg_opacity: 85, show_icon: true }),
    Object.assign({}, look, { bg_opacity: 85, show_icon: false }),
    Object.assign({}, look, { bg_opacity: 80, show_icon: false }),
    Object.assign({}, look, { bg_opacity: 75, show_icon: false }),
    Object.assign({}, look, { bg_opacity: 70, show_icon: false }),
  ]);
  await eventually(() => loads() >= before + 5, 'a fresh preview per save');
  // Saved in order: the last step is what stays stored.
  assert.deepEqual(await h.api('GET', '/api/overlay'),
    { style: 'icon', bg_opacity: 70, color: 'teal', show_badge: true, show_popup: false, show_icon: false, show_dump: false });
  await page.close();

  // A stored colour the page does not offer marks no swatch, and the next save sends purple.
  await h.api('POST', '/api/overlay', { style: 'icon', bg_opacity: 100, color: 'mauve', show_badge: true, show_popup: false, show_icon: true });
  page = await openSettings({}, 'overlay');
  await eventually(async () => (await page.inputValue('#opacityRange')) === '100', 'the stored opacity');
  assert.equal(await page.$$eval('.swatch.active', (els) => els.length), 0);
  await page.click('.switch:has(#showBadge)');
  await eventually(() => bodies(page, 'POST', '/api/overlay').length === 1, 'the save');
  assert.deepEqual(bodies(page, 'POST', '/api/overlay')[0],
    { style: 'icon', bg_opacity: 100, color: 'purple', show_badge: false, show_popup: false, show_icon: true, show_dump: false });
  await page.close();

  await h.api('POST', '/api/overlay', { style: 'icon', bg_opacity: 85, color: 'purple', show_badge: true, show_popup: false, show_icon: true });
  await h.set({ connected: 1, mode: 'vornell', delay: 30000 });
  page = await openSettings({}, 'overlay');
  const frame = await eventually(() => page.frames().find((f) => f.url().includes('/overlay.html')), 'the preview frame');
  await eventually(() => frame.$eval('#badge', (b) => getComputedStyle(b).opacity === '1').catch(() => false), 'the preview badge');
  await h.shot(page, 'settings-overlay');
  await page.close();
});

test('setup: copy boxes, the example dialog and the plug-in download with the token', async () => {
  await h.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: BASE });
  const page = await openSettings({}, 'setup');
  await page.click('#copyRtmp');
  assert.equal(await text(page, '#copyRtmp'), 'COPIED');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'rtmp://127.0.0.1:1935/live');
  await page.click('.tab-setup [data-copy-overlay]');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), h.overlayUrl);
  await h.shot(page, 'settings-setup');

  await page.click('#exampleLink');
  assert.equal(await visible(page, '#exampleDialog'), true);
  assert.equal(await page.$eval('#exampleDialog img', (i) => i.complete && i.naturalWidth > 0), true);
  await page.mouse.click(10, 360);
  assert.equal(await visible(page, '#exampleDialog'), false);

  // The guarded download route gets the token (a plain link could not send it) and redirects.
  const answer = page.waitForResponse((r) => new URL(r.url()).pathname === '/downloads/vornell.streamDeckPlugin');
  await page.click('#pluginLink');
  const res = await answer;
  assert.equal(res.status(), 307);
  assert.match(res.headers().location, /\/dl\/com\.vornell\.streamDeckPlugin$/);
  assert.equal(new URL(res.url()).searchParams.get('token'), h.token);
  await page.close();
});

test('protective buffer: steps, warnings, estimate and the fill row', async () => {
  const page = await openSettings({}, 'settings');
  const primary = () => page.$$eval('#pbPills .btn.primary', (els) => els.map((e) => e.textContent));
  await eventually(async () => JSON.stringify(await primary()) === '["60s"]', 'the stored step');
  assert.deepEqual(await page.$$eval('#pbPills .btn', (els) => els.map((e) => e.textContent)),
    ['Off', '15s', '30s', '60s', '90s', '120s', '180s', '240s', '300s']);
  assert.equal(await text(page, '#pbRam'), '58 MB (est)');
  assert.equal(await text(page, '#pbBitrate'), 'no source');

  await page.click('#pbPills .btn:text-is("240s")');
  await eventually(async () => JSON.stringify(await primary()) === '["240s"]', 'the 240 s step');
  assert.deepEqual(bodies(page, 'POST', '/api/buffer'), [{ protective_buffer_secs: 240 }]);
  assert.equal(await text(page, '#pbWarning'),
    '🛑 Large buffer: 233 MB. Make sure you have headroom — running OBS + game + this can squeeze 16 GB systems.');
  assert.equal(await color(page, '#pbWarning'), 'rgb(239, 83, 80)');

  await page.click('#pbPills .btn:text-is("180s")');
  await eventually(async () => (await text(page, '#pbWarning')) === '⚠ Heads up: large buffers can affect system performance.', 'the orange warning');
  assert.equal(await color(page, '#pbWarning'), 'rgb(255, 167, 38)');

  await h.set({ buffer: 45 });
  await eventually(async () => (await primary()).length === 0, 'no step for 45 s');
  assert.equal(await visible(page, '#pbWarning'), false);

  await h.set({ buffer: 60, bitrate: 6000000, filled: 12, connected: 1, mode: 'live' });
  await eventually(async () => (await text(page, '#pbFillText')) === 'Buffer filling: 12 / 60s', 'the fill row');
  assert.equal(await page.$eval('#pbFillBar', (e) => e.style.width), '20%');
  assert.equal(await text(page, '#pbBitrate'), '6.0 Mbps');
  assert.equal(await text(page, '#pbRam'), '44 MB');

  await page.click('#pbHelpBtn');
  assert.equal(await page.getAttribute('#pbHelpBtn', 'aria-expanded'), 'true');
  assert.deepEqual(await page.$$eval('#pbPopover p', (ps) => ps.map((p) => p.textContent)), [
    'What it does. Keeps the last N seconds in memory. Delay changes seek into the buffer instead of cutting to live or freezing.',
    "RAM math. Bitrate × seconds ÷ 8. Multistream doesn't multiply — buffer is shared. Each ffmpeg destination adds ~30 MB.",
    'Off disables it — delay changes cut to live and rebuild.',
  ]);
  await page.click('#pbHelpBtn');
  assert.equal(await page.getAttribute('#pbHelpBtn', 'aria-expanded'), 'false');
  assert.equal(await visible(page, '#pbPopover'), false);
  await page.close();
});

test('hotkeys: capture, Escape, duration, and the shell re-registers after each save', async () => {
  const page = await openSettings({}, 'settings');
  await eventually(async () => (await text(page, '#hkSkip')) === 'Ctrl+Shift+L', 'the stored combos');
  const saved = () => bodies(page, 'POST', '/api/keybinds');

  await page.click('#hkToggle');
  assert.equal(await text(page, '#hkToggle'), 'Recording...');
  await page.keyboard.press('Shift');
  assert.equal(await text(page, '#hkToggle'), 'Recording...');
  await page.keyboard.press('Control+Shift+KeyK');
  assert.equal(await text(page, '#hkToggle'), 'Control+Shift+K');
  await eventually(async () => saved().length === 1 && (await calls(page, 'update_keybinds')).length === 1, 'the save and re-registration');
  assert.deepEqual(saved()[0], { toggle_delay: 'Control+Shift+K', skip_live: 'Ctrl+Shift+L', overlay_toggle: 'Ctrl+Shift+O', toggle_delay_ms: 30000, dump: 'Ctrl+Alt+Shift+D' });
  assert.equal((await h.api('GET', '/api/keybinds')).toggle_delay, 'Control+Shift+K');

  await page.click('#hkSkip');
  await page.keyboard.press('Escape');
  await eventually(async () => (await text(page, '#hkSkip')) === 'Ctrl+Shift+L', 'the restored combo');

  await page.click('#hkOverlay');
  await page.keyboard.press('Alt+Digit7');
  assert.equal(await text(page, '#hkOverlay'), 'Alt+7');
  await page.click('#hkSkip');
  await page.keyboard.press('F5');
  assert.equal(await text(page, '#hkSkip'), 'F5');

  for (const [field, ms] of [['0', 30000], ['', 30000], ['45', 45000]]) {
    await page.fill('#hkDuration', field);
    await page.click('#hkSave');
    await eventually(() => saved().length && saved()[saved().length - 1].toggle_delay_ms === ms && saved().length, 'a save with ' + ms);
  }
  await eventually(async () => (await calls(page, 'update_keybinds')).length === saved().length, 'a re-registration per save');
  assert.deepEqual(await h.api('GET', '/api/keybinds'),
    { toggle_delay: 'Control+Shift+K', skip_live: 'F5', overlay_toggle: 'Alt+7', toggle_delay_ms: 45000, dump: 'Ctrl+Alt+Shift+D' });
  await h.api('POST', '/api/keybinds', DEFAULT_KEYS);
  await page.close();
});

test('hotkeys: a capture ended by another capture or by SAVE leaves the combo it had', async () => {
  const page = await openSettings({}, 'settings');
  await eventually(async () => (await text(page, '#hkOverlay')) === 'Ctrl+Shift+O', 'the stored combos');
  const saved = () => bodies(page, 'POST', '/api/keybinds');

  // A second combo button takes over the capture; the first shows its combo again.
  await page.click('#hkToggle');
  await page.click('#hkSkip');
  assert.equal(await text(page, '#hkToggle'), 'Ctrl+Shift+D');
  assert.equal(await text(page, '#hkSkip'), 'Recording...');
  await page.keyboard.press('Control+KeyJ');
  await eventually(() => saved().length === 1, 'the first save');
  assert.deepEqual(saved()[0], { toggle_delay: 'Ctrl+Shift+D', skip_live: 'Control+J', overlay_toggle: 'Ctrl+Shift+O', toggle_delay_ms: 30000, dump: 'Ctrl+Alt+Shift+D' });

  // SAVE while recording ends the capture: the combo stays, and later keys change nothing.
  await page.click('#hkOverlay');
  await page.click('#hkSave');
  await eventually(() => saved().length === 2, 'the second save');
  assert.deepEqual(saved()[1], { toggle_delay: 'Ctrl+Shift+D', skip_live: 'Control+J', overlay_toggle: 'Ctrl+Shift+O', toggle_delay_ms: 30000, dump: 'Ctrl+Alt+Shift+D' });
  assert.equal(await text(page, '#hkOverlay'), 'Ctrl+Shift+O');
  await page.keyboard.press('Alt+KeyP');
  assert.equal(await text(page, '#hkOverlay'), 'Ctrl+Shift+O');
  assert.equal(saved().length, 2);
  assert.equal((await h.api('GET', '/api/keybinds')).overlay_toggle, 'Ctrl+Shift+O');
  await h.api('POST', '/api/keybinds', DEFAULT_KEYS);
  await page.close();
});

test('hotkeys: the dump combo is captured, restored and saved like the others', async () => {
  let page = await openSettings({}, 'settings');
  await eventually(async () => (await text(page, '#hkDump')) === 'Ctrl+Alt+Shift+D', 'the stored dump combo');
  const saved = () => bodies(page, 'POST', '/api/keybinds');

  // SAVE while the dump combo records ends the capture; the placeholder is never stored.
  await page.click('#hkDump');
  assert.equal(await text(page, '#hkDump'), 'Recording...');
  await page.click('#hkSave');
  await eventually(() => saved().length === 1, 'the first save');
  assert.deepEqual(saved()[0], DEFAULT_KEYS);

  await page.click('#hkDump');
  await page.keyboard.press('Escape');
  await eventually(async () => (await text(page, '#hkDump')) === 'Ctrl+Alt+Shift+D', 'the restored combo');

  // The modifiers come in the fixed order Control, Shift, Alt, whatever order they were pressed in.
  await page.click('#hkDump');
  await page.keyboard.press('Alt+Control+Shift+KeyX');
  assert.equal(await text(page, '#hkDump'), 'Control+Shift+Alt+X');
  await eventually(async () => saved().length === 2 && (await calls(page, 'update_keybinds')).length === 2, 'the save and re-registration');
  assert.deepEqual(saved()[1], Object.assign({}, DEFAULT_KEYS, { dump: 'Control+Shift+Alt+X' }));
  await page.close();

  page = await openSettings({}, 'settings');
  await eventually(async () => (await text(page, '#hkDump')) === 'Control+Shift+Alt+X', 'the combo as stored');
  await page.close();
  await h.api('POST', '/api/keybinds', DEFAULT_KEYS);
});

test('dump length: shown as stored, kept within 1..60 s, an empty field restores it and sends nothing', async () => {
  assert.equal((await h.api('GET', '/api/prefs')).dump_secs, 10);
  let page = await openSettings({}, 'settings');
  await eventually(() => sent(page, 'GET', '/api/prefs').length === 1, 'the preferences read');
  assert.equal(await page.inputValue('#dumpSecs'), '10');
  assert.match(await text(page, '#dumpHint'), /Skip to Live/);
  const cases = [['25', '25'], ['0', '1'], ['90', '60'], ['-5', '1'], ['12.6', '13'], ['', '13']];
  for (const [typed, shown] of cases) {
    await page.fill('#dumpSecs', typed);
    await page.press('#dumpSecs', 'Tab');
    assert.equal(await page.inputValue('#dumpSecs'), shown, 'typed ' + JSON.stringify(typed));
  }
  await eventually(async () => (await h.api('GET', '/api/prefs')).dump_secs === 13, 'the stored length');
  assert.deepEqual(bodies(page, 'POST', '/api/prefs'), [25, 1, 60, 1, 13].map((n) => ({ dump_secs: n })));
  await page.close();

  page = await openSettings({}, 'settings');
  await eventually(async () => (await page.inputValue('#dumpSecs')) === '13', 'the length as stored');
  await page.close();
  await h.api('POST', '/api/prefs', { dump_secs: 10 });
});

test('the cut-badge switch: off by default, saved with the whole look, shown as stored', async () => {
  await h.api('POST', '/api/overlay', DEFAULT_LOOK);
  let page = await openSettings({}, 'overlay');
  await eventually(() => page.$eval('.swatch.active', (e) => e.dataset.color === 'purple').catch(() => false), 'the stored look');
  assert.equal(await text(page, '.switch-row:has(#showDump) > span'), 'Show a cut badge after a dump');
  assert.equal(await page.isChecked('#showDump'), false);
  await page.click('.switch:has(#showDump)');
  await eventually(async () => (await h.api('GET', '/api/overlay')).show_dump === true, 'the stored switch');
  assert.deepEqual(bodies(page, 'POST', '/api/overlay'), [Object.assign({}, DEFAULT_LOOK, { show_dump: true })]);
  await page.close();

  page = await openSettings({}, 'overlay');
  await eventually(() => page.isChecked('#showDump'), 'the switch on as stored');
  // Saves of the other controls keep it on.
  await page.click('.swatch[data-color="teal"]');
  await eventually(async () => (await h.api('GET', '/api/overlay')).color === 'teal', 'the colour save');
  assert.deepEqual(bodies(page, 'POST', '/api/overlay'), [Object.assign({}, DEFAULT_LOOK, { color: 'teal', show_dump: true })]);
  await page.close();
  await h.api('POST', '/api/overlay', DEFAULT_LOOK);
});

test('preferences and the chatbot switch', async () => {
  await h.api('POST', '/api/prefs', { keybind_overlay_action: 'show_only', run_at_startup: false, main_always_on_top: false });
  const url = 'https://chat.vornell.invalid/chatbot/0123456789ab';
  const page = await openSettings({
    chatbot_set_enabled: [
      { enabled: true, public_url: '', json_url: '' },
      { enabled: false, public_url: url, json_url: url + '?format=json' },
      { reject: 'settings locked' },
      { enabled: false, public_url: url, json_url: url + '?format=json' },
      { enabled: true, public_url: url, json_url: url + '?format=json' },
    ],
  }, 'settings');
  await eventually(async () => (await page.inputValue('#overlayAction')) === 'show_only', 'the stored action');
  await page.selectOption('#overlayAction', 'fg_tray');
  await page.click('.switch:has(#runAtStartup)');
  await page.click('.switch:has(#alwaysOnTop)');
  await eventually(() => bodies(page, 'POST', '/api/prefs').length === 3, 'three preference saves');
  assert.deepEqual(bodies(page, 'POST', '/api/prefs'),
    [{ keybind_overlay_action: 'fg_tray' }, { run_at_startup: true }, { main_always_on_top: true }]);
  // The last save may still be on its way when the page has sent it.
  const stored = JSON.stringify({ main_always_on_top: true, keybind_overlay_action: 'fg_tray', run_at_startup: true, finish_tail: true, dump_secs: 10, lan_control: false, lan_port: 3001 });
  await eventually(async () => JSON.stringify(await h.api('GET', '/api/prefs')) === stored, 'the stored preferences');

  // Publishing without an identity: the switch stays on, the address row stays hidden.
  const chatbot = '.switch:has(#chatbotSwitch)';
  const states = [[true, false], [false, false], [true, false]];
  for (let i = 0; i < 3; i++) {
    await page.click(chatbot);
    await eventually(async () => (await calls(page, 'chatbot_set_enabled')).length === i + 1, 'call ' + (i + 1));
    // The answer is painted a moment after the call was made.
    await eventually(async () => (await page.isChecked('#chatbotSwitch')) === states[i][0] &&
      (await visible(page, '#chatbotRow')) === states[i][1], 'the state after call ' + (i + 1));
  }
  // After the failed call the switch stays where it was put (on); with an identity the row shows.
  await page.click(chatbot);
  await eventually(async () => (await calls(page, 'chatbot_set_enabled')).length === 4, 'call 4');
  assert.equal(await visible(page, '#chatbotRow'), false);
  await page.click(chatbot);
  await eventually(async () => visible(page, '#chatbotRow'), 'the chatbot row');
  assert.equal(await page.isChecked('#chatbotSwitch'), true);
  assert.equal(await text(page, '#chatbotUrl'), url);
  assert.deepEqual((await calls(page, 'chatbot_set_enabled')).map((c) => c.args),
    [true, false, true, false, true].map((enabled) => ({ req: { enabled } })));
  await h.shot(page, 'settings-settings');
  await h.api('POST', '/api/prefs', { keybind_overlay_action: 'fg_min', run_at_startup: false, main_always_on_top: false });
  await page.close();
});

test('the finish-tail switch: on by default, saved alone, shown as stored', async () => {
  const row = '.switch-row:has(#finishTail)';
  assert.equal((await h.api('GET', '/api/prefs')).finish_tail, true);
  let page = await openSettings({}, 'settings');
  await eventually(() => sent(page, 'GET', '/api/prefs').length === 1, 'the preferences read');
  assert.equal(await page.isChecked('#finishTail'), true);
  assert.deepEqual(await page.$$eval(row + ' .switch-text > span', (els) => els.map((e) => e.textContent)),
    ['Finish the delayed stream', 'Keep sending the delayed part after the encoder stops, and bridge short drop-outs']);
  await page.click(row + ' .switch');
  await eventually(async () => (await h.api('GET', '/api/prefs')).finish_tail === false, 'the stored switch');
  assert.deepEqual(bodies(page, 'POST', '/api/prefs'), [{ finish_tail: false }]);
  await page.close();

  page = await openSettings({}, 'settings');
  await eventually(async () => (await page.isChecked('#finishTail')) === false, 'the switch off as stored');
  await page.click(row + ' .switch');
  await eventually(async () => (await h.api('GET', '/api/prefs')).finish_tail === true, 'the switch on again');
  assert.deepEqual(bodies(page, 'POST', '/api/prefs'), [{ finish_tail: true }]);
  await page.close();
});

// The second listener is real: 127.0.0.2 stands in for another computer on the network.
test('control from other devices: the switch, the port, the token and its renewal, a port that is taken', async () => {
  const lanStatus = (port, token) => fetch('http://127.0.0.2:' + port + '/api/sd/status',
    { headers: { 'x-vornell-token': token } }).then((r) => r.status, () => 0);
  const page = await openSettings({}, 'settings');
  await eventually(() => sent(page, 'GET', '/api/lan').length === 1, 'the first read');
  assert.equal(await page.isChecked('#lanSwitch'), false);
  assert.equal(await visible(page, '#lanRow'), false);

  await page.click('.switch:has(#lanSwitch)');
  await eventually(async () => (await h.api('GET', '/api/lan')).listening === true, 'the listener');
  let lan = await h.api('GET', '/api/lan');
  await eventually(async () => (await text(page, '#lanToken')) === lan.token, 'the token shown');
  assert.equal(lan.token.length, 64);
  assert.notEqual(lan.token, h.token);
  assert.deepEqual(await page.$$eval('#lanAddresses .value', (els) => els.map((e) => e.textContent)), lan.addresses);
  assert.equal(await page.inputValue('#lanPort'), '3001');
  assert.equal(await visible(page, '#lanError'), false);
  assert.equal(await lanStatus(3001, lan.token), 200);
  // The right column scrolls to the card's end on its own; the rest of the tab stays in the window.
  const shown = (sel) => page.$eval(sel, (e) => {
    const area = document.querySelector('.content').getBoundingClientRect();
    const box = e.getBoundingClientRect();
    return box.top >= area.top && box.bottom <= area.bottom;
  });
  assert.equal(await shown('#dumpCard'), true);
  assert.equal(await shown('#pbCard'), true);
  // Every card keeps the height of what it holds.
  const squeezed = await page.$$eval('.tab-settings .card', (cards) => cards
    .filter((c) => c.offsetHeight && c.scrollHeight > c.clientHeight + 1).map((c) => c.id || c.className));
  assert.deepEqual(squeezed, []);
  await page.$eval('.tab-settings > .col:last-child', (e) => { e.scrollTop = e.scrollHeight; });
  assert.equal(await shown('#lanAddresses'), true);
  assert.equal(await shown('#pbCard'), true);
  await h.shot(page, 'settings-lan');
  await page.click('#copyLanToken');
  assert.equal(await text(page, '#copyLanToken'), 'COPIED');

  // A port the server refuses: its reason, the stored port shown again, nothing saved.
  await page.fill('#lanPort', '80');
  await page.press('#lanPort', 'Tab');
  await eventually(async () => /^lan_port must be from 1024 to 65535/.test(await text(page, '#lanError')), 'the refusal');
  assert.equal(await page.inputValue('#lanPort'), '3001');
  assert.equal((await h.api('GET', '/api/prefs')).lan_port, 3001);
  // Another port: the listener moves at once.
  await page.fill('#lanPort', '3002');
  await page.press('#lanPort', 'Tab');
  await eventually(async () => (await h.api('GET', '/api/lan')).port === 3002, 'the move');
  await eventually(async () => (await visible(page, '#lanError')) === false, 'the refusal gone');
  assert.equal(await lanStatus(3002, lan.token), 200);
  assert.equal(await lanStatus(3001, lan.token), 0);

  // A new token asks first; once made, the old one stops working.
  page.once('dialog', (d) => d.dismiss());
  await page.click('#newLanToken');
  await page.waitForTimeout(200);
  assert.equal(sent(page, 'POST', '/api/lan/token').length, 0);
  page.once('dialog', (d) => {
    assert.match(d.message(), /stops working at once/);
    d.accept();
  });
  await page.click('#newLanToken');
  await eventually(async () => (await text(page, '#lanToken')) !== lan.token, 'the new token');
  const renewed = await text(page, '#lanToken');
  assert.equal((await h.api('GET', '/api/lan')).token, renewed);
  assert.equal(await lanStatus(3002, lan.token), 401);
  assert.equal(await lanStatus(3002, renewed), 200);

  // A port another program holds: why, on the page; the rest goes on.
  const blocker = require('node:net').createServer();
  await new Promise((resolve) => blocker.listen(3003, '127.0.0.1', resolve));
  await page.fill('#lanPort', '3003');
  await page.press('#lanPort', 'Tab');
  await eventually(async () => /^cannot listen on port 3003: /.test(await text(page, '#lanError')), 'the bind failure');
  lan = await h.api('GET', '/api/lan');
  assert.equal(lan.listening, false);
  await eventually(() => shown('#lanError'), 'the failure in view');
  assert.equal(await shown('#pbCard'), true);
  await h.shot(page, 'settings-lan-error');
  blocker.close();

  await page.click('.switch:has(#lanSwitch)');
  await eventually(async () => (await h.api('GET', '/api/lan')).enabled === false, 'off');
  await eventually(async () => (await visible(page, '#lanRow')) === false, 'the row hidden');
  assert.deepEqual(bodies(page, 'POST', '/api/prefs'),
    [{ lan_control: true }, { lan_port: 80 }, { lan_port: 3002 }, { lan_port: 3003 }, { lan_control: false }]);
  assert.deepEqual(page.errors, []);
  await page.close();
  await h.api('POST', '/api/prefs', { lan_port: 3001 });
});

test('the start-up switch names the login of the system the page runs on', async () => {
  const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Safari/537.36 Edg/130.0.0.0';
  const cases = [
    [null, 'Run vornell when you log in'],
    [{ platform: 'Win32', userAgent: WINDOWS_UA }, 'Run vornell at Windows startup'],
  ];
  for (const [system, label] of cases) {
    const page = await h.newPage({ viewport: WINDOW, bridge: bridge() });
    if (system) {
      await page.addInitScript((s) => {
        Object.defineProperty(Navigator.prototype, 'platform', { get: () => s.platform });
        Object.defineProperty(Navigator.prototype, 'userAgent', { get: () => s.userAgent });
      }, system);
    }
    await page.goto(BASE + '/settings.html');
    await page.click('.nav-item[data-page="settings"]');
    assert.equal(await text(page, '.switch-row:has(#runAtStartup) > span'), label);
    await page.close();
  }
});

test('unchanged answers are held and repaint nothing; hidden, it asks for nothing; shown, it catches up at once', async () => {
  const page = await h.newPage({ viewport: WINDOW, bridge: bridge() });
  await page.clock.install();
  await page.goto(BASE + '/settings.html');
  // The page's own polls (the overlay preview inside it has its own document).
  const own = (apiPath) => sent(page, 'GET', apiPath).filter((r) => r.frame() === page.mainFrame());
  const polled = ['/api/status', '/api/buffer'];
  const polls = () => own('/api/status').length + own('/api/buffer').length;
  await eventually(() => polled.every((p) => own(p).length >= 1), 'the first polls');
  await page.waitForTimeout(300);  // their answers painted
  const changes = await watchMutations(page);

  // The next polls name the first answers and are held: however long nothing changes, nothing more
  // is asked and nothing is written to the page.
  await page.clock.runFor(1000);
  await eventually(() => polled.every((p) => own(p).length === 2), 'the second polls');
  for (const apiPath of polled) {
    const [first, second] = own(apiPath);
    assert.equal(unchangedOf(second), fnv1a(await (await first.response()).text()), apiPath);
  }
  await page.clock.runFor(10000);
  await page.waitForTimeout(600);  // real time: the server rechecks every 250 ms
  assert.equal(polls(), 4);
  assert.deepEqual(await changes(), []);

  // A change arrives on the held request.
  await h.set({ in: 1234 });
  await eventually(async () => (await text(page, '#packetsIn')) === (1234).toLocaleString('en-US'), 'the new packet count');
  assert.equal(own('/api/status')[1].failure(), null);
  assert.equal(JSON.parse(await (await own('/api/status')[1].response()).text()).packets_in, 1234);

  await setHidden(page, true);
  await page.waitForTimeout(100);
  const before = polls();
  await page.clock.runFor(30000);
  await page.waitForTimeout(300);
  assert.equal(polls(), before);
  await h.set({ connected: 1, mode: 'live', uptime: 61 });
  await setHidden(page, false);
  await eventually(() => polls() === before + 2, 'status and buffer at once');
  await eventually(async () => (await text(page, '#statusText')) === 'LIVE', 'the new status');
  await page.close();
});

test('a keyring that did not answer is named above the destinations', async () => {
  const message = 'Stream keys cannot be saved: the Secret Service keyring did not answer (no bus). Install gnome-keyring.';
  const page = await openSettings({ keystore_status: { available: false, message } });
  await eventually(() => visible(page, '#keystoreWarning'), 'the warning');
  assert.equal(await text(page, '#keystoreWarning'), message);
  await page.click('.nav-item[data-page="settings"]');
  assert.equal(await visible(page, '#keystoreWarning'), false);  // it belongs to the streams page
  await page.close();
});

test('an FFmpeg too old for HEVC and AV1 is named above the destinations, and only then', async () => {
  const plain = await openSettings();
  await eventually(() => plain.finished.size > 0 && sent(plain, 'GET', '/api/features').some((r) => plain.finished.has(r)), 'the features');
  assert.equal(await visible(plain, '#ffmpegNotice'), false);
  await plain.close();

  const notice = 'This FFmpeg (5.1.8-0+deb12u1, /usr/bin/ffmpeg) takes H.264 only: HEVC and AV1 from OBS 30 and newer need FFmpeg 6.1 or newer.';
  const page = await h.newPage({ viewport: WINDOW, bridge: bridge() });
  await page.route('**/api/features', (route) => route.fulfill({
    contentType: 'application/json', body: JSON.stringify({ tiktok: false, ffmpeg_notice: notice }),
  }));
  await page.goto(BASE + '/settings.html');
  await eventually(() => visible(page, '#ffmpegNotice'), 'the notice');
  assert.equal(await text(page, '#ffmpegNotice'), notice);
  assert.equal(await visible(page, '#keystoreWarning'), false);
  await h.shot(page, 'settings-ffmpeg-notice');
  await page.click('.nav-item[data-page="settings"]');
  assert.equal(await visible(page, '#ffmpegNotice'), false);  // it belongs to the streams page
  await page.close();
});

test('update card: each outcome of a check, install failure, a handed-over install and Not now', async () => {
  const page = await openSettings({
    check_for_updates: [
      { error: 'offline' },
      { available: false },
      { reject: 'timed out' },
      { available: true, version: '1.0.2', notes: '' },
    ],
    install_update: [{ reject: 'disk full' }, { notice: 'Finish the install in your software installer.' }],
  }, 'settings');
  const status = async () => ((await visible(page, '#updStatus')) ? [await text(page, '#updStatus'), await color(page, '#updStatus')] : null);
  const check = async (expected) => {
    await page.click('#checkUpdBtn');
    await eventually(async () => JSON.stringify(await status()) === JSON.stringify(expected), JSON.stringify(expected));
    assert.equal(await text(page, '#checkUpdBtn'), 'CHECK FOR UPDATES');
    assert.equal(await page.isEnabled('#checkUpdBtn'), true);
  };
  await check(["Couldn't check: offline", 'rgb(147, 143, 153)']);
  await check(["You're on the latest version.", 'rgb(181, 204, 186)']);
  await check(['Update check failed: timed out', 'rgb(147, 143, 153)']);

  await page.click('#checkUpdBtn');
  await eventually(() => visible(page, '#updAvailable'), 'the offer');
  assert.equal(await text(page, '.upd-pill'), 'UPDATE AVAILABLE v1.0.2');
  assert.equal(await text(page, '#updNotes'), 'No release notes provided.');

  page.once('dialog', (d) => {
    assert.equal(d.message(), 'Install vornell v1.0.2 now? The app will close and re-open.');
    d.accept();
  });
  await page.click('#installBtn');
  await eventually(async () => JSON.stringify(await status()) === JSON.stringify(['Install failed: disk full', 'rgb(239, 83, 80)']), 'the install failure');
  assert.equal(await visible(page, '#updAvailable'), true);
  assert.equal((await calls(page, 'install_update')).length, 1);

  await page.click('#notNowBtn');
  assert.equal(await visible(page, '#updIdle'), true);
  assert.equal(await visible(page, '#updAvailable'), false);
  assert.equal(await status(), null);

  // A packaged install hands the package to the software installer and keeps running.
  await page.click('#checkUpdBtn');
  await eventually(() => visible(page, '#updAvailable'), 'the offer again');
  page.once('dialog', (d) => d.accept());
  await page.click('#installBtn');
  await eventually(async () => JSON.stringify(await status()) === JSON.stringify(['Finish the install in your software installer.', 'rgb(181, 204, 186)']), 'the notice');
  assert.equal(await visible(page, '#updIdle'), true);
  assert.equal(await visible(page, '#updInstalling'), false);
  assert.equal((await calls(page, 'install_update')).length, 2);
  await page.close();
});

test('the silent update check runs once, 30 s after start, and shows no failure', async () => {
  const page = await h.newPage({ viewport: WINDOW, bridge: bridge({ check_for_updates: { error: 'offline' } }) });
  await page.clock.install();
  await page.goto(BASE + '/settings.html');
  // The 30 s timer is set once the start sequence has loaded the features; the destinations load
  // right after it.
  await eventually(() => page.requests.some((r) => new URL(r.url()).pathname === '/api/destinations'), 'the start sequence');
  await page.clock.runFor(29000);
  assert.equal((await calls(page, 'check_for_updates')).length, 0);
  await page.clock.runFor(1500);
  await eventually(async () => (await calls(page, 'check_for_updates')).length === 1, 'the silent check');
  await page.clock.runFor(31000);
  assert.equal((await calls(page, 'check_for_updates')).length, 1);
  await page.evaluate(() => window.navigateToPage('settings'));
  assert.equal(await visible(page, '#updStatus'), false);
  await page.close();
});
