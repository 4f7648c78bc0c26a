// What each key does when pressed, from its settings, and how the status key looks; apart from the
// Stream Deck connection so that the plug-in's entry stays a thin layer of wiring.

import { DEFAULT_TOGGLE_SECONDS, MODE_COLORS, secondsSetting, statusView } from 'vornell-client';

// Defaults of the `seconds` setting when a key has none yet; DUMP without one uses vornell's own
// length (Settings tab, 10 s unless changed).
const DEFAULT_SECONDS = { delay: 30, raise: 10, lower: 10, toggle: DEFAULT_TOGGLE_SECONDS };

// Runs key `name` with its settings against the client; resolves to the status vornell answered.
export function pressAction(client, name, settings) {
  const seconds = secondsSetting(settings.seconds, DEFAULT_SECONDS[name]);
  switch (name) {
    case 'delay':
      return client.setDelay(seconds * 1000);
    case 'raise':
      return client.stepDelay(Math.abs(seconds) * 1000);
    case 'lower':
      return client.stepDelay(-Math.abs(seconds) * 1000);
    case 'toggle':
      return client.toggleDelay(seconds * 1000, { offWhenOn: settings.offWhenOn === true });
    case 'skip':
      return client.skip();
    case 'dump':
      // The server refuses a length outside 1 to 60 s, and the key shows an alert.
      return client.dump(seconds);
    default:
      return Promise.reject(new Error('unknown key ' + name));
  }
}

// The status key's title and background for a status (null: vornell not answering).
export function keyImage(status) {
  const view = statusView(status);
  return { title: view.title, mode: view.mode, image: svgDataUrl(modeSvg(view.mode)) };
}

// A 144 x 144 key face in the mode's colour; the title is drawn over it by Stream Deck.
export function modeSvg(mode) {
  const color = MODE_COLORS[mode] || MODE_COLORS.disconnected;
  const mark = mode === 'offline'
    ? '<path d="M52 52 L92 92 M92 52 L52 92" stroke="#fff" stroke-width="10" stroke-linecap="round" opacity=".35"/>'
    : '';
  return '<svg xmlns="http://www.w3.org/2000/svg" width="144" height="144" viewBox="0 0 144 144">' +
    '<rect width="144" height="144" rx="16" fill="' + color + '"/>' + mark + '</svg>';
}

export function svgDataUrl(svg) {
  return 'data:image/svg+xml;charset=utf8,' + encodeURIComponent(svg);
}
