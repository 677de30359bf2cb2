// What WebKitGTK reports about navigations and responses, followed through a plain one-view
// program (harness/engine_trial.cpp) and real clicks. The application's rules rest on exactly
// these reports: only a navigation the user started may open the system browser, a server
// redirect of it keeps the gesture, and only a navigation the user started may become a
// download: a download link becomes one with no response decision, and a frame may move the
// page it is in to a file, whose answer is then the main frame's main resource, so the gesture of
// the navigation is all that tells the user's download from a script's. And a navigation the
// policy refuses fails no load, but for a refused redirect and a refused answer, which the engine
// reports as interrupted by the policy, and a load it gives up for the next navigation, which it
// reports as cancelled, under the URL given up: the shell drops these two reports by their
// error alone. A failure here means the engine changed under those rules.
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { ARTIFACTS, ROOT, focusWindow, launchProgram, makeUser, startDisplay, xdotool } from './lib.mjs';

const TRIAL = process.env.QIV_ENGINE_TRIAL ?? path.join(ROOT, 'build-test', 'tests', 'e2e', 'harness', 'engine_trial');

// Every page shows the same six blocks to click, each 300 × 200 from the top left.
const BLOCKS = {
  plain: [150, 100], popup: [450, 100], attachment: [750, 100], redirect: [150, 300], blank: [450, 300],
  download: [750, 300],
};
function page(body = '') {
  return `<!doctype html><html><head><meta charset="utf-8"><style>
body{margin:0} a,button{position:fixed;width:300px;height:200px;border:0;margin:0;display:block}
</style></head><body>
<a href="/clicked" style="left:0;top:0;background:#fde68a">plain</a>
<button onclick="window.open('/popup')" style="left:300px;top:0;background:#bbf7d0">popup</button>
<a href="/attachment" style="left:600px;top:0;background:#bfdbfe">attachment</a>
<a href="/redirect" style="left:0;top:200px;background:#fbcfe8">redirect</a>
<a href="/blank" target="_blank" style="left:300px;top:200px;background:#e9d5ff">new window</a>
<a href="/clicked-file" download="clicked.mp4" style="left:600px;top:200px;background:#fecaca">download</a>
${body}</body></html>`;
}

// Blocks to click on the page of refusals, 300 × 200 each from the top left; the trial refuses
// every navigation to a path that starts with "/refused".
const REFUSALS = { refused: [150, 100], redirect: [450, 100], attachment: [750, 100], held: [150, 300] };
const refusalsPage = `<!doctype html><html><head><meta charset="utf-8"><style>
body{margin:0} a{position:fixed;width:300px;height:200px;display:block}
</style></head><body>
<a href="/refused-click" style="left:0;top:0;background:#fde68a">refused</a>
<a href="/to-refused" style="left:300px;top:0;background:#bbf7d0">redirect to refused</a>
<a href="/attachment" style="left:600px;top:0;background:#bfdbfe">attachment</a>
<a href="/held" style="left:0;top:200px;background:#fbcfe8">held</a>
<iframe src="/refusing-frame" style="position:fixed;top:420px"></iframe>
<script>addEventListener('load', () => location.assign('/refused-by-script'))</script>
</body></html>`;

