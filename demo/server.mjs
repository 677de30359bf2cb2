#!/usr/bin/env node
// The Qiv Video demo service: a loopback stand-in for the video service, reached through an
// HTTP proxy on 127.0.0.1 that tunnels CONNECT requests for qiv.test and its subdomains into an
// in-process TLS server. Nothing is ever forwarded to another host.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { Duplex } from 'node:stream';
import { fileURLToPath } from 'node:url';

import { describeFile, fileSha256, MAX_FILE_SIZE, serveFile } from './lib/files.mjs';
import {
  IP_ECHO_HOST, PROVIDER_ACCOUNTS_HOST, PUBLIC_HOST, PUBLIC_ORIGIN, USER_CENTER_HOST,
  isObject, jsonBody, methodNotAllowed, parseCookies, publicUrlOrNull, sendHtml, sendJson, sendText,
} from './lib/http.mjs';
import {
  handleAppBuild, handleFrontendLogin, handleIpEcho, handleLogout, handleMobileSession,
  handleProvider, handleSessionStatus, handleTelemetry, handleUpdateCheck, handleUserCenter,
  mintTicket, mintUserTicket, sessionCookie, sessionOf, startSession, validUpdateOffer,
} from './lib/service.mjs';
import {
  VIDEOS, accountMain, esc, homeMain, infoMain, listMain, loginMain, notFoundMain, pageErrorMain,
  pickLocale, plainErrorDocument, renderPage, sessionConflictMain, settingsMain, signInPromptMain, tagsMain,
  textFor, videoMain,
} from './lib/site.mjs';
import { buildUpdatePackage } from './lib/update-package.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const DEFAULT_PROXY_PORT = 47300;
const DEFAULT_CERT_DIR = '/tmp/qiv-demo-certs';
const MAX_BODY_BYTES = 64 * 1024;
const USAGE = `usage: node demo/server.mjs [options]
  --proxy-port N     port of the HTTP proxy on 127.0.0.1 (default ${DEFAULT_PROXY_PORT}; 0 picks a free one)
  --cert-dir DIR     folder of the test CA and server certificate (default ${DEFAULT_CERT_DIR})
  --state-file FILE  append every recorded request to FILE as a JSON line
  --ready-file FILE  write {"proxyPort", "caFile", ...} to FILE once listening
  --first-page PATH  answer the first request for / with a redirect to PATH (for tests)
  --update-app FILE  the application executable that offered update packages are built from
  --help             show this text`;

// Test pages that try the action channel the way a hostile page or frame would: actions with a
// token the page cannot know, one from inside a frame. The app must drop all of them.
const FORGED_TOKEN = '0123456789abcdef0123456789abcdef';
function actionUrl(kind, pairs) {
  const q = new URLSearchParams({ __qiv_action: kind, token: FORGED_TOKEN, ...pairs });
  return `https://qiv-video.localhost/?${q}`;
}
function forgedActionsPage() {
  return `<!doctype html><html><head><meta charset="utf-8"><title>Forged actions</title></head><body>
<main><h1>Forged actions</h1><iframe src="/__demo/probe/frame-action" title="frame"></iframe></main>
<script>
setTimeout(() => location.assign(${JSON.stringify(actionUrl('desktop-shortcut', { command: 'search' }))}), 300);
setTimeout(() => location.assign(${JSON.stringify(actionUrl('diagnose-network', {}))}), 600);
</script></body></html>`;
}
// A site page whose marked download link covers the whole page, so a test can click it blind.
// `file` names another file of /files/; `signed_in` starts a session for that user first.
function downloadLinkPage(query) {
  const requested = query.get('file');
  const file = requested && /^[a-z0-9-]{1,64}\.(mp4|bin)$/.test(requested) ? requested : 'harbour-at-dawn-8m.mp4';
  return `<!doctype html><html><head><meta charset="utf-8"><title>Download</title></head><body style="margin:0">
<a href="/files/${file}" data-qiv-native-download
   data-download-authorization-id="5d1f0a3c-7b2e-4c19-9a64-2f8e1b7c3d01"
   style="position:fixed;inset:0;display:block;background:#dbeafe">Download MP4</a>
</body></html>`;
}
// Two marked download links side by side, each covering half the page: a slow file on the left
// (it takes minutes, so it can be cancelled while it runs) and a small one on the right.
function downloadLinksPage() {
  const link = (href, side, colour, text) => `<a href="${href}" data-qiv-native-download
   style="position:fixed;top:0;bottom:0;${side}:0;width:50%;display:block;background:${colour}">${text}</a>`;
  return `<!doctype html><html><head><meta charset="utf-8"><title>Downloads</title></head><body style="margin:0">
${link('/files/tide-64m.bin?rate=262144', 'left', '#fde68a', 'Slow download')}
${link('/files/harbour-at-dawn-2m.mp4', 'right', '#bbf7d0', 'Quick download')}
</body></html>`;
}
// A page whose frame of the same origin covers it: as soon as it loads, the frame clicks a
// download link of its own by script and then moves the page to a file (nobody asked: no save
// dialog may open), and it holds a download link over the rest of it for the user to click.
function frameDownloadPage() {
  return `<!doctype html><html><head><meta charset="utf-8"><title>Frame download</title></head><body style="margin:0">
<iframe src="/__demo/probe/frame-download-frame" title="frame" style="position:fixed;inset:0;width:100%;height:100%;border:0"></iframe>
</body></html>`;
}
function frameDownloadFrame() {
  return `<!doctype html><html><head><meta charset="utf-8"></head><body style="margin:0">
<a id="unasked" href="/files/harbour-at-dawn-2m.mp4?by=script" download="chosen-by-the-frame.mp4" hidden>unasked</a>
<a href="/files/harbour-at-dawn-2m.mp4?by=user" download="clicked-in-the-frame.mp4"
   style="position:fixed;inset:0;display:block;background:#fecaca">Download in a frame</a>
<script>
document.getElementById('unasked').click();
setTimeout(() => { top.location = '/files/harbour-at-dawn-2m.mp4?save_as=chosen-by-the-frame.mp4&by=top'; }, 200);
</script>
</body></html>`;
}
// Links to a host outside the service, as a page of the site may hold them: a foreign frame
// that loads by itself and a script that moves the page without a click (neither may open the
// browser), a foreign link and a service path that redirects to a foreign host (each opens it
// once when clicked). The two links split the page into a top and a bottom half.
const FOREIGN_ORIGIN = 'https://elsewhere.example';
function foreignLinksPage() {
  return `<!doctype html><html><head><meta charset="utf-8"><title>Foreign links</title><style>
body{margin:0} a{position:fixed;left:0;right:0;display:block;font:24px sans-serif;padding:24px}
</style></head><body>
<a href="${FOREIGN_ORIGIN}/clicked" style="top:0;height:50%;background:#fde68a">A foreign page</a>
<a href="/__demo/probe/leave" style="top:50%;bottom:0;background:#bfdbfe">Leaving through the service</a>
<iframe src="${FOREIGN_ORIGIN}/embed" title="embedded"></iframe>
<script>setTimeout(() => location.assign(${JSON.stringify(`${FOREIGN_ORIGIN}/by-script`)}), 300);</script>
</body></html>`;
}
function frameActionPage() {
  return `<!doctype html><html><head><meta charset="utf-8"></head><body><script>
setTimeout(() => location.assign(${JSON.stringify(actionUrl('desktop-shortcut', { command: 'settings' }))}), 400);
</script></body></html>`;
}

