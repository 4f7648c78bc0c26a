'use strict';
// What the page tests share: a private keyring on its own D-Bus session, the program's real API server
// on 127.0.0.1:3000 (with a control channel that sets the engine's live fields), Debian's Chromium,
// a stand-in command bridge that records what a page asks the shell, and screenshots.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

const BASE = 'http://127.0.0.1:3000';
const SERVER = process.env.VORNELL_PAGE_SERVER;
const SHOTS = process.env.VORNELL_PAGE_SHOTS || path.join(os.tmpdir(), 'vornell-pages-shots');

function secretsNameOwned(env) {
  try {
    return execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'],
    { env, stdio: ['ignore', 'pipe', 'ignore'] }).toString().includes('boolean true');
  } catch (err) {
    return false;
  }
}

function killPid(pid) {
  try { process.kill(pid, 'SIGTERM'); } catch (err) { /* already gone */ }
}

// Everything one test file needs, started in order and stopped by PID in reverse.
class Harness {
  async start() {
    if (!SERVER) throw new Error('VORNELL_PAGE_SERVER must name the page state server executable');
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornell-pages-'));
    const home = path.join(this.dir, 'home');
    const run = path.join(this.dir, 'run');
    fs.mkdirSync(home, { mode: 0o700 });
    fs.mkdirSync(run, { mode: 0o700 });
    this.env = Object.assign({}, process.env, { HOME: home, XDG_RUNTIME_DIR: run, XDG_CONFIG_HOME: path.join(home, '.config') });
    delete this.env.DISPLAY;

    const [address, pid] = execFileSync('dbus-daemon',
      ['--session', '--fork', '--print-address=1', '--print-pid=1', '--nopidfile'], { env: this.env })
      .toString().trim().split('\n');
    this.dbusPid = Number(pid);
    this.env.DBUS_SESSION_BUS_ADDRESS = address.trim();

    this.keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'],
      { env: this.env, stdio: ['pipe', 'pipe', 'pipe'] });
    // The password on standard input creates the login keyring, unlocked.
    this.keyring.stdin.end('pw');
    // Nothing may ask for the secrets service before the keyring owns its name, or the bus would
    // start another, locked keyring through activation.
    await eventually(() => this.keyring.exitCode === null && secretsNameOwned(this.env), 'the keyring', 20000);

    const settingsDir = path.join(this.dir, 'settings');
    fs.mkdirSync(settingsDir);
    this.server = spawn(SERVER, ['--settings-dir', settingsDir, '--port', '3000'],
      { env: this.env, stdio: ['pipe', 'pipe', 'inherit'] });
    this.serverExit = new Promise((resolve) => this.server.on('exit', resolve));
    this.serverLines = readline.createInterface({ input: this.server.stdout });
    this.pendingAcks = [];
    this.ready = new Promise((resolve, reject) => {
      const found = {};
      const timer = setTimeout(() => reject(new Error('the server did not start')), 30000);
      this.serverLines.on('line', (line) => {
        let m;
        if ((m = /^api token: ([0-9a-f]+)$/.exec(line))) found.token = m[1];
        else if ((m = /^overlay url: (\S+)$/.exec(line))) found.overlayUrl = m[1];
        else if (line === 'ok' && this.pendingAcks.length) this.pendingAcks.shift()();
        if (found.token && found.overlayUrl && !found.done) {
          found.done = true;
          clearTimeout(timer);
          resolve(found);
        }
      });
      this.server.on('exit', (code) => reject(new Error('the server exited early with ' + code)));
    });
    const { token, overlayUrl } = await this.ready;
    this.token = token;
    this.overlayUrl = overlayUrl;
    this.overlayToken = new URL(overlayUrl).searchParams.get('token');

