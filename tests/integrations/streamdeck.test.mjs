// The Stream Deck plug-in as Stream Deck runs it: the folder the build lays out (manifest, code, the
// copied run-time packages), checked with Elgato's CLI, started through its own entry with the
// registration arguments, and connected to a small stand-in for the Stream Deck app (a WebSocket
// server speaking the plug-in protocol) while it steers the program's real API.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { ApiServer, countingProxy, eventually } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const pluginSource = path.join(here, '../../integrations/streamdeck');
const { layOut, streamdeckCli } = await import(path.join(pluginSource, 'build.mjs'));
const { WebSocketServer } = createRequire(path.join(pluginSource, 'package.json'))('ws');
const { fnv1a, MODE_COLORS } = await import(path.join(pluginSource, 'node_modules/vornell-client/vornell_client.js'));
// An id with an upper-case letter, like the default application id: the plug-in's must be lower case.
const APP_ID = 'example.vornell.Vornell';

// Stream Deck's side of the plug-in protocol: registration, the key events it sends, and every
// command the plug-in sends back (setTitle, setImage, setState, showOk, showAlert, ...).
class FakeStreamDeck {
  static async start(pluginDir, uuid, apiAddress) {
    const deck = new FakeStreamDeck();
    deck.uuid = uuid;
    deck.received = [];
    deck.wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
    await new Promise((resolve) => deck.wss.once('listening', resolve));
    const registered = new Promise((resolve) => {
      deck.wss.on('connection', (socket) => {
        deck.socket = socket;
        socket.on('message', (data) => {
          const msg = JSON.parse(data.toString());
          if (msg.event === 'registerPlugin') resolve(msg);
          else deck.received.push(msg);
        });
      });
    });
    const info = {
      application: { font: 'sans', language: 'en', platform: 'mac', platformVersion: '14.0', version: '6.9.0.20000' },
      plugin: { uuid, version: '1.0.0.0' },
      devicePixelRatio: 2,
      colors: {},
      devices: [{ id: 'deck1', name: 'Stream Deck', size: { columns: 5, rows: 3 }, type: 0 }],
    };
    deck.log = '';
    deck.child = spawn(process.execPath, ['bin/plugin.js', '-port', String(deck.wss.address().port),
      '-pluginUUID', 'instance-1', '-registerEvent', 'registerPlugin', '-info', JSON.stringify(info)],
    { cwd: pluginDir, env: { ...process.env, VORNELL_API: apiAddress }, stdio: ['ignore', 'pipe', 'pipe'] });
    deck.child.stdout.on('data', (d) => { deck.log += d; });
    deck.child.stderr.on('data', (d) => { deck.log += d; });
    deck.exited = new Promise((resolve) => deck.child.on('exit', resolve));
    const registration = await Promise.race([registered,
      deck.exited.then((code) => { throw new Error('the plug-in exited with ' + code + ': ' + deck.log); })]);
    assert.equal(registration.uuid, 'instance-1');
    return deck;
  }

  send(event, action, context, payload = {}) {
    this.socket.send(JSON.stringify({ event, action: this.uuid + '.' + action, context, device: 'deck1', payload }));
  }

  appear(action, context, settings = {}) {
    this.send('willAppear', action, context, {
      controller: 'Keypad', coordinates: { column: 0, row: 0 }, isInMultiAction: false, settings, state: 0,
    });
  }

  // Presses a key and resolves to the plug-in's answer for it: "showOk" or "showAlert".
  async press(action, context, settings = {}) {
    const from = this.received.length;
    this.send('keyDown', action, context, {
      controller: 'Keypad', coordinates: { column: 0, row: 0 }, isInMultiAction: false, settings, state: 0,
    });
    const answer = await eventually(() => this.received.slice(from)
      .find((m) => m.context === context && (m.event === 'showOk' || m.event === 'showAlert')), 'an answer to ' + action);
    return answer.event;
  }

