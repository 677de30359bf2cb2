// Every surface as a mouse user meets it: each control of the toolbar, its surfaces, the
// recovery view and the sidebar clicked with the real pointer, each followed by the state it
// leads to; and while a surface is open the content and the sidebar stay visible beneath it.
// Surfaces are found where the page laid them out (their box, reported to native code, is in
// the trace); the bar's controls on its middle line.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  ARTIFACTS, appWindows, brightness, configureDemo, mainWindow, pixel, useApp, waitFor, windowPlace as placeOnDesktop, xdotool,
} from './lib.mjs';

// Logical pixels from the top left of the area below the window's menu bar (1280 × 800): the
// bar's controls on its middle line (with the network dot shown, as in a namespace without a
// default route), the sidebar's rows as the demo site's menu draws them, the recovery card's
// buttons (centred in the window).
const BAR_Y = 28;
const BAR = { home: 29, back: 72, forward: 104, reload: 136, search: 500, clear: 839, language: 1090, diagnostics: 1154, theme: 1186, settings: 1218, downloads: 1250 };
const SIDEBAR_X = 100;
const SITE_MENU_ROWS = { tags: 114, popular: 147 };
const TOGGLE_Y = 776;
const RECOVERY = { y: 520, retry: 870, home: 736 };
// A spot of the site's page away from every surface, and one of the recovery backdrop.
const OUTSIDE = { x: 500, y: 600 };
const BACKDROP = { x: 640, y: 750 };
// Controls inside a surface, from the surface's box: [from the left or right edge, from the top
// or bottom edge] (negative numbers count from the right or bottom edge).
const IN_SETTINGS = { close: [-29, 33], site: [313, 152], glass: [367, 263], opacity: [300, 335], blur: [250, 409], save: [-49, -28] };
// Once the body is scrolled to its end.
Object.assign(IN_SETTINGS, { checkUpdates: [313, -228], resume: [367, -324] });
const IN_DIAGNOSTICS = { close: [-32, 33], run: [-80, -30], copy: [-212, -30] };
const IN_PANEL = { close: [-23, 23] };
const LOCALES = ['en', 'zh-CN', 'zh-TW', 'vi', 'ja', 'ko'];

// The window and the screen place of its views' area.
async function windowPlace(display) {
  const id = await mainWindow(display);
  const shell = await xdotool(display, 'getwindowgeometry', '--shell', id);
  const value = (name) => Number(new RegExp(`${name}=(\\d+)`).exec(shell)[1]);
  return { id, x: value('X'), y: value('Y') + value('HEIGHT') - 800 };
}

async function clickAt(display, place, x, y) {
  await xdotool(display, 'mousemove', '--sync', String(Math.round(place.x + x)), String(Math.round(place.y + y)), 'click', '1');
}

// The pixels of a screen rectangle, as [r, g, b] triples.
function pixels(display, x, y, width, height) {
  return new Promise((resolve, reject) => execFile('import',
    ['-display', display, '-window', 'root', '-crop', `${width}x${height}+${x}+${y}`, '-depth', '8', 'rgb:-'],
    { encoding: 'buffer', maxBuffer: 16 * 1024 * 1024 }, (err, out) => {
      if (err) return reject(err);
      const triples = [];
      for (let i = 0; i + 2 < out.length; i += 3) triples.push([out[i], out[i + 1], out[i + 2]]);
      return resolve(triples);
    }));
}

// How many different colours a region of the views shows: one for a flat fill.
async function colourCount(display, place, x, y, width, height) {
  const seen = new Set((await pixels(display, place.x + x, place.y + y, width, height)).map(String));
  return seen.size;
}

// The last surface the toolbar reported, with its box in window coordinates when it has one.
function lastOverlay(app) {
  const line = app.traces().filter((t) => t.startsWith('overlay ')).at(-1);
  if (!line) return null;
  const [, mode, box] = /^overlay (\S+)(?: (\d+,\d+,\d+,\d+))? desktop-chrome$/.exec(line) ?? [];
  if (!mode) return null;
  const [x, y, width, height] = box ? box.split(',').map(Number) : [];
  return box ? { mode, x, y, width, height } : { mode };
}

// A surface with a box is first measured while the view is still the bar's strip, where it
// cannot unfold: its box counts once the view covers the window.
const MEASURED = ['menu', 'downloads', 'settings', 'diagnostics'];

