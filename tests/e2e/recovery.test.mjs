// Connection recovery and the network diagnosis as a user meets them: the demo drops, fails or
// hangs the site, the recovery view takes over the window and brings the page back, Retry and
// Home work, the diagnostics dialog shows the checks of the real way to the demo, and a proxy
// that refuses the tunnel gives the card the facts of one story.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  ARTIFACTS, brightness, configureDemo, focusWindow, mainWindow, pixel, useApp, waitFor, windowPlace, xdotool,
} from './lib.mjs';

// Window-relative points (the window is 1280 × 800 below its 25-pixel menu bar): the toolbar's
// diagnostics button, and a spot of the recovery backdrop below its card.
const DIAGNOSTICS_BUTTON = ['1155', '53'];
const RECOVERY_BACKDROP = ['640', '815'];
// The recovery card's Copy report button.
const COPY_BUTTON_IN_RECOVERY = ['457', '721'];

async function clickAt(display, [x, y]) {
  const id = await mainWindow(display);
  await xdotool(display, 'mousemove', '--window', id, '--sync', x, y, 'click', '1');
  return id;
}

// Keys to the toolbar's focused control (the window keeps the focus, the web view its own).
async function keys(display, id, ...names) {
  await focusWindow(display, id);
  for (const name of names) await xdotool(display, 'key', '--clearmodifiers', name);
}

// Retry or Home of the recovery view from the keyboard: a press on the backdrop gives the view
// the focus, and Shift+Tab then reaches the card's last buttons (Retry, then Home).
async function pressRecoveryButton(display, which) {
  const id = await clickAt(display, RECOVERY_BACKDROP);
  await keys(display, id, ...(which === 'retry' ? ['shift+Tab'] : ['shift+Tab', 'shift+Tab']), 'Return');
}

function clipboard(display) {
  return new Promise((resolve) => execFile('xclip', ['-o', '-selection', 'clipboard'],
    { env: { ...process.env, DISPLAY: display }, timeout: 2000 }, (err, stdout) => resolve(err ? '' : stdout)));
}

const shot = (screen, name) => screen.settledScreenshot(path.join(ARTIFACTS, name));

describe('a site that drops its connections for a while', { timeout: 180000 }, () => {
  const run = useApp({ before, after });

  it('opens the recovery view, retries with growing waits and closes it once the page is back', async () => {
    const { app, screen } = run;
    await app.waitForTrace('action content-ready main');
    await configureDemo({ siteDropCount: 5 });
    const id = await mainWindow(screen.display);
    await keys(screen.display, id, 'ctrl+r');
    await app.waitForTrace('recovery diagnosing 0 desktop-chrome', 30000);
    await app.waitForTrace('recovery waiting 1 desktop-chrome', 30000);
    await screen.screenshot(path.join(ARTIFACTS, 'recovery-waiting.png'));
    await waitFor(() => app.traces().some((t) => /^recovery restored \d desktop-chrome$/.test(t)), 60000,
      () => `the restore; seen:\n${app.traces().join('\n')}`);
    // The view closes 900 ms after the restore and gives the window back.
    const overlays = app.count('action chrome-overlay desktop-chrome');
    await app.waitForTrace('action chrome-overlay desktop-chrome', 10000, overlays + 1);
    await shot(screen, 'recovery-restored.png');
    assert.ok(app.traces().some((t) => t.startsWith('failure ')), 'the dropped load failed');
  });
});

describe('an error page of the site', { timeout: 120000 }, () => {
  const run = useApp({ before, after }, ['--first-page', '/page-error?status=503'],
    { prepare: () => configureDemo({ pageErrorCount: 1 }) });

  it('shows the service error and Retry brings the page back', async () => {
    const { app, screen } = run;
    await app.waitForTrace('recovery page_error 0 desktop-chrome');
    await app.waitForTrace('action chrome-overlay desktop-chrome');
    await shot(screen, 'recovery-page-error.png');
    await pressRecoveryButton(screen.display, 'retry');
    await app.waitForTrace('action chrome-command desktop-chrome');
    await app.waitForTrace('recovery page_loading 0 desktop-chrome');
    await app.waitForTrace('recovery restored 0 desktop-chrome', 30000);
    await app.waitForTrace('action chrome-overlay desktop-chrome', 10000, 2);
    await shot(screen, 'recovery-page-restored.png');
  });
});

describe('a page that never answers', { timeout: 120000 }, () => {
  const run = useApp({ before, after });

  it('starts the recovery after the 15 s load time-out', async () => {
    const { app, screen } = run;
    await app.waitForTrace('action content-ready main');
    // The reload hangs; the origin probe after 15 s finds the connection dropped.
    await configureDemo({ siteHang: true, siteOutageCount: 1, siteDropCount: 1 });
    const id = await mainWindow(screen.display);
    const started = Date.now();
    await keys(screen.display, id, 'ctrl+r');
    await app.waitForTrace('recovery waiting 1 desktop-chrome', 40000);
    assert.ok(Date.now() - started >= 14000, 'not before the load time-out');
    assert.equal(app.count('recovery diagnosing 0 desktop-chrome'), 0);
    await app.waitForTrace('recovery restored 1 desktop-chrome', 40000);
  });
});

