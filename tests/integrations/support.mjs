// What the plug-in and module tests share: the program's real local API (api_test_server, on a port
// of its own, with its control channel for the engine's live fields) and small waiting helpers.
// The Stream Deck routes need no token, so the server runs without a keyring: the API and overlay
// tokens it makes up for the run are never used here.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const SERVER = process.env.VORNELL_API_SERVER;

export class ApiServer {
  // port 0: a free one, chosen by the system; a number: that one (to come back where a client looks).
  static async start({ port = 0, dir } = {}) {
    if (!SERVER) throw new Error('VORNELL_API_SERVER must name the api_test_server executable');
    const server = new ApiServer();
    server.dir = dir || fs.mkdtempSync(path.join(os.tmpdir(), 'vornell-integrations-'));
    const env = { ...process.env, HOME: server.dir, XDG_CONFIG_HOME: path.join(server.dir, 'config') };
    // No session bus: the credential store fails fast instead of starting a keyring.
    delete env.DBUS_SESSION_BUS_ADDRESS;
    delete env.DISPLAY;
    server.child = spawn(SERVER, ['--settings-dir', path.join(server.dir, 'settings'), '--port', String(port)],
      { env, stdio: ['pipe', 'pipe', 'pipe'] });
    server.stderr = '';
    server.child.stderr.on('data', (d) => { server.stderr += d; });
    server.exited = new Promise((resolve) => server.child.on('exit', resolve));
    server.acks = [];
    const lines = readline.createInterface({ input: server.child.stdout });
    server.port = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the API server did not start: ' + server.stderr)), 20000);
      lines.on('line', (line) => {
        const m = /^listening on 127\.0\.0\.1:(\d+)$/.exec(line);
        if (m) {
          clearTimeout(timer);
          resolve(Number(m[1]));
        } else if (line === 'ok' && server.acks.length) {
          server.acks.shift()();
        }
      });
      server.child.on('exit', (code) => {
        clearTimeout(timer);
        reject(new Error('the API server exited with ' + code + ': ' + server.stderr));
      });
    });
    server.base = 'http://127.0.0.1:' + server.port;
    return server;
  }

  // Sets live engine fields (connected, mode, delay, progress, tail, grace, dumps, ...) as the
  // engine would, and waits for the server to confirm.
  set(fields) {
    const words = Object.entries(fields).map(([k, v]) => k + '=' + v);
    return new Promise((resolve) => {
      this.acks.push(resolve);
      this.child.stdin.write('set ' + words.join(' ') + '\n');
    });
  }

  async status() {
    const res = await fetch(this.base + '/api/sd/status');
    return res.json();
  }

  async stop({ keepDir = false } = {}) {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      await this.exited;
    }
    if (!keepDir) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Stands between a client and the API and notes every request (path, query, headers), to see how it
// polls and what it sends.
export async function countingProxy(targetPort) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push({ url: req.url, headers: req.headers, at: Date.now() });
    const up = http.request({ host: '127.0.0.1', port: targetPort, path: req.url, method: req.method,
      headers: { ...req.headers, host: '127.0.0.1:' + targetPort } }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { seen, port: server.address().port, close: () => { server.closeAllConnections(); server.close(); } };
}

// Polls `fn` until it returns a truthy value.
export async function eventually(fn, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what + ' (last: ' + JSON.stringify(last) + ')');
    await new Promise((r) => setTimeout(r, 25));
  }
}