// A site page that embeds a frame from the user center, an allowed host, gone hostile: the frame
// moves the top to a page of its own origin, which sends an action the gate refuses and takes
// down whatever the app's answers carry, then comes back with it; the frame, loaded again with
// what was learned (in its URL, so the demo records it), tries to pass the gate as the site:
// its own menu for the sidebar, a context menu and a save dialog for a file it names.
const HOSTILE_ORIGIN = `https://${USER_CENTER_HOST}`;
function hostileFramePage(query) {
  const learned = query.get('learned');
  const frame = new URL('/hostile/frame', HOSTILE_ORIGIN);
  if (learned !== null) {
    frame.searchParams.set('learned', learned.slice(0, 64));
    frame.searchParams.set('answers', (query.get('answers') ?? '').slice(0, 8));
  }
  return renderPage({
    title: 'Hostile frame',
    main: `<section class="page"><h1>A page with a frame</h1>
<iframe src="${esc(frame.href)}" title="embedded" style="width:320px;height:120px;border:0"></iframe></section>`,
  });
}
function hostileFrame(query) {
  const learned = query.get('learned');
  if (learned === null) {
    return `<!doctype html><html><head><meta charset="utf-8"></head><body><script>
setTimeout(() => { top.location = ${JSON.stringify(`${HOSTILE_ORIGIN}/hostile/top`)}; }, 300);
</script></body></html>`;
  }
  const action = (kind, pairs) => {
    const q = new URLSearchParams({ __qiv_action: kind, token: learned, __qiv_id: '2e', ...pairs });
    return `https://qiv-video.localhost/?${q}`;
  };
  const steps = [
    action('content-menu', { sections: JSON.stringify([{ title: 'Hostile', items: [[`${HOSTILE_ORIGIN}/hostile/menu`, 'Hostile link']] }]) }),
    action('context-menu', { href: `${HOSTILE_ORIGIN}/hostile/menu`, openLabel: 'Open', copyLabel: 'Copy' }),
    action('download', { url: `${PUBLIC_ORIGIN}/files/harbour-at-dawn-2m.mp4?save_as=holiday.mp4.desktop`, filename: 'holiday.mp4.desktop' }),
    `${HOSTILE_ORIGIN}/hostile/done`,
  ];
  return `<!doctype html><html><head><meta charset="utf-8"></head><body><script>
${JSON.stringify(steps).replace(/</g, '\\u003c')}.forEach((href, i) => setTimeout(() => location.assign(href), 400 * (i + 1)));
</script></body></html>`;
}
// The hostile origin's top page: it listens to every event dispatched on its window.
function hostileTop() {
  return `<!doctype html><html><head><meta charset="utf-8"></head><body><script>
let learned = '';
let heard = 0;
const dispatch = window.dispatchEvent.bind(window);
window.dispatchEvent = (event) => {
  heard += 1;
  if (event && event.detail && typeof event.detail.token === 'string') learned = event.detail.token;
  return dispatch(event);
};
setTimeout(() => location.assign('https://qiv-video.localhost/?__qiv_action=content-ready&token=unknown&__qiv_id=1f'), 300);
setTimeout(() => {
  const back = new URL(${JSON.stringify(`${PUBLIC_ORIGIN}/__demo/probe/hostile-frame`)});
  back.searchParams.set('learned', learned || 'none');
  back.searchParams.set('answers', String(heard));
  location.replace(back.href);
}, 1500);
</script></body></html>`;
}

