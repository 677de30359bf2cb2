// The self-updater as a user meets it, with the application run from an install folder the test
// makes (the real executable and an app-info.json) and update packages that the demo builds from
// that same executable and signs with its test key.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';

import { demoRequest } from '../../demo/lib/client.mjs';
import { APP, ARTIFACTS, launchApp, mainWindow, makeUser, pressKey, startDemo, startDisplay, waitFor } from './lib.mjs';

const IDENTIFIER = 'com.nadri.bemtaro.desktop';
const DEMO = { proxyPort: 47300, ca: fs.readFileSync('/tmp/qiv-demo-certs/ca.pem') };
const CHECK_PATH = '/bemtaro2/api/app-updates/check';
const UPDATE_EVENT_RUN = 'event qiv-video-desktop-update desktop-chrome';

async function demoJson(pathAndQuery, value) {
  const options = value === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(value) };
  const res = await demoRequest(DEMO, 'qiv.test', pathAndQuery, options);
  assert.equal(res.status, 200, `${pathAndQuery}: ${res.body}`);
  return JSON.parse(res.body.toString('utf8'));
}

// An install folder in the user's home holding the real executable at `version`.
function makeInstall(home, version, apps = 'apps') {
  const folder = path.join(home, apps, 'Qiv Video');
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
    await run.app.waitForTrace(UPDATE_EVENT_RUN, 15000, 2);
    await run.screen.settledScreenshot(path.join(ARTIFACTS, 'update-offer.png'));
  });
});

// Test builds trace each update event twice: when it is made ("update <state>[:<code>][@<offered
// version>] desktop-chrome") and when the toolbar's view runs it (UPDATE_EVENT_RUN). The mark is
// the number of update events made so far.
const updateMark = (app) => app.traces().filter((t) => t.startsWith('update ')).length;

// Waits until the toolbar has drawn the first update event after `mark` that reported `word`,
// so that a key pressed next meets the buttons of that state.
async function waitUntilDrawn(app, word, mark = 0, timeoutMs = 30000) {
  await waitFor(() => {
    const traces = app.traces();
    const made = traces.filter((t) => t.startsWith('update ')).indexOf(`update ${word} desktop-chrome`, mark);
    return made >= 0 && app.count(UPDATE_EVENT_RUN) > made;
  }, timeoutMs, () => `the toolbar drawing "${word}"; traces:\n${app.traces().join('\n')}`);
}

// A required offer opens the settings dialog by itself with the focus on its install button, so
// the user installs with the Return key. Gives the window and the update mark before the key.
async function installRequiredUpdate(run, install, update, tmp) {
  await demoJson('/__demo/config', { update: { file: 'qiv-video-update.tar.xz', mandatory: true, ...update } });
  run.app = launchApp({ ...run.user.env(run.screen.display), TMPDIR: tmp }, [], install.executable);
  await run.app.waitForTrace('action chrome-overlay desktop-chrome', 30000);
  const window = await mainWindow(run.screen.display);
  await waitFor(async () => (await checksSeen()).length > 0, 30000, 'the first update check');
  await run.app.waitForTrace(UPDATE_EVENT_RUN, 15000, 2);
  await run.app.waitForTrace('action chrome-overlay desktop-chrome', 15000, 2);
  const mark = updateMark(run.app);
  await pressKey(run.screen.display, window, 'Return');
  await run.app.waitForTrace('action app-update desktop-chrome', 15000);
  return { window, mark };
}

// The size of the signed package the demo builds, as its check answers it.
async function signedPackageSize() {
  await demoJson('/__demo/config', { update: { version: '1.9.9', file: 'qiv-video-update.tar.xz', package: 'signed' } });
  const answer = await demoJson(`${CHECK_PATH}?platform=linux&version=1.9.8&build=1`);
  await demoJson('/__demo/reset', {});
  return answer.latest.size;
}

// The install folder untouched, no staging, backup or unpacking folder, the package removed.
function assertNothingChanged(run, install, what) {
  const info = JSON.parse(fs.readFileSync(path.join(install.folder, 'app-info.json'), 'utf8'));
  assert.equal(info.version, '1.9.8', what);
  assert.deepEqual(fs.readdirSync(install.apps), ['Qiv Video'], what);
  assert.deepEqual(fs.readdirSync(run.tmp), [], `${what}: no unpacking folder and nothing escaped`);
  const updates = path.join(run.user.home, '.cache', IDENTIFIER, 'updates');
  assert.deepEqual(fs.existsSync(updates) ? fs.readdirSync(updates) : [], [], `${what}: the package is removed`);
}

