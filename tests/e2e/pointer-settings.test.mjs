// The settings dialog's remaining controls by the real pointer, in an application run from an
// install folder that the demo offers an update to: the download selects (each opens its popup
// menu, an item of which is clicked, and Save writes the choice), the update section's Install,
// Cancel (during a throttled download) and the website button shown after a failed install; the
// surfaces in the dark theme and the site's page back in the light one; the live preview kept in
// the content page across a select's popup, and the saved look in a page loaded after Save; and
// the dialog's reset row in Japanese and Vietnamese, idle and armed, the armed button where the
// idle one was.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { demoRequest } from '../../demo/lib/client.mjs';
import {
  APP, ARTIFACTS, launchApp, makeUser, pixel, startDemo, startDisplay, useApp, waitFor, windowPlace, xdotool,
} from './lib.mjs';

const IDENTIFIER = 'com.nadri.bemtaro.desktop';
const DEMO = { proxyPort: 47300, ca: fs.readFileSync('/tmp/qiv-demo-certs/ca.pem') };
const UPDATE_EVENT_RUN = 'event qiv-video-desktop-update desktop-chrome';
const BAR_Y = 28;
// The bar's controls on its middle line; the update chip shows from the first offer on, so the
// language button sits left of it.
const BAR = { reload: 136, language: 950, theme: 1186, settings: 1218, downloads: 1250 };
const OUTSIDE = { x: 500, y: 600 };

async function demoJson(pathAndQuery, value) {
  const options = value === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(value) };
  const res = await demoRequest(DEMO, 'qiv.test', pathAndQuery, options);
  assert.equal(res.status, 200, `${pathAndQuery}: ${res.body}`);
  return JSON.parse(res.body.toString('utf8'));
}

function makeInstall(home, version) {
  const folder = path.join(home, 'apps', 'Qiv Video');
  fs.mkdirSync(folder, { recursive: true });
  fs.copyFileSync(APP, path.join(folder, 'qiv-video-desktop'));
  fs.chmodSync(path.join(folder, 'qiv-video-desktop'), 0o755);
  fs.writeFileSync(path.join(folder, 'app-info.json'), JSON.stringify({ identifier: IDENTIFIER, version }));
  return { folder, apps: path.dirname(folder), executable: path.join(folder, 'qiv-video-desktop') };
}

async function clickAt(display, place, x, y) {
  await xdotool(display, 'mousemove', '--sync', String(Math.round(place.x + x)), String(Math.round(place.y + y)), 'click', '1');
}

function lastOverlay(app) {
  const line = app.traces().filter((t) => t.startsWith('overlay ')).at(-1);
  const [, mode, box] = /^overlay (\S+)(?: (\d+,\d+,\d+,\d+))? desktop-chrome$/.exec(line ?? '') ?? [];
  if (!mode) return null;
  const [x, y, width, height] = box ? box.split(',').map(Number) : [];
  return box ? { mode, x, y, width, height } : { mode };
}

function waitForOverlay(app, mode) {
  const unfolded = (o) => o?.mode === mode && (mode === 'none' || o.height > 40);
  return waitFor(() => unfolded(lastOverlay(app)) && lastOverlay(app), 15000,
    () => `the surface "${mode}" (last: ${JSON.stringify(lastOverlay(app))})`);
}

const shot = (screen, name) => screen.settledScreenshot(path.join(ARTIFACTS, `pointer-settings-${name}.png`));

// The pixels of a screen rectangle, row by row, as [r, g, b] triples.
function pixels(display, x, y, width, height) {
  return new Promise((resolve, reject) => execFile('import',
    ['-display', display, '-window', 'root', '-crop', `${width}x${height}+${x}+${y}`, '-depth', '8', 'rgb:-'],
    { encoding: 'buffer', maxBuffer: 16 * 1024 * 1024 }, (err, out) => {
      if (err) return reject(err);
      const rows = [];
      for (let row = 0; row < height; row += 1) {
        const line = [];
        for (let col = 0; col < width; col += 1) line.push([...out.subarray((row * width + col) * 3, (row * width + col) * 3 + 3)]);
        rows.push(line);
      }
      return resolve(rows);
    }));
}

