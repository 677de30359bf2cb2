// The settings dialog and the download reports as a person meets them: Ctrl+, opens the dialog,
// the keyboard moves through it, Save writes both settings files, the next download follows
// them, the two-step reset brings the application back signed out, and a download that
// carries an authorization id is reported to the service, also across a kill and a restart.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { describeFile } from '../../demo/lib/files.mjs';
import {
  ARTIFACTS, appWindows, launchApp, mainWindow, pressKey, typeIntoField, useApp, waitFor, waitForFile,
  waitForNewWindow, xdotool,
} from './lib.mjs';

const CONFIG = (user) => path.join(user.home, '.config', 'com.nadri.bemtaro.desktop');
const readJson = (file) => {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
};

// Keys to the main window, one at a time, each after the window has the focus.
async function keys(screen, ...names) {
  const main = await mainWindow(screen.display);
  for (const name of names) await pressKey(screen.display, main, name);
}

// Ctrl+, opens the dialog; its opening reports the look it shows to the content page.
async function openSettings(run) {
  const { app, screen } = run;
  // A command that reaches the toolbar before its page has mounted opens nothing.
  await app.waitForTrace('action local-ready desktop-chrome');
  const before = app.count('action appearance-preview desktop-chrome');
  const overlays = app.count('action chrome-overlay desktop-chrome');
  await keys(screen, 'ctrl+comma');
  await app.waitForTrace('action appearance-preview desktop-chrome', 10000, before + 1);
  await app.waitForTrace('action chrome-overlay desktop-chrome', 10000, overlays + 1);
}

// A click on the page's link (it covers the content view), then the save dialog answered.
async function download(run, target) {
  const { app, screen } = run;
  const known = await appWindows(screen.display);
  const requests = app.count('action download main');
  await xdotool(screen.display, 'mousemove', '800', '500', 'click', '1');
  await app.waitForTrace('action download main', 10000, requests + 1);
  const dialog = await waitForNewWindow(screen.display, known);
  await pressKey(screen.display, dialog, 'ctrl+a');
  await typeIntoField(screen.display, target);
  await xdotool(screen.display, 'key', 'Return');
}

describe('the settings dialog', { timeout: 240000 }, () => {
  const FILE = 'tide-40m.mp4';
  const run = useApp({ before, after }, ['--first-page', `/__demo/probe/download-link?file=${FILE}`]);

  it('saves what the keyboard set, the next download follows it and the look survives a restart', async () => {
    const { app, screen, user, demo } = run;
    await app.waitForTrace('action content-state main');
    await openSettings(run);
    // The glass switch has the focus; the opacity slider moves and the content page follows.
    const previews = app.count('event qiv-video-desktop-appearance-preview main');
    await keys(screen, 'Tab', 'Right', 'Right');
    await app.waitForTrace('event qiv-video-desktop-appearance-preview main', 10000, previews + 2);
    await screen.settledScreenshot(path.join(ARTIFACTS, 'settings-dialog.png'));
    // Blur, then the thread count: Home picks one thread.
    await keys(screen, 'Tab', 'Tab', 'Home');
    // Simultaneous downloads, retries, resume, the update check, the reset button, then Save.
    await keys(screen, 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'space');
    await app.waitForTrace('action settings desktop-chrome');
    await app.waitForTrace('action appearance-settings desktop-chrome');
    const settingsFile = path.join(CONFIG(user), 'download-settings.json');
    const appearanceFile = path.join(CONFIG(user), 'desktop-appearance.json');
    await waitFor(() => readJson(settingsFile)?.threads === 1, 10000, () => `threads 1 in ${fs.existsSync(settingsFile) ? fs.readFileSync(settingsFile, 'utf8') : 'no file'}`);
    await waitFor(() => readJson(appearanceFile)?.backgroundOpacity === 65, 10000, () => `opacity 65 in ${fs.existsSync(appearanceFile) ? fs.readFileSync(appearanceFile, 'utf8') : 'no file'}`);
    assert.deepEqual(readJson(settingsFile), { concurrentFiles: 2, resume: true, retries: 5, threads: 1, version: 1 });
    const overlays = app.count('action chrome-overlay desktop-chrome');
    await keys(screen, 'Escape');
    await app.waitForTrace('action chrome-overlay desktop-chrome', 10000, overlays + 1);

    // A file large enough for segments goes over one connection now.
    const target = path.join(user.home, FILE);
    await download(run, target);
    await waitForFile(target, describeFile(FILE, null).size, 90000, () => `; traces:\n${app.traces().slice(-20).join('\n')}`);
    const transfers = (await demo.control('GET', `/__demo/requests?path=/files/${FILE}`))
      .filter((r) => r.method === 'GET' && r.headers.range !== 'bytes=0-0');
    assert.equal(transfers.length, 1, JSON.stringify(transfers.map((r) => r.headers.range)));

    // The saved look is what the next run starts with.
    await run.app.stop();
    run.app = launchApp(user.env(screen.display));
    await run.app.waitForTrace('action content-state main');
    assert.equal(readJson(appearanceFile).backgroundOpacity, 65);
    await openSettings(run);
    await screen.settledScreenshot(path.join(ARTIFACTS, 'settings-after-restart.png'));
  });
});

