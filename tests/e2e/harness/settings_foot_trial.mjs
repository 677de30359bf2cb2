// Opens the settings dialog of the real application (default renderer) several times on the
// chosen desktop and reports, for each opening, whether the dialog's foot (its Save button) is
// drawn once the dialog has opened, and whether it still is two seconds later, with the moment
// it went (in ms) and the channel trace of that time. Seen on this machine before the GTK backend
// drew a view again in full over an area a view beneath it invalidated: drawn at first, then gone
// within about two seconds with no action or event in between, at the site's next frame; the
// toolbar view then showed the dialog down to its height less the bar's (56 logical pixels)
// only, wherever the card lay, and each further frame of the site cut it again, so the foot came
// and went (stretch_trial.cpp shows the same with WebKitGTK alone).
//
//   sh tests/e2e/isolated.sh node tests/e2e/harness/settings_foot_trial.mjs [bare|composited] [OPENINGS]
// Needs the test build (build-test) and the demo's certificates (the e2e_certificates test).
// Screenshots go to build-test/e2e-artifacts/settings-foot-trial/.
import fs from 'node:fs';
import path from 'node:path';

import {
  ARTIFACTS, clickAt, launchApp, makeUser, pixel, startDemo, startDisplay, waitFor, windowPlace, xdotool,
} from '../lib.mjs';

const desktop = process.argv[2] ?? 'composited';
const openings = Number(process.argv[3] ?? 3);
const out = path.join(ARTIFACTS, 'settings-foot-trial');
fs.mkdirSync(out, { recursive: true });

const lastOverlay = (app) => app.traces().filter((t) => t.startsWith('overlay ')).at(-1) ?? '';
// The Save button's accent fill.
const isAccent = ([r, g, b]) => r > 150 && g < 90 && b < 140;

const demo = await startDemo(['--first-page', '/video/1']);
const screen = await startDisplay({ composited: desktop === 'composited' });
const user = makeUser();
const env = user.env(screen.display);
delete env.WEBKIT_DISABLE_DMABUF_RENDERER;
const app = launchApp(env);
try {
  await app.waitForTrace('action content-ready main');
  await app.waitForTrace('action local-ready desktop-chrome');
  const place = await windowPlace(screen.display);
  for (let n = 1; n <= openings; n += 1) {
    const covers = app.count('layout 800 desktop-chrome');
    await clickAt(screen.display, place, 1218, 28);
    // The box once the view covers the window and the card has unfolded.
    await app.waitForTrace('layout 800 desktop-chrome', 15000, covers + 1);
    const box = () => /^overlay settings (\d+),(\d+),(\d+),(\d+)/.exec(lastOverlay(app))?.slice(1).map(Number);
    await waitFor(() => box()?.[3] > 40, 15000, 'the settings dialog');
    const [x, y, width, height] = box();
    // The pointer off the bar's button, so that no tooltip comes and goes meanwhile.
    await xdotool(screen.display, 'mousemove', '--sync', String(place.x + x + 100), String(place.y + y + 100));
    // Right of its label, inside its fill.
    const saveDrawn = async () => isAccent(await pixel(screen.display, place.x + x + width - 25, place.y + y + height - 28));
    const drawn = await waitFor(saveDrawn, 5000, 'Save').then(() => true, () => false);
    // Watched for two seconds more.
    const mark = app.traces().length;
    const start = Date.now();
    let gone = null;
    while (Date.now() - start < 2000) {
      if (gone === null && !(await saveDrawn())) gone = Date.now() - start;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const file = await screen.screenshot(path.join(out, `${desktop}-${n}.png`));
    console.log(`opening ${n}: Save ${drawn ? 'drawn' : 'not drawn within 5 s'}, ${gone === null ? 'still drawn 2 s later' : `gone after ${gone} ms`}; ${file}`);
    if (gone !== null) console.log(app.traces().slice(mark).map((t) => `  ${t.slice(0, 140)}`).join('\n') || '  (nothing traced meanwhile)');
    await clickAt(screen.display, place, 500, 600);
    await waitFor(() => /^overlay none/.test(lastOverlay(app)), 15000, 'the dialog closed');
  }
} finally {
  await app.stop();
  await screen.stop();
  await demo.stop();
  user.remove();
}
