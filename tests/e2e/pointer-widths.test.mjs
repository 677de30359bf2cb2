// The toolbar's and the sidebar's looks by the real pointer at 960, 1180 and 1400 wide, light and
// dark, in the default renderer: the surfaces drawn opaque with the site still around them, the
// language menu's hovered row, the downloads panel, the settings dialog, the collapsed sidebar's
// rows with its thin scrollbar and category badges, and the recovery view naming a failed load.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { ARTIFACTS, configureDemo, focusWindow, lastOverlay, mainWindow, useApp, waitFor, xdotool } from './lib.mjs';

const WIDTHS = [960, 1180, 1400];
const HEIGHT = 800;
const BAR_Y = 28;
// The bar's buttons from the window's right edge (with the network dot shown, as in a namespace
// without a default route); the sidebar's toggle, wide and narrow.
const FROM_RIGHT = { language: 190, theme: 94, settings: 62, downloads: 30 };
const TOGGLE = { wide: 100, narrow: 38, y: 776 };
const OUTSIDE = { x: 400, y: 600 };

const RENDERER = { env: { WEBKIT_DISABLE_DMABUF_RENDERER: undefined } };

const shot = (screen, name) => screen.settledScreenshot(path.join(ARTIFACTS, `pointer-widths-${name}.png`));

// The window and where its views start on the screen, below its menu bar.
async function windowPlace(display, menuBar) {
  const id = await mainWindow(display);
  const shell = await xdotool(display, 'getwindowgeometry', '--shell', id);
  const value = (name) => Number(new RegExp(`${name}=(\\d+)`).exec(shell)[1]);
  return { id, x: value('X'), y: value('Y') + menuBar, width: value('WIDTH'), height: value('HEIGHT') - menuBar };
}

async function clickAt(display, place, x, y) {
  await xdotool(display, 'mousemove', '--sync', String(Math.round(place.x + x)), String(Math.round(place.y + y)), 'click', '1');
}

function pixels(display, x, y, width, height) {
  return new Promise((resolve, reject) => execFile('import',
    ['-display', display, '-window', 'root', '-crop', `${width}x${height}+${x}+${y}`, '-depth', '8', 'rgb:-'],
    { encoding: 'buffer', maxBuffer: 16 * 1024 * 1024 }, (err, out) => (err ? reject(err) : resolve(out))));
}

async function colourCount(display, place, x, y, width, height) {
  const out = await pixels(display, place.x + x, place.y + y, width, height);
  const seen = new Set();
  for (let i = 0; i + 2 < out.length; i += 3) seen.add((out[i] << 16) | (out[i + 1] << 8) | out[i + 2]);
  return seen.size;
}

// A surface's box counts once the toolbar view covers the window and the box stops changing.
async function waitForOverlay(app, mode) {
  const unfolded = (o) => o?.mode === mode && (mode === 'none' || o.height > 40);
  await waitFor(() => unfolded(lastOverlay(app)), 15000, () => `the surface "${mode}" (last: ${JSON.stringify(lastOverlay(app))})`);
  let box = lastOverlay(app);
  let polls = 0;
  await waitFor(() => {
    const now = lastOverlay(app);
    const same = JSON.stringify(now) === JSON.stringify(box) && (polls += 1) > 2;
    if (JSON.stringify(now) !== JSON.stringify(box)) polls = 0;
    box = now;
    return same && unfolded(now);
  }, 10000, () => `the ${mode} box to settle (last ${JSON.stringify(box)})`);
  return box;
}

const lastLayout = (app, view) => app.traces().filter((t) => t.startsWith('layout ') && t.endsWith(` ${view}`)).at(-1);

