// Starts the demo service on a free port with its own certificates and talks to it the way the
// app does: CONNECT through the proxy, then TLS that trusts only the test CA.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { connectThroughProxy, demoRequest, secure } from '../lib/client.mjs';

const SERVER = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'server.mjs');

let child;
let tmp;
let proxyPort;
let ca;
let stdout = '';

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qiv-demo-test-'));
  const ready = path.join(tmp, 'ready.json');
  child = spawn(process.execPath, [SERVER, '--proxy-port', '0', '--cert-dir', path.join(tmp, 'certs'),
    '--ready-file', ready, '--state-file', path.join(tmp, 'state.jsonl'), '--update-app', '/bin/true'],
  { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stdout.on('data', (c) => { stdout += c; });
  child.stderr.on('data', (c) => { stderr += c; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const deadline = Date.now() + 15000;
  while (!fs.existsSync(ready)) {
    const done = await Promise.race([exited.then(() => true), new Promise((r) => setTimeout(() => r(false), 20))]);
    if (done || Date.now() > deadline) throw new Error(`demo service did not start: ${stderr}`);
  }
  const info = JSON.parse(fs.readFileSync(ready, 'utf8'));
  proxyPort = info.proxyPort;
  ca = fs.readFileSync(info.caFile);
});

after(() => {
  child?.kill('SIGTERM');
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

// One request to a demo host over its own tunnel.
function request(pathAndQuery, { host = 'qiv.test', ...options } = {}) {
  return demoRequest({ proxyPort, ca }, host, pathAndQuery, options);
}

// The server logs and records a request when its answer has been sent, which may be a moment
// after the client has read it.
async function until(check) {
  for (let i = 0; i < 100 && !check(); i++) await new Promise((r) => setTimeout(r, 10));
  assert.ok(check());
}

async function json(pathAndQuery, options = {}) {
  const body = options.json === undefined ? options.body : JSON.stringify(options.json);
  const headers = options.json === undefined ? options.headers : { 'Content-Type': 'application/json', ...options.headers };
  const res = await request(pathAndQuery, { ...options, headers, body });
  return { ...res, value: res.body.length ? JSON.parse(res.body.toString('utf8')) : undefined };
}

describe('proxy', () => {
  it('tunnels only to qiv.test hosts on port 443', async () => {
    const cases = [
      { target: 'qiv.test:443', status: 200 },
      { target: 'user.qiv.test:443', status: 200 },
      { target: 'example.com:443', status: 403 },
      { target: 'qiv.test.example.com:443', status: 403 },
      { target: 'qiv.test:80', status: 403 },
      { target: '127.0.0.1:443', status: 403 },
    ];
    for (const c of cases) {
      const { status, socket } = await connectThroughProxy(proxyPort, c.target);
      socket.destroy();
      assert.equal(status, c.status, c.target);
    }
  });

  it('refuses plain proxied requests', async () => {
    const status = await new Promise((resolve, reject) => {
      http.get({ host: '127.0.0.1', port: proxyPort, path: 'http://example.com/' }, (res) => {
        res.resume();
        resolve(res.statusCode);
      }).on('error', reject);
    });
    assert.equal(status, 403);
  });

  it('presents a certificate that the test CA vouches for', async () => {
    const { socket } = await connectThroughProxy(proxyPort, 'qiv.test:443');
    const s = await secure(socket, 'qiv.test', ca);
    assert.ok(s.authorized);
    s.destroy();
    const other = await connectThroughProxy(proxyPort, 'qiv.test:443');
    await assert.rejects(secure(other.socket, 'example.com', ca), /altnames|Hostname/);
  });
});

describe('site', () => {
  it('serves pages in the app shell the desktop page script recognises', async () => {
    const res = await request('/');
    assert.equal(res.status, 200);
    assert.match(res.headers['content-type'], /^text\/html/);
    const html = res.body.toString('utf8');
    for (const mark of [
      /<header class="fixed inset-x-0 top-0 z-40[^"]*"/,
      /<aside class="fixed bottom-0 left-0 top-14 w-64[^"]*">\s*<nav/,
      /<main class="pt-14 md:pl-64[^"]*"/,
      /<nav class="fixed inset-x-0 bottom-0[^"]*" style="[^"]*safe-area-inset-bottom/,
      /<script src="\/_next\/static\/chunks\/app\.js"/,
      /<button type="button"[^>]*aria-label="Toggle theme"/,
      /<div class="menu-group"><p>Library<\/p>/,
      /<span class="truncate">Home<\/span>/,
    ]) assert.match(html, mark);
  });

  it('serves a site page whose user-center frame turns hostile with what it learned', async () => {
    const first = (await request('/__demo/probe/hostile-frame')).body.toString('utf8');
    assert.match(first, /<div id="app-shell"/);
    assert.match(first, /<iframe src="https:\/\/user\.qiv\.test\/hostile\/frame"/);
    const frame = (await request('/hostile/frame', { host: 'user.qiv.test' })).body.toString('utf8');
    assert.match(frame, /top\.location = "https:\/\/user\.qiv\.test\/hostile\/top"/);
    const top = await request('/hostile/top', { host: 'user.qiv.test' });
    assert.equal(top.status, 200);
    assert.match(top.body.toString('utf8'), /__qiv_action=content-ready/);
    // Back with a token: the frame's actions carry it, and the page passes it to the frame.
    const back = (await request('/__demo/probe/hostile-frame?learned=abc&answers=2')).body.toString('utf8');
    assert.match(back, /hostile\/frame\?learned=abc&amp;answers=2"/);
    const armed = (await request('/hostile/frame?learned=abc', { host: 'user.qiv.test' })).body.toString('utf8');
    for (const kind of ['content-menu', 'context-menu', 'download']) {
      assert.match(armed, new RegExp(`__qiv_action=${kind}&token=abc&`), kind);
    }
  });

  it('marks download links on video pages', async () => {
    const cases = [
      { id: 1, mark: /<a class="btn" href="\/files\/harbour-at-dawn-8m\.mp4" data-qiv-native-download data-download-authorization-id="5d1f0a3c-7b2e-4c19-9a64-2f8e1b7c3d01">/ },
      { id: 2, mark: /<a class="btn" href="\/files\/city-lights-48m\.mp4" download="City Lights Timelapse\.mp4" data-download-authorization-id="[0-9a-f-]{36}">/ },
      { id: 3, mark: /<input type="text" readonly value="https:\/\/qiv\.test\/files\/mountain-trail-2m\.mp4\?save_as=Mountain%20Trail\.mp4"[^>]*><a class="btn" href="\/files\/mountain-trail-2m\.mp4\?save_as=Mountain%20Trail\.mp4">/ },
    ];
    for (const c of cases) {
      const res = await request(`/video/${c.id}`);
      assert.equal(res.status, 200);
      assert.match(res.body.toString('utf8'), c.mark, `video ${c.id}`);
    }
  });

  it('gives the player a full-screen control inside the player, named in the locale', async () => {
    const cases = [
      { locale: 'en', label: 'Full screen' },
      { locale: 'vi', label: 'Toàn màn hình' },
    ];
    for (const c of cases) {
      const res = await request('/video/1', { headers: { Cookie: `bemtaro.locale=${c.locale}` } });
      assert.match(res.body.toString('utf8'),
        new RegExp(`<div class="player thumb-1" data-site-player>.*<button type="button" class="player-fullscreen" aria-label="${c.label}" title="${c.label}" data-site-fullscreen>.*</button></div>`),
        c.locale);
    }
  });

  it('answers status routes and follows the locale cookie', async () => {
    const cases = [
      { path: '/login', status: 200, text: /data-site-login-retry><svg/ },
      { path: '/page-error?status=503', status: 200, text: /data-site-error-status="503"/ },
      { path: '/server-error', status: 500, text: /500 Internal Server Error/ },
      { path: '/no-such-page', status: 404, text: /<main class="pt-14 md:pl-64/ },
      { path: '/settings', status: 200, text: /<main class="pt-14 md:pl-64[^"]*">\s*<section class="page" data-site-settings><h1>Settings<\/h1>[\s\S]*<select data-site-language>/ },
      { path: '/settings/', status: 200, headers: { Cookie: 'bemtaro.locale=ko' }, text: /<h1>설정<\/h1>/ },
      { path: '/', status: 200, headers: { Cookie: 'bemtaro.locale=zh-CN' }, text: /<html lang="zh-CN">[\s\S]*aria-label="切换明暗主题"/ },
    ];
    for (const c of cases) {
      const res = await request(c.path, { headers: c.headers });
      assert.equal(res.status, c.status, c.path);
      assert.match(res.body.toString('utf8'), c.text, c.path);
    }
  });

  it('keeps a hanging route open without answering', async () => {
    const { socket } = await connectThroughProxy(proxyPort, 'qiv.test:443');
    const s = await secure(socket, 'qiv.test', ca);
    let answered = false;
    s.on('data', () => { answered = true; });
    s.write('GET /hang HTTP/1.1\r\nHost: qiv.test\r\n\r\n');
    await new Promise((r) => setTimeout(r, 200));
    s.destroy();
    assert.equal(answered, false);
  });
});

describe('files', () => {
  const FILE = '/files/test-64k.bin';
  const SIZE = 65536;
  let whole;
  let etag;

  before(async () => {
    const res = await request(FILE);
    assert.equal(res.status, 200);
    whole = res.body;
    etag = res.headers.etag;
  });

  it('serves the size in the name with a strong ETag and the announced hash', async () => {
    assert.equal(whole.length, SIZE);
    assert.match(etag, /^"[0-9a-f]{32}"$/);
    const head = await request(FILE, { method: 'HEAD' });
    assert.equal(head.status, 200);
    assert.equal(head.headers['content-length'], String(SIZE));
    assert.equal(head.headers['accept-ranges'], 'bytes');
    assert.equal(head.headers.etag, etag);
    assert.equal(head.body.length, 0);
    const expected = await json(`/__demo/sha256?path=${encodeURIComponent(FILE)}`);
    assert.equal(expected.value.sha256, crypto.createHash('sha256').update(whole).digest('hex'));
    assert.equal(expected.value.size, SIZE);
    const again = await request(FILE);
    assert.ok(again.body.equals(whole), 'same bytes on every request');
    const other = await request('/files/test-64k.bin?size=1000');
    assert.equal(other.body.length, 1000);
    assert.notEqual(other.headers.etag, etag);
  });

  it('answers ranges', async () => {
    const cases = [
      { range: 'bytes=0-0', status: 206, start: 0, end: 0 },
      { range: 'bytes=100-4195', status: 206, start: 100, end: 4195 },
      { range: 'bytes=65000-', status: 206, start: 65000, end: SIZE - 1 },
      { range: 'bytes=-10', status: 206, start: SIZE - 10, end: SIZE - 1 },
      { range: 'bytes=60000-99999999', status: 206, start: 60000, end: SIZE - 1 },
      { range: 'bytes=65536-', status: 416 },
      { range: 'bytes=0-1,5-6', status: 200 },
      { range: 'bytes=0-0', ifMatch: '"other"', status: 412 },
    ];
    for (const c of cases) {
      const headers = { Range: c.range };
      if (c.ifMatch) headers['If-Match'] = c.ifMatch;
      const res = await request(FILE, { headers });
      const label = `${c.range} ${c.ifMatch ?? ''}`;
      assert.equal(res.status, c.status, label);
      if (c.status === 206) {
        assert.equal(res.headers['content-range'], `bytes ${c.start}-${c.end}/${SIZE}`, label);
        assert.equal(res.headers.etag, etag, label);
        assert.ok(res.body.equals(whole.subarray(c.start, c.end + 1)), label);
      } else if (c.status === 416) {
        assert.equal(res.headers['content-range'], `bytes */${SIZE}`);
      } else if (c.status === 200) {
        assert.equal(res.body.length, SIZE);
      }
    }
    const matching = await request(FILE, { headers: { Range: 'bytes=10-19', 'If-Match': etag } });
    assert.equal(matching.status, 206);
  });

  it('can act as a server without ranges or strong tags', async () => {
    const plain = await request(`${FILE}?ranges=0&etag=none`, { headers: { Range: 'bytes=0-0' } });
    assert.equal(plain.status, 200);
    assert.equal(plain.headers['accept-ranges'], undefined);
    assert.equal(plain.headers.etag, undefined);
    const weak = await request(`${FILE}?etag=weak`, { method: 'HEAD' });
    assert.match(weak.headers.etag, /^W\/"/);
  });
});

describe('service interfaces', () => {
  it('reports no update by default', async () => {
    const res = await json('/bemtaro2/api/app-updates/check?platform=mac&version=1.9.8&build=1', { headers: { Accept: 'application/json' } });
    assert.equal(res.status, 200);
    assert.deepEqual(res.value, { platform: 'mac', update_available: false });
    assert.equal((await json('/bemtaro2/api/app-updates/check')).status, 400);
  });

  it('offers a configured build whose image matches its hash', async () => {
    await json('/__demo/config', { method: 'POST', json: { update: { version: '1.9.9', file: 'qiv-video-1.9.9.dmg', size: 4096 } } });
    try {
      const { value } = await json('/bemtaro2/api/app-updates/check?platform=mac&version=1.9.8&build=1');
      assert.equal(value.update_available, true);
      assert.equal(value.latest.download_url, '/bemtaro2/api/app-builds/mac/qiv-video-1.9.9.dmg');
      const image = await request(value.latest.download_url);
      assert.equal(image.status, 200);
      assert.equal(image.body.length, 4096);
      assert.equal(crypto.createHash('sha256').update(image.body).digest('hex'), value.latest.sha256);
    } finally {
      await json('/__demo/config', { method: 'POST', json: { update: null } });
    }
  });

  it('builds a signed package of the application for an offer, and each broken variant', async () => {
    const listing = (data) => execFileSync('tar', ['-tJf', '-'], { input: data }).toString().trim().split('\n');
    const publicKey = crypto.createPublicKey({
      key: Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'),
        Buffer.from(fs.readFileSync(path.join(tmp, 'certs', 'update-key.pub'), 'utf8').trim(), 'hex')]),
      format: 'der', type: 'spki',
    });
    const cases = [
      { variant: 'signed', verifies: true, extra: [] },
      { variant: 'bad-signature', verifies: false, extra: [] },
      { variant: 'foreign-key', verifies: false, extra: [] },
      { variant: 'two-folders', verifies: true, extra: ['Other/'] },
      { variant: 'escaping-path', verifies: true, extra: ['Qiv Video/../../escaped-by-update'] },
      { variant: 'loose-modes', verifies: true, extra: [], modes: ['drwsrwsrwt', '-rw-rw-rw-', '-rwsrwsrwx'] },
      { variant: 'unsigned-package', verifies: true, extra: [], unsigned: true },
    ];
    try {
      for (const c of cases) {
        const set = await json('/__demo/config', { method: 'POST', json: { update: { version: '1.9.9', file: 'qiv-video-1.9.9.tar.xz', package: c.variant } } });
        assert.equal(set.status, 200, c.variant);
        const { value } = await json('/bemtaro2/api/app-updates/check?platform=linux&version=1.9.8&build=1');
        assert.equal(value.latest.download_url, '/bemtaro2/api/app-builds/linux/qiv-video-1.9.9.tar.xz');
        const pkg = await request(value.latest.download_url);
        assert.equal(pkg.body.length, value.latest.size, c.variant);
        assert.equal(crypto.createHash('sha256').update(pkg.body).digest('hex'), value.latest.sha256, c.variant);
        assert.deepEqual(listing(pkg.body), ['Qiv Video/', 'Qiv Video/app-info.json', 'Qiv Video/qiv-video-desktop',
          'Qiv Video/update-executables', 'Qiv Video/update-manifest', 'Qiv Video/update-manifest.sig', ...c.extra], c.variant);
        // The package's own signature, beside it, by the demo's key (the foreign key signs both).
        const packageSignature = await request(`${value.latest.download_url}.sig`);
        if (c.unsigned) {
          assert.equal(packageSignature.status, 404, c.variant);
        } else {
          assert.equal(packageSignature.status, 200, c.variant);
          assert.equal(crypto.verify(null, pkg.body, publicKey, packageSignature.body), c.variant !== 'foreign-key', c.variant);
        }
        const modes = execFileSync('tar', ['-tvJf', '-'], { input: pkg.body }).toString().trim().split('\n').map((l) => l.slice(0, 10));
        assert.deepEqual([...new Set(modes)].sort(), (c.modes ?? ['-rw-r--r--', '-rwxr-xr-x', 'drwxr-xr-x']).sort(), c.variant);
        const unpacked = fs.mkdtempSync(path.join(tmp, 'pkg-'));
        execFileSync('tar', ['-xJf', '-', '-C', unpacked, 'Qiv Video/update-manifest', 'Qiv Video/update-manifest.sig', 'Qiv Video/update-executables'], { input: pkg.body });
        const manifest = fs.readFileSync(path.join(unpacked, 'Qiv Video', 'update-manifest'));
        const signature = fs.readFileSync(path.join(unpacked, 'Qiv Video', 'update-manifest.sig'));
        assert.equal(crypto.verify(null, manifest, publicKey, signature), c.verifies, c.variant);
        assert.match(manifest.toString(), /^[0-9a-f]{64} {2}app-info\.json\n[0-9a-f]{64} {2}qiv-video-desktop\n[0-9a-f]{64} {2}update-executables\n$/);
        assert.equal(fs.readFileSync(path.join(unpacked, 'Qiv Video', 'update-executables'), 'utf8'), 'qiv-video-desktop\n');
      }
      // A wrong hash and size stand as given, for tests of the download's checks.
      await json('/__demo/config', { method: 'POST', json: { update: { version: '1.9.9', file: 'q.tar.xz', package: 'signed', size: 5, sha256: 'a'.repeat(64) } } });
      const { value } = await json('/bemtaro2/api/app-updates/check?platform=linux&version=1.9.8&build=1');
      assert.equal(value.latest.size, 5);
      assert.equal(value.latest.sha256, 'a'.repeat(64));
      assert.equal((await json('/__demo/config', { method: 'POST', json: { update: { version: '1', file: 'q.tar.xz', package: 'other' } } })).status, 400);
    } finally {
      await json('/__demo/config', { method: 'POST', json: { update: null } });
    }
  });

  it('registers download attempts, records them and takes one result', async () => {
    const base = '/bemtaro2/api/download-telemetry';
    const attempt = { attempt_id: crypto.randomUUID(), authorization_id: '5d1f0a3c-7b2e-4c19-9a64-2f8e1b7c3d01', build: '1', platform: 'mac', version: '1.9.8' };
    const reg = await json(`${base}/attempts`, { method: 'POST', json: attempt, headers: { Cookie: 'bemtaro_session=abc' } });
    assert.equal(reg.status, 201);
    assert.equal(typeof reg.value.report_token, 'string');
    assert.equal(typeof reg.value.attempt_id, 'string');
    const recorded = await json(`/__demo/requests?method=POST&path=${encodeURIComponent(`${base}/attempts`)}`);
    const last = recorded.value.at(-1);
    assert.deepEqual(JSON.parse(last.body), attempt);
    assert.equal(last.headers.cookie, 'bemtaro_session=abc');
    assert.equal(last.status, 201);

    const resultPath = `${base}/attempts/${encodeURIComponent(reg.value.attempt_id)}/result`;
    const result = { outcome: 'completed', received_bytes: 10, transferred_bytes: 10, elapsed_ms: 5, error_code: null };
    const cases = [
      { token: 'wrong', body: result, status: 401 },
      { token: reg.value.report_token, body: [1], status: 422 },
      { token: reg.value.report_token, body: result, status: 200 },
      { token: reg.value.report_token, body: result, status: 409 },
    ];
    for (const c of cases) {
      const res = await json(resultPath, { method: 'POST', json: c.body, headers: { Authorization: `Bearer ${c.token}` } });
      assert.equal(res.status, c.status, `${c.token} ${JSON.stringify(c.body)}`);
    }
    const stored = (await json('/__demo/telemetry')).value.find((e) => e.attempt_id === attempt.attempt_id);
    assert.deepEqual(stored.result, result);
    assert.equal((await json(`${base}/attempts`)).status, 405);
    assert.equal((await json(`${base}/attempts`, { method: 'POST', json: { attempt_id: 'x' } })).status, 422);
  });

  it('redeems a sign-in ticket once', async () => {
    // The embedded sign-in URL as the app builds it, its deep link with the sign-in's state.
    const state = crypto.randomBytes(16).toString('hex');
    const next = `com.bemtaro.mobile://auth-return?url=https%3A%2F%2Fqiv.test%2Fvideo%2F1&state=${state}`;
    const embedded = `/bemtaro2/api/frontend/login?${new URLSearchParams({
      next, frontend_url: 'https://qiv.test/', callback_origin: 'https://qiv.test', desktop_auth: 'embedded',
    })}`;
    const page = await request(embedded);
    assert.equal(page.status, 200);
    const action = /<form method="post" action="([^"]+)"/.exec(page.body.toString('utf8'))[1].replace(/&amp;/g, '&');
    assert.equal(action, embedded, 'the form posts back to the embedded sign-in URL');
    const login = await request(action, {
      method: 'POST', body: 'user=ana&password=x', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    });
    assert.equal(login.status, 200);
    const href = /href="([^"]+)" data-site-return/.exec(login.body.toString('utf8'));
    assert.ok(href, 'the page hands the deep link back');
    const link = new URL(href[1].replace(/&amp;/g, '&'));
    assert.equal(link.protocol, 'com.bemtaro.mobile:');
    // The app's link comes back as it was sent, with the ticket added.
    assert.ok(link.href.startsWith(`${next}&ticket=`), link.href);
    assert.equal(link.searchParams.get('url'), 'https://qiv.test/video/1');
    assert.equal(link.searchParams.get('state'), state);
    const ticket = link.searchParams.get('ticket');
    assert.match(ticket, /^[A-Za-z0-9_-]{32,128}$/);

    const first = await json('/bemtaro2/api/frontend/mobile-session', { method: 'POST', json: { ticket } });
    assert.equal(first.status, 200);
    const cookie = first.headers['set-cookie'][0].split(';')[0];
    const status = await json('/bemtaro2/api/frontend/session-status', { method: 'POST', json: {}, headers: { Cookie: cookie } });
    assert.equal(status.value.valid, true);
    const second = await json('/bemtaro2/api/frontend/mobile-session', { method: 'POST', json: { ticket } });
    assert.equal(second.status, 401);
    const anonymous = await json('/bemtaro2/api/frontend/session-status', { method: 'POST', json: {} });
    assert.equal(anonymous.value.valid, false);
  });

  it('binds the user-center ticket to the browser sign-in challenge', async () => {
    const verifier = crypto.randomBytes(32).toString('hex');
    const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
    const authorize = await request(`/oauth2.1/authorize?return_to=${encodeURIComponent('https://qiv.test/video/2')}&native_session_challenge=${challenge}`, { host: 'user.qiv.test' });
    assert.equal(authorize.status, 302);
    const link = new URL(authorize.headers.location);
    assert.equal(link.host, 'auth-return');
    assert.equal(link.searchParams.get('url'), 'https://qiv.test/video/2');
    const userTicket = link.searchParams.get('user_ticket');
    const cases = [
      { verifier: 'f'.repeat(64), status: 403 },
      { verifier, status: 200 },
      { verifier, status: 401 },
    ];
    for (const c of cases) {
      const res = await json('/api/auth/native-session', { host: 'user.qiv.test', method: 'POST', json: { ticket: userTicket, verifier: c.verifier } });
      assert.equal(res.status, c.status);
    }
    const embedded = await request(`/signin/identifier?continue=${encodeURIComponent('https://user.qiv.test/oauth2.1/authorize')}`, {
      host: 'accounts.idp.qiv.test', headers: { 'User-Agent': 'Mozilla/5.0 (Qiv Video Desktop; Linux/6.1.0; x86_64; desktop/1.9.8) QivVideoDesktop/1.9.8' },
    });
    assert.equal(embedded.status, 302);
    assert.match(embedded.headers.location, /^\/v3\/signin\/rejected\?/);
  });

  it('hands the app\'s deep link back unchanged through a provider sign-in', async () => {
    const next = `com.bemtaro.mobile://auth-return?url=https%3A%2F%2Fqiv.test%2Fmy&state=${'a'.repeat(32)}`;
    const form = await request(`/bemtaro2/api/frontend/login?${new URLSearchParams({ next, desktop_auth: 'embedded' })}`);
    const google = new URL(/href="([^"]+)" data-site-provider-login/.exec(form.body.toString('utf8'))[1].replace(/&amp;/g, '&'));
    const callback = new URL(google.searchParams.get('callback'), 'https://user.qiv.test');
    assert.equal(callback.searchParams.get('return_to'), next);
    // Inside the app's view no challenge was sent: the link carries the site's ticket alone.
    const authorize = await request(callback.pathname + callback.search, { host: 'user.qiv.test' });
    assert.equal(authorize.status, 302);
    assert.ok(authorize.headers.location.startsWith(`${next}&ticket=`), authorize.headers.location);
    assert.equal(new URL(authorize.headers.location).searchParams.get('user_ticket'), null);

    // The provider lets the app's view in when told to.
    const appAgent = { 'User-Agent': 'Mozilla/5.0 (Qiv Video Desktop; Linux/6.1.0; x86_64; desktop/1.9.8) QivVideoDesktop/1.9.8' };
    const identifier = `/signin/identifier?continue=${encodeURIComponent(callback.href)}`;
    await json('/__demo/config', { method: 'POST', json: { providerAcceptsEmbedded: true } });
    assert.equal((await request(identifier, { host: 'accounts.idp.qiv.test', headers: appAgent })).status, 200);
    await json('/__demo/config', { method: 'POST', json: { providerAcceptsEmbedded: false } });
    assert.equal((await request(identifier, { host: 'accounts.idp.qiv.test', headers: appAgent })).status, 302);
  });
});