// The app's other top-level windows (a select's popup menu is one), with their boxes.
async function popups(display) {
  const tree = await new Promise((resolve) => execFile('xwininfo', ['-root', '-children'],
    { env: { ...process.env, DISPLAY: display } }, (err, out) => resolve(err ? '' : out)));
  return [...tree.matchAll(/^\s+0x[0-9a-f]+ "qiv-video-desktop": \([^)]*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/gm)]
    .map(([, w, h, x, y]) => ({ width: Number(w), height: Number(h), x: Number(x), y: Number(y) }))
    .filter((box) => box.height > 40);
}

// Test builds trace each update event when it is made ("update <state>... desktop-chrome") and
// when the toolbar runs it: waits until the toolbar has run the first one after `mark` that
// matches.
const updateMark = (app) => app.traces().filter((t) => t.startsWith('update ')).length;
async function waitUntilDrawn(app, pattern, mark) {
  await waitFor(() => {
    const made = app.traces().filter((t) => t.startsWith('update ')).findIndex((t, i) => i >= mark && pattern.test(t));
    return made >= 0 && app.count(UPDATE_EVENT_RUN) > made;
  }, 40000, () => `the toolbar drawing ${pattern}; traces:\n${app.traces().slice(-30).join('\n')}`);
}

// Places inside the settings card once its body is scrolled to its end, from the card's top left
// (Save from its bottom right).
const IN_CARD = {
  threads: [327, 199], concurrent: [327, 265], retries: [327, 331],
  install: [329, 494], cancel: [350, 494], website: [147, 565], save: [-49, -28],
};
// Places inside the card as it opens, not scrolled (English).
const IN_TOP = { blurLeftEnd: [218, 409], threads: [327, 508] };
const LOCALES = ['en', 'zh-CN', 'zh-TW', 'vi', 'ja', 'ko'];
const PREVIEW = 'action appearance-preview desktop-chrome';
// The danger colour of the reset button (its border and label, or its fill once armed).
const isDanger = ([r, g, b]) => r > 150 && r - g > 90 && r - b > 50;
// The accent fill of the Save button.
const isAccent = ([r, g, b]) => r > 150 && g < 90 && b < 140;

