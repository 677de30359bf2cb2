// The real window against the demo service: the three views load, the local views announce
// themselves and hear their events, a second launch hands over to the running one, actions a
// page cannot legitimately send are dropped, and a site page error reaches native code.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { ARTIFACTS, launchApp, mainWindow, pressKey, useApp, waitFor } from './lib.mjs';

describe('the application window', { timeout: 120000 }, () => {
  // One session bus for the user's launches, as a desktop session has.
  const run = useApp({ before, after }, [], { bus: true });

  it('loads all three views and talks to the local ones over both channels', async () => {
    const { app, screen } = run;
    for (const view of ['main', 'desktop-chrome', 'desktop-sidebar']) await app.waitForTrace(`load finished ${view}`);
    await app.waitForTrace('action local-ready desktop-chrome');
    await app.waitForTrace('action local-ready desktop-sidebar');
    await app.waitForTrace('action content-ready main');
    // The content page's state reaches both local views, and the sidebar gets the site menu.
    await app.waitForTrace('event qiv-video-desktop-content-state desktop-chrome');
    await app.waitForTrace('event qiv-video-desktop-content-state desktop-sidebar');
    await app.waitForTrace('event qiv-video-desktop-menu desktop-sidebar');
    assert.ok(app.traces().every((t) => !t.startsWith('failure ')), app.traces().join('\n'));
    // The views have drawn their pages: a settled screen whose picture is more than a frame.
    const shot = path.join(ARTIFACTS, 'window.png');
    await waitFor(async () => fs.statSync(await screen.settledScreenshot(shot)).size > 10000, 60000,
      () => `the window's pages on the screen (${fs.existsSync(shot) ? fs.statSync(shot).size : 0} bytes)`);
  });

  it('shows the application icon on its window', async () => {
    const { display } = run.screen;
    const main = await mainWindow(display);
    // Not installed in the test home: the window carries the icon built into the executable.
    const icon = await new Promise((resolve) => execFile('xprop', ['-display', display, '-id', main, '_NET_WM_ICON'],
      (err, stdout) => resolve(err ? String(err) : stdout)));
    assert.match(icon, /Icon \(32 x 32\)/);
  });

  it('hands a second launch to the running instance', async () => {
    const reveals = run.app.count('reveal shown main');
    const second = launchApp(run.user.env(run.screen.display), ['--whatever']);
    const { code } = await second.exited;
    assert.equal(code, 0);
    await run.app.waitForTrace('reveal shown main', 10000, reveals + 1);
    assert.equal(run.app.child.exitCode, null, 'the first instance keeps running');
  });
});

describe('actions a page cannot legitimately send', { timeout: 120000 }, () => {
  const run = useApp({ before, after }, ['--first-page', '/__demo/probe/forged-actions']);

  it('drops forged tokens, local-only kinds and actions from a frame', async () => {
    const { app, demo } = run;
    // The page script itself still speaks for the page: the channel is open.
    await app.waitForTrace('action content-ready main');
    // The page's two forgeries and its frame's one reach the gate, which refuses them.
    await app.waitForTrace('refused desktop-shortcut main', 10000, 2);
    await app.waitForTrace('refused diagnose-network main', 10000);
    const traces = app.traces();
    assert.ok(!traces.includes('action desktop-shortcut main'), traces.join('\n'));
    assert.ok(!traces.includes('action diagnose-network main'), traces.join('\n'));
    assert.ok(traces.every((t) => !t.startsWith('failure ')), 'an intercepted action is no failed load');
    assert.match(demo.log(), /GET qiv\.test \/__demo\/probe\/frame-action 200/);
  });
});

describe('a page error of the site', { timeout: 120000 }, () => {
  const run = useApp({ before, after }, ['--first-page', '/page-error?status=503']);

  it('reaches native code as a page-error action', async () => {
    await run.app.waitForTrace('action page-error main');
  });
});

describe('the application menu', { timeout: 120000 }, () => {
  const run = useApp({ before, after });

  it('zooms the content view from its keyboard shortcuts', async () => {
    const { app, screen } = run;
    await app.waitForTrace('action content-ready main');
    const main = await mainWindow(screen.display);
    await pressKey(screen.display, main, 'ctrl+equal');
    await app.waitForTrace('zoom 1.10 main');
    await pressKey(screen.display, main, 'ctrl+equal');
    await app.waitForTrace('zoom 1.25 main');
    await pressKey(screen.display, main, 'ctrl+0');
    await app.waitForTrace('zoom 1.00 main');
  });
});