describe('control', () => {
  it('simulates an outage of the site for a number of requests', async () => {
    await json('/__demo/config', { method: 'POST', json: { siteStatus: 503, siteOutageCount: 1 } });
    assert.equal((await request('/')).status, 503);
    assert.equal((await request('/')).status, 200);
    assert.equal((await json('/__demo/config', { method: 'POST', json: { nope: 1 } })).status, 400);
  });

  it('drops page connections, then shows the error page a number of times, then answers', async () => {
    await json('/__demo/config', { method: 'POST', json: { siteDropCount: 1, pageErrorCount: 1 } });
    await assert.rejects(request('/explore'));
    assert.equal((await request('/explore')).status, 200);
    assert.match((await request('/page-error?status=503')).body.toString('utf8'), /data-site-error-status="503"/);
    assert.doesNotMatch((await request('/page-error?status=503')).body.toString('utf8'), /data-site-error-status/);
    await json('/__demo/reset', { method: 'POST' });
  });

  it('answers the IP echo as told and refuses tunnels for a while', async () => {
    await json('/__demo/config', { method: 'POST', json: { ipEchoStatus: 503, ipEchoBody: '{"ip":"10.0.0.5"}' } });
    const echo = await request('/?format=json', { host: 'ip.qiv.test' });
    assert.equal(echo.status, 503);
    assert.equal(echo.body.toString('utf8'), '{"ip":"10.0.0.5"}');
    await json('/__demo/config', { method: 'POST', json: { proxyRefuseFor: 300 } });
    await assert.rejects(request('/'));
    await new Promise((r) => setTimeout(r, 350));
    assert.equal((await request('/')).status, 200);
    await json('/__demo/reset', { method: 'POST' });
  });

  it('logs requests, writes the state file and resets', async () => {
    await request('/explore');
    const stateFile = path.join(tmp, 'state.jsonl');
    const recorded = () => fs.readFileSync(stateFile, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
    await until(() => /^GET qiv\.test \/explore 200$/m.test(stdout) && recorded().some((e) => e.path === '/explore' && e.status === 200));
    assert.match(stdout, /^CONNECT - example\.com:443 403$/m);
    assert.equal((await json('/__demo/reset', { method: 'POST' })).status, 200);
    assert.deepEqual((await json('/__demo/requests')).value, []);
    assert.equal(fs.readFileSync(path.join(tmp, 'state.jsonl'), 'utf8'), '');
  });
});
