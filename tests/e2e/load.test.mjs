// A load the application asks for must not be lost to a navigation the page starts at the same
// moment and the application refuses (every action the pages send is one): the engine stops the
// load whose policy answer is on its way, and the shell asks for it again. Followed through a
// small program on the real GTK shell (harness/load_trial.cpp).
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { ROOT, launchProgram, makeUser, startDisplay } from './lib.mjs';

const TRIAL = process.env.QIV_LOAD_TRIAL ?? path.join(ROOT, 'build-test', 'tests', 'e2e', 'harness', 'load_trial');
const BASE = 'qiv-video://localhost';

describe('a load asked for while the page navigates', { timeout: 60000 }, () => {
  const run = {};
  before(async () => {
    run.screen = await startDisplay();
    run.user = makeUser();
  });
  after(async () => {
    await run.trial?.stop();
    await run.screen?.stop();
    run.user?.remove();
  });

  it('still loads once the page\'s refused navigation has stopped it', async () => {
    const trial = launchProgram(TRIAL, [], run.user.env(run.screen.display));
    run.trial = trial;
    // Whether the page's navigation comes before the load's policy answer is the engine's timing:
    // mostly it does (the load is then lost without the shell's help), now and then the load is
    // quicker and takes its place. Either way the load must finish.
    await trial.waitForLine('result loaded', 20000);
    assert.equal(trial.lines.filter((l) => l === `loaded ${BASE}/second`).length, 1, trial.lines.join('\n'));
    assert.ok(!trial.lines.includes('result lost'), trial.lines.join('\n'));
    assert.equal((await trial.exited).code, 0);
  });
});
