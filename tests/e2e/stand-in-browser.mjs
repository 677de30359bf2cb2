#!/usr/bin/env node
// The user's default browser in the end-to-end tests: registered for http and https links in
// the test's home, so the app reaches it through the system's real default handler. It notes
// each link it is given, then walks the sign-in as a person in a browser would (a browser's
// User-Agent, redirects followed, the provider's "Continue" chosen) and hands the deep link it
// ends on to the system, which starts the app with it. A file "stand-in-browser.hold" in the
// home makes it note the link and do nothing else (the user leaves the browser alone).
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { demoRequest } from '../../demo/lib/client.mjs';
import { CERT_DIR, PROXY_PORT } from './lib.mjs';

const DEMO = { proxyPort: PROXY_PORT, ca: fs.readFileSync(path.join(CERT_DIR, 'ca.pem')) };
const USER_AGENT = 'Mozilla/5.0 (X11; Linux x86_64) StandInBrowser/1.0';
const MAX_STEPS = 10;

const home = os.homedir();
const note = (line) => fs.appendFileSync(path.join(home, 'stand-in-browser.log'), `${line}\n`);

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
note(`open ${link}`);
if (!fs.existsSync(path.join(home, 'stand-in-browser.hold'))) {
  const back = await walk(link).catch((err) => {
    note(`error ${err.message}`);
    return null;
  });
  if (back) {
    note(`hand over ${back}`);
    execFile('gio', ['open', back], (err) => note(err ? `gio failed: ${err.message}` : 'handed over'));
  }
}