function waitForOverlay(app, mode) {
  const unfolded = (overlay) => overlay?.mode === mode && (!MEASURED.includes(mode) || overlay.height > 40);
  return waitFor(() => unfolded(lastOverlay(app)) && lastOverlay(app), 15000,
    () => `the surface "${mode}" (last: ${JSON.stringify(lastOverlay(app))})`);
}

// Clicks and waits until the trace line (or one of the lines) has been written once more.
async function clickFor(run, place, x, y, trace, timeoutMs = 15000) {
  const traces = [trace].flat();
  const before = traces.map((line) => run.app.count(line));
  await clickAt(run.screen.display, place, x, y);
  await waitFor(() => traces.some((line, index) => run.app.count(line) > before[index]), timeoutMs,
    () => `one of ${JSON.stringify(traces)}; seen:\n${run.app.traces().slice(-30).join('\n')}`);
}



function selection(display, which) {
  return new Promise((resolve) => execFile('xclip', ['-o', '-selection', which],
    { env: { ...process.env, DISPLAY: display }, timeout: 2000 }, (err, stdout) => resolve(err ? '' : stdout)));
}

function setPrimary(display, text) {
  return new Promise((resolve, reject) => {
    const child = execFile('xclip', ['-i', '-selection', 'primary', '-loops', '1'], { env: { ...process.env, DISPLAY: display } }, () => {});
    child.stdin.end(text, () => resolve());
    child.on('error', reject);
  });
}

// The text of the focused field: Ctrl+A selects it, and a selection becomes the primary one
// (an empty field selects nothing and leaves the primary selection as it was).
async function fieldText(display) {
  const sentinel = `nothing-selected-${Date.now()}`;
  await setPrimary(display, sentinel);
  await xdotool(display, 'key', '--clearmodifiers', 'ctrl+a');
  let text = sentinel;
  await waitFor(async () => (text = await selection(display, 'primary')) !== sentinel, 2000, 'a selection').catch(() => {});
  return text === sentinel ? '' : text;
}

function clipboard(display) {
  return new Promise((resolve) => execFile('xclip', ['-o', '-selection', 'clipboard'],
    { env: { ...process.env, DISPLAY: display }, timeout: 2000 }, (err, stdout) => resolve(err ? '' : stdout)));
}

const shot = (screen, name) => screen.settledScreenshot(path.join(ARTIFACTS, `pointer-${name}.png`));

// The content view beneath an open surface shows the site (not one flat colour), in a region
// beside the surface and in the sidebar.
async function assertViewsBeneath(run, place, surface, name) {
  await shot(run.screen, name);
  const site = await colourCount(run.screen.display, place, 260, 80, Math.max(60, surface.x - 280), 300);
  assert.ok(site > 20, `the site shows beside the ${name} (${site} colours)`);
  const sidebar = await colourCount(run.screen.display, place, 10, 70, 200, 120);
  assert.ok(sidebar > 4, `the sidebar shows beside the ${name} (${sidebar} colours)`);
}

// A strip that shows the sidebar's rows while it is wide and the site while it is narrow.
const BESIDE = { x: 90, y: 100, width: 130, height: 60 };

async function strip(run, place) {
  return String(await pixels(run.screen.display, place.x + BESIDE.x, place.y + BESIDE.y, BESIDE.width, BESIDE.height));
}

// The strip once two looks in a row are the same.
async function settledStrip(run, place) {
  let now = await strip(run, place);
  let last = null;
  await waitFor(async () => { [last, now] = [now, await strip(run, place)]; return now === last; }, 15000, 'the strip beside the sidebar settled');
  return now;
}

async function stripChangedFrom(run, place, seen, name) {
  await waitFor(async () => (await strip(run, place)) !== seen, 15000, `${name} on the screen`);
}

function inside(box, [dx, dy]) {
  return { x: dx < 0 ? box.x + box.width + dx : box.x + dx, y: dy < 0 ? box.y + box.height + dy : box.y + dy };
}

// Waits until the surface's box shows its own drawing (not the window's flat colour).
async function waitForDrawn(run, place, box, name) {
  let colours = 0;
  await waitFor(async () => (colours = await colourCount(run.screen.display, place, box.x + 4, box.y + 4, box.width - 8, Math.min(box.height - 8, 120))) > 8,
    15000, () => `the ${name} drawn (${colours} colours)`);
}

// The engine's older renderer, which the other end-to-end tests choose, draws a transparent
// view's empty page area black over the views beneath (the overlay probe shows it too); the
// default renderer blends it, as on a user's desktop.
const RENDERER = { env: { WEBKIT_DISABLE_DMABUF_RENDERER: undefined } };

