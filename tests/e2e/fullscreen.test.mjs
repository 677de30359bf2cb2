// The content page as a viewer uses it: the demo's player goes full screen from a real click on
// its control and fills the whole window, and Escape or the control bring the toolbar and the
// sidebar back. Then each web process of the running window is killed: the content page comes
// back through recovery, and the toolbar and the sidebar load again and take real clicks.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { ARTIFACTS, clickAt, pixel, pressKey, useApp, waitFor, windowPlace } from './lib.mjs';

// Places in the window's views (1280 × 800 below the menu bar), in logical pixels: the player's
// full-screen control on the video page, and the same control once the player fills the window.
const CONTROL = { x: 285, y: 527 };
const CONTROL_FULL_SCREEN = { x: 26, y: 774 };
// Points where the toolbar, the sidebar and the page's far corner lie in the usual layout.
const PROBES = [[600, 20], [100, 400], [1220, 700]];
// The toolbar's reload button and the sidebar's "Popular" row.
const RELOAD = { x: 136, y: 28 };
const POPULAR = { x: 100, y: 147 };

const shot = (screen, name) => screen.settledScreenshot(path.join(ARTIFACTS, name));

// The player's blue gradient, which the full-screen player spreads over the whole window.
const isPlayer = ([r, , b]) => r < 110 && b > 200;

async function probeColours(display, place) {
  return Promise.all(PROBES.map(([x, y]) => pixel(display, place.x + x, place.y + y)));
}

async function waitForColours(display, place, test, what) {
  let seen = [];
  await waitFor(async () => {
    seen = await probeColours(display, place);
    return seen.every(test);
  }, 15000, () => `${what} (seen ${JSON.stringify(seen)})`);
}

// The web processes serving the application: the children named WebKitWebProcess of any
// process below the session the test started.
function webProcesses(root) {
  return new Promise((resolve, reject) => execFile('ps', ['-eo', 'pid=,ppid=,comm='], (err, out) => {
    if (err) return reject(err);
    const rows = out.trim().split('\n').map((l) => l.trim().split(/\s+/));
    const below = new Set([String(root)]);
    for (let grew = true; grew;) {
      grew = false;
      for (const [pid, ppid] of rows) if (below.has(ppid) && !below.has(pid)) { below.add(pid); grew = true; }
    }
    resolve(rows.filter(([pid, , comm]) => below.has(pid) && comm.startsWith('WebKitWebProces')).map(([pid]) => Number(pid)));
  }));
}

// The last layout trace: "fullscreen" while the content fills the window, else the toolbar's height.
function lastLayout(app) {
  const lines = app.traces().filter((t) => t.startsWith('layout ') && (t.endsWith(' main') || t.endsWith(' desktop-chrome')));
  return lines.length ? lines.at(-1).split(' ')[1] : null;
}

function waitForLayout(app, value) {
  return waitFor(() => lastLayout(app) === value, 15000, () => `the layout ${value} (last: ${lastLayout(app)})`);
}

