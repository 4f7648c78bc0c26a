// The vornell Stream Deck plug-in: keys that set, raise, lower, arm or skip the delay, DUMP the last
// seconds, and a status key that follows the program. Stream Deck starts this file (bin/plugin.js in
// the plug-in folder, which is the working directory) with its registration arguments; everything
// else goes to vornell's local API on 127.0.0.1:3000 (VORNELL_API=host:port overrides the address).

import fs from 'node:fs';
import streamDeck, { SingletonAction } from '@elgato/streamdeck';
import { StatusWatcher, VornellClient } from 'vornell-client';
import { pressAction, keyImage } from './keys.js';

const manifest = JSON.parse(fs.readFileSync(new URL('../manifest.json', import.meta.url), 'utf8'));
const uuid = manifest.UUID;
const [host, port] = (process.env.VORNELL_API || '127.0.0.1:3000').split(/:(?=\d+$)/);
const client = new VornellClient({ host, port: Number(port) || 3000 });
const log = streamDeck.logger;

// The latest status, or null while vornell does not answer; keys that appear later paint from it.
let current = null;

class PressKey extends SingletonAction {
  constructor(name) {
    super();
    this.name = name;
    this.manifestId = uuid + '.' + name;
  }

  async onKeyDown(ev) {
    try {
      const status = await pressAction(client, this.name, ev.payload.settings || {});
      if (this.name === 'toggle') await ev.action.setState(Number(status.target_delay_ms) > 0 ? 1 : 0);
      await ev.action.showOk();
    } catch (err) {
      log.warn(this.name + ': ' + err.message);
      await ev.action.showAlert();
    }
  }

  // The toggle key shows whether a delay is set: state 0 without one, state 1 with one.
  async onWillAppear(ev) {
    if (this.name === 'toggle' && current) await ev.action.setState(Number(current.target_delay_ms) > 0 ? 1 : 0);
  }
}

class StatusKey extends SingletonAction {
  constructor() {
    super();
    this.manifestId = uuid + '.status';
  }

  async onWillAppear(ev) {
    await paintStatus(ev.action, current);
  }

  // A press asks at once instead of waiting for the next retry (vornell was just started, say).
  async onKeyDown() {
    watcher.restart();
  }
}

async function paintStatus(action, status) {
  const { title, image } = keyImage(status);
  await action.setTitle(title);
  await action.setImage(image);
}

const pressKeys = ['delay', 'raise', 'lower', 'toggle', 'skip', 'dump'].map((name) => new PressKey(name));
const statusKey = new StatusKey();
for (const key of [...pressKeys, statusKey]) streamDeck.actions.registerAction(key);

const watcher = new StatusWatcher(client, {
  onStatus: (status) => {
    current = status;
    repaint(status, false);
  },
  onOffline: (err) => {
    current = null;
    log.warn(err.message);
    repaint(null, true);
  },
});

function repaint(status, alert) {
  for (const action of statusKey.actions) {
    paintStatus(action, status).catch((err) => log.error('status key: ' + err.message));
    if (alert) action.showAlert().catch(() => {});
  }
  const toggle = pressKeys.find((k) => k.name === 'toggle');
  if (status) {
    for (const action of toggle.actions) {
      action.setState(Number(status.target_delay_ms) > 0 ? 1 : 0).catch(() => {});
    }
  }
}

await streamDeck.connect();
watcher.start();
