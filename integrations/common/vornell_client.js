// How the Stream Deck plug-in and the Companion module talk to vornell: the local API's token-free
// Stream Deck routes (/api/sd/*), sent from Node without an Origin header, which is what the server
// serves to plug-ins; the status watched with the API's long-poll rule (`unchanged=<hash>`) so a
// key repaints as soon as anything changes and an idle key costs one request per 25 s; and the one
// place that decides what a key says about a status.

// The server's cap for a delay (POST /api/sd/delay clamps to it too).
export const MAX_DELAY_MS = 300000;
// The hotkey's fallback when no toggle delay is configured; a key has no token to read the setting.
export const DEFAULT_TOGGLE_SECONDS = 30;
// The server answers a held poll after 25 s at the latest; past this the connection is taken as dead
// (a hung program looks like a stopped one to a key).
const POLL_TIMEOUT_MS = 35000;
// A control request is answered at once (a dump waits a millisecond or two for the playout).
const REQUEST_TIMEOUT_MS = 5000;
// How long the watcher waits before it asks again after a failed poll: soon at first, so a key comes
// back quickly after vornell restarts, then every few seconds while it stays away.
const RETRY_DELAYS_MS = [250, 500, 1000, 2000, 3000];

// FNV-1a (32 bits) of the text's UTF-8 bytes as 8 lowercase hex digits: the `unchanged=` value that
// names the answer a client already has.
export function fnv1a(text) {
  let hash = 0x811c9dc5;
  for (const byte of Buffer.from(text, 'utf8')) hash = Math.imul(hash ^ byte, 0x01000193) >>> 0;
  return hash.toString(16).padStart(8, '0');
}

// The wait before retry number `failures` (1 for the first failure).
export function retryDelayMs(failures) {
  return RETRY_DELAYS_MS[Math.min(Math.max(failures, 1), RETRY_DELAYS_MS.length) - 1];
}

// Whole seconds from a number-like key setting, or `fallback` when it is empty or not a number.
export function secondsSetting(value, fallback) {
  if (value === undefined || value === null || value === '') return fallback;
  const n = Number(value);
  return Number.isFinite(n) ? Math.round(n) : fallback;
}

// A delay within what the server takes: whole milliseconds from 0 to the cap.
export function clampDelayMs(ms) {
  return Math.min(MAX_DELAY_MS, Math.max(0, Math.round(ms)));
}

// A request that failed: `unreachable` when vornell did not answer at all (not running, hung),
// otherwise the HTTP status and the server's text.
export class VornellError extends Error {
  constructor(message, { unreachable = false, status = 0 } = {}) {
    super(message);
    this.name = 'VornellError';
    this.unreachable = unreachable;
    this.status = status;
  }
}

export class VornellClient {
  // host and port of the API (127.0.0.1:3000 is the program's); token is sent as x-vornell-token when
  // set, for a listener that asks for one; the loopback routes used here need none.
  constructor({ host = '127.0.0.1', port = 3000, token = '' } = {}) {
    const name = host.includes(':') && !host.startsWith('[') ? '[' + host + ']' : host;
    this.base = 'http://' + name + ':' + port;
    this.token = token || '';
  }

  // One request; resolves to { text, status } of a 2xx answer, rejects with a VornellError.
  async request(method, path, { body, signal, timeoutMs = REQUEST_TIMEOUT_MS } = {}) {
    const headers = {};
    if (this.token) headers['x-vornell-token'] = this.token;
    if (body !== undefined) headers['content-type'] = 'application/json';
    // One signal for both the caller's abort and the timeout (AbortSignal.any is newer than Node 18,
    // Companion's older module runtime).
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(new DOMException('no answer', 'TimeoutError')), timeoutMs);
    const onAbort = () => controller.abort(signal.reason);
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
    let res;
    let text;
    try {
      res = await fetch(this.base + path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: controller.signal,
      });
      text = await res.text();
    } catch (err) {
      if (signal && signal.aborted) throw err;
      throw new VornellError('vornell is not reachable at ' + this.base + ': ' + causeOf(err), { unreachable: true });
    } finally {
      clearTimeout(timer);
      if (signal) signal.removeEventListener('abort', onAbort);
    }
    if (res.status < 200 || res.status > 299) {
      throw new VornellError(method + ' ' + path + ': ' + res.status + ' ' + text.trim(), { status: res.status });
    }
    return { text, status: res.status };
  }

  async #statusFrom(method, path, body) {
    const { text } = await this.request(method, path, { body });
    return JSON.parse(text);
  }

  status() {
    return this.#statusFrom('GET', '/api/sd/status');
  }

  // The status as text, held by the server while it equals the answer hashed as `unchanged`.
  async statusText({ unchanged, signal } = {}) {
    const query = unchanged ? '?unchanged=' + unchanged : '';
    const { text } = await this.request('GET', '/api/sd/status' + query, { signal, timeoutMs: POLL_TIMEOUT_MS });
    return text;
  }

  setDelay(ms) {
    return this.#statusFrom('POST', '/api/sd/delay', { delay_ms: clampDelayMs(ms) });
  }

  // A relative step, taken by vornell under its own lock (clamped to 0 and the cap there), so two
  // steps from two surfaces at the same instant both count.
  stepDelay(deltaMs) {
    return this.#statusFrom('POST', '/api/sd/delay', { delta_ms: Math.round(deltaMs) });
  }

  // The toggle hotkey's behaviour: at delay 0 arm `armMs`; with a delay already set nothing changes,
  // unless `offWhenOn` asks for a real toggle, which then drops the delay to 0.
  async toggleDelay(armMs, { offWhenOn = false } = {}) {
    const now = await this.status();
    if (Number(now.target_delay_ms || 0) === 0) return this.setDelay(armMs);
    if (offWhenOn) return this.setDelay(0);
    return now;
  }

  skip() {
    return this.#statusFrom('POST', '/api/sd/skip', {});
  }

  // Cuts the last `seconds` (1 to 60) before they air, or the length set in vornell when none is given.
  dump(seconds) {
    return this.#statusFrom('POST', '/api/sd/dump', seconds === undefined ? {} : { seconds });
  }
}

