// Sign-in as a person does it: the sidebar's "Sign in", the service's form inside the window, a
// provider that refuses the window and the sign-in that continues in the (stand-in) system
// browser, a provider that lets the window sign in, and deep links that a page or a stray launch
// hands over without a sign-in behind them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  ARTIFACTS, demoRequest, demoRequests, launchApp, mainWindow, pressKey,
  typeIntoField, useApp, waitFor, xdotool,
} from './lib.mjs';

// Places in the window (logical pixels from its top left corner) at its first size, 1280 × 800.
const SIDEBAR_SIGN_IN = [72, 698];  // the last item of the site's menu when signed out
const LOGIN_NAME = [755, 425];  // the name field of the service's sign-in form
const LOGIN_PROVIDER = [706, 631];  // its "Continue with Google"
const PROVIDER_CONTINUE = [712, 509];  // the provider's "Continue as Demo User"

async function clickAt(screen, [x, y]) {
  const id = await mainWindow(screen.display);
  await xdotool(screen.display, 'mousemove', '--window', id, String(x), String(y), 'click', '1');
}

// The content view's own page loads of a path since a point of the demo's log (not the probes
// of the recovery loop nor the page script's fetches).
async function pageLoads(path, since) {
  return (await demoRequests({ host: 'qiv.test', method: 'GET', path })).filter((r) => r.seq > since
    && /QivVideoDesktop/.test(r.headers['user-agent'] ?? '') && /text\/html/.test(r.headers.accept ?? ''));
}

// The signed-in user the demo's account page shows for the app's last load of it.
async function accountUser(since) {
  const cookie = (await pageLoads('/my', since)).at(-1)?.headers.cookie;
  if (!cookie) return null;
  const page = await demoRequest('qiv.test', '/my', { headers: { Cookie: cookie } });
  return /data-site-user>([^<]+)</.exec(page.body.toString('utf8'))?.[1] ?? null;
}

const redemptions = async () => [
  ...await demoRequests({ host: 'qiv.test', method: 'POST', path: '/bemtaro2/api/frontend/mobile-session' }),
  ...await demoRequests({ host: 'user.qiv.test', method: 'POST', path: '/api/auth/native-session' }),
];

// Samples the command line of every process of the machine until stopped, keeping those that
// name a sign-in return link: a link handed over on a command line shows there while its
// process runs.
function watchCommandLines() {
  const seen = new Set();
  let watching = true;
  const done = (async () => {
    while (watching) {
      for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
        let line = '';
        try { line = fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1'); } catch { continue; }
        if (line.includes('auth-return')) seen.add(line.replaceAll('\0', ' '));
      }
      await new Promise((r) => setTimeout(r, 2));
    }
  })();
  return { async stop() { watching = false; await done; return [...seen]; } };
}

const lastSeq = async () => (await demoRequests({})).reduce((m, r) => Math.max(m, r.seq ?? 0), 0);

// The sidebar's "Sign in" on the signed-out account page, up to the service's form.
async function openSignInForm(run) {
  const { app, screen } = run;
  // The sidebar takes the click only once its page has mounted; the site menu may reach it
  // before that, and is sent again once it has.
  await app.waitForTrace('action local-ready desktop-sidebar');
  await app.waitForTrace('event qiv-video-desktop-menu desktop-sidebar');
  await app.waitForTrace('action content-ready main');
  const since = app.traces().length;
  await clickAt(screen, SIDEBAR_SIGN_IN);
  await app.waitForTrace('action chrome-command desktop-sidebar');
  // The form takes the click once the sign-in page has loaded and its script has run (the
  // account page's own load may finish after the click, so a count of loads is not enough).
  const seenSince = () => app.traces().slice(since);
  await waitFor(() => {
    const seen = seenSince();
    const started = seen.lastIndexOf('load started main');
    return seen.some((t) => /^page \S*\/login\?\S* main$/.test(t))
      && started >= 0 && seen.slice(started).includes('action content-ready main');
  }, 30000, () => `the sign-in page and its content-ready; seen:\n${seenSince().join('\n')}`);
}