// A site on 127.0.0.1 whose frames and redirect target are on "localhost": another origin.
// The answer to "/held" waits until `release` is called; `held` resolves once it is asked for.
function startSite() {
  let releaseHeld = null;
  let heldAsked;
  const held = new Promise((resolve) => { heldAsked = resolve; });
  const server = http.createServer((req, res) => {
    const foreign = `http://localhost:${server.address().port}`;
    const own = `http://127.0.0.1:${server.address().port}`;
    const html = (text) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(text);
    };
    switch (req.url) {
      case '/start':
        // A foreign frame that moves itself by script, a window the page opens unasked, and,
        // once the frame has moved, a navigation of the page by its own script.
        return html(page(`<iframe src="${foreign}/frame" style="position:fixed;top:400px"></iframe>
<script>
window.open('/unasked');
addEventListener('message', (e) => { if (e.data === 'moved') location.assign('/scripted'); });
</script>`));
      case '/frame':
        return html('<script>setTimeout(() => location.assign("/frame-moved"), 50)</script>');
      case '/frame-moved':
        return html('<script>parent.postMessage("moved", "*")</script>');
      case '/scripted':
        return html(page(`<iframe src="/attachment-frame" style="position:fixed;top:400px"></iframe>
<iframe src="/download-frame" style="position:fixed;top:400px;left:320px"></iframe>`));
      case '/download-frame':
        // A frame of the page's own origin that clicks a download link of its own by script,
        // with a name of its choosing.
        return html(`<a download="chosen-by-the-frame.mp4" href="/frame-file">file</a>
<script>document.querySelector('a').click()</script>`);
      case '/clicked-file':
      case '/frame-file':
        res.writeHead(200, { 'Content-Type': 'video/mp4' });
        return res.end('not a video');
      case '/attachment':
      case '/attachment-frame':
        res.writeHead(200, { 'Content-Type': 'video/mp4', 'Content-Disposition': 'attachment; filename="a.mp4"' });
        return res.end('not a video');
      case '/landed':
        // A frame of another origin that moves the page it is in to a file, by script.
        return html(page(`<iframe src="${own}/top-mover" style="position:fixed;top:400px"></iframe>`));
      case '/top-mover':
        return html(`<script>top.location = ${JSON.stringify(`${foreign}/attachment?save_as=chosen-by-a-frame.mp4`)}</script>`);
      case '/attachment?save_as=chosen-by-a-frame.mp4':
        res.writeHead(200, { 'Content-Type': 'video/mp4', 'Content-Disposition': 'attachment' });
        return res.end('not a video');
      case '/redirect':
        res.writeHead(302, { Location: `${foreign}/landed` });
        return res.end();
      case '/refusals':
        return html(refusalsPage);
      case '/refusing-frame':
        return html('<script>location.assign("/refused-by-frame")</script>');
      case '/to-refused':
        res.writeHead(302, { Location: '/refused-redirect' });
        return res.end();
      case '/held':
        releaseHeld = () => html('<p>held</p>');
        return heldAsked();
      default:
        return html(page());
    }
  });
  server.held = held;
  server.release = () => releaseHeld?.();
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