describe('a site that stays down', { timeout: 240000 }, () => {
  const run = useApp({ before, after });

  it('exhausts the five attempts with one diagnosis of its own, and Home loads the root once the site is back', async () => {
    const { app, screen } = run;
    await app.waitForTrace('action content-ready main');
    await configureDemo({ siteDropCount: 1000 });
    const id = await mainWindow(screen.display);
    await keys(screen.display, id, 'ctrl+r');
    await app.waitForTrace('recovery exhausted 5 desktop-chrome', 150000);
    assert.equal(app.count('recovery diagnosing 3 desktop-chrome'), 1);
    for (const n of [1, 2, 3, 4, 5]) assert.equal(app.count(`recovery waiting ${n} desktop-chrome`), 1);
    await app.waitForTrace('diagnosis completed desktop-chrome', 20000, 2);
    await shot(screen, 'recovery-exhausted.png');

    await configureDemo({ siteDropCount: 0 });
    const loads = app.count('load finished main');
    await pressRecoveryButton(screen.display, 'home');
    await app.waitForTrace('action chrome-command desktop-chrome');
    await app.waitForTrace('recovery loading 1 desktop-chrome', 30000);
    await app.waitForTrace('load finished main', 30000, loads + 1);
    await app.waitForTrace('recovery restored 1 desktop-chrome', 30000);
  });
});

describe('the diagnostics dialog', { timeout: 120000 }, () => {
  const run = useApp({ before, after });

  it('shows the five checks of the way to the demo, and where it breaks when the proxy refuses', async () => {
    const { app, screen } = run;
    const display = screen.display;
    await app.waitForTrace('action content-ready main');
    const id = await clickAt(display, DIAGNOSTICS_BUTTON);
    await app.waitForTrace('action chrome-overlay desktop-chrome');
    // The run button has the focus once the dialog is open.
    await keys(display, id, 'Return');
    await app.waitForTrace('action diagnose-network desktop-chrome');
    await app.waitForTrace('diagnosis completed desktop-chrome', 30000);
    await shot(screen, 'diagnostics.png');

    await keys(display, id, 'shift+Tab', 'Return');
    let text = '';
    await waitFor(async () => (text = await clipboard(display)).includes('"diagnostics"'), 10000, () => `a copied report (${text})`);
    let report = JSON.parse(text);
    assert.doesNotMatch(text, /"token"/);
    let d = report.diagnostics;
    assert.equal(d.state, 'completed');
    assert.equal(d.ok, true, text);
    assert.equal(d.dns.ok, true);
    assert.equal(d.tcp.ok, true);
    assert.equal(d.https.status, 200);
    assert.equal(d.publicIp.address, '93.184.216.34');
    assert.equal(d.proxy, '127.0.0.1:47300');

    await configureDemo({ proxyRefuseFor: 8000 });
    await keys(display, id, 'Tab', 'Return');
    await app.waitForTrace('diagnosis completed desktop-chrome', 30000, 2);
    await shot(screen, 'diagnostics-proxy-refused.png');
    await keys(display, id, 'shift+Tab', 'Return');
    await waitFor(async () => {
      text = await clipboard(display);
      try {
        return JSON.parse(text).diagnostics.startedAtMs !== d.startedAtMs;
      } catch {
        return false;
      }
    }, 10000, () => `the second report (${text})`);
    report = JSON.parse(text);
    d = report.diagnostics;
    assert.doesNotMatch(text, /"token"/);
    assert.equal(d.ok, false);
    assert.equal(d.dns.ok, true, 'the proxy\'s name still resolves');
    assert.equal(d.tcp.ok, false);
    assert.equal(d.tcp.checks[0].error, 'proxy_refused');
    assert.equal(d.https.ok, false);
    assert.equal(d.https.error, 'connect_or_tls_failed');
  });
});

describe('a proxy that refuses the tunnel', { timeout: 120000 }, () => {
  const run = useApp({ before, after });

  it('tells one story on the recovery card: the proxy answered, so the device is online', async () => {
    const { app, screen } = run;
    const display = screen.display;
    await app.waitForTrace('action content-ready main');
    await configureDemo({ proxyRefuseFor: 60000 });
    const id = await mainWindow(display);
    await keys(display, id, 'ctrl+r');
    await app.waitForTrace('failure HTTP 403 main', 30000);
    await app.waitForTrace('diagnosis completed desktop-chrome', 30000);
    await app.waitForTrace('overlay recovery desktop-chrome', 10000);
    // The card is drawn over the window (the window's own colour is black in this picture).
    const place = await windowPlace(display);
    await waitFor(async () => brightness(await pixel(display, place.x + 640, place.y + 400)) > 100, 10000, 'the recovery card drawn');
    // The countdown and the step bars move: the picture is taken as it is.
    await screen.screenshot(path.join(ARTIFACTS, 'recovery-proxy-refused.png'));

    await clickAt(display, COPY_BUTTON_IN_RECOVERY);
    let text = '';
    await waitFor(async () => (text = await clipboard(display)).includes('"diagnostics"'), 10000, () => `a copied report (${text})`);
    // The facts the card's texts come from: a server that cannot be reached, a diagnosis that
    // finished and found the proxy answering with its refusal, whatever the engine thinks of
    // the network in this namespace.
    const report = JSON.parse(text);
    assert.equal(report.recoveryReason, 'unreachable', text);
    assert.equal(report.failureCode, 'HTTP 403', text);
    assert.equal(report.diagnostics.state, 'completed', text);
    assert.equal(report.diagnostics.ok, false, text);
    assert.equal(report.diagnostics.tcp.checks[0].error, 'proxy_refused', text);
    fs.writeFileSync(path.join(ARTIFACTS, 'recovery-proxy-refused-report.json'), text);
  });
});
