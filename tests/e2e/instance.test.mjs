// One instance per user, on the user's session bus: a later launch hands its link to the running
// instance, or only raises its window, and ends; the desktop hands a link over by D-Bus, to the
// running instance or to one the bus starts for it; of two launches at once one runs; a crashed
// instance leaves the name to the next launch; without a session bus the application runs alone.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  APP_ID, ARTIFACTS, URI_OPENER, launchApp, mainWindow, makeUser, registerApp, startDemo, startDisplay,
  startSessionBus, useApp, waitFor,
} from './lib.mjs';

// A sign-in return link of the right form; with no browser sign-in under way the app drops it
// (and raises its window), which shows that it arrived.
const LINK = `com.bemtaro.mobile://auth-return?ticket=${'t'.repeat(40)}&url=${encodeURIComponent('https://qiv.test/my')}`;

const run = (command, args, env, input) => new Promise((resolve) => {
  const child = execFile(command, args, { env }, (err, stdout, stderr) => resolve({ code: err ? err.code ?? 1 : 0, stdout, stderr }));
  if (input !== undefined) child.stdin.end(input);
});

// The process that owns the application's name on the user's bus, or null.
async function nameOwner(user) {
  const { stdout } = await run('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
    '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.GetConnectionUnixProcessID', APP_ID], user.env(''));
  const pid = /uint32 (\d+)/.exec(stdout);
  return pid ? Number(pid[1]) : null;
}

const waitForOwner = (user, pid, what) => {
  let seen = null;
  return waitFor(async () => (seen = await nameOwner(user)) === pid, 20000, () => `${what} (the owner is ${seen})`);
};

// The desktop opening the link, as `gio open` does, with the link on standard input.
const openLink = (user, display, link) => run(URI_OPENER, [], user.env(display), `${link}\n`);

describe('a running instance', { timeout: 120000 }, () => {
  const ctx = useApp({ before, after }, [], { bus: true, prepareUser: registerApp });

  it('raises its window for a second launch without a link, with the launch\'s token', async () => {
    const { app, screen, user } = ctx;
    await app.waitForTrace('action content-ready main');
    const reveals = app.count('reveal shown main');
    const token = 'qiv-e2e-raise_TIME4242';
    const second = launchApp({ ...user.env(screen.display), DESKTOP_STARTUP_ID: token });
    assert.equal((await second.exited).code, 0);
    await app.waitForTrace('reveal shown main', 10000, reveals + 1);
    assert.equal(app.child.exitCode, null, 'the first instance keeps running');
    assert.ok(!app.traces().some((t) => t.startsWith('deep-link ')), app.traces().join('\n'));
    // The window carries the token the launch was given: the window manager may raise it.
    const main = await mainWindow(screen.display);
    const { stdout } = await run('xprop', ['-display', screen.display, '-id', main, '_NET_STARTUP_ID'], process.env);
    assert.match(stdout, new RegExp(`"${token}"`));
    await screen.screenshot(path.join(ARTIFACTS, 'instance-raised.png'));
  });

  it('takes the link of a second launch, which then ends', async () => {
    const { app, screen, user } = ctx;
    const dropped = app.count('deep-link dropped system');
    const second = launchApp(user.env(screen.display), [LINK]);
    assert.equal((await second.exited).code, 0);
    await app.waitForTrace('deep-link dropped system', 10000, dropped + 1);
    assert.equal(await nameOwner(user), app.child.pid);
  });

  it('takes a link the desktop hands over by D-Bus, with no process started for it', async () => {
    const { app, screen, user } = ctx;
    const dropped = app.count('deep-link dropped system');
    const opened = await openLink(user, screen.display, LINK);
    assert.equal(opened.code, 0, opened.stderr);
    await app.waitForTrace('deep-link dropped system', 10000, dropped + 1);
    assert.equal(await nameOwner(user), app.child.pid);
    assert.ok(!user.bus.lines.some((l) => l.startsWith('qiv-trace: ')), 'the bus started no instance');
  });
});

describe('no running instance', { timeout: 180000 }, () => {
  const ctx = {};
  before(async () => {
    ctx.demo = await startDemo();
    ctx.screen = await startDisplay();
    ctx.user = makeUser();
    registerApp(ctx.user);
    await startSessionBus(ctx.user, ctx.screen.display);
  });
  after(async () => {
    await ctx.screen?.stop();
    await ctx.demo?.stop();
    ctx.user?.remove();
  });
  const stopped = async (program) => {
    await program.stop();
    await waitForOwner(ctx.user, null, 'the name to be free');
  };

  it('is started by the session bus for a link the desktop hands over', async () => {
    const { screen, user } = ctx;
    const opened = await openLink(user, screen.display, LINK);
    assert.equal(opened.code, 0, opened.stderr);
    const busWrote = () => `the bus wrote:\n${user.bus.lines.slice(-30).join('\n')}`;
    try {
      // The bus started it: its trace is in the bus's output. The link may arrive before or after
      // the window is made; either way the window comes up with the site.
      await waitFor(() => user.bus.lines.includes('qiv-trace: deep-link dropped system'), 30000,
        () => `the started instance to take the link; ${busWrote()}`);
      await waitFor(() => user.bus.lines.includes('qiv-trace: action content-ready main'), 30000,
        () => `the started instance to show the site; ${busWrote()}`);
      assert.ok(await nameOwner(user), 'the started instance owns the name');
    } finally {
      const pid = await nameOwner(user);
      if (pid) process.kill(pid, 'SIGTERM');
      await waitForOwner(user, null, 'the name to be free');
    }
  });

  it('keeps one of two launches started at once', async () => {
    const env = ctx.user.env(ctx.screen.display);
    const launches = [launchApp(env), launchApp(env)];
    const first = await Promise.race(launches.map((l, i) => l.exited.then((e) => ({ ...e, i }))));
    assert.equal(first.code, 0, launches[first.i].lines.join('\n'));
    const staying = launches[1 - first.i];
    await staying.waitForTrace('action content-ready main');
    assert.equal(staying.child.exitCode, null);
    assert.equal(await nameOwner(ctx.user), staying.child.pid);
    await stopped(staying);
  });

  it('runs the next launch once the instance crashed', async () => {
    const env = ctx.user.env(ctx.screen.display);
    const crashing = launchApp(env);
    await crashing.waitForTrace('action content-ready main');
    await waitForOwner(ctx.user, crashing.child.pid, 'the first launch to own the name');
    process.kill(crashing.child.pid, 'SIGKILL');
    await crashing.exited;
    const next = launchApp(env);
    await next.waitForTrace('action content-ready main');
    assert.equal(await nameOwner(ctx.user), next.child.pid);
    await stopped(next);
  });
});

describe('without a session bus', { timeout: 120000 }, () => {
  const ctx = useApp({ before, after }, [], {
    env: { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/qiv-e2e-no-bus' },
  });

  it('runs alone and says so once', async () => {
    const { app } = ctx;
    await app.waitForTrace('action content-ready main');
    const said = app.lines.filter((l) => l.startsWith('running alone without the session bus: '));
    assert.equal(said.length, 1, app.lines.join('\n'));
  });
});
