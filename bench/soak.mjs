// The soak benchmark's driver (bench/soak_bench.sh runs it): the application through N searches
// from its toolbar and N openings and closings of the downloads panel, the minimal WebKitGTK
// program (one view, and the window's three-view shape) through the same search pages, and the
// PSS of every process of each after 10 and after N, side by side.
//
//   node bench/soak.mjs APP MINIMAL PAGES SURFACES
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import {
  CERT_DIR, PROXY_PORT, launchApp, makeUser, mainWindow, startDemo, startDisplay, waitFor, xdotool,
} from '../tests/e2e/lib.mjs';

const [app, minimal, pagesArg, surfacesArg] = process.argv.slice(2);
const pages = Number(pagesArg);
const surfaces = Number(surfacesArg);
const FIRST = 10;
const SETTLE_MS = 3000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const searchUrl = (i) => `https://qiv.test/?search=soak+${i}&page=1`;

// The parent of every process (one snapshot of /proc).
function parents() {
  const parent = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  return parent;
}

// `root` and every process below it, in start order.
function descendants(root, parent = parents()) {
  const found = [root];
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, ppid] of parent) {
      if (!found.includes(pid) && found.includes(ppid)) { found.push(pid); grew = true; }
    }
  }
  return found.sort((a, b) => a - b);
}

const comm = (pid) => { try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return 'gone'; } };
function rollup(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? 0);
    return { pss: field('Pss'), anon: field('Pss_Anon') };
  } catch {
    return { pss: 0, anon: 0 };
  }
}

// The program (the session's child that is not the bus) and every process under it, named:
// "own" for the program, the others by their command and their place in start order.
function snapshot(sessionPid) {
  const parent = parents();
  const program = [...parent].find(([pid, ppid]) => ppid === sessionPid && comm(pid) !== 'dbus-daemon')?.[0];
  if (!program) throw new Error('the program is gone');
  const seen = new Map();
  const out = {};
  for (const pid of descendants(program, parent)) {
    let name = pid === program ? 'own' : comm(pid);
    if (name === 'gone') continue;
    const n = (seen.get(name) ?? 0) + 1;
    seen.set(name, n);
    if (pid !== program) name = `${name}#${n}`;
    out[name] = { pid, ...rollup(pid) };
  }
  return out;
}

async function settled(sessionPid) {
  await sleep(SETTLE_MS);
  return snapshot(sessionPid);
}

const rows = [];
function record(program, what, count, first, last) {
  const names = [...new Set([...Object.keys(first), ...Object.keys(last)])];
  let a = 0;
  let b = 0;
  let anon = 0;
  for (const name of names) {
    const x = first[name]?.pss ?? 0;
    const y = last[name]?.pss ?? 0;
    const grown = (last[name]?.anon ?? 0) - (first[name]?.anon ?? 0);
    a += x;
    b += y;
    anon += grown;
    rows.push({ program, what, name, x, y, anon: grown, count });
  }
  rows.push({ program, what, name: 'total', x: a, y: b, anon, count });
}

function print() {
  const mib = (k) => (k / 1024).toFixed(1);
  console.log(`\nPSS in MiB after ${FIRST} and after N; growth per 100 = (after N - after ${FIRST}) / (N - ${FIRST}) * 100;`);
  console.log('anon = the growth of the anonymous part alone, which shared libraries of other programs on the machine do not move');
  console.log(`${'program'.padEnd(9)} ${'driven by'.padEnd(10)} ${'process'.padEnd(20)} ${'N'.padStart(5)} ${`@${FIRST}`.padStart(8)} ${'@N'.padStart(8)} ${'growth'.padStart(8)} ${'per 100'.padStart(8)} ${'anon'.padStart(8)}`);
  for (const r of rows) {
    const per = r.count > FIRST ? ((r.y - r.x) / (r.count - FIRST)) * 100 : 0;
    console.log(`${r.program.padEnd(9)} ${r.what.padEnd(10)} ${r.name.padEnd(20)} ${String(r.count).padStart(5)} ${mib(r.x).padStart(8)} ${mib(r.y).padStart(8)} ${mib(r.y - r.x).padStart(8)} ${mib(per).padStart(8)} ${mib(r.anon).padStart(8)}`);
  }
  printAims(mib);
}

// The aims, from the rows of this run: the application's own process over the pages at most 10 MiB,
// each of its web processes no more than the minimal program's, the surfaces at most 10 MiB in all.
function printAims(mib) {
  const growth = (program, what, name) => {
    const r = rows.find((row) => row.program === program && row.what === what && row.name === name);
    return r ? r.y - r.x : null;
  };
  const aim = (what, value, limit) => {
    if (value === null || limit === null) return;
    console.log(`${what.padEnd(52)} ${mib(value).padStart(8)} MiB  aim <= ${mib(limit).padStart(6)} MiB  ${value <= limit ? 'ok' : 'over'}`);
  };
  console.log('');
  aim('app own process, pages', growth('app', 'pages', 'own'), 10 * 1024);
  const minimalWeb = growth('minimal', 'pages', 'WebKitWebProces#1');
  for (const r of rows.filter((row) => row.program === 'app' && row.what === 'pages' && row.name.startsWith('WebKitWebProces'))) {
    aim(`app ${r.name}, pages (minimal's web process)`, r.y - r.x, minimalWeb);
  }
  aim('app, surfaces, all processes', growth('app', 'surfaces', 'total'), 10 * 1024);
}