function causeOf(err) {
  const cause = err && err.cause;
  if (cause && cause.code) return cause.code;
  if (err && (err.name === 'TimeoutError' || err.name === 'AbortError')) return 'no answer';
  return (cause && cause.message) || (err && err.message) || String(err);
}

// Keeps one long poll of the status running: calls onStatus(status) with every new answer and
// onOffline(error) once each time vornell stops answering, then asks again after retryDelayMs until
// it answers. `sleep` is injectable so that the retry schedule is not tied to the clock in tests.
export class StatusWatcher {
  constructor(client, { onStatus, onOffline, sleep = defaultSleep }) {
    this.client = client;
    this.onStatus = onStatus;
    this.onOffline = onOffline;
    this.sleep = sleep;
    this.controller = null;
    this.last = null;
    this.online = null;
  }

  start() {
    if (this.controller) return;
    this.controller = new AbortController();
    this.#run(this.controller.signal);
  }

  stop() {
    if (this.controller) this.controller.abort();
    this.controller = null;
  }

  // Asks at once for a fresh answer (after a change of address, for example).
  restart() {
    this.stop();
    this.last = null;
    this.online = null;
    this.start();
  }

  async #run(signal) {
    let failures = 0;
    while (!signal.aborted) {
      try {
        const text = await this.client.statusText({ unchanged: this.last && fnv1a(this.last), signal });
        if (signal.aborted) return;
        failures = 0;
        if (text !== this.last || this.online !== true) {
          this.last = text;
          this.online = true;
          this.onStatus(JSON.parse(text));
        }
      } catch (err) {
        if (signal.aborted) return;
        failures += 1;
        if (this.online !== false) {
          this.online = false;
          this.last = null;
          this.onOffline(err);
        }
        await this.sleep(retryDelayMs(failures), signal);
      }
    }
  }
}

function defaultSleep(ms, signal) {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    signal.addEventListener('abort', () => {
      clearTimeout(timer);
      resolve();
    }, { once: true });
  });
}

// What a status key shows: `mode` is one of "offline" (vornell not answering), "disconnected" (no
// source), "ending" (the delayed tail still airs after the encoder stopped), "waiting" (the few
// seconds an output waits for its source to come back), "building", "live" or "vornell" (delayed);
// `title` is the key's text, at most two short lines.
export function statusView(status) {
  if (!status) return { mode: 'offline', title: 'OFFLINE' };
  const tailMs = Number(status.tail_remaining_ms) || 0;
  const graceMs = Number(status.grace_remaining_ms) || 0;
  const delaySecs = Math.round((Number(status.target_delay_ms) || 0) / 1000);
  const mode = typeof status.mode === 'string' ? status.mode : String(status.status || 'disconnected');
  // Seconds round up so the last part of a second still counts, as in the mini player.
  if (tailMs > 0) return { mode: 'ending', title: 'ENDING\n' + Math.ceil(tailMs / 1000) + 's' };
  if (graceMs > 0) return { mode: 'waiting', title: 'WAITING\n' + Math.ceil(graceMs / 1000) + 's' };
  if (mode === 'building') {
    const percent = Math.min(100, Math.max(0, Math.floor((Number(status.build_progress) || 0) * 100)));
    return { mode, title: 'BUILDING\n' + percent + '%' };
  }
  if (mode === 'live') return { mode, title: 'LIVE' };
  if (mode === 'vornell') return { mode, title: delaySecs + 's' };
  return { mode: 'disconnected', title: 'NO INPUT\n' + delaySecs + 's' };
}

// Key colours by mode, darker kin of the program's own (green live, amber building, violet delayed), so
// that a white title stays readable on them.
export const MODE_COLORS = {
  offline: '#5f6368',
  disconnected: '#3c4043',
  ending: '#7c4dff',
  waiting: '#f29900',
  building: '#f29900',
  live: '#1e8e3e',
  vornell: '#7c4dff',
};