    this.browserDir = path.join(this.dir, 'chromium');
    this.context = await chromium.launchPersistentContext(this.browserDir, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        // The pages name web fonts; nothing may leave this machine, so only loopback resolves.
        '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
    });
    await this.context.route((url) => url.hostname !== '127.0.0.1' && /^https?:$/.test(url.protocol),
      (route) => route.abort());
    fs.mkdirSync(SHOTS, { recursive: true });
    return this;
  }

  async stop() {
    if (this.context) await this.context.close().catch(() => {});
    if (this.server && this.server.exitCode === null) {
      killPid(this.server.pid);
      await this.serverExit;
    }
    if (this.keyring && this.keyring.exitCode === null) killPid(this.keyring.pid);
    if (this.dbusPid) killPid(this.dbusPid);
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // Sets live engine fields (connected, mode, uptime, delay, progress, bitrate, filled, in, out,
  // buffer, tail) as the engine would, and waits for the server to confirm.
  set(fields) {
    const words = Object.entries(fields).map(([k, v]) => k + '=' + v);
    return new Promise((resolve) => {
      this.pendingAcks.push(resolve);
      this.server.stdin.write('set ' + words.join(' ') + '\n');
    });
  }

  // The real API, called the way the desktop pages call it.
  async api(method, apiPath, body) {
    const init = { method, headers: { 'x-vornell-token': this.token } };
    if (body !== undefined) {
      init.headers['content-type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(BASE + apiPath, init);
    if (!res.ok) throw new Error(method + ' ' + apiPath + ': ' + res.status);
    const type = res.headers.get('content-type') || '';
    return type.includes('json') ? res.json() : res.text();
  }

  async newPage(options = {}) {
    const page = await this.context.newPage();
    if (options.viewport) await page.setViewportSize(options.viewport);
    page.errors = [];
    page.on('pageerror', (err) => page.errors.push(err.message));
    page.requests = [];
    page.finished = new Set();
    page.on('request', (req) => {
      if (req.url().startsWith(BASE)) page.requests.push(req);
    });
    page.on('requestfinished', (req) => page.finished.add(req));
    if (options.bridge) await installBridge(page, options.bridge);
    return page;
  }

  async shot(page, name, options = {}) {
    await page.screenshot(Object.assign({ path: path.join(SHOTS, name + '.png') }, options));
  }
}

// The stand-in for the shell's command bridge. `answers` maps a command to a value, to
// {reject: "message"}, or to a list of those used in turn; every call is recorded in the page as
// window.__calls. The function is injected before any page script runs, as the shell does.
async function installBridge(page, answers) {
  await page.addInitScript((table) => {
    window.__calls = [];
    window.__answers = table;
    window.__VORNELL_INVOKE__ = (command, args) => {
      window.__calls.push({ command, args: JSON.parse(JSON.stringify(args === undefined ? null : args)) });
      let answer = window.__answers[command];
      if (Array.isArray(answer)) answer = answer.length > 1 ? answer.shift() : answer[0];
      if (answer && typeof answer === 'object' && 'reject' in answer) {
        return Promise.reject(new Error(answer.reject));
      }
      return Promise.resolve(answer === undefined ? null : answer);
    };
  }, answers);
}

// Makes the page believe its window was hidden (true) or shown again (false), as the webview says
// when the window is hidden, minimised or shown.
async function setHidden(page, hidden) {
  await page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

// Counts the changes made to the page's document from now on (text, attributes, elements).
async function watchMutations(page) {
  await page.evaluate(() => {
    window.__mutations = [];
    new MutationObserver((records) => {
      for (const r of records) window.__mutations.push(r.type + ' ' + (r.target.id || r.target.parentElement && r.target.parentElement.id || r.target.nodeName));
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  return () => page.evaluate(() => window.__mutations.splice(0));
}

async function calls(page, command) {
  const all = await page.evaluate(() => window.__calls);
  return command ? all.filter((c) => c.command === command) : all;
}

// FNV-1a (32 bits) of the text's UTF-8 bytes as 8 hex digits, as a page names the answer it has.
function fnv1a(text) {
  let hash = 0x811c9dc5;
  for (const byte of Buffer.from(text, 'utf8')) hash = Math.imul(hash ^ byte, 0x01000193) >>> 0;
  return hash.toString(16).padStart(8, '0');
}

// The answer a request names as the one its page already has, or null.
function unchangedOf(req) {
  return new URL(req.url()).searchParams.get('unchanged');
}

// Waits until the page has used an answer from `apiPath` whose parsed body `matches`: a poll that
// starts after an answer was used names it (unchanged=), so an answer named by a later request has
// been seen, even when it looks like the one before.
function tookIn(page, apiPath, matches, what) {
  return eventually(async () => {
    const named = new Set(sent(page, 'GET', apiPath).map(unchangedOf));
    for (const req of sent(page, 'GET', apiPath)) {
      if (!page.finished.has(req)) continue;
      const body = await (await req.response()).text();
      if (named.has(fnv1a(body)) && matches(JSON.parse(body))) return true;
    }
    return false;
  }, what || 'the page to use an answer from ' + apiPath);
}

// Requests of a page to one method and path (query ignored), with their JSON bodies.
function sent(page, method, apiPath) {
  return page.requests.filter((r) => r.method() === method && new URL(r.url()).pathname === apiPath);
}
function bodies(page, method, apiPath) {
  return sent(page, method, apiPath).map((r) => r.postDataJSON());
}

// Polls `fn` until it returns a truthy value (or `expected` under deep equality).
async function eventually(fn, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what + ' (last: ' + JSON.stringify(last) + ')');
    await new Promise((r) => setTimeout(r, 50));
  }
}

module.exports = { BASE, Harness, calls, sent, bodies, eventually, setHidden, watchMutations, fnv1a, unchangedOf, tookIn };
