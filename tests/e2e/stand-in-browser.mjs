#!/usr/bin/env node
// The user's default browser in the end-to-end tests (installed by `installStandInBrowser` in
// lib.mjs): it records each link it is given in ~/stand-in-browser.log, then, for a link on the
// demo's hosts, walks the sign-in as a person in a browser would (a browser's User-Agent,
// redirects followed, the provider's "Continue" chosen) and hands the deep link it ends on to the
// desktop as `gio open` does, through GIO to the scheme's registered entry, which the session
// bus activates: the link travels by D-Bus only, never on a command line (it reaches the opener
// on standard input). Its steps go to ~/stand-in-browser.walk.log. A file
// ~/stand-in-browser.hold makes it record the link and do nothing else.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { demoRequest } from '../../demo/lib/client.mjs';
import { CERT_DIR, PROXY_PORT, URI_OPENER } from './lib.mjs';

const DEMO = { proxyPort: PROXY_PORT, ca: fs.readFileSync(path.join(CERT_DIR, 'ca.pem')) };
const USER_AGENT = 'Mozilla/5.0 (X11; Linux x86_64) StandInBrowser/1.0';
const MAX_STEPS = 10;

const home = os.homedir();
const note = (line) => fs.appendFileSync(path.join(home, 'stand-in-browser.walk.log'), `${line}\n`);

async function walk(start) {
  let url = new URL(start);
  for (let step = 0; step < MAX_STEPS; step += 1) {
    const res = await demoRequest(DEMO, url.host, url.pathname + url.search, { headers: { 'User-Agent': USER_AGENT } });
    note(`${res.status} ${url.href}`);
    let next = null;
    if (res.status >= 300 && res.status < 400 && res.headers.location) {
      next = new URL(res.headers.location, url);
    } else if (res.status === 200) {
      const choice = /<a[^>]*href="([^"]+)"[^>]*data-provider-continue/.exec(res.body.toString('utf8'));
      if (choice) next = new URL(choice[1].replace(/&amp;/g, '&'), url);
    }
    if (!next) return null;
    if (next.protocol !== 'https:') return next.href;
    url = next;
  }
  return null;
}

const [link] = process.argv.slice(2);
fs.appendFileSync(path.join(home, 'stand-in-browser.log'), `${link}\n`);
const onDemo = /^https:\/\/([a-z0-9-]+\.)*qiv\.test\//.test(link);
if (onDemo && !fs.existsSync(path.join(home, 'stand-in-browser.hold'))) {
  const back = await walk(link).catch((err) => {
    note(`error ${err.message}`);
    return null;
  });
  if (back) {
    note(`hand over ${back}`);
    const opener = execFile(URI_OPENER, (err, stdout, stderr) => note(err ? `the opener failed: ${stderr || err.message}` : 'handed over'));
    opener.stdin.end(`${back}\n`);
  }
}