describe('signing in inside the window', { timeout: 180000 }, () => {
  const run = useApp({ before, after }, ['--first-page', '/my']);

  it('redeems the ticket of the service form and keeps the session after a restart', async () => {
    const { app, screen, user } = run;
    await openSignInForm(run);
    await clickAt(screen, LOGIN_NAME);
    await typeIntoField(screen.display, 'e2e-user');
    const since = await lastSeq();
    await xdotool(screen.display, 'key', 'Return');
    await app.waitForTrace('deep-link taken main');
    await app.waitForTrace('auth finishing desktop-chrome');
    await app.waitForTrace('auth complete desktop-chrome');
    await waitFor(async () => (await accountUser(since)) === 'e2e-user', 20000,
      () => `the account page signed in; seen:\n${app.traces().slice(-40).join('\n')}`);
    const redeemed = await redemptions();
    assert.deepEqual(redeemed.map((r) => r.status), [200]);
    await screen.screenshot(path.join(ARTIFACTS, 'signed-in.png'));

    await app.stop();
    const restarted = await lastSeq();
    run.app = launchApp(user.env(screen.display));
    await run.app.waitForTrace('action content-ready main');
    // The first page after the restart is the site's home; its request carries the session.
    const home = (await pageLoads('/', restarted))[0];
    assert.ok(home?.headers.cookie, JSON.stringify(home));
    const page = await demoRequest('qiv.test', '/my', { headers: { Cookie: home.headers.cookie } });
    assert.match(page.body.toString('utf8'), /data-site-user>e2e-user</);
  });
});

describe('signing in through the system browser', { timeout: 180000 }, () => {
  const run = useApp({ before, after }, ['--first-page', '/my'], { browser: true });

  it('moves a refused provider sign-in to the browser and redeems both tickets', async () => {
    const { app, browser, screen, user } = run;
    const commandLines = watchCommandLines();
    await openSignInForm(run);
    await clickAt(screen, LOGIN_PROVIDER);
    await app.waitForTrace('auth opening desktop-chrome');
    await app.waitForTrace('auth waiting desktop-chrome');
    // The link the browser got carries the challenge of a verifier only the app holds.
    const opened = await waitFor(() => browser.opened()[0], 10000, 'the browser');
    const callback = new URL(opened).searchParams.get('callback');
    assert.match(callback, /native_session_challenge=[A-Za-z0-9_-]{43}$/);
    // Meanwhile the window shows the paused sign-in page for the page the sign-in was for.
    await waitFor(async () => (await demoRequests({ host: 'qiv.test', path: '/login' }))
      .some((r) => r.query === '?paused=1&next=%2Fmy'), 10000, 'the paused sign-in page');

    // The browser hands the deep link back to the desktop, which delivers it to the running
    // instance on the session bus.
    await app.waitForTrace('deep-link taken system', 30000);
    await app.waitForTrace('auth complete desktop-chrome', 30000);
    assert.equal(app.count('auth finishing desktop-chrome'), 2, 'the link, then the user center');
    const redeemed = await redemptions();
    assert.deepEqual(redeemed.map((r) => `${r.host} ${r.status}`).sort(), ['qiv.test 200', 'user.qiv.test 200']);
    // No process was given the ticket on its command line, where every user could read it.
    const sampled = await commandLines.stop();
    const walk = fs.readFileSync(path.join(user.home, 'stand-in-browser.walk.log'), 'utf8');
    assert.match(walk, /^handed over$/m);
    const { ticket } = JSON.parse(redeemed.find((r) => r.host === 'qiv.test').body);
    assert.ok(ticket && walk.includes(ticket), 'the ticket redeemed is the one the browser handed over');
    assert.deepEqual(sampled.filter((line) => line.includes(ticket)), []);
    await waitFor(async () => (await accountUser(0)) === 'Google user', 20000,
      () => `the account page signed in; seen:\n${app.traces().slice(-40).join('\n')}`);
  });
});