async function ready(run) {
  await run.app.waitForTrace('action content-ready main');
  await run.app.waitForTrace('event qiv-video-desktop-menu desktop-sidebar');
  await run.app.waitForTrace('action local-ready desktop-chrome');
  return windowPlace(run.screen.display);
}

// Opens a surface from its bar button and waits until it is reported and drawn.
async function openFromBar(run, place, x, mode) {
  const covers = run.app.count('layout 800 desktop-chrome');
  await clickAt(run.screen.display, place, x, BAR_Y);
  const box = await waitForOverlay(run.app, mode);
  // The toolbar view covers the window before a click beside the surface can reach it.
  await run.app.waitForTrace('layout 800 desktop-chrome', 15000, covers + 1);
  if (box.width) await waitForDrawn(run, place, box, mode);
  return box;
}

async function clickInside(run, place, box, offset) {
  const at = inside(box, offset);
  await clickAt(run.screen.display, place, at.x, at.y);
}

async function closedBy(run, place, act) {
  await act();
  await waitForOverlay(run.app, 'none');
}

describe('every control of the toolbar and its surfaces by the pointer', { timeout: 420000 }, () => {
  const run = useApp({ before, after }, [], RENDERER);
  let place;

  it('opens the language menu over the visible site; a click outside closes it; each language switches', async () => {
    const { app, screen } = run;
    place = await ready(run);
    await shot(screen, 'closed');
    const menu = await openFromBar(run, place, BAR.language, 'menu');
    await assertViewsBeneath(run, place, menu, 'language-menu');
    await closedBy(run, place, () => clickAt(screen.display, place, OUTSIDE.x, OUTSIDE.y));

    // The language in use only closes the menu; every other one reloads the three views in it.
    const steps = [...LOCALES.map((code, index) => ({ code, index, switches: index > 0 })), { code: 'en', index: 0, switches: true }];
    for (const { code, index, switches } of steps) {
      const box = await openFromBar(run, place, BAR.language, 'menu');
      const commands = app.count('action chrome-command desktop-chrome');
      const mounts = ['desktop-chrome', 'desktop-sidebar'].map((view) => app.count(`action local-ready ${view}`));
      const pages = app.count('action content-ready main');
      await clickInside(run, place, box, [box.width / 2, 5 + 15 + 30 * index]);
      await waitForOverlay(app, 'none');
      if (!switches) {
        assert.equal(app.count('action chrome-command desktop-chrome'), commands, `${code}, the language in use, only closes the menu`);
        continue;
      }
      await app.waitForTrace('action chrome-command desktop-chrome', 15000, commands + 1);
      await app.waitForTrace('action local-ready desktop-chrome', 20000, mounts[0] + 1);
      await app.waitForTrace('action local-ready desktop-sidebar', 20000, mounts[1] + 1);
      await app.waitForTrace('action content-ready main', 20000, pages + 1);
      if (code === 'vi') await shot(run.screen, 'vietnamese');
    }
  });

  it('runs the bar: home, back, forward, reload, theme, and the search with its clear button', async () => {
    const { app, screen } = run;
    // Each page the content view comes to reports itself usable once (loaded afresh, or brought
    // back from the engine's page cache, or moved to by the site itself); the next click waits
    // for it, so no late report of one page is taken for the next.
    const usable = 'action content-ready main';
    await clickFor(run, place, SIDEBAR_X, SITE_MENU_ROWS.tags, usable);
    await clickFor(run, place, BAR.back, BAR_Y, usable);
    await clickFor(run, place, BAR.forward, BAR_Y, usable);
    const reloads = app.count('load started main');
    await clickFor(run, place, BAR.reload, BAR_Y, usable);
    assert.ok(app.count('load started main') > reloads, 'the reload loads the page again');
    await clickFor(run, place, BAR.home, BAR_Y, usable);
    for (let flip = 0; flip < 2; flip += 1) {
      await clickFor(run, place, BAR.theme, BAR_Y, 'event qiv-video-desktop-content-state desktop-sidebar');
      if (flip > 0) continue;
      // Dark too: the site and the sidebar beneath an open menu.
      const menu = await openFromBar(run, place, BAR.language, 'menu');
      await assertViewsBeneath(run, place, menu, 'language-menu-dark');
      await closedBy(run, place, () => clickAt(screen.display, place, OUTSIDE.x, OUTSIDE.y));
    }
    // Typed, then emptied by the clear button (which keeps the focus in the field): the text a
    // select-all then selects is what the field holds.
    await clickAt(screen.display, place, BAR.search, BAR_Y);
    await xdotool(screen.display, 'type', '--delay', '20', 'harbour');
    assert.equal(await fieldText(screen.display), 'harbour');
    await clickAt(screen.display, place, BAR.clear, BAR_Y);
    assert.equal(await fieldText(screen.display), '');
    await xdotool(screen.display, 'type', '--delay', '20', 'harbour');
    const searches = app.count('page /?search=harbour&page=1 main');
    await xdotool(screen.display, 'key', 'Return');
    await app.waitForTrace('page /?search=harbour&page=1 main', 15000, searches + 1);
  });

  it('opens the downloads panel over the visible site; its close button and a click outside close it', async () => {
    const { screen } = run;
    let panel = await openFromBar(run, place, BAR.downloads, 'downloads');
    await assertViewsBeneath(run, place, panel, 'downloads-panel');
    await closedBy(run, place, () => clickInside(run, place, panel, IN_PANEL.close));
    panel = await openFromBar(run, place, BAR.downloads, 'downloads');
    await closedBy(run, place, () => clickAt(screen.display, place, OUTSIDE.x, OUTSIDE.y));
  });

  it('takes every click in the settings dialog', async () => {
    const { app, screen } = run;
    let card = await openFromBar(run, place, BAR.settings, 'settings');
    await assertViewsBeneath(run, place, card, 'settings');
    const preview = 'action appearance-preview desktop-chrome';
    for (const [index, name] of ['glass', 'glass', 'opacity', 'blur'].entries()) {
      const before = app.count(preview);
      await clickInside(run, place, card, IN_SETTINGS[name]);
      await app.waitForTrace(preview, 10000, before + 1).catch((error) => { throw new Error(`${name}: ${error.message}`); });
      // With the glass off the surfaces are opaque, and the views beneath still show around them.
      if (index === 0) await assertViewsBeneath(run, place, card, 'settings-glass-off');
    }
    const saves = ['action settings desktop-chrome', 'action appearance-settings desktop-chrome'].map((t) => app.count(t));
    const answers = app.count('event qiv-video-desktop-appearance desktop-chrome');
    await clickInside(run, place, card, IN_SETTINGS.save);
    await app.waitForTrace('action settings desktop-chrome', 10000, saves[0] + 1);
    await app.waitForTrace('action appearance-settings desktop-chrome', 10000, saves[1] + 1);
    await app.waitForTrace('event qiv-video-desktop-appearance desktop-chrome', 10000, answers + 1);
    await shot(screen, 'settings-saved');
    const sitePages = ['page /settings main', 'action content-ready main', 'action page-error main'].map((t) => app.count(t));
    await closedBy(run, place, () => clickInside(run, place, card, IN_SETTINGS.site));
    await app.waitForTrace('page /settings main', 15000, sitePages[0] + 1);
    // The site's own settings page, shown as a page of the site (no error page, no recovery).
    await app.waitForTrace('action content-ready main', 15000, sitePages[1] + 1);
    assert.equal(app.count('action page-error main'), sitePages[2], 'the site settings page is no error page');
    await shot(screen, 'site-settings');
    card = await openFromBar(run, place, BAR.settings, 'settings');

    // The update section, at the foot of the scrolled body: its check button asks native code.
    const body = inside(card, [card.width / 2, card.height / 2]);
    await xdotool(screen.display, 'mousemove', '--sync', String(place.x + body.x), String(place.y + body.y), 'click', '--repeat', '12', '--delay', '30', '5');
    await shot(screen, 'settings-scrolled');
    const checks = app.count('action app-update desktop-chrome');
    await clickInside(run, place, card, IN_SETTINGS.checkUpdates);
    await app.waitForTrace('action app-update desktop-chrome', 10000, checks + 1);
    const resumes = app.count('action settings desktop-chrome');
    await clickInside(run, place, card, IN_SETTINGS.resume);
    await clickInside(run, place, card, IN_SETTINGS.save);
    await app.waitForTrace('action settings desktop-chrome', 10000, resumes + 1);
    await closedBy(run, place, () => clickInside(run, place, card, IN_SETTINGS.close));

    card = await openFromBar(run, place, BAR.settings, 'settings');
    await closedBy(run, place, () => clickAt(screen.display, place, OUTSIDE.x, OUTSIDE.y));
  });

  it('takes every click in the diagnostics dialog', async () => {
    const { app, screen } = run;
    let card = await openFromBar(run, place, BAR.diagnostics, 'diagnostics');
    await assertViewsBeneath(run, place, card, 'diagnostics');
    await clickInside(run, place, card, IN_DIAGNOSTICS.copy);
    let copied = '';
    await waitFor(async () => (copied = await clipboard(screen.display)).includes('"application": "Qiv Video Desktop"'), 10000,
      () => `the report on the clipboard (${copied.slice(0, 80)})`);
    const reports = app.count('event qiv-video-desktop-network-diagnostics desktop-chrome');
    await clickInside(run, place, card, IN_DIAGNOSTICS.run);
    await app.waitForTrace('action diagnose-network desktop-chrome');
    await app.waitForTrace('event qiv-video-desktop-network-diagnostics desktop-chrome', 30000, reports + 1);
    // The report grew the card: its buttons moved with its foot.
    await waitFor(() => lastOverlay(app).height > card.height && (card = lastOverlay(app)), 15000,
      () => `the card grown by the report (${JSON.stringify(lastOverlay(app))})`);
    await waitForDrawn(run, place, card, 'diagnostics report');
    await shot(screen, 'diagnostics-report');
    await closedBy(run, place, () => clickInside(run, place, card, IN_DIAGNOSTICS.close));
    card = await openFromBar(run, place, BAR.diagnostics, 'diagnostics');
    await closedBy(run, place, () => clickAt(screen.display, place, OUTSIDE.x, OUTSIDE.y));
  });

  it('collapses and expands the sidebar from its toggle', async () => {
    const { app } = run;
    // The layout is traced when it is planned; the next click waits until the screen shows it.
    let seen = await settledStrip(run, place);
    await clickFor(run, place, SIDEBAR_X, TOGGLE_Y, 'layout 76 desktop-sidebar');
    await stripChangedFrom(run, place, seen, 'the narrow sidebar');
    seen = await settledStrip(run, place);
    await shot(run.screen, 'sidebar-collapsed');
    await clickFor(run, place, 38, TOGGLE_Y, 'layout 236 desktop-sidebar');
    await stripChangedFrom(run, place, seen, 'the wide sidebar');
    await clickFor(run, place, SIDEBAR_X, SITE_MENU_ROWS.popular, 'page /popular_content main');
    assert.ok(app.count('action chrome-state desktop-sidebar') >= 2);
  });
});