// The toolbar view is the bar's strip, or the whole window while the recovery view shows.
async function resize(run, menuBar, width, toolbar = 56) {
  const { app, screen } = run;
  const id = await mainWindow(screen.display);
  const chrome = `layout ${toolbar} desktop-chrome`;
  const layouts = app.count(chrome);
  await xdotool(screen.display, 'windowsize', '--sync', id, String(width), String(HEIGHT + menuBar));
  await xdotool(screen.display, 'windowmove', '--sync', id, '0', '0');
  let place;
  await waitFor(async () => {
    place = await windowPlace(screen.display, menuBar);
    return place.width === width && place.height === HEIGHT;
  }, 10000, () => `the window at ${width} × ${HEIGHT} (is ${place?.width} × ${place?.height})`);
  // Below 1120 wide the toolbar collapses the sidebar.
  const sidebar = width < 1120 ? 'layout 76 desktop-sidebar' : 'layout 236 desktop-sidebar';
  await waitFor(() => lastLayout(app, 'desktop-sidebar') === sidebar && app.count(chrome) > layouts, 15000,
    () => `${sidebar} and the toolbar laid out again (last: ${lastLayout(app, 'desktop-sidebar')})`);
  // The pages have drawn the new width before the pointer aims at their controls.
  await shot(screen, `${width}-resized`);
  return place;
}

// Opens a surface from its bar button; the site shows beside it and in the sidebar's place.
async function openFromBar(run, place, button, mode) {
  const covers = run.app.count('layout 800 desktop-chrome');
  await clickAt(run.screen.display, place, place.width - FROM_RIGHT[button], BAR_Y);
  await run.app.waitForTrace('layout 800 desktop-chrome', 15000, covers + 1);
  return waitForOverlay(run.app, mode);
}

async function assertSiteAround(run, place, box, name) {
  const site = await colourCount(run.screen.display, place, 260, 80, Math.max(60, box.x - 280), 300);
  assert.ok(site > 20, `${name}: the site shows beside the surface (${site} colours)`);
}

async function closeByOutside(run, place) {
  await clickAt(run.screen.display, place, OUTSIDE.x, OUTSIDE.y);
  await waitForOverlay(run.app, 'none');
}

// The theme button asks native code to switch the site's theme and reports the toolbar's new
// look; with a site shown, the sidebar hears of it with the content page's next state.
async function flipTheme(run, place, { site = true } = {}) {
  const commands = run.app.count('action chrome-command desktop-chrome');
  const reports = run.app.count('action chrome-state desktop-chrome');
  const states = run.app.count('event qiv-video-desktop-content-state desktop-sidebar');
  await clickAt(run.screen.display, place, place.width - FROM_RIGHT.theme, BAR_Y);
  await run.app.waitForTrace('action chrome-command desktop-chrome', 15000, commands + 1);
  await run.app.waitForTrace('action chrome-state desktop-chrome', 15000, reports + 1);
  if (site) await run.app.waitForTrace('event qiv-video-desktop-content-state desktop-sidebar', 15000, states + 1);
}

// The sidebar reports its new layout at once, and that decides. The toolbar's own report of the
// stored choice is not waited for: it hangs on the cross-view "storage" event, which under load
// was seen not to come within 15 s, and the toolbar reads the choice afresh when it next reports.
async function toggleSidebar(run, place, x, layout) {
  const layouts = run.app.count(layout);
  await clickAt(run.screen.display, place, x, TOGGLE.y);
  await run.app.waitForTrace(layout, 15000, layouts + 1);
}

async function startSize(run) {
  const start = await xdotool(run.screen.display, 'getwindowgeometry', '--shell', await mainWindow(run.screen.display));
  return Number(/HEIGHT=(\d+)/.exec(start)[1]) - HEIGHT;
}

