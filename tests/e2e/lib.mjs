// Runs the real application under Xvfb against the demo service and follows it through its
// channel trace (test builds write one line per action, page event, page load and failed load).
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { demoRequest as request } from '../../demo/lib/client.mjs';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const APP = process.env.QIV_APP ?? path.join(ROOT, 'build-test', 'qiv-video-desktop');
export const ARTIFACTS = process.env.QIV_ARTIFACTS ?? path.join(ROOT, 'build-test', 'e2e-artifacts');
// The test build reaches the demo through this proxy and trusts this CA: fixed build settings.
export const PROXY_PORT = 47300;
export const CERT_DIR = '/tmp/qiv-demo-certs';
// The application's name on the session bus, which also names its desktop entry.
export const APP_ID = 'com.nadri.bemtaro.desktop';
// Hands a link to the desktop from standard input (harness/uri_opener.cpp).
export const URI_OPENER = process.env.QIV_URI_OPENER ?? path.join(ROOT, 'build-test', 'tests', 'e2e', 'harness', 'uri_opener');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(test, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await sleep(50);
  }
}

export async function startDemo(extraArgs = []) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qiv-e2e-demo-'));
  const ready = path.join(tmp, 'ready.json');
  const child = spawn(process.execPath, [path.join(ROOT, 'demo', 'server.mjs'), '--proxy-port',
    String(PROXY_PORT), '--cert-dir', CERT_DIR, '--ready-file', ready, ...extraArgs],
  { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (c) => { log += c; });
  child.stderr.on('data', (c) => { log += c; });
  await waitFor(() => fs.existsSync(ready) || child.exitCode !== null, 15000, 'the demo service');
  if (!fs.existsSync(ready)) throw new Error(`the demo service did not start:\n${log}`);
  return {
    log: () => log,
    // A request to the demo's test control under /__demo/, through its proxy; the JSON answer.
    control(method, pathname, body) {
      const args = ['-sS', '--fail', '--proxy', `http://127.0.0.1:${PROXY_PORT}`, '--cacert', path.join(CERT_DIR, 'ca.pem'),
        '-X', method, `https://qiv.test${pathname}`];
      if (body !== undefined) args.push('-H', 'Content-Type: application/json', '--data', JSON.stringify(body));
      return new Promise((resolve, reject) => execFile('curl', args, (err, stdout) => (err ? reject(err) : resolve(JSON.parse(stdout)))));
    },
    async stop() {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
      fs.rmSync(tmp, { recursive: true, force: true });
    },
  };
}

// Xvfb picks a free display itself and writes its number to a pipe, so runs that start at the
// same time never share a display. Two servers that start at the same moment can still both
// take one number and the second then exits: it is started again and picks another.
async function launchXvfb() {
  for (let attempt = 1; ; attempt += 1) {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x900x24', '-nolisten', 'tcp', '-noreset'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let written = '';
    xvfb.stdio[3].on('data', (c) => { written += c; });
    // On a loaded machine the number and the socket can be late; a server that gives neither in
    // time is ended and replaced, never left running under the test.
    try {
      await waitFor(() => /^\d+\n/.test(written) || xvfb.exitCode !== null, 30000, 'Xvfb');
      if (/^\d+\n/.test(written)) {
        const n = Number.parseInt(written, 10);
        await waitFor(() => fs.existsSync(`/tmp/.X11-unix/X${n}`) || xvfb.exitCode !== null, 30000, 'the Xvfb socket');
        if (xvfb.exitCode === null) return { xvfb, n };
      }
      throw new Error(`Xvfb did not start (exit ${xvfb.exitCode})`);
    } catch (err) {
      if (xvfb.exitCode === null) xvfb.kill('SIGKILL');
      if (attempt === 3) throw err;
    }
  }
}

// The compositing manager's fill of the root window, where the bare server shows black.
const COMPOSITED_ROOT = [128, 128, 128];