// The application in a fresh home, up and showing its first page in all three views.
async function startApp(screen) {
  const user = makeUser();
  const run = launchApp(user.env(screen.display), [], app);
  await run.waitForTrace('action content-ready main', 60000);
  await run.waitForTrace('action local-ready desktop-chrome', 60000);
  await run.waitForTrace('action local-ready desktop-sidebar', 60000);
  const id = await mainWindow(screen.display);
  const shell = await xdotool(screen.display, 'getwindowgeometry', '--shell', id);
  const value = (name) => Number(new RegExp(`${name}=(\\d+)`).exec(shell)[1]);
  const place = { id, x: value('X'), y: value('Y') + value('HEIGHT') - 800 };
  await xdotool(screen.display, 'windowfocus', '--sync', id);
  return { run, user, place };
}

async function stopApp({ run, user }) {
  await run.stop();
  user.remove();
}

async function appSearches(screen) {
  const started = await startApp(screen);
  const { run, place } = started;
  const { display } = screen;
  let first;
  for (let i = 1; i <= pages; i += 1) {
    const commands = run.count('event qiv-video-desktop-command desktop-chrome');
    await xdotool(display, 'windowfocus', '--sync', place.id);
    await xdotool(display, 'key', '--clearmodifiers', 'ctrl+k');
    await run.waitForTrace('event qiv-video-desktop-command desktop-chrome', 10000, commands + 1);
    const page = `page /?search=soak+${i}&page=1 main`;
    const ready = run.count('action content-ready main');
    await xdotool(display, 'type', '--delay', '5', `soak ${i}`);
    await xdotool(display, 'key', 'Return');
    await run.waitForTrace(page, 30000);
    await run.waitForTrace('action content-ready main', 30000, ready + 1);
    await xdotool(display, 'key', 'Escape');
    if (i === FIRST) first = await settled(run.child.pid);
    if (i % 50 === 0 || process.env.QIV_SOAK_VERBOSE) process.stderr.write(`app: ${i} searches\n`);
  }
  const last = await settled(run.child.pid);
  record('app', 'pages', pages, first, last);
  await stopApp(started);
}

async function appSurfaces(screen) {
  const started = await startApp(screen);
  const { run, place } = started;
  const { display } = screen;
  const layout = (h) => `layout ${h} desktop-chrome`;
  let first;
  for (let i = 1; i <= surfaces; i += 1) {
    const opened = run.count(layout(800));
    // The pointer comes from the page each time, so every move is a real one.
    await xdotool(display, 'mousemove', '--sync', String(place.x + 640), String(place.y + 400));
    await xdotool(display, 'mousemove', '--sync', String(place.x + 1249), String(place.y + 28), 'click', '1');
    await run.waitForTrace(layout(800), 10000, opened + 1);
    const closed = run.count(layout(56));
    await xdotool(display, 'key', '--clearmodifiers', 'Escape');
    await run.waitForTrace(layout(56), 10000, closed + 1);
    if (i === FIRST) first = await settled(run.child.pid);
    if (i % 50 === 0 || process.env.QIV_SOAK_VERBOSE) process.stderr.write(`app: ${i} surfaces\n`);
  }
  const last = await settled(run.child.pid);
  record('app', 'surfaces', surfaces, first, last);
  await stopApp(started);
}

async function minimalPages(screen, kind) {
  const user = makeUser();
  const args = [minimal, 'https://qiv.test/', `http://127.0.0.1:${PROXY_PORT}`, path.join(CERT_DIR, 'server.pem'), 'qiv.test', '--follow-stdin'];
  if (kind !== 'minimal') args.push('--three-views');
  if (kind === 'gestures') args.push('--gestures');
  if (kind.startsWith('actions')) args.push('--actions', kind.slice('actions'.length));
  const child = spawn('dbus-run-session', ['--', ...args], { env: user.env(screen.display), stdio: ['pipe', 'pipe', 'pipe'], detached: true });
  let loads = 0;
  let out = '';
  child.stdout.on('data', (c) => {
    out += c;
    loads = out.split('\n').filter((l) => l.startsWith('minimal-webview: load finished')).length;
  });
  child.stderr.on('data', (c) => { out += c; });
  const waitLoads = (n) => waitFor(() => loads >= n || child.exitCode !== null, 30000, () => `${kind}: load ${n}; output:\n${out.slice(-2000)}`);
  await waitLoads(1);
  let first;
  for (let i = 1; i <= pages; i += 1) {
    child.stdin.write(`${searchUrl(i)}\n`);
    await waitLoads(i + 1);
    if (child.exitCode !== null) throw new Error(`${kind} ended:\n${out}`);
    if (i === FIRST) first = await settled(child.pid);
  }
  const last = await settled(child.pid);
  record(kind, 'pages', pages, first, last);
  try { process.kill(-child.pid, 'SIGTERM'); } catch { /* gone */ }
  await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
  user.remove();
}

const demo = await startDemo();
const screen = await startDisplay();
// QIV_SOAK_PROGRAMS narrows the run, e.g. to "app" while looking into the application alone;
// "actions0" and "actions50" (not run by default) are the shape whose page then asks for three
// refused navigations 0 or 50 ms apart, as the application's pages send their actions.
const programs = (process.env.QIV_SOAK_PROGRAMS ?? 'minimal shape gestures app').split(/\s+/);
try {
  if (pages > 0) {
    if (programs.includes('minimal')) await minimalPages(screen, 'minimal');
    if (programs.includes('shape')) await minimalPages(screen, 'shape');
    if (programs.includes('gestures')) await minimalPages(screen, 'gestures');
    for (const kind of ['actions0', 'actions50']) if (programs.includes(kind)) await minimalPages(screen, kind);
    if (programs.includes('app')) await appSearches(screen);
  }
  if (surfaces > 0 && programs.includes('app')) await appSurfaces(screen);
  print();
} finally {
  await screen.stop();
  await demo.stop();
}
