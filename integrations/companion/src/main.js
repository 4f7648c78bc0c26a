// The vornell connection for Bitfocus Companion: the Stream Deck plug-in's actions (set, raise, lower
// or arm the delay, skip to live, DUMP), feedbacks on the mode and the delay, and variables for the
// delay, mode, tail and dump count, all through vornell's local API.

import { InstanceBase, InstanceStatus, Regex, combineRgb, runEntrypoint } from '@companion-module/base';
import { DEFAULT_TOGGLE_SECONDS, MAX_DELAY_MS, StatusWatcher, VornellClient, secondsSetting, statusView } from 'vornell-client';

const MODES = [
  { id: 'offline', label: 'Offline (vornell not answering)' },
  { id: 'disconnected', label: 'No source' },
  { id: 'building', label: 'Building the delay' },
  { id: 'vornell', label: 'Delayed' },
  { id: 'live', label: 'Live (no delay)' },
  { id: 'ending', label: 'Ending (delayed tail still airing)' },
  { id: 'waiting', label: 'Waiting for the source' },
];

const secondsOption = (label, fallback, min = 0, max = MAX_DELAY_MS / 1000) => ({
  type: 'number', id: 'seconds', label, default: fallback, min, max, step: 1,
});

// What the module shows for a status (null: vornell not answering).
export function variablesFor(status) {
  const view = statusView(status);
  return {
    delay: status ? Math.round((Number(status.target_delay_ms) || 0) / 1000) : 0,
    mode: view.mode,
    tail: status ? Math.ceil((Number(status.tail_remaining_ms) || 0) / 1000) : 0,
    dump_count: status ? Number(status.dump_count) || 0 : 0,
    status_text: view.title.replace('\n', ' '),
  };
}

export class VornellInstance extends InstanceBase {
  async init(config) {
    this.status = null;
    this.setActionDefinitions(this.actions());
    this.setFeedbackDefinitions(this.feedbacks());
    this.setVariableDefinitions([
      { variableId: 'delay', name: 'Delay (seconds)' },
      { variableId: 'mode', name: 'Mode: offline, disconnected, building, vornell, live, ending or waiting' },
      { variableId: 'tail', name: 'Delayed tail still to air after the encoder stopped (seconds)' },
      { variableId: 'dump_count', name: 'DUMPs so far' },
      { variableId: 'status_text', name: 'Status as a key would show it' },
    ]);
    await this.configUpdated(config);
  }

  async configUpdated(config) {
    this.config = config;
    if (this.watcher) this.watcher.stop();
    this.client = new VornellClient({ host: config.host || '127.0.0.1', port: Number(config.port) || 3000, token: config.token });
    this.updateStatus(InstanceStatus.Connecting);
    this.watcher = new StatusWatcher(this.client, {
      onStatus: (status) => {
        this.updateStatus(InstanceStatus.Ok);
        this.show(status);
      },
      onOffline: (err) => {
        this.updateStatus(InstanceStatus.ConnectionFailure, err.message);
        this.show(null);
      },
    });
    this.watcher.start();
  }

  async destroy() {
    if (this.watcher) this.watcher.stop();
  }

  getConfigFields() {
    return [
      { type: 'textinput', id: 'host', label: 'vornell host', width: 8, default: '127.0.0.1', regex: Regex.HOSTNAME },
      { type: 'number', id: 'port', label: 'Port', width: 4, default: 3000, min: 1, max: 65535 },
      {
        type: 'textinput', id: 'token', label: 'Token (only for a listener that asks for one)', width: 12, default: '',
      },
    ];
  }

  show(status) {
    this.status = status;
    this.setVariableValues(variablesFor(status));
    this.checkFeedbacks('mode', 'delay');
  }

  // Runs a request; a failure is logged and reported to Companion, which marks the button.
  async run(what, request) {
    try {
      const status = await request();
      this.show(status);
    } catch (err) {
      this.log('warn', what + ': ' + err.message);
      throw err;
    }
  }

  actions() {
    const c = () => this.client;
    return {
      delay: {
        name: 'Set delay',
        options: [secondsOption('Seconds (0 to 300)', 30)],
        callback: (a) => this.run('delay', () => c().setDelay(secondsSetting(a.options.seconds, 30) * 1000)),
      },
      raise: {
        name: 'Raise delay by',
        options: [secondsOption('Seconds', 10)],
        callback: (a) => this.run('raise', () => c().stepDelay(Math.abs(secondsSetting(a.options.seconds, 10)) * 1000)),
      },
      lower: {
        name: 'Lower delay by',
        options: [secondsOption('Seconds', 10)],
        callback: (a) => this.run('lower', () => c().stepDelay(-Math.abs(secondsSetting(a.options.seconds, 10)) * 1000)),
      },
      toggle: {
        name: 'Toggle delay (arms at 0, like the hotkey)',
        options: [
          secondsOption('Seconds to arm', DEFAULT_TOGGLE_SECONDS),
          { type: 'checkbox', id: 'offWhenOn', label: 'Switch a set delay off', default: false },
        ],
        callback: (a) => this.run('toggle', () => c().toggleDelay(
          secondsSetting(a.options.seconds, DEFAULT_TOGGLE_SECONDS) * 1000, { offWhenOn: a.options.offWhenOn === true })),
      },
      skip: {
        name: 'Skip to live',
        options: [],
        callback: () => this.run('skip', () => c().skip()),
      },
      dump: {
        name: 'DUMP',
        options: [
          { type: 'checkbox', id: 'useSetting', label: 'Use the length set in vornell', default: true },
          { ...secondsOption('Seconds (1 to 60)', 10, 1, 60), isVisible: (o) => !o.useSetting },
        ],
        callback: (a) => this.run('dump', () => c().dump(
          a.options.useSetting === false ? secondsSetting(a.options.seconds, 10) : undefined)),
      },
    };
  }

  feedbacks() {
    return {
      mode: {
        type: 'boolean',
        name: 'Mode is',
        defaultStyle: { bgcolor: combineRgb(30, 142, 62), color: combineRgb(255, 255, 255) },
        options: [{ type: 'dropdown', id: 'mode', label: 'Mode', default: 'live', choices: MODES }],
        callback: (fb) => statusView(this.status).mode === fb.options.mode,
      },
      delay: {
        type: 'boolean',
        name: 'Delay compared to',
        defaultStyle: { bgcolor: combineRgb(124, 77, 255), color: combineRgb(255, 255, 255) },
        options: [
          {
            type: 'dropdown', id: 'op', label: 'Is', default: 'ge',
            choices: [{ id: 'eq', label: 'equal to' }, { id: 'ge', label: 'at least' }, { id: 'le', label: 'at most' }],
          },
          secondsOption('Seconds', 1),
        ],
        callback: (fb) => {
          if (!this.status) return false;
          const delay = (Number(this.status.target_delay_ms) || 0) / 1000;
          const n = Number(fb.options.seconds) || 0;
          if (fb.options.op === 'eq') return delay === n;
          if (fb.options.op === 'le') return delay <= n;
          return delay >= n;
        },
      },
    };
  }
}

runEntrypoint(VornellInstance, []);