describe('the recovery view by the pointer', { timeout: 180000 }, () => {
  const run = useApp({ before, after }, ['--first-page', '/page-error?status=503'],
    { ...RENDERER, prepare: () => configureDemo({ pageErrorCount: 2 }) });
  let place;

  it('keeps its backdrop, opens settings above itself, and takes Retry and Home', async () => {
    const { app, screen } = run;
    await app.waitForTrace('recovery page_error 0 desktop-chrome');
    await waitForOverlay(app, 'recovery');
    place = await windowPlace(screen.display);
    await shot(screen, 'recovery');

    // Settings opens above the view and takes the pointer there; its close button gives the
    // view back.
    const commands = app.count('action chrome-command desktop-chrome');
    // An opening dialog shows the saved look afresh, which it reports.
    await clickFor(run, place, BAR.settings, BAR_Y, 'action appearance-preview desktop-chrome');
    const card = { x: 848, y: 66, width: 420, height: 722 };
    await waitForDrawn(run, place, card, 'settings over recovery');
    await shot(screen, 'recovery-settings');
    const before = app.count('action appearance-preview desktop-chrome');
    await clickInside(run, place, card, IN_SETTINGS.glass);
    await app.waitForTrace('action appearance-preview desktop-chrome', 10000, before + 1);
    await clickInside(run, place, card, IN_SETTINGS.close);

    // The backdrop does not close the view: Retry is still there to take the next click.
    await clickAt(screen.display, place, BACKDROP.x, BACKDROP.y);
    await clickFor(run, place, RECOVERY.retry, RECOVERY.y, 'recovery page_loading 0 desktop-chrome');
    assert.equal(app.count('action chrome-command desktop-chrome'), commands + 1);
    await app.waitForTrace('recovery page_error 0 desktop-chrome', 30000, 2);
    await clickFor(run, place, RECOVERY.home, RECOVERY.y, 'recovery restored 0 desktop-chrome', 60000);
    await waitForOverlay(app, 'none');
    await shot(screen, 'recovery-home');
  });
});