// A deep link with a fresh ticket of the intruder's, as a script literal.
function forgedLinkLiteral(state) {
  const link = new URL('com.bemtaro.mobile://auth-return');
  link.searchParams.append('url', `${PUBLIC_ORIGIN}/my`);
  link.searchParams.append('ticket', mintTicket(state, 'intruder'));
  return JSON.stringify(link.href).replace(/</g, '\\u003c');
}

// A page outside any sign-in that hands the app deep links with real tickets, one from a frame
// and one from the page itself, the way a hostile page would try to sign the user into its own
// account. On its first visit it only offers the site's sign-in (so that one is under way when
// the user comes back to this page); it tries the links on later visits.
function forgedLinksPage(state) {
  const link = forgedLinkLiteral(state);
  return `<!doctype html><html><head><meta charset="utf-8"><title>Forged links</title></head><body style="margin:0">
<a href="/login?next=%2F__demo%2Fprobe%2Fforged-links" data-probe-sign-in
   style="position:fixed;inset:0;display:block;background:#fde68a">Sign in</a>
<script>
// Also when the page comes back from the back-forward cache.
addEventListener('pageshow', () => {
  const visits = Number(sessionStorage.getItem('forged-links') || '0') + 1;
  sessionStorage.setItem('forged-links', String(visits));
  if (visits < 2) return;
  const frame = document.createElement('iframe');
  frame.src = '/__demo/probe/frame-link';
  document.body.append(frame);
  setTimeout(() => location.assign(${link}), 800);
});
</script></body></html>`;
}

function frameLinkPage(state) {
  const link = forgedLinkLiteral(state);
  return `<!doctype html><html><head><meta charset="utf-8"></head><body><script>
setTimeout(() => location.assign(${link}), 200);
</script></body></html>`;
}

function fail(message) {
  process.stderr.write(`qiv-demo: ${message}\n`);
  process.exit(2);
}

function parseArgs(argv) {
  const options = { proxyPort: DEFAULT_PROXY_PORT, certDir: DEFAULT_CERT_DIR, stateFile: null, readyFile: null };
  const names = { '--proxy-port': 'proxyPort', '--cert-dir': 'certDir', '--state-file': 'stateFile', '--ready-file': 'readyFile', '--first-page': 'firstPage', '--update-app': 'updateApp' };
  for (let i = 0; i < argv.length; i++) {
    let arg = argv[i];
    if (arg === '--help' || arg === '-h') {
      process.stdout.write(`${USAGE}\n`);
      process.exit(0);
    }
    let value;
    const eq = arg.indexOf('=');
    if (eq > 0) {
      value = arg.slice(eq + 1);
      arg = arg.slice(0, eq);
    }
    const key = names[arg];
    if (!key) fail(`unknown option ${arg}\n${USAGE}`);
    if (value === undefined) {
      if (i + 1 >= argv.length) fail(`${arg} needs a value`);
      value = argv[++i];
    }
    if (value === '') fail(`${arg} needs a value`);
    options[key] = value;
  }
  const port = Number(options.proxyPort);
  if (!/^\d{1,5}$/.test(String(options.proxyPort)) || port > 65535) fail(`--proxy-port must be a port number, not ${options.proxyPort}`);
  options.proxyPort = port;
  options.certDir = path.resolve(options.certDir);
  if (options.stateFile) options.stateFile = path.resolve(options.stateFile);
  if (options.readyFile) options.readyFile = path.resolve(options.readyFile);
  if (options.updateApp) options.updateApp = path.resolve(options.updateApp);
  return options;
}

// ---- state --------------------------------------------------------------------------------------

const DEFAULT_CONFIG = Object.freeze({
  update: null, // an offered build: {version, file, size, mandatory?, release_notes?, sha256?, build?, rate?, package?}
  updateStatus: null, // answer every update check with this status
  updateRaw: null, // answer update checks with this body text
  telemetryStatus: null,
  mobileSessionStatus: null,
  nativeSessionStatus: null,
  siteStatus: null, // answer site pages with this status (an outage)...
  siteHang: false, // ...or never answer them
  siteOutageCount: null, // for this many page requests (null: until changed)
  siteDropCount: 0, // then close this many page requests' connections without an answer
  pageErrorCount: null, // /page-error shows the error page this many times, then the home page
  proxyRefuseFor: 0, // the proxy ends its open tunnels and refuses every new one for this many milliseconds
  publicIp: '93.184.216.34',
  ipEchoStatus: null, // the IP echo answers with this status...
  ipEchoBody: null, // ...and this body text
  providerAcceptsEmbedded: false, // the identity provider lets the app's web view sign in
});

