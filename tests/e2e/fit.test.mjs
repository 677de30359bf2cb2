// The window as a new user meets it at its narrow widths and in other languages: every toolbar
// button stays on the bar's one row (the downloads panel and the language menu hang from it, as
// the page measures them), and a load the proxy refuses shows the recovery view, never a save
// dialog.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { ARTIFACTS, appWindows, configureDemo, focusWindow, mainWindow, useApp, waitFor, xdotool } from './lib.mjs';

const BAR_Y = 28;
// The download button is the bar's last control: 12 from the right edge, 32 wide.
const DOWNLOAD_FROM_RIGHT = 28;
// A surface that hangs from a control on the bar's row starts below the 56-pixel bar and well
// above where a second row would put it.
const ROW_BOTTOM = 56;
const SECOND_ROW = 80;

const shot = (screen, name) => screen.settledScreenshot(path.join(ARTIFACTS, `fit-${name}.png`));

// The window and where its views start on the screen (below the menu bar); the menu bar's
// height is read once, at the start size of 1280 × 800.
async function windowPlace(display, menuBar) {
  const id = await mainWindow(display);
  const shell = await xdotool(display, 'getwindowgeometry', '--shell', id);
  const value = (name) => Number(new RegExp(`${name}=(\\d+)`).exec(shell)[1]);
  return { id, x: value('X'), y: value('Y') + menuBar, width: value('WIDTH'), height: value('HEIGHT') - menuBar };
}

async function keys(display, id, ...names) {
  await focusWindow(display, id);
  for (const name of names) await xdotool(display, 'key', '--clearmodifiers', name);
}

// The last box the page reported for a surface, as {x, y, width, height}.
function lastBox(app, mode) {
  const line = app.traces().filter((t) => t.startsWith(`overlay ${mode} `)).at(-1);
  if (!line) return null;
  const [x, y, width, height] = line.split(' ')[2].split(',').map(Number);
  return { x, y, width, height };
}

async function openSurface(app, mode, act) {
  const before = app.traces().filter((t) => t.startsWith(`overlay ${mode} `)).length;
  await act();
  await waitFor(() => app.traces().filter((t) => t.startsWith(`overlay ${mode} `)).length > before, 15000,
    () => `the ${mode} surface to open; seen:\n${app.traces().slice(-30).join('\n')}`);
  // The surface grows once the toolbar covers the window: the box settles with it.
  let box = lastBox(app, mode);
  await waitFor(async () => {
    await new Promise((r) => setTimeout(r, 150));
    const now = lastBox(app, mode);
    const same = JSON.stringify(now) === JSON.stringify(box);
    box = now;
    return same;
  }, 5000, () => `the ${mode} box to settle (last ${JSON.stringify(box)})`);
  return box;
}

async function closeSurface(run, place) {
  const closed = run.app.count('action chrome-overlay desktop-chrome');
  await keys(run.screen.display, place.id, 'Escape');
  await run.app.waitForTrace('action chrome-overlay desktop-chrome', 10000, closed + 1);
  await waitFor(() => run.app.traces().filter((t) => t.startsWith('layout ') && t.endsWith(' desktop-chrome')).at(-1) === 'layout 56 desktop-chrome',
    10000, 'the toolbar back to its strip');
}

async function resize(run, menuBar, width, height) {
  const { app, screen } = run;
  const id = await mainWindow(screen.display);
  await xdotool(screen.display, 'windowsize', '--sync', id, String(width), String(height + menuBar));
  let place;
  await waitFor(async () => {
    place = await windowPlace(screen.display, menuBar);
    return place.width === width && place.height === height;
  }, 10000, () => `the window at ${width} × ${height} (is ${place?.width} × ${place?.height})`);
  // The views follow the new size: a layout pass and the page's own reflow.
  const layouts = app.traces().filter((t) => t.startsWith('layout ')).length;
  await waitFor(() => app.traces().filter((t) => t.startsWith('layout ')).length > layouts, 10000,
    'a layout after the resize').catch(() => {});
  return place;
}