// `composited`: a desktop as a user has it, a window manager (openbox) with a compositing
// manager (xcompmgr), both from Debian; otherwise the bare server.
export async function startDisplay({ composited = false } = {}) {
  const { xvfb, n } = await launchXvfb();
  const desktop = [];
  if (composited) {
    const env = { ...process.env, DISPLAY: `:${n}` };
    const start = (command, args) => {
      const child = spawn(command, args, { env, stdio: 'ignore' });
      desktop.push(child);
      return child;
    };
    const openbox = start('openbox', ['--sm-disable']);
    await waitFor(async () => openbox.exitCode !== null || /window id #/.test(await new Promise((resolve) => execFile('xprop',
      ['-display', `:${n}`, '-root', '_NET_SUPPORTING_WM_CHECK'], (err, out) => resolve(err ? '' : out)))), 15000, 'openbox');
    const xcompmgr = start('xcompmgr', []);
    let root = [];
    await waitFor(async () => xcompmgr.exitCode !== null || String(root = await pixel(`:${n}`, 0, 0)) === String(COMPOSITED_ROOT), 15000,
      () => `xcompmgr painting the root window (seen ${JSON.stringify(root)})`);
    if (openbox.exitCode !== null || xcompmgr.exitCode !== null) throw new Error('the window manager or the compositing manager ended');
  }
  return {
    display: `:${n}`,
    composited,
    screenshot(file) {
      fs.mkdirSync(path.dirname(file), { recursive: true });
      return new Promise((resolve, reject) => execFile('import', ['-display', `:${n}`, '-window', 'root', file],
        (err) => (err ? reject(err) : resolve(file))));
    },
    // A screenshot once the screen has stopped changing: two captures in a row with the same
    // pixels.
    async settledScreenshot(file, timeoutMs = 15000) {
      const pixels = () => new Promise((resolve, reject) => execFile('import',
        ['-display', `:${n}`, '-window', 'root', '-depth', '8', 'rgb:-'],
        { encoding: 'buffer', maxBuffer: 64 * 1024 * 1024 }, (err, out) => (err ? reject(err) : resolve(out))));
      let last = await pixels();
      let captures = 1;
      await waitFor(async () => {
        const now = await pixels();
        captures += 1;
        const same = now.equals(last);
        last = now;
        return same;
      }, timeoutMs, () => `the screen to settle (${captures} captures, each different)`);
      return this.screenshot(file);
    },
    async stop() {
      for (const child of desktop) if (child.exitCode === null) child.kill('SIGTERM');
      xvfb.kill('SIGTERM');
      await new Promise((r) => (xvfb.exitCode !== null ? r() : xvfb.once('exit', r)));
    },
  };
}