describe('a provider sign-in that ends inside the window', { timeout: 180000 }, () => {
  const allowEmbedded = () => demoRequest('qiv.test', '/__demo/config', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ providerAcceptsEmbedded: true }),
  });
  const run = useApp({ before, after }, ['--first-page', '/my'], { prepare: allowEmbedded });

  it('comes back from the provider\'s page with the sign-in\'s own link', async () => {
    const { app, screen } = run;
    await openSignInForm(run);
    const loads = app.count('load finished main');
    await clickAt(screen, LOGIN_PROVIDER);
    // The provider's page is the document "main" holds when its choice hands the link back.
    await app.waitForTrace('load finished main', 30000, loads + 1);
    await waitFor(() => app.traces().some((t) => t.startsWith('page /signin/identifier?')), 10000,
      () => `the provider's page; seen:\n${app.traces().join('\n')}`);
    await screen.screenshot(path.join(ARTIFACTS, 'provider-in-window.png'));
    await clickAt(screen, PROVIDER_CONTINUE);
    await app.waitForTrace('deep-link taken main');
    await app.waitForTrace('auth complete desktop-chrome', 30000);
    assert.ok(!app.has('auth opening desktop-chrome'), app.traces().join('\n'));
    await waitFor(async () => (await accountUser(0)) === 'Google user', 20000,
      () => `the account page signed in; seen:\n${app.traces().slice(-40).join('\n')}`);
  });
});

describe('deep links without a sign-in behind them', { timeout: 180000 }, () => {
  const run = useApp({ before, after }, ['--first-page', '/__demo/probe/forged-links']);

  it('drops the links of a frame and of a page outside the sign-in', async () => {
    const { app, screen } = run;
    await app.waitForTrace('action content-state main');
    const loads = app.count('load finished main');
    const ready = app.count('action content-ready main');
    // The probe page's link to the site's sign-in covers the page.
    await clickAt(screen, [640, 400]);
    await app.waitForTrace('action chrome-command main');
    await app.waitForTrace('load finished main', 30000, loads + 1);
    // The window takes the key once the sign-in page and the toolbar are up.
    await app.waitForTrace('action content-ready main', 30000, ready + 1);
    await app.waitForTrace('action local-ready desktop-chrome');
    // Back to the probe page while the sign-in is open: it tries its links.
    await pressKey(screen.display, await mainWindow(screen.display), 'ctrl+bracketleft');
    await app.waitForTrace('deep-link dropped main', 30000, 2);
    assert.ok(!app.traces().some((t) => t.startsWith('auth ')), app.traces().join('\n'));
    assert.deepEqual(await redemptions(), []);
  });
});

describe('a deep link from the system while a browser sign-in waits', { timeout: 180000 }, () => {
  // The stray launches share the user's session bus with the running instance.
  const run = useApp({ before, after }, ['--first-page', '/my'], { browser: true, bus: true });

  it('needs the user ticket of the challenge it sent', async () => {
    const { app, browser, screen, user } = run;
    browser.hold();
    await openSignInForm(run);
    await clickAt(screen, LOGIN_PROVIDER);
    await app.waitForTrace('auth waiting desktop-chrome');
    const mint = async (body) => JSON.parse((await demoRequest('qiv.test', '/__demo/tickets', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    })).body.toString('utf8'));

    // A link with a ticket alone, as a stray launch would bring it, changes nothing.
    const alone = await mint({ url: 'https://qiv.test/my', user: 'intruder' });
    const stray = launchApp(user.env(screen.display), [alone.deep_link]);
    assert.equal((await stray.exited).code, 0);
    await app.waitForTrace('deep-link dropped system');
    assert.ok(!app.has('auth finishing desktop-chrome'), app.traces().join('\n'));
    assert.deepEqual(await redemptions(), []);

    // The sign-in is still open for the link that answers its challenge.
    const opened = await waitFor(() => browser.opened()[0], 10000, 'the browser');
    const callback = new URL(new URL(opened).searchParams.get('callback'), 'https://user.qiv.test');
    const answer = await mint({ url: 'https://qiv.test/my', user: 'e2e-user', challenge: callback.searchParams.get('native_session_challenge') });
    launchApp(user.env(screen.display), [answer.deep_link]);
    await app.waitForTrace('deep-link taken system');
    await app.waitForTrace('auth complete desktop-chrome', 30000);
    await waitFor(async () => (await accountUser(0)) === 'e2e-user', 20000,
      () => `the account page signed in; seen:\n${app.traces().slice(-40).join('\n')}`);
  });
});