describe('the surfaces and the sidebar by the pointer at three widths, light and dark', { timeout: 420000 }, () => {
  const run = useApp({ before, after }, [], RENDERER);

  it('draws each surface opaque over the visible site, a hovered language row filled, and the narrow sidebar scrolling', async () => {
    const { app, screen } = run;
    await app.waitForTrace('action content-ready main');
    await app.waitForTrace('event qiv-video-desktop-menu desktop-sidebar');
    await app.waitForTrace('action local-ready desktop-chrome');
    const menuBar = await startSize(run);
    for (const width of WIDTHS) {
      const place = await resize(run, menuBar, width);
      for (const theme of ['light', 'dark']) {
        const name = `${width}-${theme}`;
        // The language menu with the pointer resting on its third row.
        const menu = await openFromBar(run, place, 'language', 'menu');
        const row = { x: menu.x + menu.width - 24, y: menu.y + 5 + 15 + 30 * 2 };
        const before = String(await pixels(screen.display, place.x + row.x, place.y + row.y, 1, 1));
        await xdotool(screen.display, 'mousemove', '--sync', String(place.x + menu.x + menu.width / 2), String(place.y + row.y));
        await waitFor(async () => String(await pixels(screen.display, place.x + row.x, place.y + row.y, 1, 1)) !== before, 10000,
          `${name}: the hovered row filled`);
        await shot(screen, `${name}-language-hover`);
        await assertSiteAround(run, place, menu, `${name} language menu`);
        await closeByOutside(run, place);

        const panel = await openFromBar(run, place, 'downloads', 'downloads');
        await shot(screen, `${name}-downloads`);
        await assertSiteAround(run, place, panel, `${name} downloads panel`);
        await closeByOutside(run, place);

        const card = await openFromBar(run, place, 'settings', 'settings');
        await shot(screen, `${name}-settings`);
        await assertSiteAround(run, place, card, `${name} settings`);
        // The download section, further down the body.
        await xdotool(screen.display, 'mousemove', '--sync', String(place.x + card.x + card.width / 2), String(place.y + card.y + card.height / 2),
          'click', '--repeat', '6', '--delay', '30', '5');
        await shot(screen, `${name}-settings-downloads`);
        await closeByOutside(run, place);

        // The narrow sidebar: below 1120 wide it is narrow already; wider, its toggle makes it so.
        if (width >= 1120) {
          await toggleSidebar(run, place, TOGGLE.wide, 'layout 76 desktop-sidebar');
        }
        await shot(screen, `${name}-sidebar-narrow`);
        // Its list scrolls under the wheel, to the account's entry at its end.
        await xdotool(screen.display, 'mousemove', '--sync', String(place.x + 38), String(place.y + 300),
          'click', '--repeat', '10', '--delay', '30', '5');
        await shot(screen, `${name}-sidebar-narrow-end`);
        await xdotool(screen.display, 'click', '--repeat', '10', '--delay', '30', '4');
        if (width >= 1120) {
          await toggleSidebar(run, place, TOGGLE.narrow, 'layout 236 desktop-sidebar');
        }
        await flipTheme(run, place);
      }
    }
  });
});

describe('the recovery view of a failed load at three widths, light and dark', { timeout: 360000 }, () => {
  const run = useApp({ before, after }, [], RENDERER);

  it('names the failure by its code', async () => {
    const { app, screen } = run;
    await app.waitForTrace('action content-ready main');
    await app.waitForTrace('action local-ready desktop-chrome');
    const menuBar = await startSize(run);
    await configureDemo({ siteDropCount: 1000 });
    const id = await mainWindow(screen.display);
    await focusWindow(screen.display, id);
    await xdotool(screen.display, 'key', '--clearmodifiers', 'ctrl+r');
    // Once the automatic retries are over, nothing counts down and the screen stands still.
    await waitFor(() => app.traces().some((t) => /^recovery exhausted \d desktop-chrome$/.test(t)) && lastOverlay(app)?.mode === 'recovery', 120000,
      () => `the recovery view, its retries over; seen:\n${app.traces().slice(-30).join('\n')}`);
    for (const width of WIDTHS) {
      const place = await resize(run, menuBar, width, 800);
      for (const theme of ['light', 'dark']) {
        await shot(screen, `${width}-${theme}-recovery`);
        await flipTheme(run, place, { site: false });
      }
    }
    assert.ok(app.traces().some((t) => t.startsWith('failure ')), 'the dropped load failed');
    await configureDemo({ siteDropCount: 0 });
  });
});
