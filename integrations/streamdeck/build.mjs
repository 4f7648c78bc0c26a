// Lays out the plug-in folder Stream Deck runs, and with --pack checks it with Elgato's CLI and packs
// it into the file a streamer double-clicks:
//
//   node build.mjs --app-id ID --out DIR [--pack]
//
// makes DIR/UUID.sdPlugin (UUID: the reverse-DNS application id in lower case, since Stream Deck takes
// only lower-case ids) and, with --pack, DIR/ID.streamDeckPlugin. The folder holds the manifest with
// the id filled in, the key code in bin/, the property inspector, the images, and the run-time
// packages (the SDK, its WebSocket client, the shared vornell client) copied from node_modules, so the
// folder runs as it is, on the Node.js that Stream Deck brings, without a bundler.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { modeSvg } from './src/keys.js';

const here = path.dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const args = { pack: false };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--app-id') args.appId = argv[++i];
    else if (argv[i] === '--out') args.out = argv[++i];
    else if (argv[i] === '--pack') args.pack = true;
    else throw new Error('unknown argument ' + argv[i]);
  }
  if (!args.appId || !args.out) throw new Error('usage: node build.mjs --app-id ID --out DIR [--pack]');
  return args;
}

export function pluginUuid(appId) {
  const uuid = appId.toLowerCase();
  if (!/^[a-z0-9-]+(\.[a-z0-9-]+)+$/.test(uuid)) throw new Error('not a reverse-DNS id: ' + appId);
  return uuid;
}

// Key faces: the action's symbol on the colour of the mode it leads to.
const GLYPHS = {
  delay: ['vornell', 'SET'], raise: ['vornell', '+'], lower: ['vornell', '−'], toggle: ['disconnected', '⏻'],
  'toggle-on': ['vornell', '⏻'], skip: ['live', '⏭'], dump: ['ending', 'DUMP'], status: ['disconnected', ''],
};

function glyphSvg(mode, text, size) {
  const base = modeSvg(mode).replace(/width="144" height="144"/, 'width="' + size + '" height="' + size + '"');
  if (!text) return base;
  const font = text.length > 2 ? 34 : 64;
  return base.replace('</svg>', '<text x="72" y="' + (72 + font * 0.35) + '" font-family="sans-serif" font-size="' +
    font + '" font-weight="700" fill="#fff" text-anchor="middle">' + text + '</text></svg>');
}

function writeImages(dir) {
  const put = (rel, svg) => {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    fs.writeFileSync(path.join(dir, rel + '.svg'), svg);
  };
  const logoSvg = path.join(here, '../../frontend/art/vornell-logo.svg');
  put('imgs/plugin/category-icon', fs.readFileSync(logoSvg, 'utf8'));
  // Stream Deck takes only PNG for the plug-in's own icon (288 px, twice that for @2x), rendered
  // like the program's icons with rsvg-convert.
  for (const [suffix, size] of [['', 288], ['@2x', 576]]) {
    execFileSync('rsvg-convert', ['-w', String(size), '-h', String(size), '-o',
      path.join(dir, 'imgs/plugin/marketplace' + suffix + '.png'), logoSvg]);
  }
  for (const name of ['delay', 'raise', 'lower', 'toggle', 'skip', 'dump', 'status']) {
    const [mode, text] = GLYPHS[name];
    put('imgs/actions/' + name + '/icon', glyphSvg(mode, text, 40));
    put('imgs/actions/' + name + '/key', glyphSvg(mode, text, 144));
  }
  put('imgs/actions/toggle/key-on', glyphSvg(...GLYPHS['toggle-on'], 144));
}

// The packages the plug-in needs at run time (npm's production tree), copied with links resolved.
function copyRuntimePackages(dest) {
  const listing = execFileSync('npm', ['ls', '--omit=dev', '--all', '--parseable'], { cwd: here, encoding: 'utf8' });
  for (const dir of listing.split('\n').map((l) => l.trim()).filter(Boolean)) {
    if (path.resolve(dir) === here) continue;
    // A linked package (the shared client) is listed by its real folder; it sits in node_modules by name.
    const name = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8')).name;
    const rel = dir.includes(path.sep + 'node_modules' + path.sep)
      ? dir.slice(dir.lastIndexOf(path.sep + 'node_modules' + path.sep) + 1)
      : path.join('node_modules', name);
    fs.cpSync(dir, path.join(dest, rel), {
      recursive: true,
      dereference: true,
      // Type declarations and source maps are for editors, not for Stream Deck's Node.js.
      filter: (src) => !src.slice(dir.length).includes(path.sep + 'node_modules') && !/\.(d\.ts|map)$/.test(src),
    });
  }
}

export function layOut(appId, out) {
  const uuid = pluginUuid(appId);
  const dir = path.join(out, uuid + '.sdPlugin');
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(path.join(dir, 'bin'), { recursive: true });
  const manifest = fs.readFileSync(path.join(here, 'plugin/manifest.json'), 'utf8').replaceAll('@UUID@', uuid);
  fs.writeFileSync(path.join(dir, 'manifest.json'), manifest);
  fs.cpSync(path.join(here, 'plugin/ui'), path.join(dir, 'ui'), { recursive: true });
  for (const file of fs.readdirSync(path.join(here, 'src'))) {
    fs.copyFileSync(path.join(here, 'src', file), path.join(dir, 'bin', file));
  }
  fs.writeFileSync(path.join(dir, 'bin/package.json'), '{ "type": "module" }\n');
  writeImages(dir);
  copyRuntimePackages(dir);
  return { uuid, dir };
}

// Elgato's CLI; --no-update-check keeps it from fetching newer schemas (it checks against the ones
// installed with it).
export function streamdeckCli(args, options = {}) {
  const cli = path.join(here, 'node_modules/@elgato/cli/bin/streamdeck.mjs');
  return execFileSync(process.execPath, [cli, ...args, '--no-update-check'], { encoding: 'utf8', ...options });
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = parseArgs(process.argv.slice(2));
  const out = path.resolve(args.out);
  fs.mkdirSync(out, { recursive: true });
  const { uuid, dir } = layOut(args.appId, out);
  console.log('plug-in folder: ' + dir);
  if (args.pack) {
    streamdeckCli(['validate', dir], { stdio: 'inherit' });
    streamdeckCli(['pack', dir, '--output', out, '--force', '--no-file-list'], { stdio: 'inherit' });
    const packed = path.join(out, uuid + '.streamDeckPlugin');
    const named = path.join(out, args.appId + '.streamDeckPlugin');
    if (packed !== named) fs.renameSync(packed, named);
    console.log('plug-in: ' + named);
  }
}