describe('full-screen video and web processes that end', { timeout: 240000 }, () => {
  const run = useApp({ before, after }, ['--first-page', '/video/1']);
  let place;

  it('fills the window with the player and gives the toolbar and sidebar back on Escape and from the page', async () => {
    const { app, screen } = run;
    await app.waitForTrace('action content-ready main');
    await app.waitForTrace('action local-ready desktop-chrome');
    await app.waitForTrace('action local-ready desktop-sidebar');
    place = await windowPlace(screen.display);
    await shot(screen, 'fullscreen-before.png');
    assert.ok(!(await probeColours(screen.display, place)).some(isPlayer), 'the player sits in the page at first');

    for (const leave of ['Escape', 'the control']) {
      const reports = app.count('action content-fullscreen main');
      await clickAt(screen.display, place, CONTROL.x, CONTROL.y);
      // Without a window manager the engine enters full screen again only some 15 s after it
      // left (harness/fullscreen_trial.sh shows it with nothing of ours).
      await app.waitForTrace('action content-fullscreen main', 40000, reports + 1);
      await waitForLayout(app, 'fullscreen');
      // The content view alone fills the window: the player covers where the toolbar and the
      // sidebar were, up to the far corner, and where the window's menu bar was.
      await waitForColours(screen.display, place, isPlayer, 'the player over the whole window');
      let bar = [];
      await waitFor(async () => isPlayer(bar = await pixel(screen.display, place.x + 600, place.y - Math.ceil(place.menuBar / 2))), 15000,
        () => `the player where the menu bar was (seen ${JSON.stringify(bar)})`);
      if (leave === 'Escape') await shot(screen, 'fullscreen-on.png');

      if (leave === 'Escape') await pressKey(screen.display, place.id, 'Escape');
      else await clickAt(screen.display, place, CONTROL_FULL_SCREEN.x, CONTROL_FULL_SCREEN.y);
      await app.waitForTrace('action content-fullscreen main', 15000, reports + 2);
      await waitForLayout(app, '56');
      await waitForColours(screen.display, place, (c) => !isPlayer(c), 'the toolbar, sidebar and page back in place');
      assert.ok(!isPlayer(await pixel(screen.display, place.x + 600, place.y - Math.ceil(place.menuBar / 2))), 'the menu bar back in place');
      if (leave === 'Escape') await shot(screen, 'fullscreen-after-escape.png');
    }
  });

  it('brings the content page, the toolbar and the sidebar back after their web processes are killed', async () => {
    const { app, screen } = run;
    const processes = await webProcesses(run.app.child.pid);
    assert.ok(processes.length >= 2, `two web processes at least (found ${processes.join(' ')})`);
    const served = [];
    for (const pid of processes) {
      const before = { content: app.count('failure WebKitWebProcessTerminated 0 main'),
        chrome: app.count('process-ended crashed desktop-chrome'), sidebar: app.count('process-ended crashed desktop-sidebar'),
        pages: app.count('page /video/1 main'), chromeReady: app.count('action local-ready desktop-chrome'),
        sidebarReady: app.count('action local-ready desktop-sidebar') };
      process.kill(pid, 'SIGKILL');
      // Which view the process served shows in what the window reports next.
      const view = await waitFor(() => {
        if (app.count('failure WebKitWebProcessTerminated 0 main') > before.content) return 'content';
        if (app.count('process-ended crashed desktop-chrome') > before.chrome) return 'local';
        return null;
      }, 15000, () => `a report of the end of process ${pid}; seen:\n${app.traces().slice(-30).join('\n')}`);
      served.push(view);
      if (view === 'content') {
        // Recovery loads the page again.
        await app.waitForTrace('page /video/1 main', 60000, before.pages + 1);
        await app.waitForTrace('action content-ready main', 30000, 1);
        await shot(screen, 'killed-content.png');
      } else {
        // Both local views shared the process: each loads its page again and mounts.
        await app.waitForTrace('process-ended crashed desktop-sidebar', 15000, before.sidebar + 1);
        await app.waitForTrace('restart local-page desktop-chrome', 15000, before.chrome + 1);
        await app.waitForTrace('restart local-page desktop-sidebar', 15000, before.sidebar + 1);
        await app.waitForTrace('action local-ready desktop-chrome', 30000, before.chromeReady + 1);
        await app.waitForTrace('action local-ready desktop-sidebar', 30000, before.sidebarReady + 1);
        await shot(screen, 'killed-local.png');
      }
    }
    assert.deepEqual([...new Set(served)].sort(), ['content', 'local']);

    // The new pages take real clicks: the toolbar's reload, then the sidebar's "Popular".
    const loads = app.count('load started main');
    const pages = app.count('page /video/1 main');
    await clickAt(screen.display, place, RELOAD.x, RELOAD.y);
    await app.waitForTrace('load started main', 15000, loads + 1);
    await app.waitForTrace('page /video/1 main', 30000, pages + 1);
    await clickAt(screen.display, place, POPULAR.x, POPULAR.y);
    await app.waitForTrace('page /popular_content main', 30000);
    await shot(screen, 'killed-then-clicked.png');
  });
});
