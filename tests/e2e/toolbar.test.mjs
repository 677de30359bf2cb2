// The toolbar and the sidebar as a person uses them in the real window: the search from the
// keyboard, the language menu, the sidebar's items and its collapse toggle (both kept across a
// restart), back, forward and reload, the theme, and the downloads panel with a download
// cancelled and one revealed in the file manager (a stand-in on the test's session bus).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  ARTIFACTS, appWindows, brightness, clickAt, focusWindow, installFileManager, launchApp, mainWindow, pixel, pressKey,
  typeIntoField, useApp, waitFor, waitForFile, waitForNewWindow, windowPlace, xdotool,
} from './lib.mjs';

// Places in the window's views, in logical pixels from the top left of the area below the menu
// bar (the window is 1280 x 800 there): the toolbar's controls on its middle line, the
// sidebar's rows as the demo site's menu draws them.
const BAR_Y = 28;
const BAR = { back: 72, forward: 104, reload: 136, language: 1050, theme: 1186, downloads: 1249 };
const SIDEBAR_X = 100;
const SITE_MENU_ROWS = { home: 82, tags: 114, popular: 147 };
const FALLBACK_PURCHASED_Y = 246;
const PANEL_ROW = { x: 1240, active: 132, finished: 120 };
const TOGGLE_Y = 776;

// The last layout native code gave a view: the sidebar's width or the toolbar's height.
function lastLayout(app, view) {
  const lines = app.traces().filter((t) => t.startsWith('layout ') && t.endsWith(` ${view}`));
  return lines.length ? Number(lines.at(-1).split(' ')[1]) : null;
}

function waitForLayout(app, view, value) {
  return waitFor(() => lastLayout(app, view) === value, 15000,
    () => `the ${view} laid out at ${value} (last: ${lastLayout(app, view)})`);
}

// The X primary selection: what Ctrl+K selects in the search field.
function primarySelection(display) {
  return new Promise((resolve) => execFile('xclip', ['-o', '-selection', 'primary'],
    { env: { ...process.env, DISPLAY: display }, timeout: 2000 }, (err, out) => resolve(err ? '' : out)));
}

function setPrimarySelection(display, text) {
  return new Promise((resolve, reject) => {
    const child = execFile('xclip', ['-i', '-selection', 'primary', '-loops', '1'],
      { env: { ...process.env, DISPLAY: display } }, () => {});
    child.stdin.end(text, () => resolve());
    child.on('error', reject);
  });
}

async function searchFieldText(run, place) {
  const { app, screen } = run;
  const sentinel = `nothing-selected-${Date.now()}`;
  await setPrimarySelection(screen.display, sentinel);
  const commands = app.count('event qiv-video-desktop-command desktop-chrome');
  await pressKey(screen.display, place.id, 'ctrl+k');
  await app.waitForTrace('event qiv-video-desktop-command desktop-chrome', 10000, commands + 1);
  let text = sentinel;
  await waitFor(async () => (text = await primarySelection(screen.display)) !== sentinel, 3000, 'a selection')
    .catch(() => {});
  return text === sentinel ? '' : text;
}

// Acts, then waits until the content view has loaded the page and its page script has
// reported it (a site page says content-ready, any other page content-state): a command sent
// while that page still starts up could be overtaken by the page's own reports.
async function navigateMain(app, act, page, settled = 'action content-ready main') {
  const pages = app.count(`page ${page} main`);
  const reports = app.count(settled);
  await act();
  await app.waitForTrace(`page ${page} main`, 30000, pages + 1);
  await app.waitForTrace(settled, 30000, reports + 1);
}

async function quitAndRelaunch(run) {
  const { screen } = run;
  const place = await windowPlace(screen.display);
  await pressKey(screen.display, place.id, 'ctrl+q');
  const { code } = await run.app.exited;
  assert.equal(code, 0, 'Ctrl+Q quits cleanly');
  run.app = launchApp(run.user.env(screen.display));
  await run.app.waitForTrace('action content-ready main');
  await run.app.waitForTrace('action local-ready desktop-sidebar');
  await run.app.waitForTrace('action local-ready desktop-chrome');
}

const shot = (screen, name) => screen.settledScreenshot(path.join(ARTIFACTS, `toolbar-${name}.png`));