describe('the app-data reset', { timeout: 180000 }, () => {
  const run = useApp({ before, after }, ['--first-page', '/__demo/probe/download-link?signed_in=ada']);

  it('asks twice, clears cookies, settings and the window size, and comes back signed out', async () => {
    const { app, screen, user, demo } = run;
    await app.waitForTrace('action content-state main');
    const config = CONFIG(user);
    fs.writeFileSync(path.join(config, 'download-settings.json'), JSON.stringify({ concurrentFiles: 1, resume: true, retries: 5, threads: 8, version: 1 }));
    // Signed in: the download's requests carry the session cookie.
    const kept = path.join(user.home, 'kept.mp4');
    await download(run, kept);
    await waitForFile(kept, describeFile('harbour-at-dawn-8m.mp4', null).size, 60000);
    const fileRequests = await demo.control('GET', '/__demo/requests?path=/files/harbour-at-dawn-8m.mp4');
    assert.match(fileRequests[0].headers.cookie ?? '', /bemtaro_session=/);
    const homesBefore = (await demo.control('GET', '/__demo/requests?path=/')).length;
    // A window size of the user's own, kept in the window state.
    const stateFile = path.join(config, '.window-state.json');
    await xdotool(screen.display, 'windowsize', await mainWindow(screen.display), '1100', '700');
    await waitFor(() => fs.existsSync(stateFile) && fs.readFileSync(stateFile, 'utf8').includes('1100'), 10000, 'the window state with the new size');

    await openSettings(run);
    // From the glass switch to the reset button: opacity, blur, four download rows, the update check.
    await keys(screen, 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'space');
    await screen.settledScreenshot(path.join(ARTIFACTS, 'settings-reset-armed.png'));
    const ready = app.count('action content-state main');
    await keys(screen, 'space');
    await app.waitForTrace('action reset-app-data desktop-chrome');
    // The application starts again as the same process and loads the service anew.
    await app.waitForTrace('action content-state main', 60000, ready + 1);
    assert.equal(fs.existsSync(path.join(config, 'download-settings.json')), false);
    // The window comes back at its first size: the state was cleared with the rest.
    const geometry = await xdotool(screen.display, 'getwindowgeometry', await mainWindow(screen.display));
    assert.match(geometry, /Geometry: 1280x\d+/);
    assert.equal(fs.existsSync(path.join(config, '.reset-app-data')), false);
    const pages = (await demo.control('GET', '/__demo/requests?path=/')).slice(homesBefore);
    assert.ok(pages.length > 0, 'the service was loaded again');
    for (const page of pages) assert.doesNotMatch(page.headers.cookie ?? '', /bemtaro_session=/);
    assert.ok(fs.existsSync(kept), 'downloaded files stay where they are');
  });
});

describe('download reports', { timeout: 300000 }, () => {
  const run = useApp({ before, after }, ['--first-page', '/__demo/probe/download-link?signed_in=grace']);

  it('registers the attempt with the session cookie, posts its result and leaves an empty outbox', async () => {
    const { app, user, demo } = run;
    await app.waitForTrace('action content-state main');
    await download(run, path.join(user.home, 'first.mp4'));
    const attempts = await waitFor(async () => {
      const seen = await demo.control('GET', '/__demo/telemetry');
      return seen.length === 1 && seen[0].result ? seen : null;
    }, 60000, 'the attempt and its result at the service');
    assert.match(attempts[0].cookie, /bemtaro_session=/);
    assert.equal(attempts[0].platform, 'linux');
    assert.equal(attempts[0].authorization_id, '5d1f0a3c-7b2e-4c19-9a64-2f8e1b7c3d01');
    assert.equal(attempts[0].result.outcome, 'completed');
    const outbox = path.join(CONFIG(user), 'download-telemetry.json');
    await waitFor(() => fs.existsSync(outbox) && fs.readFileSync(outbox, 'utf8') === '{}', 10000, 'an empty outbox');
    assert.equal(fs.statSync(outbox).mode & 0o777, 0o600);
  });

  it('keeps a report the service refused for a while across a kill, and sends it after the restart', async () => {
    const { user, demo, screen } = run;
    await demo.control('POST', '/__demo/config', { telemetryStatus: 503 });
    const refused = () => (demo.log().match(/POST qiv\.test \/bemtaro2\/api\/download-telemetry\/attempts 503/g) ?? []).length;
    await download(run, path.join(user.home, 'second.mp4'));
    await waitFor(() => refused() >= 1, 60000, 'a refused registration');
    const outbox = path.join(CONFIG(user), 'download-telemetry.json');
    await waitFor(() => Object.keys(readJson(outbox) ?? {}).length === 1, 20000, 'one waiting entry in the outbox');
    await waitForFile(path.join(user.home, 'second.mp4'), describeFile('harbour-at-dawn-8m.mp4', null).size, 60000);
    // The result joins its entry once the download has finished, a moment after the file is whole.
    await waitFor(() => Object.values(readJson(outbox) ?? {})[0]?.result, 20000, 'the result kept in the outbox');
    process.kill(-run.app.child.pid, 'SIGKILL');
    await run.app.exited;
    await demo.control('POST', '/__demo/config', { telemetryStatus: null });
    const waiting = readJson(outbox);
    assert.equal(Object.keys(waiting).length, 1);
    assert.ok(Object.values(waiting)[0].result, 'its result is kept with it');

    run.app = launchApp(user.env(screen.display));
    // The retry waits out its back-off (60–66 s), then registers and posts the result.
    await waitFor(async () => {
      const seen = await demo.control('GET', '/__demo/telemetry');
      return seen.length === 2 && seen.every((a) => a.result);
    }, 150000, 'the kept report at the service');
    await waitFor(() => fs.readFileSync(outbox, 'utf8') === '{}', 20000, 'an empty outbox after the restart');
  });
});
