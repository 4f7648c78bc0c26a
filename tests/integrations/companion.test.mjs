// The Companion module as Companion imports it: built with companion-module-build into the package,
// then its bundled entry started the way Companion starts a connection (a child process with an IPC
// channel and the manifest, connection id and verification token in its environment), with a small
// stand-in for Companion's side of that channel, while it steers the program's real API.

import assert from 'node:assert/strict';
import { execFileSync, fork } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { ApiServer, countingProxy, eventually } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const moduleSource = path.join(here, '../../integrations/companion');

// Builds the module in a copy of its folder (the build writes pkg/ and the archive beside its
// sources) and unpacks the archive as Companion does when it imports one.
function buildModule(workDir) {
  const copy = path.join(workDir, 'companion');
  fs.mkdirSync(copy);
  for (const entry of ['package.json', 'src', 'companion']) {
    fs.cpSync(path.join(moduleSource, entry), path.join(copy, entry), { recursive: true });
  }
  fs.symlinkSync(path.join(moduleSource, 'node_modules'), path.join(copy, 'node_modules'));
  execFileSync('npx', ['companion-module-build', '--ignore-license-rules', '--output', path.join(workDir, 'vornell')],
    { cwd: copy, stdio: ['ignore', 'pipe', 'pipe'] });
  const unpacked = path.join(workDir, 'imported');
  fs.mkdirSync(unpacked);
  execFileSync('tar', ['-xzf', path.join(workDir, 'vornell.tgz'), '-C', unpacked]);
  return path.join(unpacked, 'pkg');
}

// Companion's side of the module IPC: answers the module's registration, calls into it (init,
// executeAction, updateFeedbacks), and keeps what it reports (definitions, variables, feedback values,
// connection status, log lines).
class FakeCompanion {
  static async start(pkgDir, config) {
    const host = new FakeCompanion();
    host.calls = [];
    host.variables = {};
    host.feedbackValues = {};
    host.pending = new Map();
    host.nextId = 1;
    host.output = '';
    host.child = fork(path.join(pkgDir, 'main.js'), [], {
      cwd: pkgDir,
      env: { ...process.env, MODULE_MANIFEST: path.join(pkgDir, 'companion/manifest.json'),
        CONNECTION_ID: 'vornell-test', VERIFICATION_TOKEN: 'token-1' },
      stdio: ['ignore', 'pipe', 'pipe', 'ipc'],
    });
    host.child.stdout.on('data', (d) => { host.output += d; });
    host.child.stderr.on('data', (d) => { host.output += d; });
    host.exited = new Promise((resolve) => host.child.on('exit', resolve));
    const registered = new Promise((resolve) => { host.onRegister = resolve; });
    host.child.on('message', (msg) => host.receive(msg));
    const registration = await Promise.race([registered,
      host.exited.then((code) => { throw new Error('the module exited with ' + code + ': ' + host.output); })]);
    assert.equal(registration.connectionId, 'vornell-test');
    assert.equal(registration.verificationToken, 'token-1');
    await host.call('init', { label: 'vornell', isFirstInit: false, config, secrets: {}, lastUpgradeIndex: -1 });
    return host;
  }

  receive(msg) {
    if (msg.direction === 'response') {
      const waiter = this.pending.get(msg.callbackId);
      this.pending.delete(msg.callbackId);
      const payload = msg.payload ? JSON.parse(msg.payload) : undefined;
      if (msg.success) waiter.resolve(payload);
      else waiter.reject(new Error(payload && payload.message));
      return;
    }
    const payload = msg.payload ? JSON.parse(msg.payload) : undefined;
    this.calls.push({ name: msg.name, payload });
    if (msg.name === 'register') this.onRegister(payload);
    if (msg.name === 'setVariableValues' || msg.name === 'setVariableDefinitions') {
      for (const { id, value } of payload.newValues || []) this.variables[id] = value;
    }
    if (msg.name === 'updateFeedbackValues') {
      for (const { id, value } of payload.values) this.feedbackValues[id] = value;
    }
    if (msg.callbackId) {
      this.child.send({ direction: 'response', callbackId: msg.callbackId, success: true, payload: JSON.stringify({}) });
    }
  }

  call(name, payload) {
    const callbackId = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(callbackId, { resolve, reject });
      this.child.send({ direction: 'call', name, payload: JSON.stringify(payload), callbackId });
    });
  }

  // Runs an action as a button press does; resolves to { success, errorMessage }.
  execute(actionId, options = {}) {
    return this.call('executeAction', { action: { id: 'a-' + actionId, controlId: 'bank:1', actionId, options } });
  }

  last(name) {
    return this.calls.filter((c) => c.name === name).at(-1);
  }

  async stop() {
    if (this.child.exitCode === null) {
      this.child.kill('SIGTERM');
      await this.exited;
    }
  }
}

let workDir;
let pkgDir;

before(() => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornell-companion-'));
  pkgDir = buildModule(workDir);
});
after(() => fs.rmSync(workDir, { recursive: true, force: true }));