// What a closed tooltip or menu leaves behind: the region it covered shows the views again, on
// the bare server and on a desktop with a compositing manager. Where the views draw nothing the
// window's own colour shows (the light theme's solid background): none of it may stay. Regions
// in the views' logical pixels: below the diagnostics button (its tooltip hangs over the
// toolbar's foot and the site) and below the menu bar's Edit (its menu over the toolbar, the
// sidebar and the site).
const TOOLTIP_REGION = { x: 1040, y: 30, width: 230, height: 90 };
const MENU_REGION = { x: 60, y: 0, width: 300, height: 200 };
const MENU_EDIT_X = 98;
const AWAY = { x: 1000, y: 700 };
const WINDOW_COLOUR = String([242, 242, 247]);

async function windowColourIn(run, place, box) {
  return (await pixels(run.screen.display, place.x + box.x, place.y + box.y, box.width, box.height))
    .filter((p) => String(p) === WINDOW_COLOUR).length;
}

async function waitForViewsDrawn(run, place, box, what) {
  let count = 0;
  await waitFor(async () => (count = await windowColourIn(run, place, box)) === 0, 15000,
    () => `${what} (${count} pixels of the window's own colour)`).catch(async (error) => {
    await run.screen.screenshot(path.join(ARTIFACTS, `pointer-failed-${what.replaceAll(' ', '-')}.png`));
    throw error;
  });
}

