// A download as a person makes it: a click on the site's marked download link, the save dialog
// answered, the records reaching the toolbar, and the file on disk matching the source. And a
// frame's download link: clicked by the frame's script (or the page moved to a file by it) it
// asks nothing, clicked by the user it asks where to save.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { describeFile, fileSha256 } from '../../demo/lib/files.mjs';
import {
  ARTIFACTS, appWindows, focusWindow, mainWindow, typeIntoField, useApp, waitFor, waitForFile, waitForNewWindow,
  xdotool,
} from './lib.mjs';

describe('a download from the site', { timeout: 180000 }, () => {
  const run = useApp({ before, after }, ['--first-page', '/__demo/probe/download-link']);

  it('asks where to save in the download folder, reports its progress and writes the file', async () => {
    const { app, screen, user } = run;
    const display = screen.display;
    await app.waitForTrace('action content-state main');
    await mainWindow(display);
    const shown = await appWindows(display);
    // The link covers the whole content view.
    await xdotool(display, 'mousemove', '--sync', '800', '500', 'click', '1');
    await app.waitForTrace('action download main');

    // The save dialog opens in the download folder with the proposed name selected: a name is
    // all it needs.
    const dialog = await waitForNewWindow(display, shown);
    await focusWindow(display, dialog);
    await typeIntoField(display, 'Harbour.mp4');
    await xdotool(display, 'key', 'Return');

    const source = describeFile('harbour-at-dawn-8m.mp4', null);
    const target = path.join(user.downloads, 'Harbour.mp4');
    await waitForFile(target, source.size, 60000, () => `; traces:\n${app.traces().join('\n')}`);
    const actual = crypto.createHash('sha256').update(fs.readFileSync(target)).digest('hex');
    assert.equal(actual, await fileSha256(source));
    // Queued, at least one progress record and the completed one.
    await app.waitForTrace('event qiv-video-desktop-download desktop-chrome', 10000, 3);
    // No side file stays behind once the file is in place.
    assert.deepEqual(fs.readdirSync(user.downloads).filter((n) => n.includes('.qivvideo.')), []);
  });
});

describe('a download link in a frame', { timeout: 180000 }, () => {
  const run = useApp({ before, after }, ['--first-page', '/__demo/probe/frame-download']);

  it('asks where to save only when the user clicks it', async () => {
    const { app, screen } = run;
    const display = screen.display;
    await app.waitForTrace('action content-state main');
    await app.waitForTrace('action local-ready desktop-chrome');
    await app.waitForTrace('action local-ready desktop-sidebar');
    await mainWindow(display);
    const shown = await appWindows(display);
    // The frame's own click and its move of the page, as soon as it loaded, reach the app and
    // go no further.
    await app.waitForTrace('download-refused https://qiv.test/files/harbour-at-dawn-2m.mp4?by=script main');
    await app.waitForTrace('download-refused https://qiv.test/files/harbour-at-dawn-2m.mp4?save_as=chosen-by-the-frame.mp4&by=top main');
    assert.deepEqual(await appWindows(display), shown, 'a window opened for the frame\'s own click');
    await screen.settledScreenshot(path.join(ARTIFACTS, 'frame-download-unasked.png'));

    // The frame covers the content view, and its link covers the frame.
    await xdotool(display, 'mousemove', '--sync', '800', '500', 'click', '1');
    const dialog = await waitForNewWindow(display, shown);
    await screen.settledScreenshot(path.join(ARTIFACTS, 'frame-download-dialog.png'));
    assert.ok(!app.traces().some((t) => t.startsWith('download-refused https://qiv.test/files/harbour-at-dawn-2m.mp4?by=user')),
      app.traces().join('\n'));
    await focusWindow(display, dialog);
    await xdotool(display, 'key', 'Escape');
    await waitFor(async () => (await appWindows(display)).length === shown.length, 10000,
      () => 'the save dialog to close');
  });
});