describe('the toolbar keeps one row at every width, in English and Vietnamese', { timeout: 300000 }, () => {
  const run = useApp({ before, after });

  it('hangs the panel and the language menu from the bar at 1180, 1000 and 960 wide', async () => {
    const { app, screen } = run;
    await app.waitForTrace('action content-ready main');
    await app.waitForTrace('action local-ready desktop-chrome');
    await app.waitForTrace('event qiv-video-desktop-menu desktop-sidebar');
    const start = await xdotool(screen.display, 'getwindowgeometry', '--shell', await mainWindow(screen.display));
    const menuBar = Number(/HEIGHT=(\d+)/.exec(start)[1]) - 800;

    for (const locale of ['en', 'vi']) {
      if (locale === 'vi') {
        // The language menu from the keyboard: English is first, Vietnamese the fourth.
        const place = await windowPlace(screen.display, menuBar);
        const chromes = app.count('action local-ready desktop-chrome');
        const sidebars = app.count('action local-ready desktop-sidebar');
        await keys(screen.display, place.id, 'ctrl+shift+l', 'Down', 'Down', 'Down', 'Return');
        await app.waitForTrace('action local-ready desktop-chrome', 30000, chromes + 1);
        await app.waitForTrace('action local-ready desktop-sidebar', 30000, sidebars + 1);
        await app.waitForTrace('action content-ready main', 30000, app.count('action content-ready main') + 1)
          .catch(() => {});
      }
      for (const width of [1180, 1000, 960]) {
        const label = `${locale}-${width}`;
        const place = await resize(run, menuBar, width, 800);
        await shot(screen, label);

        // A real click where the download button sits on the bar's row.
        const panel = await openSurface(app, 'downloads', () => xdotool(screen.display, 'mousemove', '--sync',
          String(place.x + width - DOWNLOAD_FROM_RIGHT), String(place.y + BAR_Y), 'click', '1'));
        assert.ok(panel.y >= ROW_BOTTOM - 8 && panel.y < SECOND_ROW, `${label}: the panel hangs from the bar (${JSON.stringify(panel)})`);
        assert.ok(panel.x + panel.width <= width, `${label}: the panel lies inside the window (${JSON.stringify(panel)})`);
        await shot(screen, `${label}-panel`);
        await closeSurface(run, place);

        const menu = await openSurface(app, 'menu', () => keys(screen.display, place.id, 'ctrl+shift+l'));
        assert.ok(menu.y >= ROW_BOTTOM - 8 && menu.y < SECOND_ROW, `${label}: the menu hangs from the bar (${JSON.stringify(menu)})`);
        assert.ok(menu.x + menu.width <= width, `${label}: the menu lies inside the window (${JSON.stringify(menu)})`);
        await closeSurface(run, place);
      }
      // The settings dialog at the narrowest width.
      {
        const place = await windowPlace(screen.display, menuBar);
        const card = await openSurface(app, 'settings', () => keys(screen.display, place.id, 'ctrl+comma'));
        assert.ok(card.x + card.width <= place.width && card.y >= ROW_BOTTOM, `${locale}: the dialog lies below the bar (${JSON.stringify(card)})`);
        await shot(screen, `${locale}-settings`);
        await closeSurface(run, place);
      }
      // 800 tall with the sidebar collapsed (the toolbar collapses it below 1120 wide).
      await resize(run, menuBar, 1000, 800);
      await waitFor(() => app.traces().filter((t) => t.endsWith(' desktop-sidebar') && t.startsWith('layout ')).at(-1) === 'layout 76 desktop-sidebar',
        15000, 'the sidebar collapsed');
      await shot(screen, `${locale}-collapsed-800`);
    }
  });
});

describe('a load that the proxy refuses', { timeout: 180000 }, () => {
  const run = useApp({ before, after });

  it('shows the recovery view, not a save dialog, and the page comes back', async () => {
    const { app, screen } = run;
    await app.waitForTrace('action content-ready main');
    const windows = (await appWindows(screen.display)).length;
    await configureDemo({ proxyRefuseFor: 8000 });
    const id = await mainWindow(screen.display);
    await keys(screen.display, id, 'ctrl+r');
    await app.waitForTrace('failure HTTP 403 main', 30000);
    await waitFor(() => app.traces().some((t) => /^recovery (waiting|diagnosing|probing|loading) \d desktop-chrome$/.test(t)), 30000,
      () => `the recovery view; seen:\n${app.traces().slice(-30).join('\n')}`);
    await app.waitForTrace('layout 800 desktop-chrome', 15000);
    // The countdown keeps the view moving: no settled picture, one taken once it is laid out.
    await screen.screenshot(path.join(ARTIFACTS, 'fit-proxy-refused.png'));
    assert.equal((await appWindows(screen.display)).length, windows, 'no save dialog opened');
    await waitFor(() => app.traces().some((t) => /^recovery restored \d desktop-chrome$/.test(t)), 90000,
      () => `the restore; seen:\n${app.traces().slice(-30).join('\n')}`);
    assert.equal((await appWindows(screen.display)).length, windows, 'no save dialog opened');
  });
});