for (const composited of [false, true]) {
  const desktop = composited ? 'composited' : 'bare';
  describe(`closed popups leave the views drawn, on the ${desktop} desktop`, { timeout: 180000 }, () => {
    const run = useApp({ before, after }, [], { ...RENDERER, composited });
    let place;

    it('draws the views again where a tooltip and a menu of the menu bar were', async () => {
      const { app, screen } = run;
      await app.waitForTrace('action content-ready main');
      await app.waitForTrace('event qiv-video-desktop-menu desktop-sidebar');
      await app.waitForTrace('action local-ready desktop-chrome');
      place = await placeOnDesktop(screen.display);
      const away = () => xdotool(screen.display, 'mousemove', '--sync', String(place.x + AWAY.x), String(place.y + AWAY.y));
      await away();
      await waitForViewsDrawn(run, place, TOOLTIP_REGION, 'the views drawn at first');
      // A tooltip and a menu are windows of the application of their own.
      const windows = (await appWindows(screen.display)).length;
      const popupsShown = async () => (await appWindows(screen.display)).length - windows;

      await xdotool(screen.display, 'mousemove', '--sync', String(place.x + BAR.diagnostics), String(place.y + BAR_Y));
      await waitFor(async () => (await popupsShown()) > 0, 15000, 'the tooltip of the diagnostics button');
      await shot(screen, `${desktop}-tooltip`);
      await away();
      await waitFor(async () => (await popupsShown()) === 0, 15000, 'the tooltip gone');
      await waitForViewsDrawn(run, place, TOOLTIP_REGION, 'the views where the tooltip was');
      await shot(screen, `${desktop}-tooltip-closed`);

      await xdotool(screen.display, 'mousemove', '--sync', String(place.x + MENU_EDIT_X), String(place.y - Math.ceil(place.menuBar / 2)), 'click', '1');
      await waitFor(async () => (await popupsShown()) > 0, 15000, 'the Edit menu');
      await shot(screen, `${desktop}-menu`);
      await xdotool(screen.display, 'key', 'Escape');
      await waitFor(async () => (await popupsShown()) === 0, 15000, 'the Edit menu gone');
      await away();
      await waitForViewsDrawn(run, place, MENU_REGION, 'the views where the menu was');
      await shot(screen, `${desktop}-menu-closed`);
    });

    it('gives the menu bar the dark theme with the toolbar', async () => {
      const { app, screen } = run;
      const bar = () => pixel(screen.display, place.x + 400, place.y - Math.ceil(place.menuBar / 2));
      assert.ok(brightness(await bar()) > 180, `the menu bar light at first (${await bar()})`);
      for (const dark of [true, false]) {
        const before = app.count('event qiv-video-desktop-content-state desktop-sidebar');
        await clickAt(screen.display, place, BAR.theme, BAR_Y);
        await app.waitForTrace('event qiv-video-desktop-content-state desktop-sidebar', 15000, before + 1);
        let seen = [];
        await waitFor(async () => (dark ? brightness(seen = await bar()) < 80 : brightness(seen = await bar()) > 180), 15000,
          () => `the menu bar ${dark ? 'dark' : 'light'} (seen ${JSON.stringify(seen)})`);
        if (dark) await shot(screen, `${desktop}-menu-bar-dark`);
      }
    });
  });
}