describe('the settings dialog by the pointer, in an install folder with an update offered', { timeout: 600000 }, () => {
  const run = {};
  let place;
  let card;
  before(async () => {
    run.demo = await startDemo(['--update-app', APP]);
    run.screen = await startDisplay();
    run.user = makeUser();
    run.tmp = fs.mkdtempSync(path.join(run.user.home, 'tmp-'));
    run.install = makeInstall(run.user.home, '1.9.8');
    // A package that fails its checks, sent slowly at first (about a minute for the whole).
    await demoJson('/__demo/config', { update: { version: '1.9.9', file: 'qiv-video-update.tar.xz', package: 'bad-signature', rate: 262144 } });
    // The default renderer, which shows the views beneath the surfaces as a desktop does.
    const env = { ...run.user.env(run.screen.display), TMPDIR: run.tmp };
    delete env.WEBKIT_DISABLE_DMABUF_RENDERER;
    run.app = launchApp(env, [], run.install.executable);
  });
  after(async () => {
    await run.app?.stop();
    await run.screen?.stop();
    await run.demo?.stop();
    run.user?.remove();
  });

  const at = (name) => {
    const [dx, dy] = IN_CARD[name];
    return clickAt(run.screen.display, place, dx < 0 ? card.x + card.width + dx : card.x + dx, dy < 0 ? card.y + card.height + dy : card.y + dy);
  };

  // Opens the dialog from the bar and scrolls its body to the end with the wheel.
  async function openScrolled() {
    const { app, screen } = run;
    const covers = app.count('layout 800 desktop-chrome');
    await clickAt(screen.display, place, BAR.settings, BAR_Y);
    card = await waitForOverlay(app, 'settings');
    // The toolbar view covers the window before the wheel over the card can reach it.
    await app.waitForTrace('layout 800 desktop-chrome', 15000, covers + 1);
    await screen.settledScreenshot(path.join(ARTIFACTS, 'pointer-settings-opened.png'));
    await xdotool(screen.display, 'mousemove', '--sync', String(place.x + card.x + card.width / 2), String(place.y + card.y + card.height / 2),
      'click', '--repeat', '12', '--delay', '30', '5');
  }

  async function closeByOutside() {
    await clickAt(run.screen.display, place, OUTSIDE.x, OUTSIDE.y);
    await waitForOverlay(run.app, 'none');
  }

  it('opens each download select with a click, takes the item clicked in its menu, and Save writes them', async () => {
    const { app, screen } = run;
    await app.waitForTrace('action content-ready main');
    await app.waitForTrace('action local-ready desktop-chrome');
    await app.waitForTrace('update available@1.9.9 desktop-chrome', 40000);
    place = await windowPlace(screen.display);
    await openScrolled();
    await shot(screen, 'scrolled');
    // The dialog's foot is drawn with it: the Save button's fill, right of its label.
    let save = [];
    await waitFor(async () => isAccent(save = await pixel(screen.display, place.x + card.x + card.width - 25, place.y + card.y + card.height - 28)),
      10000, () => `the Save button drawn (seen ${JSON.stringify(save)})`);
    const choices = [
      { name: 'threads', items: 7, pick: 4, key: 'threads', value: 8 },
      { name: 'concurrent', items: 3, pick: 2, key: 'concurrentFiles', value: 4 },
      { name: 'retries', items: 11, pick: 7, key: 'retries', value: 7 },
    ];
    for (const { name, items, pick } of choices) {
      await at(name);
      let menu;
      await waitFor(async () => (menu = (await popups(screen.display))[0]), 10000, `the popup menu of ${name}`);
      await shot(screen, `select-${name}`);
      const row = (menu.height - 2) / items;
      await xdotool(screen.display, 'mousemove', '--sync', String(menu.x + menu.width / 2), String(Math.round(menu.y + 1 + row * (pick + 0.5))), 'click', '1');
      await waitFor(async () => (await popups(screen.display)).length === 0, 10000, `the popup menu of ${name} closed`);
    }
    await shot(screen, 'selects-picked');
    const saves = app.count('action settings desktop-chrome');
    await at('save');
    await app.waitForTrace('action settings desktop-chrome', 10000, saves + 1);
    const file = path.join(run.user.home, '.config', IDENTIFIER, 'download-settings.json');
    let saved = {};
    await waitFor(() => {
      try { saved = JSON.parse(fs.readFileSync(file, 'utf8')); } catch { return false; }
      return choices.every(({ key, value }) => saved[key] === value);
    }, 10000, () => `${file} with the picked values (${JSON.stringify(saved)})`);
    await closeByOutside();
  });

  it('installs from the offer, cancels the throttled download, and leaves a failed install for the website', async () => {
    const { app, screen } = run;
    await openScrolled();
    await shot(screen, 'update-offer');
    let mark = updateMark(app);
    await at('install');
    await waitUntilDrawn(app, /^update downloading@1\.9\.9 /, mark);
    await shot(screen, 'update-downloading');
    mark = updateMark(app);
    await at('cancel');
    await waitUntilDrawn(app, /^update available@1\.9\.9 /, mark);
    await shot(screen, 'update-cancelled');
    // At full speed now: the package arrives and fails its checks.
    await demoJson('/__demo/config', { update: { version: '1.9.9', file: 'qiv-video-update.tar.xz', package: 'bad-signature' } });
    mark = updateMark(app);
    await at('install');
    await waitUntilDrawn(app, /^update failed:\w+@1\.9\.9 /, mark);
    await shot(screen, 'update-failed');
    const pages = ['page /mobile-app-download main', 'action content-ready main'].map((t) => app.count(t));
    await at('website');
    await app.waitForTrace('page /mobile-app-download main', 15000, pages[0] + 1);
    await waitForOverlay(app, 'none');
    // The page it opened reports itself usable before the next step acts on it.
    await app.waitForTrace('action content-ready main', 15000, pages[1] + 1);
  });

  it('shows the language menu, the downloads panel and the settings dialog in the dark theme', async () => {
    const { app, screen } = run;
    const themed = 'event qiv-video-desktop-content-state desktop-sidebar';
    for (const look of ['dark', 'light']) {
      const before = app.count(themed);
      await clickAt(screen.display, place, BAR.theme, BAR_Y);
      await app.waitForTrace(themed, 15000, before + 1);
      if (look === 'light') {
        // The light theme's site body is white: the page around it, below the short page, is the
        // same colour, with no edge between them.
        const inBody = [1000, 76];
        const below = [1000, 700];
        let colours = [];
        await waitFor(async () => {
          colours = await Promise.all([inBody, below].map(([x, y]) => pixel(screen.display, place.x + x, place.y + y)));
          return colours[0].every((c, i) => c > 240 && Math.abs(c - colours[1][i]) <= 2);
        }, 10000, () => `the body and the page around it in one light colour (${JSON.stringify(colours)})`);
        await shot(screen, 'light-again');
        break;
      }
      for (const [name, x, mode] of [['language-menu', BAR.language, 'menu'], ['downloads-panel', BAR.downloads, 'downloads'], ['settings', BAR.settings, 'settings']]) {
        const covers = app.count('layout 800 desktop-chrome');
        await clickAt(screen.display, place, x, BAR_Y);
        await waitForOverlay(app, mode);
        await app.waitForTrace('layout 800 desktop-chrome', 15000, covers + 1);
        // Dark: the surface's box is dark on the whole (not the light theme's fill).
        const box = lastOverlay(app);
        let mean = 0;
        await waitFor(async () => {
          const all = (await pixels(screen.display, place.x + box.x, place.y + box.y, box.width, box.height)).flat();
          mean = all.reduce((sum, [r, g, b]) => sum + (r + g + b) / 3, 0) / all.length;
          return mean < 110;
        }, 10000, () => `the ${name} dark (mean brightness ${Math.round(mean)} over ${JSON.stringify(box)})`);
        await shot(screen, `dark-${name}`);
        await closeByOutside();
      }
    }
  });

  // A band of the card's top rows, over the first row of the home page's videos: the card draws
  // the same there whatever the blur, so the content page's frost under it is what differs.
  const frostBand = () => pixels(run.screen.display, place.x + card.x + 20, place.y + card.y + 60, 180, 160);
  const bandDiff = (a, b) => {
    const other = b.flat();
    let max = 0;
    let count = 0;
    a.flat().forEach((p, i) => {
      const d = Math.max(...p.map((c, k) => Math.abs(c - other[i][k])));
      max = Math.max(max, d);
      if (d > 3) count += 1;
    });
    return { max, count };
  };
  // The same look but for a few pixels of text drawn a little differently (a blur apart, most
  // of the band differs).
  const sameBand = (a, b) => bandDiff(a, b).count < a.flat().length / 100;

  it('keeps the live preview in the content page across a select\'s popup, until the dialog closes', async () => {
    const { app, screen } = run;
    await app.waitForTrace('action content-ready main');
    const covers = app.count('layout 800 desktop-chrome');
    await clickAt(screen.display, place, BAR.settings, BAR_Y);
    card = await waitForOverlay(app, 'settings');
    await app.waitForTrace('layout 800 desktop-chrome', 15000, covers + 1);
    let sent = app.count(PREVIEW);
    await clickAt(screen.display, place, card.x + IN_TOP.blurLeftEnd[0], card.y + IN_TOP.blurLeftEnd[1]);
    await app.waitForTrace(PREVIEW, 10000, sent + 1);
    await shot(screen, 'preview-blur-0');

    // A select's popup takes the focus; its closing gives it back to the window, which sends
    // the appearance to every view, the content page's preview with it.
    const focused = app.count('event qiv-video-desktop-appearance main');
    sent = app.count(PREVIEW);
    await clickAt(screen.display, place, card.x + IN_TOP.threads[0], card.y + IN_TOP.threads[1]);
    await waitFor(async () => (await popups(screen.display)).length > 0, 10000, 'the popup menu of the threads');
    await xdotool(screen.display, 'key', 'Escape');
    await waitFor(async () => (await popups(screen.display)).length === 0, 10000, 'the popup menu of the threads closed');
    await app.waitForTrace('event qiv-video-desktop-appearance main', 10000, focused + 1);
    await app.waitForTrace(PREVIEW, 10000, sent + 1);
    const traces = app.traces();
    const reset = traces.lastIndexOf('event qiv-video-desktop-appearance main');
    await waitFor(() => app.traces().slice(reset + 1).includes('event qiv-video-desktop-appearance-preview main'), 10000,
      () => `the draft's preview in the content page after its reset; traces:\n${app.traces().slice(reset - 5).join('\n')}`);
    await shot(screen, 'preview-after-select');

    // Closed without saving, the saved look returns.
    sent = app.count(PREVIEW);
    await closeByOutside();
    await app.waitForTrace(PREVIEW, 10000, sent + 1);
  });

  it('gives a page loaded after Save the saved look, not the one of the start', async () => {
    const { app, screen } = run;
    // The home page's video grid lies under the card (the sidebar's Home).
    const homes = app.count('action content-ready main');
    await clickAt(screen.display, place, 65, 81);
    await app.waitForTrace('action content-ready main', 15000, homes + 1);
    const covers = app.count('layout 800 desktop-chrome');
    await clickAt(screen.display, place, BAR.settings, BAR_Y);
    card = await waitForOverlay(app, 'settings');
    await app.waitForTrace('layout 800 desktop-chrome', 15000, covers + 1);
    await shot(screen, 'home-settings');
    let sent = app.count(PREVIEW);
    await clickAt(screen.display, place, card.x + IN_TOP.blurLeftEnd[0], card.y + IN_TOP.blurLeftEnd[1]);
    await app.waitForTrace(PREVIEW, 10000, sent + 1);
    const answers = app.count('event qiv-video-desktop-appearance desktop-chrome');
    await at('save');
    await app.waitForTrace('event qiv-video-desktop-appearance desktop-chrome', 10000, answers + 1);
    const file = path.join(run.user.home, '.config', IDENTIFIER, 'desktop-appearance.json');
    assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).blurPx, 0);
    await screen.settledScreenshot(path.join(ARTIFACTS, 'pointer-settings-saved-blur-0.png'));
    // With transparency reduced, as on this desktop, no blur shows behind the card: the band
    // is the same whatever the draft, and the page tests prove that a new document takes the
    // settings in force. Here: the saved look survives a new document.
    const savedLook = await frostBand();
    await closeByOutside();

    // Reload: a new document. Opening the dialog sends no preview (the saved look was the last
    // one sent), so what the band shows is the new document's own look.
    const pages = app.count('action content-ready main');
    await clickAt(screen.display, place, BAR.reload, BAR_Y);
    await app.waitForTrace('action content-ready main', 15000, pages + 1);
    sent = app.count(PREVIEW);
    await clickAt(screen.display, place, BAR.settings, BAR_Y);
    card = await waitForOverlay(app, 'settings');
    await shot(screen, 'reloaded-saved-look');
    assert.equal(app.count(PREVIEW), sent, 'the dialog opened without a preview');
    let band;
    await waitFor(async () => sameBand(band = await frostBand(), savedLook), 10000,
      () => `the reloaded page frosted with the saved blur (${JSON.stringify(bandDiff(band, savedLook))})`);
    await closeByOutside();
  });

  // The reset button's box on the screen, from its colour: the lowest run of rows that hold the
  // danger colour above the card's foot, and their leftmost and rightmost such pixel.
  async function resetButton() {
    const top = card.y + card.height - 320;
    const rows = await pixels(run.screen.display, place.x + card.x, place.y + top, card.width, 320 - 60);
    const marked = rows.map((row) => row.map((p, x) => (isDanger(p) ? x : -1)).filter((x) => x >= 0));
    let bottom = marked.length - 1;
    while (bottom >= 0 && marked[bottom].length === 0) bottom -= 1;
    let first = bottom;
    while (first > 0 && marked[first - 1].length > 0) first -= 1;
    const band = marked.slice(first, bottom + 1).flat();
    return { left: Math.min(...band), right: Math.max(...band), top: top + first, bottom: top + bottom, rows, first, last: bottom };
  }

  // The label sits inside the button with room on both sides, on one line: on the button's middle
  // row the label's pixels (white on the armed fill, the danger colour inside the idle outline)
  // keep clear of its edges.
  function assertLabelFits(button, armed, what) {
    assert.ok(button.left > 0 && button.right < card.width - 1, `${what}: the button lies inside the card (${button.left}..${button.right})`);
    const height = button.bottom - button.top + 1;
    assert.ok(height >= 24 && height <= 44, `${what}: one line high (${height} px)`);
    const middle = button.rows[Math.round((button.first + button.last) / 2)];
    const label = middle.map((p, x) => ((armed ? p.reduce((a, b) => a + b) / 3 > 200 : isDanger(p)) && x > button.left + 2 && x < button.right - 2 ? x : -1))
      .filter((x) => x >= 0 && x >= button.left && x <= button.right);
    assert.ok(label.length > 0, `${what}: the label is drawn`);
    const room = [Math.min(...label) - button.left, button.right - Math.max(...label)];
    assert.ok(room[0] >= 6 && room[1] >= 6, `${what}: room each side of the label (${room})`);
  }

  it('lays out the reset row in Japanese and Vietnamese, idle and armed, without confirming', async () => {
    const { app, screen } = run;
    for (const code of ['ja', 'vi']) {
      const covers = app.count('layout 800 desktop-chrome');
      await clickAt(screen.display, place, BAR.language, BAR_Y);
      const menu = await waitForOverlay(app, 'menu');
      await app.waitForTrace('layout 800 desktop-chrome', 15000, covers + 1);
      const mounts = app.count('action local-ready desktop-chrome');
      const pages = app.count('action content-ready main');
      await clickAt(screen.display, place, menu.x + menu.width / 2, menu.y + 5 + 15 + 30 * LOCALES.indexOf(code));
      await app.waitForTrace('action local-ready desktop-chrome', 20000, mounts + 1);
      await app.waitForTrace('action content-ready main', 20000, pages + 1);
      await openScrolled();
      await shot(screen, `reset-${code}`);
      const idle = await resetButton();
      assertLabelFits(idle, false, `${code}, idle`);
      const resets = app.count('action reset-app-data desktop-chrome');
      await clickAt(screen.display, place, card.x + (idle.left + idle.right) / 2, (idle.top + idle.bottom) / 2);
      let armed;
      await waitFor(async () => {
        armed = await resetButton();
        const middle = armed.rows[Math.round((armed.first + armed.last) / 2)];
        return middle.filter(isDanger).length > (armed.right - armed.left) / 2;
      }, 10000, `the ${code} reset button armed (filled)`);
      await shot(screen, `reset-${code}-armed`);
      assertLabelFits(armed, true, `${code}, armed`);
      // The confirming click goes where the first one went: the armed button lies under it.
      const [x, y] = [(idle.left + idle.right) / 2, (idle.top + idle.bottom) / 2];
      assert.ok(x >= armed.left && x <= armed.right && y >= armed.top && y <= armed.bottom,
        `${code}: the armed button (${armed.left}..${armed.right}, ${armed.top}..${armed.bottom}) under the pointer at ${x},${y}`);
      for (const side of ['left', 'right', 'top', 'bottom']) {
        assert.ok(Math.abs(armed[side] - idle[side]) <= 2, `${code}: the armed button's ${side} where the idle one's was (${armed[side]}, ${idle[side]})`);
      }
      assert.equal(app.count('action reset-app-data desktop-chrome'), resets, 'one click only arms the reset');
      await closeByOutside();
    }
  });
});