test('the build makes the package Companion imports', () => {
  const manifest = JSON.parse(fs.readFileSync(path.join(pkgDir, 'companion/manifest.json'), 'utf8'));
  assert.equal(manifest.id, 'vornell');
  assert.equal(manifest.runtime.api, 'nodejs-ipc');
  assert.equal(manifest.runtime.entrypoint, '../main.js');
  assert.match(manifest.runtime.apiVersion, /^1\.\d+\.\d+$/);
  assert.ok(fs.existsSync(path.join(pkgDir, 'companion/HELP.md')));
  // One bundle: the SDK and the shared client are inside it, nothing is left to install.
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(pkgDir, 'package.json'), 'utf8')).dependencies, {});
  assert.ok(!fs.existsSync(path.join(pkgDir, 'node_modules')));
});

describe('the module against the real API', () => {
  let api;
  let host;
  before(async () => {
    api = await ApiServer.start();
    host = await FakeCompanion.start(pkgDir, { host: '127.0.0.1', port: api.port, token: '' });
  });
  after(async () => {
    await host.stop();
    await api.stop();
  });

  test('offers the actions, feedbacks and variables', () => {
    assert.deepEqual(Object.keys(host.last('setActionDefinitions').payload.actions.reduce((m, a) => ({ ...m, [a.id]: 1 }), {})),
      ['delay', 'raise', 'lower', 'toggle', 'skip', 'dump']);
    assert.deepEqual(host.last('setFeedbackDefinitions').payload.feedbacks.map((f) => f.id), ['mode', 'delay']);
    assert.deepEqual(host.last('setVariableDefinitions').payload.variables.map((v) => v.id),
      ['delay', 'mode', 'tail', 'dump_count', 'status_text']);
  });

  test('actions steer the delay, within 0 and the cap, and a refused one fails the press', async () => {
    const steps = [
      ['delay', { seconds: 45 }, 45000],
      ['raise', { seconds: 10 }, 55000],
      ['lower', { seconds: 70 }, 0],
      ['toggle', { seconds: 20, offWhenOn: false }, 20000],
      ['toggle', { seconds: 40, offWhenOn: false }, 20000],
      ['toggle', { seconds: 40, offWhenOn: true }, 0],
      ['delay', { seconds: 295 }, 295000],
      ['raise', { seconds: 10 }, 300000],
      ['skip', {}, 0],
    ];
    for (const [actionId, options, expected] of steps) {
      const result = await host.execute(actionId, options);
      assert.equal(result.success, true, actionId + ': ' + result.errorMessage);
      assert.equal((await api.status()).target_delay_ms, expected, actionId + ' ' + JSON.stringify(options));
    }
    await api.set({ delay: 30000, mode: 'vornell', connected: 1 });
    assert.equal((await host.execute('dump', { useSetting: true, seconds: 99 })).success, true);
    assert.equal((await host.execute('dump', { useSetting: false, seconds: 5 })).success, true);
    const refused = await host.execute('dump', { useSetting: false, seconds: 61 });
    assert.equal(refused.success, false);
    assert.match(refused.errorMessage, /400 seconds must be from 1 to 60/);
  });

  test('variables and feedbacks follow the status as it changes', async () => {
    await host.call('updateFeedbacks', { feedbacks: {
      live: { id: 'live', controlId: 'bank:2', feedbackId: 'mode', options: { mode: 'live' }, disabled: false },
      long: { id: 'long', controlId: 'bank:3', feedbackId: 'delay', options: { op: 'ge', seconds: 30 }, disabled: false },
    } });
    await api.set({ connected: 1, mode: 'live', delay: 0, tail: 0, dumps: 0 });
    await eventually(() => host.variables.mode === 'live' && host.feedbackValues.live === true &&
      host.feedbackValues.long === false, 'live');
    await api.set({ connected: 0, mode: 'vornell', delay: 45000, tail: 8500, dumps: 3 });
    await eventually(() => host.variables.mode === 'ending', 'ending');
    assert.deepEqual(
      { delay: host.variables.delay, tail: host.variables.tail, dumps: host.variables.dump_count, text: host.variables.status_text },
      { delay: 45, tail: 9, dumps: 3, text: 'ENDING 9s' });
    await eventually(() => host.feedbackValues.live === false && host.feedbackValues.long === true, 'the feedbacks');
  });
});

test('sends the token when one is set, reports vornell away, and reconnects by itself', async () => {
  let api = await ApiServer.start();
  const port = api.port;
  const proxy = await countingProxy(port);
  const host = await FakeCompanion.start(pkgDir, { host: '127.0.0.1', port: proxy.port, token: 'lan-secret' });
  try {
    await eventually(() => host.variables.mode === 'disconnected', 'the first status');
    assert.equal(host.last('set-status').payload.status, 'ok');
    assert.ok(proxy.seen.length > 0 && proxy.seen.every((r) => r.headers['x-vornell-token'] === 'lan-secret'));
    assert.ok(proxy.seen.every((r) => r.headers.origin === undefined), 'no Origin from Node');

    await api.stop();
    await eventually(() => host.variables.mode === 'offline', 'offline');
    assert.equal(host.last('set-status').payload.status, 'connection_failure');
    assert.equal((await host.execute('skip')).success, false);

    api = await ApiServer.start({ port });
    await api.set({ connected: 1, mode: 'live' });
    await eventually(() => host.variables.mode === 'live', 'the status after vornell is back', 8000);
    assert.equal(host.last('set-status').payload.status, 'ok');
  } finally {
    await host.stop();
    proxy.close();
    await api.stop();
  }
});
