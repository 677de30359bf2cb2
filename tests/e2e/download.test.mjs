// A download as a person makes it: a click on the site's marked download link, the save dialog
// answered, the records reaching the toolbar, and the file on disk matching the source.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { describeFile, fileSha256 } from '../../demo/lib/files.mjs';
import { sleep, useApp, waitFor, xdotool } from './lib.mjs';

describe('a download from the site', { timeout: 180000 }, () => {
  const run = useApp({ before, after }, ['--first-page', '/__demo/probe/download-link']);

  it('asks where to save, reports its progress and writes the file', async () => {
    const { app, screen, user } = run;
    await app.waitForTrace('action content-state main');
    await sleep(500);
    const windows = async () => (await xdotool(screen.display, 'search', '--onlyvisible', '--name', '.*')
      .catch(() => '')).split('\n').filter(Boolean).length;
    const shown = await windows();
    // The link covers the whole content view.
    await xdotool(screen.display, 'mousemove', '800', '500', 'click', '1');
    await app.waitForTrace('action download main');
    // The save dialog takes the focus with the proposed name selected: replace it with a path.
    const target = path.join(user.home, 'Harbour.mp4');
    let now = shown;
    await waitFor(async () => (now = await windows()) > shown, 20000,
      () => `the save dialog (${now} windows shown, ${shown} before)`);
    await sleep(300);
    await xdotool(screen.display, 'key', '--clearmodifiers', 'ctrl+a');
    await xdotool(screen.display, 'type', '--delay', '20', target);
    await xdotool(screen.display, 'key', 'Return');

    const expected = await fileSha256(describeFile('harbour-at-dawn-8m.mp4', null));
    await waitFor(() => fs.existsSync(target), 60000, () => `the downloaded file; traces:\n${app.traces().join('\n')}`);
    const actual = crypto.createHash('sha256').update(fs.readFileSync(target)).digest('hex');
    assert.equal(actual, expected);
    const downloads = app.traces().filter((t) => t === 'event qiv-video-desktop-download desktop-chrome');
    assert.ok(downloads.length >= 3, `queued, progress and completed records: ${downloads.length}`);
    // No side file stays behind once the file is in place.
    assert.deepEqual(fs.readdirSync(user.home).filter((n) => n.includes('.qivvideo.')), []);
  });
});