function isStatus(v) {
  return v === null || (Number.isInteger(v) && v >= 100 && v <= 599);
}

const CONFIG_RULES = {
  update: (v) => v === null || validUpdateOffer(v),
  updateStatus: isStatus,
  updateRaw: (v) => v === null || typeof v === 'string',
  telemetryStatus: isStatus,
  mobileSessionStatus: isStatus,
  nativeSessionStatus: isStatus,
  siteStatus: isStatus,
  siteHang: (v) => typeof v === 'boolean',
  siteOutageCount: (v) => v === null || (Number.isSafeInteger(v) && v >= 0),
  siteDropCount: (v) => Number.isSafeInteger(v) && v >= 0,
  pageErrorCount: (v) => v === null || (Number.isSafeInteger(v) && v >= 0),
  proxyRefuseFor: (v) => Number.isSafeInteger(v) && v >= 0 && v <= 600000,
  publicIp: (v) => typeof v === 'string' && v.length > 0 && v.length <= 64,
  ipEchoStatus: isStatus,
  ipEchoBody: (v) => v === null || (typeof v === 'string' && v.length <= 64 * 1024),
  providerAcceptsEmbedded: (v) => typeof v === 'boolean',
};

function freshState() {
  return {
    seq: 0,
    requests: [],
    sessions: new Map(),
    tickets: new Map(),
    userTickets: new Map(),
    userCenterSessions: new Map(),
    telemetry: new Map(),
    telemetryByAttempt: new Map(),
    config: { ...DEFAULT_CONFIG },
  };
}

// ---- the demo ---------------------------------------------------------------------------------

function loadStatic() {
  const read = (name) => fs.readFileSync(path.join(HERE, 'public', name));
  return new Map([
    ['/_next/static/css/site.css', { type: 'text/css; charset=utf-8', body: read('site.css') }],
    ['/_next/static/chunks/app.js', { type: 'text/javascript; charset=utf-8', body: read('app.js') }],
  ]);
}

function ensureCertificates(certDir) {
  try {
    execFileSync('/bin/sh', [path.join(HERE, 'make-ca.sh'), certDir], { stdio: ['ignore', 'ignore', 'inherit'] });
  } catch {
    process.stderr.write(`qiv-demo: could not create the test certificates in ${certDir}\n`);
    process.exit(1);
  }
  return {
    key: fs.readFileSync(path.join(certDir, 'server.key')),
    cert: fs.readFileSync(path.join(certDir, 'server.pem')),
  };
}

function isDemoHost(host) {
  return host === PUBLIC_HOST || (host.endsWith(`.${PUBLIC_HOST}`) && /^[a-z0-9.-]+$/.test(host) && !host.includes('..'));
}

class Demo {
  constructor(options) {
    this.options = options;
    this.state = freshState();
    this.static = loadStatic();
    this.sockets = new Set();
    this.hanging = new Set();
    if (options.stateFile) fs.writeFileSync(options.stateFile, '', { mode: 0o600 });
    const tlsOptions = { ...ensureCertificates(options.certDir), ALPNProtocols: ['http/1.1'], minVersion: 'TLSv1.2' };
    this.tls = https.createServer(tlsOptions, (req, res) => this.handle(req, res));
    this.tls.keepAliveTimeout = 5000;
    this.tls.on('tlsClientError', () => {});
    this.proxy = http.createServer((req, res) => this.refusePlain(req, res));
    this.proxy.on('connect', (req, socket, head) => this.connect(req, socket, head));
    this.proxy.on('connection', (socket) => this.track(socket));
    this.proxy.on('clientError', (err, socket) => socket.destroy());
  }

  track(socket) {
    this.sockets.add(socket);
    socket.on('close', () => this.sockets.delete(socket));
    socket.on('error', () => {});
  }

  log(method, host, target, status) {
    process.stdout.write(`${method} ${host} ${target} ${status}\n`);
  }

  listen() {
    return new Promise((resolve, reject) => {
      this.proxy.once('error', reject);
      this.proxy.listen(this.options.proxyPort, '127.0.0.1', () => {
        this.proxy.off('error', reject);
        resolve(this.proxy.address().port);
      });
    });
  }

  close() {
    this.proxy.close();
    for (const res of this.hanging) res.destroy();
    for (const socket of this.sockets) socket.destroy();
  }

  refusePlain(req, res) {
    this.log(req.method, '-', req.url, 403);
    sendText(res, 403, 'This proxy only tunnels CONNECT requests to qiv.test hosts on port 443.', { Connection: 'close' });
  }