describe('the toolbar and the sidebar', { timeout: 300000 }, () => {
  const run = useApp({ before, after });
  let place;

  it('searches from Ctrl+K and shows the query of the page the content view is on', async () => {
    const { app, screen } = run;
    await app.waitForTrace('action content-ready main');
    await app.waitForTrace('event qiv-video-desktop-menu desktop-sidebar');
    place = await windowPlace(screen.display);
    await shot(screen, 'light');

    await pressKey(screen.display, place.id, 'ctrl+k');
    await app.waitForTrace('event qiv-video-desktop-command desktop-chrome');
    await typeIntoField(screen.display, 'harbour dawn');
    await navigateMain(app, () => xdotool(screen.display, 'key', 'Return'), '/?search=harbour+dawn&page=1');

    // Elsewhere the field is empty; back on the search page it shows the query again.
    await navigateMain(app, () => clickAt(screen.display, place, SIDEBAR_X, SITE_MENU_ROWS.tags), '/tags_search');
    assert.equal(await searchFieldText(run, place), '');
    await navigateMain(app, () => clickAt(screen.display, place, BAR.back, BAR_Y), '/?search=harbour+dawn&page=1');
    assert.equal(await searchFieldText(run, place), 'harbour dawn');
  });

  it('goes forward and reloads the content view from the bar', async () => {
    const { app, screen } = run;
    await navigateMain(app, () => clickAt(screen.display, place, BAR.forward, BAR_Y), '/tags_search');
    const loads = app.count('load started main');
    await navigateMain(app, () => clickAt(screen.display, place, BAR.reload, BAR_Y), '/tags_search');
    assert.equal(app.count('load started main'), loads + 1);
  });

  it('navigates the content view from the site menu in the sidebar and marks the current item', async () => {
    const { app, screen } = run;
    const mark = () => pixel(screen.display, place.x + 20, place.y + SITE_MENU_ROWS.popular);
    const before = await mark();
    const states = app.count('event qiv-video-desktop-content-state desktop-sidebar');
    await navigateMain(app, () => clickAt(screen.display, place, SIDEBAR_X, SITE_MENU_ROWS.popular), '/popular_content');
    await app.waitForTrace('event qiv-video-desktop-content-state desktop-sidebar', 15000, states + 1);
    await waitFor(async () => String(await mark()) !== String(before), 5000, 'the active mark on the item');
  });

  it('switches the site and both local views between light and dark', async () => {
    const { app, screen } = run;
    const samples = () => Promise.all([
      pixel(screen.display, place.x + 600, place.y + 4), // the bar
      pixel(screen.display, place.x + 20, place.y + 500), // the sidebar
      pixel(screen.display, place.x + 900, place.y + 700), // the site's page
    ]);
    for (const dark of [true, false]) {
      const states = app.count('event qiv-video-desktop-content-state desktop-sidebar');
      await clickAt(screen.display, place, BAR.theme, BAR_Y);
      await app.waitForTrace('event qiv-video-desktop-content-state desktop-sidebar', 15000, states + 1);
      let seen = [];
      await waitFor(async () => {
        seen = await samples();
        return seen.every((colour) => (dark ? brightness(colour) < 90 : brightness(colour) > 180));
      }, 10000, () => `every view ${dark ? 'dark' : 'light'} (${JSON.stringify(seen)})`);
      if (dark) await shot(screen, 'dark');
    }
  });

  it('collapses the sidebar, widens the content view, and keeps both choices after a restart', async () => {
    const { app, screen } = run;
    assert.equal(lastLayout(app, 'desktop-sidebar'), 236);
    await clickAt(screen.display, place, SIDEBAR_X, TOGGLE_Y);
    await app.waitForTrace('action chrome-state desktop-sidebar');
    await waitForLayout(app, 'desktop-sidebar', 76);
    // Where the sidebar's rows were, the site's page now shows.
    await shot(screen, 'sidebar-collapsed');

    // The language menu: 日本語 is the fifth option.
    await clickAt(screen.display, place, BAR.language, BAR_Y);
    await waitForLayout(app, 'desktop-chrome', 800);
    for (let step = 0; step < 4; step += 1) await xdotool(screen.display, 'key', 'Down');
    const reloads = ['main', 'desktop-chrome', 'desktop-sidebar'].map((view) => app.count(`load started ${view}`));
    const ready = app.count('action content-ready main');
    await xdotool(screen.display, 'key', 'Return');
    await app.waitForTrace('action chrome-command desktop-chrome');
    for (const [index, view] of ['main', 'desktop-chrome', 'desktop-sidebar'].entries()) {
      await app.waitForTrace(`load started ${view}`, 15000, reloads[index] + 1);
    }
    // The reloaded toolbar starts with every surface shut and uncovers the window.
    await waitForLayout(app, 'desktop-chrome', 56);
    await app.waitForTrace('action content-ready main', 15000, ready + 1);
    await shot(screen, 'japanese');

    await quitAndRelaunch(run);
    const next = run.app;
    await waitForLayout(next, 'desktop-sidebar', 76);
    await next.waitForTrace('event qiv-video-desktop-menu desktop-sidebar');
    await shot(screen, 'japanese-after-restart');
    // The page in the content view is the site's in Japanese: its text, selected.
    place = await windowPlace(screen.display);
    await clickAt(screen.display, place, 700, 400);
    await pressKey(screen.display, place.id, 'ctrl+a');
    await waitFor(async () => /新着動画/.test(await primarySelection(screen.display)), 5000, 'the Japanese page text');

    // The toolbar still speaks Japanese: its language menu opens on 日本語, and Home then
    // Return picks English, which native code switches to.
    const commands = next.count('action chrome-command desktop-chrome');
    await clickAt(screen.display, place, BAR.language, BAR_Y);
    await waitForLayout(next, 'desktop-chrome', 800);
    await xdotool(screen.display, 'key', 'Return');
    await waitForLayout(next, 'desktop-chrome', 56);
    assert.equal(next.count('action chrome-command desktop-chrome'), commands, 'the language in use only closes the menu');
    await clickAt(screen.display, place, BAR.language, BAR_Y);
    await waitForLayout(next, 'desktop-chrome', 800);
    await xdotool(screen.display, 'key', 'Home', 'Return');
    await next.waitForTrace('action chrome-command desktop-chrome', 15000, commands + 1);
    await next.waitForTrace('action content-ready main', 15000, 2);

    // Expanded again from the toggle.
    await clickAt(screen.display, place, 38, TOGGLE_Y);
    await waitForLayout(next, 'desktop-sidebar', 236);
  });
});

