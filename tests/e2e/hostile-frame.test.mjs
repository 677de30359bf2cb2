// A frame from an allowed host of the site turns hostile: it moves the top to a page of its own
// origin, which sends an action the gate refuses and listens to every event the app puts into
// it, then comes back; the frame tries to pass the gate with what was learned. Nothing is
// learned, no save dialog or context menu opens, the sidebar keeps the site's menu, and the
// page's own actions still go through.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  ARTIFACTS, appWindows, clickAt, demoRequests, mainWindow, useApp, waitFor, windowPlace, xdotool,
} from './lib.mjs';

// What the frame came back with, once it has been loaded again with it: {learned, answers}.
async function frameReport() {
  const loads = await demoRequests({ host: 'user.qiv.test', path: '/hostile/frame' });
  const back = loads.find((entry) => new URLSearchParams(entry.query).has('learned'));
  if (!back) return null;
  const query = new URLSearchParams(back.query);
  return { learned: query.get('learned'), answers: query.get('answers') };
}

describe('a hostile frame from an allowed host', { timeout: 180000 }, () => {
  // Through a first page on the user center, where the app comes to trust the demo's CA for it.
  const run = useApp({ before, after }, ['--first-page', 'https://user.qiv.test/hostile/start']);

  it('learns no token and gets nothing past the gate, while the page keeps its channel', async () => {
    const { app, screen } = run;
    const display = screen.display;
    await app.waitForTrace('action local-ready desktop-chrome');
    await app.waitForTrace('action local-ready desktop-sidebar');
    await mainWindow(display);
    const shown = await appWindows(display);

    // The top on the frame's own origin: its action reaches the gate, which refuses it, and no
    // answer or other event of the app reaches that page.
    await waitFor(() => app.has('refused content-ready main'), 30000,
      () => `the top page's refused action; demo:\n${run.demo.log()}\ntraces:\n${app.traces().join('\n')}`);
    let report = null;
    await waitFor(async () => (report = await frameReport()), 30000,
      () => `the frame back on the site page; traces:\n${app.traces().join('\n')}`);
    assert.deepEqual(report, { learned: 'none', answers: '0' });

    // Back on the site, the frame's attempts are refused one by one.
    for (const kind of ['content-menu', 'context-menu', 'download']) await app.waitForTrace(`refused ${kind} main`);
    await waitFor(async () => (await demoRequests({ host: 'user.qiv.test', path: '/hostile/done' })).length > 0,
      20000, () => 'the frame to finish its attempts');
    const traces = app.traces();
    for (const kind of ['context-menu', 'download']) {
      assert.ok(!traces.includes(`action ${kind} main`), `${kind} passed the gate:\n${traces.join('\n')}`);
    }
    // The sidebar heard no menu after the frame's.
    const refusedMenu = traces.indexOf('refused content-menu main');
    assert.ok(!traces.slice(refusedMenu).includes('event qiv-video-desktop-menu desktop-sidebar'), traces.join('\n'));
    assert.deepEqual(await appWindows(display), shown, 'a window opened for the frame');
    await screen.settledScreenshot(path.join(ARTIFACTS, 'hostile-frame-refused.png'));

    // The page's own action still goes through: a click into the page, away from the frame, and
    // the find shortcut there moves to the toolbar's search.
    const place = await windowPlace(display);
    const shortcuts = traces.filter((t) => t === 'action desktop-shortcut main').length;
    await clickAt(display, place, 1000, 600);
    await xdotool(display, 'key', '--clearmodifiers', 'ctrl+f');
    await app.waitForTrace('action desktop-shortcut main', 10000, shortcuts + 1);
    await screen.settledScreenshot(path.join(ARTIFACTS, 'hostile-frame-page-action.png'));
  });
});