  commands(context, event) {
    return this.received.filter((m) => m.context === context && m.event === event);
  }

  title(context) {
    const titles = this.commands(context, 'setTitle');
    return titles.length ? titles[titles.length - 1].payload.title : undefined;
  }

  async stop() {
    if (this.child.exitCode === null) {
      this.child.kill('SIGTERM');
      await this.exited;
    }
    for (const client of this.wss.clients) client.terminate();
    await new Promise((resolve) => this.wss.close(resolve));
  }
}

let workDir;
let pluginDir;
let uuid;

before(() => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornell-streamdeck-'));
  ({ uuid, dir: pluginDir } = layOut(APP_ID, workDir));
});
after(() => fs.rmSync(workDir, { recursive: true, force: true }));

test('the laid-out plug-in folder passes Elgato\'s validation', () => {
  assert.equal(path.basename(pluginDir), uuid + '.sdPlugin');
  assert.match(uuid, /^[a-z0-9.-]+$/);
  const out = streamdeckCli(['validate', pluginDir]);
  assert.match(out, /Validation successful/);
  const manifest = JSON.parse(fs.readFileSync(path.join(pluginDir, 'manifest.json'), 'utf8'));
  assert.deepEqual(manifest.Actions.map((a) => a.UUID.slice(uuid.length + 1)),
    ['delay', 'raise', 'lower', 'toggle', 'skip', 'dump', 'status']);
});

describe('keys against the real API', () => {
  let api;
  let deck;
  before(async () => {
    api = await ApiServer.start();
    deck = await FakeStreamDeck.start(pluginDir, uuid, '127.0.0.1:' + api.port);
    for (const key of ['delay', 'raise', 'lower', 'toggle', 'skip', 'dump']) deck.appear(key, 'k-' + key);
  });
  after(async () => {
    await deck.stop();
    await api.stop();
  });

  test('delay, raise and lower set absolute values within 0 and the cap', async () => {
    const steps = [
      ['delay', { seconds: 45 }, 45000],
      ['raise', { seconds: 10 }, 55000],
      ['lower', { seconds: 70 }, 0],
      ['delay', {}, 30000],
      ['delay', { seconds: 295 }, 295000],
      ['raise', {}, 300000],
      ['lower', {}, 290000],
      ['delay', { seconds: 0 }, 0],
    ];
    for (const [key, settings, expected] of steps) {
      assert.equal(await deck.press(key, 'k-' + key, settings), 'showOk', key + ' ' + JSON.stringify(settings));
      assert.equal((await api.status()).target_delay_ms, expected, key + ' ' + JSON.stringify(settings));
    }
  });

  test('toggle arms at 0 like the hotkey, leaves a set delay alone, and switches off only when asked', async () => {
    await api.set({ delay: 0 });
    assert.equal(await deck.press('toggle', 'k-toggle', { seconds: 20 }), 'showOk');
    assert.equal((await api.status()).target_delay_ms, 20000);
    assert.equal(deck.commands('k-toggle', 'setState').at(-1).payload.state, 1);
    assert.equal(await deck.press('toggle', 'k-toggle', { seconds: 45 }), 'showOk');
    assert.equal((await api.status()).target_delay_ms, 20000);
    assert.equal(await deck.press('toggle', 'k-toggle', { offWhenOn: true }), 'showOk');
    assert.equal((await api.status()).target_delay_ms, 0);
    assert.equal(deck.commands('k-toggle', 'setState').at(-1).payload.state, 0);
    assert.equal(await deck.press('toggle', 'k-toggle', {}), 'showOk');
    assert.equal((await api.status()).target_delay_ms, 30000);
  });

  test('skip drops the delay; DUMP sends the key\'s seconds or none, and a refused length alerts', async () => {
    await api.set({ delay: 30000, mode: 'vornell', connected: 1 });
    assert.equal(await deck.press('skip', 'k-skip'), 'showOk');
    const after = await api.status();
    assert.equal(after.target_delay_ms, 0);
    assert.equal(after.mode, 'live');
    assert.equal(await deck.press('dump', 'k-dump', {}), 'showOk');
    assert.equal(await deck.press('dump', 'k-dump', { seconds: 5 }), 'showOk');
    // Outside 1 to 60 the server answers 400: proof that the key's number went out in the body.
    assert.equal(await deck.press('dump', 'k-dump', { seconds: 61 }), 'showAlert');
  });
});