// The dialog's foot over the site on the engine's default renderer: a frame of the site beneath
// once made the toolbar view paint itself short of its bottom rows, the foot among them.
for (const composited of [false, true]) {
  const desktop = composited ? 'composited' : 'bare';
  describe(`the settings dialog's foot stays drawn over a video page, on the ${desktop} desktop`, { timeout: 180000 }, () => {
    const run = useApp({ before, after }, ['--first-page', '/video/1'], { env: { WEBKIT_DISABLE_DMABUF_RENDERER: undefined }, composited });

    it('keeps the Save button drawn seconds after the dialog opened and after a hover in the card', async () => {
      const { app, screen } = run;
      await app.waitForTrace('action content-ready main');
      await app.waitForTrace('action local-ready desktop-chrome');
      const place = await windowPlace(screen.display);
      const covers = app.count('layout 800 desktop-chrome');
      await clickAt(screen.display, place, BAR.settings, BAR_Y);
      const box = await waitForOverlay(app, 'settings');
      await app.waitForTrace('layout 800 desktop-chrome', 15000, covers + 1);
      const save = () => pixel(screen.display, place.x + box.x + box.width - 25, place.y + box.y + box.height - 28);
      let seen = [];
      await waitFor(async () => isAccent(seen = await save()), 10000, () => `the Save button drawn (seen ${JSON.stringify(seen)})`);
      // Watched for a while: every look must find it.
      const stillDrawn = async (ms, what) => {
        const end = Date.now() + ms;
        while (Date.now() < end) {
          seen = await save();
          if (!isAccent(seen)) {
            await screen.screenshot(path.join(ARTIFACTS, `pointer-settings-foot-${desktop}-lost.png`));
            assert.fail(`the Save button no longer drawn ${what} (seen ${JSON.stringify(seen)})`);
          }
        }
      };
      await stillDrawn(3000, 'after the dialog opened');
      await shot(screen, `foot-${desktop}-opened`);
      // The pointer over the card's first row, so that the toolbar view draws again.
      await xdotool(screen.display, 'mousemove', '--sync', String(place.x + box.x + 100), String(place.y + box.y + 100));
      await stillDrawn(2000, 'after a hover in the card');
      await shot(screen, `foot-${desktop}-hovered`);
      await clickAt(screen.display, place, OUTSIDE.x, OUTSIDE.y);
      await waitForOverlay(app, 'none');
    });
  });
}
