// Links that leave the service, as a person meets them: the system browser (a stand-in
// registered in the test home, reached through GIO as the real one is) opens for what the user
// clicks, once, and never for what a page or its frames do by themselves.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { mainWindow, useApp, xdotool } from './lib.mjs';

const FOREIGN = 'https://elsewhere.example';

describe('links to other sites', { timeout: 120000 }, () => {
  const run = useApp({ before, after }, ['--first-page', '/__demo/probe/foreign-links'], { browser: true });

  it('open in the browser once when clicked, and never by themselves', async () => {
    const { app, browser, screen } = run;
    const display = screen.display;
    // The frame's own load and the page's script are denied, and kept from the browser.
    await app.waitForTrace(`kept-from-browser ${FOREIGN}/embed main`);
    await app.waitForTrace(`kept-from-browser ${FOREIGN}/by-script main`);
    await app.waitForTrace('action content-state main');
    const main = await mainWindow(display);
    const click = (x, y) => xdotool(display, 'mousemove', '--window', main, '--sync', String(x), String(y), 'click', '1');

    // The top half of the content view links to a foreign page.
    await click(700, 250);
    await app.waitForTrace(`to-browser ${FOREIGN}/clicked main`);
    await browser.waitForOpened(`${FOREIGN}/clicked`);

    // The bottom half goes to a service path that redirects to a foreign host: the redirect
    // keeps the click, so it opens too.
    await click(700, 650);
    await app.waitForTrace(`to-browser ${FOREIGN}/landed main`);
    await browser.waitForOpened(`${FOREIGN}/landed`);

    assert.deepEqual(browser.opened(), [`${FOREIGN}/clicked`, `${FOREIGN}/landed`]);
    assert.equal(app.count(`to-browser ${FOREIGN}/clicked main`), 1);
    assert.equal(app.count(`to-browser ${FOREIGN}/landed main`), 1);
  });
});