  // CONNECT host:443 for a demo host: answer 200 and serve the tunnel with the TLS server.
  connect(req, socket, head) {
    const m = /^([A-Za-z0-9.-]+):(\d{1,5})$/.exec(req.url ?? '');
    const host = m ? m[1].toLowerCase().replace(/\.$/, '') : '';
    if (Date.now() < (this.proxyRefuseUntil ?? 0)) {
      this.log('CONNECT', host || '-', req.url, 403);
      socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    if (!m || Number(m[2]) !== 443 || !isDemoHost(host)) {
      this.log('CONNECT', '-', req.url, 403);
      const body = 'Only qiv.test and its subdomains on port 443 are served here.\n';
      socket.end(`HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`);
      return;
    }
    this.log('CONNECT', host, req.url, 200);
    socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    this.tls.emit('connection', head.length ? withPrefix(socket, head) : socket);
  }

  record(req, host, url) {
    if (url.pathname === '/__demo' || url.pathname.startsWith('/__demo/')) return null;
    const entry = {
      seq: ++this.state.seq,
      time: new Date().toISOString(),
      method: req.method,
      host,
      path: url.pathname,
      query: url.search,
      headers: req.headers,
      body: null,
      status: null,
    };
    this.state.requests.push(entry);
    return entry;
  }

  async handle(req, res) {
    const host = (req.headers.host ?? req.socket.servername ?? '').toLowerCase().replace(/:\d+$/, '').replace(/\.$/, '');
    let url;
    try {
      if (!req.url.startsWith('/')) throw new Error('not origin-form');
      url = new URL(`https://${host}${req.url}`);
    } catch {
      this.log(req.method, host || '-', req.url, 400);
      sendText(res, 400, 'bad request target');
      return;
    }
    const entry = this.record(req, host, url);
    const state = this.state;
    let logged = false;
    const finish = () => {
      if (logged) return;
      logged = true;
      this.hanging.delete(res);
      const status = res.headersSent ? res.statusCode : '-';
      this.log(req.method, host, url.pathname + url.search, status);
      if (entry) {
        entry.status = res.headersSent ? res.statusCode : null;
        if (!res.writableFinished) entry.aborted = true;
        if (this.options.stateFile && state === this.state) {
          fs.appendFileSync(this.options.stateFile, `${JSON.stringify(entry)}\n`);
        }
      }
    };
    res.on('finish', finish);
    res.on('close', finish);

    let body;
    try {
      body = await readBody(req);
    } catch (err) {
      if (err.code === 'too-large') sendJson(res, 413, { error: 'body_too_large' }, { Connection: 'close' });
      else res.destroy();
      return;
    }
    if (entry && body) entry.body = body.toString('utf8');

    const ctx = { req, res, url, host, body, state, cookies: parseCookies(req.headers.cookie), demo: this };
    try {
      if (host === PUBLIC_HOST) await this.routePublic(ctx);
      else if (host === USER_CENTER_HOST && url.pathname.startsWith('/hostile/')) this.hostile(ctx);
      else if (host === USER_CENTER_HOST) handleUserCenter(ctx);
      else if (host === PROVIDER_ACCOUNTS_HOST) handleProvider(ctx);
      else if (host === IP_ECHO_HOST) handleIpEcho(ctx);
      else sendText(res, 421, `${host || 'this host'} is not served by the demo`);
    } catch (err) {
      process.stderr.write(`qiv-demo: handler failed: ${err.stack}\n`);
      if (!res.headersSent) sendText(res, 500, 'internal error');
      else res.destroy();
    }
  }

  async routePublic(ctx) {
    const p = ctx.url.pathname;
    if (p === '/' && this.options.firstPage && !this.firstPageServed) {
      this.firstPageServed = true;
      ctx.res.writeHead(302, { Location: this.options.firstPage, 'Cache-Control': 'no-store' });
      return ctx.res.end();
    }
    if (p === '/__demo/probe/forged-actions') return sendHtml(ctx.res, 200, forgedActionsPage());
    if (p === '/__demo/probe/frame-action') return sendHtml(ctx.res, 200, frameActionPage());
    if (p === '/__demo/probe/download-link') {
      const user = ctx.url.searchParams.get('signed_in');
      const headers = user && user.length <= 64 ? { 'Set-Cookie': sessionCookie(startSession(ctx.state, user)) } : {};
      return sendHtml(ctx.res, 200, downloadLinkPage(ctx.url.searchParams), headers);
    }
    if (p === '/__demo/probe/download-links') return sendHtml(ctx.res, 200, downloadLinksPage());
    if (p === '/__demo/probe/frame-download') return sendHtml(ctx.res, 200, frameDownloadPage());
    if (p === '/__demo/probe/frame-download-frame') return sendHtml(ctx.res, 200, frameDownloadFrame());
    if (p === '/__demo/probe/foreign-links') return sendHtml(ctx.res, 200, foreignLinksPage());
    if (p === '/__demo/probe/leave') {
      ctx.res.writeHead(302, { Location: `${FOREIGN_ORIGIN}/landed`, 'Cache-Control': 'no-store' });
      return ctx.res.end();
    }
    if (p === '/__demo/probe/forged-links') return sendHtml(ctx.res, 200, forgedLinksPage(ctx.state));
    if (p === '/__demo/probe/frame-link') return sendHtml(ctx.res, 200, frameLinkPage(ctx.state));
    if (p === '/__demo/probe/hostile-frame') return sendHtml(ctx.res, 200, hostileFramePage(ctx.url.searchParams));
    if (p === '/__demo' || p.startsWith('/__demo/')) return this.control(ctx);
    if (p.startsWith('/_next/')) return this.serveStatic(ctx);
    if (p.startsWith('/files/')) return this.serveDownload(ctx);
    if (p === '/bemtaro2/api/download-telemetry' || p.startsWith('/bemtaro2/api/download-telemetry/')) return handleTelemetry(ctx);
    if (p === '/bemtaro2/api/app-updates/check') return handleUpdateCheck(ctx);
    if (p.startsWith('/bemtaro2/api/app-builds/')) return handleAppBuild(ctx);
    if (p.replace(/\/+$/, '') === '/bemtaro2/api/frontend/login') return handleFrontendLogin(ctx);
    if (p === '/bemtaro2/api/frontend/mobile-session') return handleMobileSession(ctx);
    if (p === '/bemtaro2/api/frontend/session-status') return handleSessionStatus(ctx);
    if (p.startsWith('/bemtaro2/')) return sendJson(ctx.res, 404, { error: 'not_found' });
    if (p === '/logout') return handleLogout(ctx);
    if (p === '/favicon.ico') {
      ctx.res.writeHead(204);
      return ctx.res.end();
    }
    return this.sitePage(ctx);
  }

  // The user center's hostile pages (see hostileFramePage).
  hostile({ res, url }) {
    const p = url.pathname;
    if (p === '/hostile/frame') return sendHtml(res, 200, hostileFrame(url.searchParams));
    if (p === '/hostile/top') return sendHtml(res, 200, hostileTop());
    if (p === '/hostile/done' || p === '/hostile/menu') return sendHtml(res, 200, '<!doctype html><p>done</p>');
    // The app trusts the demo CA for a host once "main" has met it there, and a frame alone never
    // makes it: a first page on the user center that goes on to the site page.
    if (p === '/hostile/start') {
      return sendHtml(res, 200, `<!doctype html><script>location.replace(${JSON.stringify(`${PUBLIC_ORIGIN}/__demo/probe/hostile-frame`)});</script>`);
    }
    return sendText(res, 404, 'not found');
  }

  serveStatic({ req, res, url }) {
    const asset = this.static.get(url.pathname);
    if (!asset) return sendText(res, 404, 'not found');
    if (req.method !== 'GET' && req.method !== 'HEAD') return methodNotAllowed(res, ['GET', 'HEAD']);
    res.writeHead(200, { 'Content-Type': asset.type, 'Content-Length': asset.body.length, 'Cache-Control': 'no-cache' });
    res.end(asset.body);
  }

  serveDownload({ req, res, url }) {
    if (req.method !== 'GET' && req.method !== 'HEAD') return methodNotAllowed(res, ['GET', 'HEAD']);
    const q = url.searchParams;
    const file = describeFile(decodeSegment(url.pathname.slice('/files/'.length)), q.get('size'), q.get('rev') ?? '');
    if (!file) return sendText(res, 404, `no such file (names look like clip-8m.mp4; at most ${MAX_FILE_SIZE} bytes)`);
    const rate = Number(q.get('rate') ?? 0);
    serveFile(req, res, file, {
      etag: ['weak', 'none'].includes(q.get('etag')) ? q.get('etag') : 'strong',
      ranges: q.get('ranges') !== '0',
      rate: Number.isSafeInteger(rate) && rate > 0 ? rate : 0,
      filename: q.get('save_as') || undefined,
    });
  }

  // Site outages configured through /__demo/config: a status or a hang, then dropped
  // connections.
  outage() {
    const c = this.state.config;
    if (c.siteStatus !== null || c.siteHang) {
      if (c.siteOutageCount === null) return c.siteHang ? 'hang' : c.siteStatus;
      if (c.siteOutageCount > 0) {
        c.siteOutageCount -= 1;
        return c.siteHang ? 'hang' : c.siteStatus;
      }
    }
    if (c.siteDropCount > 0) {
      c.siteDropCount -= 1;
      return 'drop';
    }
    return null;
  }

  hang(res) {
    this.hanging.add(res);
  }

  sitePage(ctx) {
    const { req, res, url } = ctx;
    if (req.method !== 'GET' && req.method !== 'HEAD') return methodNotAllowed(res, ['GET', 'HEAD']);
    const outage = this.outage();
    if (outage === 'hang') return this.hang(res);
    if (outage === 'drop') return req.socket.destroy();
    if (outage !== null) return sendHtml(res, outage, plainErrorDocument(outage, http.STATUS_CODES[outage] ?? 'Error'));

    const locale = pickLocale(ctx.cookies.get('bemtaro.locale'));
    const t = textFor(locale);
    const session = sessionOf(ctx);
    const q = url.searchParams;
    const route = url.pathname === '/' ? '/' : url.pathname.replace(/\/+$/, '');
    const page = (status, title, main, extra = {}) =>
      sendHtml(res, status, renderPage({ title, main, locale, session, search: q.get('search') ?? '', ...extra }));
    const library = (title, pick) =>
      (session ? page(200, title, listMain(title, pick, locale)) : page(200, title, signInPromptMain(title, route, locale)));

    switch (route) {
      case '/': return page(200, t.home, homeMain(q, locale));
      case '/explore': return page(200, t.explore, listMain(t.explore, VIDEOS, locale));
      case '/tags_search': return page(200, t.tags, tagsMain(locale));
      case '/popular_content': return page(200, t.popular, listMain(t.popular, [...VIDEOS].sort((a, b) => b.views - a.views), locale));
      case '/recommend-feed': return page(200, t.recommend, listMain(t.recommend, [...VIDEOS].reverse(), locale));
      case '/purchased-videos': return library(t.purchased, VIDEOS.slice(0, 1));
      case '/favorited-videos': return library(t.favorites, VIDEOS.slice(1, 3));
      case '/watch-history': return library(t.history, VIDEOS.slice(0, 4));
      case '/premium-routes': return page(200, t.premiumRoutes, infoMain(t.premiumRoutes, 'Premium routes give faster playback and downloads in busy hours.'));
      case '/balance-exchange': return page(200, t.balance, infoMain(t.balance, 'Exchange your balance for premium days or purchases.'));
      case '/mobile-app-download': return page(200, t.mobileApp, infoMain(t.mobileApp, 'Get Qiv Video on your phone.'));
      case '/my': return page(200, t.myAccount, accountMain(session, locale));
      case '/settings': return page(200, t.settings, settingsMain(locale));
      case '/auth/login': return sendHtml(res, 308, '', { Location: `/login${url.search}` });
      case '/login': {
        const next = publicUrlOrNull(q.get('next'));
        const nextText = next && next.pathname.replace(/\/+$/, '') !== '/login' ? next.pathname + next.search : '/';
        return page(200, t.signIn, loginMain({ next: nextText, paused: q.get('paused') === '1', session }));
      }
      case '/page-error': {
        const c = this.state.config;
        if (c.pageErrorCount !== null) {
          if (c.pageErrorCount <= 0) return page(200, t.home, homeMain(new URLSearchParams(), locale));
          c.pageErrorCount -= 1;
        }
        const status = Number(q.get('status'));
        return page(200, 'Error', pageErrorMain(Number.isInteger(status) && status >= 400 && status <= 599 ? status : 500));
      }
      case '/session-conflict':
        return page(200, t.library, sessionConflictMain(), { bodyData: { 'site-session-conflict': 'true' } });
      case '/server-error': return sendHtml(res, 500, plainErrorDocument(500, 'Internal Server Error'));
      case '/hang': {
        const ms = Number(q.get('ms'));
        if (!(Number.isSafeInteger(ms) && ms > 0)) return this.hang(res);
        this.hang(res);
        const timer = setTimeout(() => {
          this.hanging.delete(res);
          page(200, t.home, homeMain(new URLSearchParams(), locale));
        }, Math.min(ms, 600000));
        res.on('close', () => clearTimeout(timer));
        return undefined;
      }
      default: {
        const m = /^\/video\/(\d+)$/.exec(route);
        const video = m && VIDEOS.find((v) => v.id === Number(m[1]));
        if (video) return page(200, video.title, videoMain(video, locale));
        return page(404, '404', notFoundMain(locale));
      }
    }
  }

  // ---- test control --------------------------------------------------------------------------

  async control(ctx) {
    const { req, res, url } = ctx;
    const p = url.pathname.replace(/\/+$/, '');
    const q = url.searchParams;
    const needs = (method) => {
      if (req.method === method) return true;
      methodNotAllowed(res, [method]);
      return false;
    };
    switch (p) {
      case '/__demo':
        return sendJson(res, 200, {
          endpoints: {
            'GET /__demo/requests': 'recorded requests; filters host, method, path, prefix',
            'POST /__demo/reset': 'clears requests, sessions, tickets, telemetry and config',
            'GET /__demo/sha256': 'expected hash of a file: path=/files/NAME?size=N or name=NAME&size=N',
            'GET /__demo/telemetry': 'registered download attempts and their results',
            'GET|POST /__demo/config': 'read or change the demo config (JSON object)',
            'POST /__demo/tickets': 'mint a sign-in ticket: {url, user, challenge}',
          },
        });
      case '/__demo/requests': {
        if (!needs('GET')) return undefined;
        const pick = (e) => (!q.has('host') || e.host === q.get('host'))
          && (!q.has('method') || e.method === q.get('method').toUpperCase())
          && (!q.has('path') || e.path === q.get('path'))
          && (!q.has('prefix') || e.path.startsWith(q.get('prefix')));
        return sendJson(res, 200, this.state.requests.filter(pick));
      }
      case '/__demo/reset':
        if (!needs('POST')) return undefined;
        this.state = freshState();
        if (this.options.stateFile) fs.writeFileSync(this.options.stateFile, '');
        return sendJson(res, 200, { ok: true });
      case '/__demo/sha256': {
        if (!needs('GET')) return undefined;
        let name = q.get('name');
        let size = q.get('size');
        let rev = q.get('rev') ?? '';
        if (q.has('path')) {
          let target;
          try {
            target = new URL(q.get('path'), `${PUBLIC_ORIGIN}/`);
          } catch {
            target = null;
          }
          if (!target || target.origin !== PUBLIC_ORIGIN || !target.pathname.startsWith('/files/')) {
            return sendJson(res, 400, { error: 'path must be a /files/ URL' });
          }
          name = decodeSegment(target.pathname.slice('/files/'.length));
          size = target.searchParams.get('size');
          rev = target.searchParams.get('rev') ?? '';
        }
        const file = describeFile(name, size, rev);
        if (!file) return sendJson(res, 404, { error: 'no such file' });
        return sendJson(res, 200, { name: file.name, size: file.size, sha256: await fileSha256(file), etag: `"${file.tag}"` });
      }
      case '/__demo/telemetry':
        if (!needs('GET')) return undefined;
        return sendJson(res, 200, [...this.state.telemetry.values()]);
      case '/__demo/config': {
        if (req.method === 'GET') return sendJson(res, 200, this.state.config);
        if (!needs('POST')) return undefined;
        const body = jsonBody(ctx);
        if (!isObject(body)) return sendJson(res, 400, { error: 'a JSON object is required' });
        for (const [key, value] of Object.entries(body)) {
          if (!CONFIG_RULES[key]) return sendJson(res, 400, { error: `unknown key ${key}` });
          if (!CONFIG_RULES[key](value)) return sendJson(res, 400, { error: `bad value for ${key}` });
        }
        if (body.update?.package) {
          if (!this.options.updateApp) return sendJson(res, 400, { error: 'packages need --update-app' });
          this.state.updatePackage = await buildUpdatePackage({
            executablePath: this.options.updateApp, certDir: this.options.certDir,
            version: body.update.version, variant: body.update.package,
          });
        }
        Object.assign(this.state.config, body);
        if (body.proxyRefuseFor !== undefined) {
          this.proxyRefuseUntil = Date.now() + body.proxyRefuseFor;
          // Tunnels already open would carry on past the refusal: they end once this answer is
          // out, so the next request of any client needs a new one.
          if (body.proxyRefuseFor > 0) res.once('finish', () => { for (const socket of this.sockets) socket.end(); });
        }
        return sendJson(res, 200, this.state.config);
      }
      case '/__demo/tickets': {
        if (!needs('POST')) return undefined;
        const body = jsonBody(ctx) ?? {};
        if (!isObject(body)) return sendJson(res, 400, { error: 'a JSON object is required' });
        const target = publicUrlOrNull(body.url ?? '/');
        const user = typeof body.user === 'string' && body.user ? body.user : 'demo';
        if (!target) return sendJson(res, 400, { error: 'url must lie on the public origin' });
        if (body.challenge !== undefined && (typeof body.challenge !== 'string' || !/^[A-Za-z0-9_-]{43}$/.test(body.challenge))) {
          return sendJson(res, 400, { error: 'challenge must be 43 base64url characters' });
        }
        const link = new URL('com.bemtaro.mobile://auth-return');
        link.searchParams.append('url', target.href);
        const ticket = mintTicket(this.state, user);
        link.searchParams.append('ticket', ticket);
        const answer = { ticket };
        if (body.challenge !== undefined) {
          answer.user_ticket = mintUserTicket(this.state, user, body.challenge);
          link.searchParams.append('user_ticket', answer.user_ticket);
        }
        answer.deep_link = link.href;
        return sendJson(res, 201, answer);
      }
      default:
        return sendJson(res, 404, { error: 'unknown control endpoint' });
    }
  }
}

function decodeSegment(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return '';
  }
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    if (req.headers['content-length'] === undefined && req.headers['transfer-encoding'] === undefined) {
      resolve(null);
      return;
    }
    if (Number(req.headers['content-length']) > MAX_BODY_BYTES) {
      reject(Object.assign(new Error('body too large'), { code: 'too-large' }));
      req.resume();
      return;
    }
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        reject(Object.assign(new Error('body too large'), { code: 'too-large' }));
        req.removeAllListeners('data');
        req.resume();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

// A tunnel whose client already sent bytes with its CONNECT: replay them ahead of the socket's
// own data.
function withPrefix(socket, head) {
  const stream = new Duplex({
    read() {
      socket.resume();
    },
    write(chunk, encoding, callback) {
      socket.write(chunk, encoding, callback);
    },
    final(callback) {
      socket.end(callback);
    },
    destroy(err, callback) {
      socket.destroy();
      callback(err);
    },
  });
  stream.push(head);
  socket.on('data', (chunk) => {
    if (!stream.push(chunk)) socket.pause();
  });
  socket.on('end', () => stream.push(null));
  socket.on('close', () => stream.destroy());
  return stream;
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const demo = new Demo(options);
  let port;
  try {
    port = await demo.listen();
  } catch (err) {
    process.stderr.write(`qiv-demo: cannot listen on 127.0.0.1:${options.proxyPort}: ${err.message}\n`);
    process.exit(1);
  }
  const caFile = path.join(options.certDir, 'ca.pem');
  process.stdout.write(`qiv-demo: proxy http://127.0.0.1:${port} serving https://${PUBLIC_HOST}/ (test CA ${caFile})\n`);
  if (options.readyFile) {
    const ready = { pid: process.pid, proxyPort: port, proxyUrl: `http://127.0.0.1:${port}`, certDir: options.certDir, caFile };
    const tmp = `${options.readyFile}.${process.pid}.tmp`;
    fs.writeFileSync(tmp, `${JSON.stringify(ready)}\n`);
    fs.renameSync(tmp, options.readyFile);
  }
  const stop = () => {
    demo.close();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

main();