describe('installing an update from an install folder', () => {
  const run = {};
  before(async () => {
    run.demo = await startDemo(['--update-app', APP]);
    run.screen = await startDisplay();
  });
  beforeEach(async () => {
    run.user = makeUser();
    run.tmp = fs.mkdtempSync(path.join(run.user.home, 'tmp-'));
    await demoJson('/__demo/reset', {});
  });
  afterEach(async () => {
    await run.app?.stop();
    run.app = null;
    run.user?.remove();
  });
  after(async () => {
    await run.screen?.stop();
    await run.demo?.stop();
  });

  it('verifies the package, swaps the folders and restarts into the new version', async () => {
    const install = makeInstall(run.user.home, '1.9.8');
    // Signed and sound, but its archive asks for world-writable and set-id modes.
    await installRequiredUpdate(run, install, { version: '1.9.9', package: 'loose-modes' }, run.tmp);
    // The same process runs the new executable: its own first check reports the new version.
    await waitFor(async () => (await checksSeen()).includes('?platform=linux&version=1.9.9&build=1'), 40000,
      () => `a check from the new version; traces:\n${run.app.traces().join('\n')}`);
    const info = JSON.parse(fs.readFileSync(path.join(install.folder, 'app-info.json'), 'utf8'));
    assert.equal(info.version, '1.9.9');
    const mode = (name) => (fs.statSync(path.join(install.folder, name)).mode & 0o7777).toString(8);
    assert.deepEqual(['', 'qiv-video-desktop', 'app-info.json', 'update-manifest'].map(mode), ['755', '755', '644', '644'],
      'the modes of the signed list, not of the archive');
    assert.deepEqual(fs.readdirSync(install.apps), ['Qiv Video'], 'the backup is gone once the new version started');
    assert.deepEqual(fs.readdirSync(run.tmp), []);
    await run.screen.settledScreenshot(path.join(ARTIFACTS, 'update-restarted.png'));
  });

  it('refuses a forged, foreign, hostile, corrupted or wrongly sized package and leaves the install untouched', async () => {
    const size = await signedPackageSize();
    const cases = [
      { name: 'bad signature', update: { version: '1.9.9', package: 'bad-signature' }, code: 'signature_invalid' },
      { name: 'foreign key', update: { version: '1.9.9', package: 'foreign-key' }, code: 'signature_invalid' },
      { name: 'no signature beside the package', update: { version: '1.9.9', package: 'unsigned-package' }, code: 'signature_invalid' },
      { name: 'escaping path', update: { version: '1.9.9', package: 'escaping-path' }, code: 'invalid_package' },
      { name: 'wrong hash', update: { version: '1.9.9', package: 'signed', sha256: '0'.repeat(64) }, code: 'checksum_mismatch' },
      // The server's length differs from the offered size: refused before the body is read.
      { name: 'offered one byte short', update: { version: '1.9.9', package: 'signed', size: size - 1 }, code: 'download_failed' },
      { name: 'offered one byte long', update: { version: '1.9.9', package: 'signed', size: size + 1 }, code: 'download_failed' },
    ];
    for (const [index, item] of cases.entries()) {
      const install = makeInstall(run.user.home, '1.9.8', `apps-${index}`);
      await installRequiredUpdate(run, install, item.update, run.tmp);
      await run.app.waitForTrace(`update failed:${item.code}@1.9.9 desktop-chrome`, 30000);
      assertNothingChanged(run, install, item.name);
      await run.app.stop();
      await demoJson('/__demo/reset', {});
    }
  });

  it('cancels a throttled download from the keyboard and offers the update again', async () => {
    const install = makeInstall(run.user.home, '1.9.8');
    // About a minute for the whole package: still downloading when the test acts.
    const { window, mark } = await installRequiredUpdate(run, install, { version: '1.9.9', package: 'signed', rate: 262144 }, run.tmp);
    // Install is hidden now; the focus has moved to Cancel.
    await waitUntilDrawn(run.app, 'downloading@1.9.9', mark);
    const cancelMark = updateMark(run.app);
    await pressKey(run.screen.display, window, 'Return');
    await run.app.waitForTrace('action app-update desktop-chrome', 15000, 2);
    await waitUntilDrawn(run.app, 'available@1.9.9', cancelMark);
    assert.equal(run.app.traces().some((t) => t.startsWith('update installing')), false, 'cancelled while downloading');
    assertNothingChanged(run, install, 'cancelled');
    await run.screen.settledScreenshot(path.join(ARTIFACTS, 'update-cancelled.png'));
  });

  // An install whose folder nobody may replace: the outcome is manual. `then` runs once the
  // toolbar has drawn it, with the window and the file the file manager stand-in writes to.
  async function installManually(then, { update = { version: '1.9.9', package: 'signed' }, outcome = 'opened@1.9.9' } = {}) {
    const install = makeInstall(run.user.home, '1.9.8');
    // The file manager: a stand-in for folders, registered in the user's home.
    const revealed = path.join(run.user.home, 'revealed.txt');
    const apps = path.join(run.user.home, '.local', 'share', 'applications');
    fs.mkdirSync(apps, { recursive: true });
    fs.writeFileSync(path.join(apps, 'files-standin.desktop'), `[Desktop Entry]\nType=Application\nName=Files\nMimeType=inode/directory;\nExec=/bin/sh -c 'echo "$1" >> ${revealed}' sh %u\n`);
    fs.writeFileSync(path.join(run.user.home, '.config', 'mimeapps.list'), '[Default Applications]\ninode/directory=files-standin.desktop\n');
    // Nobody may create anything beside the install folder (root ignores permission bits, so the
    // folder is made immutable then).
    const lock = process.getuid() === 0 ? ['chattr', ['+i', install.apps]] : ['chmod', ['0555', install.apps]];
    execFileSync(...lock);
    try {
      const { window, mark } = await installRequiredUpdate(run, install, update, run.tmp);
      await waitUntilDrawn(run.app, outcome, mark);
      await then({ install, window, revealed });
    } finally {
      execFileSync(...(process.getuid() === 0 ? ['chattr', ['-i', install.apps]] : ['chmod', ['0755', install.apps]]));
    }
  }

  it('shows the package in the file manager when the install folder cannot be replaced', async () => {
    await installManually(async ({ install, revealed }) => {
      const updates = path.join(run.user.home, '.cache', IDENTIFIER, 'updates');
      await waitFor(() => fs.existsSync(revealed), 10000, 'the file manager stand-in');
      // The package's folder is opened (the stand-in gets it as a path).
      assert.equal(fs.readFileSync(revealed, 'utf8').trim(), updates);
      assert.deepEqual(fs.readdirSync(updates), ['qiv-video-update.tar.xz'], 'the package stays for the user');
      assert.deepEqual(fs.readdirSync(install.apps), ['Qiv Video']);
    });
  });

  it('shows no package that fails its checks, even when the install folder cannot be replaced', async () => {
    await installManually(async ({ install, revealed }) => {
      assert.equal(fs.existsSync(revealed), false, 'the file manager was not asked');
      assertNothingChanged(run, install, 'unsigned, by hand');
      await run.screen.settledScreenshot(path.join(ARTIFACTS, 'update-manual-unsigned.png'));
    }, { update: { version: '1.9.9', package: 'unsigned-package' }, outcome: 'failed:signature_invalid@1.9.9' });
  });

  it('reports a failed manual check and keeps the offer', async () => {
    await installManually(async ({ window }) => {
      // The check button is the one live button now, and holds the focus.
      await demoJson('/__demo/config', { updateStatus: 500 });
      const checks = (await checksSeen()).length;
      const mark = updateMark(run.app);
      await pressKey(run.screen.display, window, 'Return');
      await waitUntilDrawn(run.app, 'checking@1.9.9', mark);
      await waitUntilDrawn(run.app, 'failed:check_failed@1.9.9', mark);
      assert.equal((await checksSeen()).length, checks + 1, 'the demo answered one more check');
      await run.screen.settledScreenshot(path.join(ARTIFACTS, 'update-check-failed.png'));
    });
  });
});