describe('the downloads panel', { timeout: 300000 }, () => {
  let fileManager;
  const run = useApp({ before, after }, ['--first-page', '/__demo/probe/download-links'], {
    prepareUser(user) {
      fileManager = installFileManager(user);
    },
  });
  let place;

  async function downloadTo(name, x) {
    const { app, screen } = run;
    const downloads = app.count('action download main');
    const shown = await appWindows(screen.display);
    await clickAt(screen.display, place, x, 400);
    await app.waitForTrace('action download main', 15000, downloads + 1);
    const dialog = await waitForNewWindow(screen.display, shown);
    await focusWindow(screen.display, dialog);
    await typeIntoField(screen.display, name);
    await xdotool(screen.display, 'key', 'Return');
  }

  async function openPanel() {
    await clickAt(run.screen.display, place, BAR.downloads, BAR_Y);
    await waitForLayout(run.app, 'desktop-chrome', 800);
  }

  it('shows the built-in sidebar menu while the site reports none', async () => {
    const { app, screen } = run;
    await app.waitForTrace('action content-state main');
    place = await windowPlace(screen.display);
    // The built-in menu's fifth row is its library's first item.
    assert.equal(app.has('event qiv-video-desktop-menu desktop-sidebar'), false);
    await navigateMain(app, () => clickAt(screen.display, place, SIDEBAR_X, FALLBACK_PURCHASED_Y), '/purchased-videos');
    await navigateMain(app, () => clickAt(screen.display, place, BAR.back, BAR_Y), '/__demo/probe/download-links',
      'action content-state main');
  });

  it('cancels a running download from its row and closes on Escape', async () => {
    const { app, screen, user } = run;
    await downloadTo('Tide.bin', 300);
    await app.waitForTrace('event qiv-video-desktop-download desktop-chrome', 15000, 2);
    await openPanel();
    await shot(screen, 'downloads-panel');
    await clickAt(screen.display, place, PANEL_ROW.x, PANEL_ROW.active);
    await app.waitForTrace('action cancel desktop-chrome');
    await pressKey(screen.display, place.id, 'Escape');
    await waitForLayout(app, 'desktop-chrome', 56);
    assert.equal(fs.existsSync(path.join(user.downloads, 'Tide.bin')), false);
  });

  it('reveals a finished download in the file manager and closes on a click outside', async () => {
    const { app, screen, user } = run;
    await downloadTo('Harbour.mp4', 900);
    const target = path.join(user.downloads, 'Harbour.mp4');
    await waitForFile(target, 2 * 1024 * 1024, 60000, () => `; traces:\n${app.traces().join('\n')}`);
    await openPanel();
    await clickAt(screen.display, place, PANEL_ROW.x, PANEL_ROW.finished);
    await app.waitForTrace('action reveal desktop-chrome');
    await waitFor(() => fileManager.calls().length > 0, 10000,
      () => `the file manager call; the app wrote:\n${app.lines.filter((l) => !l.startsWith('qiv-trace')).join('\n')}`);
    assert.deepEqual(fileManager.calls(), [`ShowItems file://${target}`]);
    await clickAt(screen.display, place, 400, 500);
    await waitForLayout(app, 'desktop-chrome', 56);
  });
});