describe('what the engine reports', { timeout: 120000 }, () => {
  const run = {};
  before(async () => {
    run.site = await startSite();
    run.screen = await startDisplay();
    run.user = makeUser();
  });
  after(async () => {
    run.site?.release();
    await run.trial?.stop();
    await run.screen?.stop();
    run.site?.close();
    run.user?.remove();
  });

  it('tells the user\'s navigations, their redirects, the main frame\'s responses and download links apart', async () => {
    const port = run.site.address().port;
    const own = `http://127.0.0.1:${port}`;
    const foreign = `http://localhost:${port}`;
    const display = run.screen.display;
    const trial = launchProgram(TRIAL, [`${own}/start`], run.user.env(display));
    run.trial = trial;
    const line = (text) => trial.waitForLine(text, 20000);

    // Loads that no user asked for: a frame, a frame's script, the page's script.
    await line(`navigation ${own}/start gesture=0 redirect=0`);
    await line(`response ${own}/start main=1`);
    await line(`navigation ${foreign}/frame gesture=0 redirect=0`);
    await line(`response ${foreign}/frame main=0`);
    await line(`navigation ${foreign}/frame-moved gesture=0 redirect=0`);
    await line(`navigation ${own}/scripted gesture=0 redirect=0`);
    await line(`response ${own}/scripted main=1`);
    // A frame's response is not the main frame's, even when it would be a download.
    await line(`navigation ${own}/attachment-frame gesture=0 redirect=0`);
    await line(`response ${own}/attachment-frame main=0`);
    // A frame's scripted click on a download link: a navigation nobody asked for that becomes
    // a download with the frame's name, and no response decision ever sees it.
    await line(`navigation ${own}/frame-file gesture=0 redirect=0`);
    await line(`download ${own}/frame-file`);
    await line(`download-name ${own}/frame-file chosen-by-the-frame.mp4`);
    assert.ok(!trial.lines.some((l) => l.startsWith(`response ${own}/frame-file`)), trial.lines.join('\n'));
    // A window the page opens by itself is not even asked for.
    assert.ok(!trial.lines.some((l) => l.includes('/unasked')), trial.lines.join('\n'));

    const [window] = (await xdotool(display, 'search', '--sync', '--onlyvisible', '--name', '^engine trial$'))
      .split('\n').filter(Boolean);
    await focusWindow(display, window);
    const click = ([x, y]) => xdotool(display, 'mousemove', '--window', window, '--sync', String(x), String(y), 'click', '1');

    await click(BLOCKS.plain);
    await line(`navigation ${own}/clicked gesture=1 redirect=0`);
    await line(`response ${own}/clicked main=1`);
    await line(`loaded ${own}/clicked`);

    // A window asked for by a click: a link with a target of its own, a script's window.open.
    await click(BLOCKS.blank);
    await line(`new-window ${own}/blank gesture=1`);
    await click(BLOCKS.popup);
    await line(`create ${own}/popup gesture=1`);

    await click(BLOCKS.attachment);
    await line(`navigation ${own}/attachment gesture=1 redirect=0`);
    await line(`response ${own}/attachment main=1`);

    // A download link the user clicks: the same road as a frame's scripted one, with a gesture.
    await click(BLOCKS.download);
    await line(`navigation ${own}/clicked-file gesture=1 redirect=0`);
    await line(`download ${own}/clicked-file`);
    await line(`download-name ${own}/clicked-file clicked.mp4`);
    assert.ok(!trial.lines.some((l) => l.startsWith(`response ${own}/clicked-file`)), trial.lines.join('\n'));

    // A server redirect of a clicked link keeps the gesture and says it is a redirect.
    await click(BLOCKS.redirect);
    await line(`navigation ${own}/redirect gesture=1 redirect=0`);
    await line(`navigation ${foreign}/landed gesture=1 redirect=1`);
    await line(`response ${foreign}/landed main=1`);
    // A frame may move the page it is in to a file with nobody clicking: the answer is the main
    // frame's main resource all the same, and only the missing gesture tells it from the user's.
    await line(`navigation ${own}/top-mover gesture=0 redirect=0`);
    await line(`navigation ${foreign}/attachment?save_as=chosen-by-a-frame.mp4 gesture=0 redirect=0`);
    await line(`response ${foreign}/attachment?save_as=chosen-by-a-frame.mp4 main=1`);
  });

  it('fails no load for a refused navigation, and names a refused redirect, a refused answer and a given-up load by their error', async () => {
    const own = `http://127.0.0.1:${run.site.address().port}`;
    const display = run.screen.display;
    await run.trial?.stop();
    const trial = launchProgram(TRIAL, [`${own}/refusals`], run.user.env(display));
    run.trial = trial;
    const line = (text, times = 1) => trial.waitForLine(text, 20000, times);
    const failures = () => trial.lines.filter((l) => l.startsWith('failed '));

    // The page's script and its frame's, refused: no failure, and the page stays.
    await line(`loaded ${own}/refusals`);
    await line(`navigation ${own}/refused-by-frame gesture=0 redirect=0`);
    await line(`navigation ${own}/refused-by-script gesture=0 redirect=0`);

    const [window] = (await xdotool(display, 'search', '--sync', '--onlyvisible', '--name', '^engine trial$'))
      .split('\n').filter(Boolean);
    await focusWindow(display, window);
    const click = ([x, y]) => xdotool(display, 'mousemove', '--window', window, '--sync', String(x), String(y), 'click', '1');

    await click(REFUSALS.refused);
    await line(`navigation ${own}/refused-click gesture=1 redirect=0`);

    // A refused redirect: the load had started, and the engine ends it as interrupted by the
    // policy, then as finished on the page the view still shows.
    await click(REFUSALS.redirect);
    await line(`navigation ${own}/refused-redirect gesture=1 redirect=1`);
    await line(`failed ${own}/refused-redirect WebKitPolicyError 102`);
    await line(`loaded ${own}/refusals`, 2);

    // A main-frame answer refused by the response policy ends the same way.
    await click(REFUSALS.attachment);
    await line(`response ${own}/attachment main=1`);
    await line(`failed ${own}/attachment WebKitPolicyError 102`);
    await line(`loaded ${own}/refusals`, 3);

    // A navigation asked for while a load waits for its answer gives that load up, though the
    // policy then refuses it: the load fails as cancelled under its own URL.
    await click(REFUSALS.held);
    await line(`navigation ${own}/held gesture=1 redirect=0`);
    await run.site.held;
    await click(REFUSALS.refused);
    await line(`navigation ${own}/refused-click gesture=1 redirect=0`, 2);
    await line(`failed ${own}/held WebKitNetworkError 302`);
    await line(`loaded ${own}/refusals`, 4);

    // The view still shows the page of refusals, drawn.
    await run.screen.settledScreenshot(path.join(ARTIFACTS, 'engine-refusals.png'));
    assert.deepEqual(failures(), [
      `failed ${own}/refused-redirect WebKitPolicyError 102`,
      `failed ${own}/attachment WebKitPolicyError 102`,
      `failed ${own}/held WebKitNetworkError 302`,
    ], trial.lines.join('\n'));
  });
});