describe('the status key', () => {
  test('repaints as soon as the status changes, with one held poll while nothing does', async () => {
    const api = await ApiServer.start();
    const proxy = await countingProxy(api.port);
    const deck = await FakeStreamDeck.start(pluginDir, uuid, '127.0.0.1:' + proxy.port);
    try {
      deck.appear('status', 's1');
      await eventually(() => deck.title('s1') === 'NO INPUT\n0s', 'the idle title');
      const cases = [
        [{ connected: 1, mode: 'building', delay: 30000, progress: 0.4 }, 'BUILDING\n40%', 'building'],
        [{ mode: 'vornell', progress: 1 }, '30s', 'vornell'],
        [{ mode: 'live', delay: 0 }, 'LIVE', 'live'],
        [{ connected: 0, mode: 'vornell', delay: 30000, tail: 11200 }, 'ENDING\n12s', 'ending'],
        [{ tail: 0, grace: 4000 }, 'WAITING\n4s', 'waiting'],
        [{ grace: 0, mode: 'disconnected' }, 'NO INPUT\n30s', 'disconnected'],
      ];
      for (const [fields, title, mode] of cases) {
        const start = Date.now();
        await api.set(fields);
        await eventually(() => deck.title('s1') === title, title);
        // The server looks again every 250 ms while it holds a poll.
        assert.ok(Date.now() - start < 1500, title + ' took ' + (Date.now() - start) + ' ms');
        const image = decodeURIComponent(deck.commands('s1', 'setImage').at(-1).payload.image);
        assert.ok(image.startsWith('data:image/svg+xml') && image.includes('fill="' + MODE_COLORS[mode] + '"'), title);
      }

      // Quiet: the request in flight names the answer the key shows, and no other follows it.
      const body = await (await fetch(api.base + '/api/sd/status')).text();
      const quietFrom = proxy.seen.length;
      await new Promise((r) => setTimeout(r, 1500));
      const last = proxy.seen.at(-1);
      assert.equal(new URL(last.url, 'http://x').searchParams.get('unchanged'), fnv1a(body));
      assert.ok(proxy.seen.length - quietFrom <= 1, (proxy.seen.length - quietFrom) + ' polls while nothing changed');
    } finally {
      await deck.stop();
      proxy.close();
      await api.stop();
    }
  });

  test('shows OFFLINE with an alert while vornell is away, and comes back by itself', async () => {
    let api = await ApiServer.start();
    const port = api.port;
    const deck = await FakeStreamDeck.start(pluginDir, uuid, '127.0.0.1:' + port);
    try {
      deck.appear('status', 's2');
      deck.appear('delay', 'd2');
      await eventually(() => deck.title('s2') === 'NO INPUT\n0s', 'the first status');
      await api.stop();
      await eventually(() => deck.title('s2') === 'OFFLINE', 'OFFLINE');
      assert.ok(deck.commands('s2', 'showAlert').length >= 1, 'an alert on the status key');
      assert.equal(await deck.press('delay', 'd2', { seconds: 10 }), 'showAlert');

      api = await ApiServer.start({ port });
      await api.set({ connected: 1, mode: 'live' });
      await eventually(() => deck.title('s2') === 'LIVE', 'the status after vornell is back', 8000);
      assert.equal(await deck.press('delay', 'd2', { seconds: 10 }), 'showOk');
      assert.equal((await api.status()).target_delay_ms, 10000);
    } finally {
      await deck.stop();
      await api.stop();
    }
  });
});
