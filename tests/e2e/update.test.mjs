// The self-updater as a user meets it, with the application run from an install folder the test
// makes (the real executable and an app-info.json) and update packages that the demo builds from
// that same executable and signs with its test key.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { demoRequest } from '../../demo/lib/client.mjs';
import { APP, ARTIFACTS, launchApp, makeUser, startDemo, startDisplay, waitFor } from './lib.mjs';

const IDENTIFIER = 'com.nadri.bemtaro.desktop';
const DEMO = { proxyPort: 47300, ca: fs.readFileSync('/tmp/qiv-demo-certs/ca.pem') };
const CHECK_PATH = '/bemtaro2/api/app-updates/check';

async function demoJson(pathAndQuery, value) {
  const options = value === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(value) };
  const res = await demoRequest(DEMO, 'qiv.test', pathAndQuery, options);
  assert.equal(res.status, 200, `${pathAndQuery}: ${res.body}`);
  return JSON.parse(res.body.toString('utf8'));
}

// An install folder in the user's home holding the real executable at `version`.
function makeInstall(home, version) {
  const folder = path.join(home, 'apps', 'Qiv Video');
  fs.mkdirSync(folder, { recursive: true });
  fs.copyFileSync(APP, path.join(folder, 'qiv-video-desktop'));
  fs.chmodSync(path.join(folder, 'qiv-video-desktop'), 0o755);
  fs.writeFileSync(path.join(folder, 'app-info.json'), JSON.stringify({ identifier: IDENTIFIER, version }));
  return { folder, apps: path.dirname(folder), executable: path.join(folder, 'qiv-video-desktop') };
}

const checksSeen = async () => (await demoJson(`/__demo/requests?path=${encodeURIComponent(CHECK_PATH)}`)).map((r) => r.query);

describe('the update check of an install folder', () => {
  const run = {};
  before(async () => {
    run.demo = await startDemo(['--update-app', APP]);
    run.screen = await startDisplay();
    run.user = makeUser();
  });
  after(async () => {
    await run.app?.stop();
    await run.screen?.stop();
    await run.demo?.stop();
    run.user?.remove();
  });

  it('clears what an earlier update left, reports the folder\'s version and shows the offer', async () => {
    const install = makeInstall(run.user.home, '1.9.7');
    const leftovers = [
      path.join(install.apps, '.Qiv Video.old'),
      path.join(install.apps, '.Qiv Video.update'),
      path.join(run.user.home, '.cache', IDENTIFIER, 'updates'),
    ];
    for (const folder of leftovers) {
      fs.mkdirSync(folder, { recursive: true });
      fs.writeFileSync(path.join(folder, 'left.bin'), 'x');
    }
    await demoJson('/__demo/config', { update: { version: '1.9.9', file: 'qiv-video-1.9.9.tar.xz', package: 'signed', release_notes: 'Faster downloads.' } });

    run.app = launchApp(run.user.env(run.screen.display), [], install.executable);
    // The first check comes 10 s after the start, once the clean-up is done.
    const queries = await waitFor(async () => {
      const seen = await checksSeen();
      return seen.length > 0 && seen;
    }, 30000, () => `an update check; traces:\n${run.app.traces().join('\n')}`);
    assert.deepEqual(queries, ['?platform=linux&version=1.9.7&build=1']);
    for (const folder of leftovers) assert.equal(fs.existsSync(folder), false, folder);
    assert.equal(fs.readFileSync(path.join(install.folder, 'app-info.json'), 'utf8').includes('1.9.7'), true);

    // The offer reaches the toolbar: the event after the one that answered local-ready.
    await run.app.waitForTrace('event qiv-video-desktop-update desktop-chrome', 15000, 2);
    await run.screen.settledScreenshot(path.join(ARTIFACTS, 'update-offer.png'));
  });
});