// A fresh user: home, runtime folder and a D-Bus session of its own, with a download folder
// named in user-dirs.dirs as a desktop session names it.
export function makeUser() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qiv-e2e-home-'));
  const runtime = path.join(home, 'run');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const downloads = path.join(home, 'Downloads');
  fs.mkdirSync(downloads);
  fs.mkdirSync(path.join(home, '.config'));
  fs.writeFileSync(path.join(home, '.config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
  return {
    home,
    runtime,
    downloads,
    bus: null,
    env(display) {
      const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: runtime, DISPLAY: display, GDK_BACKEND: 'x11',
        WEBKIT_DISABLE_DMABUF_RENDERER: '1', LIBGL_ALWAYS_SOFTWARE: '1', NO_AT_BRIDGE: '1' };
      for (const key of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS']) delete env[key];
      // Where GLib looks by default anyway; named, because the session bus looks for the user's
      // own services there and takes the home folder from the user database, not from HOME.
      env.XDG_DATA_HOME = path.join(home, '.local', 'share');
      if (this.bus) env.DBUS_SESSION_BUS_ADDRESS = this.bus.address;
      return env;
    },
    remove() {
      if (this.bus) try { process.kill(-this.bus.child.pid, 'SIGTERM'); } catch { /* already gone */ }
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

// The user's session bus, as a desktop session starts one in the runtime folder: it starts the
// services of the user's home (with the display's environment), and every program started
// with `user.env()` from now on shares it, as the programs of one desktop session do (without
// it each launch runs in a bus of its own). Its lines hold what the programs it starts write.
// Stopped with the user.
export async function startSessionBus(user, display) {
  fs.mkdirSync(path.join(user.home, '.local', 'share', 'dbus-1', 'services'), { recursive: true });
  const address = `unix:path=${path.join(user.runtime, 'bus')}`;
  const bus = launchProgram('dbus-daemon', ['--session', '--nofork', `--address=${address}`, '--print-address=1'],
    user.env(display));
  await waitFor(() => bus.lines.some((l) => l.startsWith(address)) || bus.child.exitCode !== null, 10000,
    () => `the session bus at ${address}; it wrote:\n${bus.lines.join('\n')}`);
  if (bus.child.exitCode !== null) throw new Error(`the session bus did not start:\n${bus.lines.join('\n')}`);
  user.bus = { ...bus, address };
  return user.bus;
}

// Makes the handler of the scheme `scheme` the default in the user's home.
function setDefaultHandler(user, scheme, entry) {
  const list = path.join(user.home, '.config', 'mimeapps.list');
  const text = fs.existsSync(list) ? fs.readFileSync(list, 'utf8') : '[Default Applications]\n';
  fs.writeFileSync(list, `${text}x-scheme-handler/${scheme}=${entry}\n`);
}

// The application registered in the user's home as `scripts/run-demo.sh` registers it: its
// desktop entry (activatable on the session bus, named after the bus name) for the deep-link
// scheme, and the bus's service file that starts this build for a link or a raise.
export function registerApp(user) {
  const applications = path.join(user.home, '.local', 'share', 'applications');
  const services = path.join(user.home, '.local', 'share', 'dbus-1', 'services');
  fs.mkdirSync(applications, { recursive: true });
  fs.mkdirSync(services, { recursive: true });
  const entry = fs.readFileSync(path.join(ROOT, 'packaging', `${APP_ID}.desktop`), 'utf8');
  fs.writeFileSync(path.join(applications, `${APP_ID}.desktop`), entry.replace(/^Exec=.*$/m, `Exec=${APP} %u`));
  fs.writeFileSync(path.join(services, `${APP_ID}.service`),
    `[D-BUS Service]\nName=${APP_ID}\nExec=${APP} --gapplication-service\n`);
  setDefaultHandler(user, 'com.bemtaro.mobile', `${APP_ID}.desktop`);
}

// A program in a process group of its own (stopping it ends its session bus with it), its
// output collected line by line.
export function launchProgram(command, args, env) {
  const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const lines = [];
  let partial = '';
  const take = (chunk) => {
    partial += chunk;
    const parts = partial.split('\n');
    partial = parts.pop();
    lines.push(...parts);
  };
  child.stdout.on('data', take);
  child.stderr.on('data', take);
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  return {
    child,
    exited,
    lines,
    // Waits until `times` lines (at least) equal the line.
    waitForLine(line, timeoutMs = 30000, times = 1) {
      return waitFor(() => lines.filter((l) => l === line).length >= times, timeoutMs,
        () => `"${line}" ${times} time(s); seen:\n${lines.slice(-40).join('\n')}`);
    },
    async stop() {
      try { process.kill(-child.pid, 'SIGTERM'); } catch { /* already gone */ }
      return exited;
    },
  };
}

// A stand-in for the system browser, registered in the user's home as the handler of http and
// https links (a desktop entry for x-scheme-handler/http and https, made the default in
// mimeapps.list), so that the application's real road through GIO reaches it. It records each
// link it is given, one a line, and walks a sign-in on the demo's hosts on to the deep link it
// ends on, which the system hands to the application: the app's desktop entry is registered for
// its scheme too (tests/e2e/stand-in-browser.mjs). Install it before the application starts.
export function installStandInBrowser(user) {
  const log = path.join(user.home, 'stand-in-browser.log');
  const program = path.join(ROOT, 'tests', 'e2e', 'stand-in-browser.mjs');
  const applications = path.join(user.home, '.local', 'share', 'applications');
  registerApp(user);
  fs.writeFileSync(path.join(applications, 'stand-in-browser.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Stand-in browser', `Exec=${process.execPath} ${program} %u`,
    'NoDisplay=true', 'MimeType=x-scheme-handler/http;x-scheme-handler/https;', '',
  ].join('\n'));
  setDefaultHandler(user, 'http', 'stand-in-browser.desktop');
  setDefaultHandler(user, 'https', 'stand-in-browser.desktop');
  const opened = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);
  return {
    opened,
    // From now on the user leaves the browser alone: it records links and walks nothing.
    hold() { fs.writeFileSync(path.join(user.home, 'stand-in-browser.hold'), ''); },
    // Waits until the link has been opened `times` times (at least).
    waitForOpened(url, timeoutMs = 20000, times = 1) {
      return waitFor(() => opened().filter((u) => u === url).length >= times, timeoutMs,
        () => `the browser to open ${url} ${times} time(s); it opened:\n${opened().join('\n')}`);
    },
  };
}

// The application, followed through its channel trace: on the session bus the environment
// names, else in a D-Bus session of its own.
export function launchApp(env, args = [], executable = APP) {
  const program = env.DBUS_SESSION_BUS_ADDRESS ? launchProgram(executable, args, env)
    : launchProgram('dbus-run-session', ['--', executable, ...args], env);
  const { lines } = program;
  return {
    ...program,
    traces: () => lines.filter((l) => l.startsWith('qiv-trace: ')).map((l) => l.slice('qiv-trace: '.length)),
    has(trace) { return this.traces().includes(trace); },
    count(trace) { return this.traces().filter((t) => t === trace).length; },
    // Waits until the trace line has been written `times` times (at least).
    waitForTrace(trace, timeoutMs = 30000, times = 1) {
      return waitFor(() => this.count(trace) >= times, timeoutMs,
        () => `"${trace}" ${times} time(s); seen:\n${this.traces().join('\n')}\n${lines.slice(-20).join('\n')}`);
    },
  };
}

// Changes the demo's config (POST /__demo/config) the way the app reaches the demo.
export async function configureDemo(config) {
  const answer = await demoRequest('qiv.test', '/__demo/config',
    { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(config) });
  if (answer.status !== 200) throw new Error(`the demo refused ${JSON.stringify(config)}: ${answer.body}`);
}

// One running application with its demo service, display and user, for a `describe` block:
// set up before its tests and torn down after them. With `browser`, the user's stand-in browser
// is `run.browser`; with `bus`, the user has a session bus of its own (`startSessionBus`) that
// every launch shares; `prepare` configures the demo before the application starts and
// `prepareUser(user)` readies the user's home.
// `env` changes the application's environment (a value of undefined removes the variable).
// `composited` runs it on the composited desktop (startDisplay).
export function useApp({ before, after }, demoArgs = [], { browser = false, bus = false, prepare = null, prepareUser, env = {}, composited = false } = {}) {
  const run = {};
  before(async () => {
    run.demo = await startDemo(demoArgs);
    if (prepare) await prepare();
    run.screen = await startDisplay({ composited });
    run.user = makeUser();
    if (browser) run.browser = installStandInBrowser(run.user);
    if (bus) await startSessionBus(run.user, run.screen.display);
    await prepareUser?.(run.user);
    const appEnv = { ...run.user.env(run.screen.display), ...env };
    for (const [name, value] of Object.entries(appEnv)) if (value === undefined) delete appEnv[name];
    run.app = launchApp(appEnv);
  });
  after(async () => {
    await run.app?.stop();
    await run.screen?.stop();
    await run.demo?.stop();
    run.user?.remove();
  });
  return run;
}

export { waitFor };

// Waits until the file exists with its final size (a download lands by a rename, so the name
// appears only once the file is whole; the size check says so in the failure).
export function waitForFile(file, size, timeoutMs, context = () => '') {
  let seen = 'no file';
  return waitFor(() => {
    try {
      const now = fs.statSync(file).size;
      seen = `${now} bytes`;
      return now === size;
    } catch {
      return false;
    }
  }, timeoutMs, () => `${file} with ${size} bytes (${seen})${context()}`);
}

// Input as a person gives it, through the X server.
export function xdotool(display, ...args) {
  return new Promise((resolve, reject) => execFile('xdotool', args, { env: { ...process.env, DISPLAY: display } },
    (err, stdout) => (err ? reject(err) : resolve(stdout))));
}

const idsOf = (text) => text.split('\n').filter(Boolean);

// The application's visible top-level windows (its own and its dialogs), by their X class.
export async function appWindows(display) {
  return idsOf(await xdotool(display, 'search', '--onlyvisible', '--classname', 'qiv-video-desktop').catch(() => ''));
}

// The main window, once it is mapped.
export async function mainWindow(display) {
  return idsOf(await xdotool(display, 'search', '--sync', '--onlyvisible', '--name', '^Qiv Video$'))[0];
}

// Waits for a window of the application that is not among `known` (a dialog it opened).
export async function waitForNewWindow(display, known, timeoutMs = 20000) {
  let now = [];
  return waitFor(async () => {
    now = await appWindows(display);
    return now.find((id) => !known.includes(id));
  }, timeoutMs, () => `a new window (shown: ${now.join(' ') || 'none'}; before: ${known.join(' ')})`);
}

// Gives the window the keyboard focus and waits until the X server says it has it. (Without a
// window manager the focus otherwise follows the pointer.)
export async function focusWindow(display, id) {
  let seen = '';
  await xdotool(display, 'windowfocus', '--sync', id);
  await waitFor(async () => {
    seen = (await xdotool(display, 'getwindowfocus', '-f').catch(() => '')).trim();
    return seen === id;
  }, 5000, () => `window ${id} to have the focus (${seen || 'none'} has it)`);
}

// A key or chord to the window, once it has the focus.
export async function pressKey(display, id, key) {
  await focusWindow(display, id);
  await xdotool(display, 'key', '--clearmodifiers', key);
}

// The X primary selection, which a GTK text field claims when its text is selected.
function primarySelection(display) {
  return new Promise((resolve) => execFile('xclip', ['-o', '-selection', 'primary'],
    { env: { ...process.env, DISPLAY: display }, timeout: 2000 }, (err, stdout) => resolve(err ? '' : stdout)));
}

// Replaces the text of the focused field with `text` and waits until the field holds exactly
// that text: a key lost on the way fails here, with what the field held, not later.
export async function typeIntoField(display, text) {
  await xdotool(display, 'key', '--clearmodifiers', 'ctrl+a');
  await xdotool(display, 'type', '--delay', '20', text);
  let held = '';
  await waitFor(async () => {
    await xdotool(display, 'key', '--clearmodifiers', 'ctrl+a');
    held = await primarySelection(display);
    return held === text;
  }, 5000, () => `the field to hold "${text}" (it holds "${held}")`);
}

// The desktop file manager of the test's session bus: a stand-in that the bus starts from a
// service file in the user's home and that records each call. Install it before the launch.
export function installFileManager(user) {
  const standin = process.env.QIV_FILE_MANAGER_STANDIN
    ?? path.join(ROOT, 'build-test', 'tests', 'e2e', 'harness', 'file_manager_standin');
  const services = path.join(user.home, '.local', 'share', 'dbus-1', 'services');
  const log = path.join(user.home, 'file-manager-calls.log');
  fs.mkdirSync(services, { recursive: true });
  fs.writeFileSync(path.join(services, 'org.freedesktop.FileManager1.service'),
    `[D-BUS Service]\nName=org.freedesktop.FileManager1\nExec=${standin} ${log}\n`);
  return { calls: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []) };
}

// A request to the demo service through its proxy, as the app makes it: {status, headers, body}.
export function demoRequest(host, pathAndQuery, options) {
  return request({ proxyPort: PROXY_PORT, ca: fs.readFileSync(path.join(CERT_DIR, 'ca.pem')) }, host, pathAndQuery, options);
}

// The requests the demo recorded, filtered as its control endpoint filters them.
export async function demoRequests(filters) {
  const res = await demoRequest('qiv.test', `/__demo/requests?${new URLSearchParams(filters)}`);
  return JSON.parse(res.body.toString('utf8'));
}

// The last surface the toolbar reported, with its box in window coordinates when it has one.
export function lastOverlay(app) {
  const line = app.traces().filter((t) => t.startsWith('overlay ')).at(-1);
  const [, mode, box] = /^overlay (\S+)(?: (\d+,\d+,\d+,\d+))? desktop-chrome$/.exec(line ?? '') ?? [];
  if (!mode) return null;
  const [x, y, width, height] = box ? box.split(',').map(Number) : [];
  return box ? { mode, x, y, width, height } : { mode };
}

// One pixel of the screen: its red, green and blue.
export function pixel(display, x, y) {
  return new Promise((resolve, reject) => execFile('import',
    ['-display', display, '-window', 'root', '-crop', `1x1+${x}+${y}`, '-depth', '8', 'rgb:-'],
    { encoding: 'buffer' }, (err, out) => (err ? reject(err) : resolve([...out.subarray(0, 3)]))));
}

export const brightness = ([r, g, b]) => (r + g + b) / 3;

// The window and where its views start on the screen. (xwininfo, as xdotool's geometry counts
// a window manager's frame twice.)
export async function windowPlace(display) {
  const id = await mainWindow(display);
  const info = await new Promise((resolve, reject) => execFile('xwininfo', ['-display', display, '-id', id],
    (err, out) => (err ? reject(err) : resolve(out))));
  const value = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)[1]);
  const height = value('Height');
  return { id, x: value('Absolute upper-left X'), y: value('Absolute upper-left Y') + height - 800, menuBar: height - 800 };
}

// A real click at a point of the window's views (logical pixels from their top left).
export async function clickAt(display, place, x, y) {
  await xdotool(display, 'mousemove', '--sync', String(place.x + x), String(place.y + y), 'click', '1');
}
