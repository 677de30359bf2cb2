// The service interfaces the desktop app calls: download telemetry, the update check and its
// images, the sign-in endpoints of the public origin, the user center's native session, and
// stand-ins for the outside identity provider and the IP-echo service.

import crypto from 'node:crypto';
import {
  PROVIDER_ACCOUNTS_HOST, PUBLIC_ROOT, USER_CENTER_HOST, USER_CENTER_ORIGIN,
  formBody, isObject, jsonBody, methodNotAllowed, publicUrlOrNull, redirect,
  sendHtml, sendJson, sendText, UUID_RE,
} from './http.mjs';
import { fileSha256, makeFile, MAX_FILE_SIZE, serveFile } from './files.mjs';
import { PACKAGE_VARIANTS, packageStream } from './update-package.mjs';
import { esc, loginFormDocument, returnDocument, simpleDocument } from './site.mjs';

export const SESSION_COOKIE = 'bemtaro_session';
export const USER_CENTER_COOKIE = 'qiv_uc_session';
const TICKET_LIFETIME_MS = 10 * 60 * 1000;
const TELEMETRY_PREFIX = '/bemtaro2/api/download-telemetry';
const DEEP_LINK_PREFIX = 'com.bemtaro.mobile://auth-return';

export function newTicket() {
  // 24 random bytes give 32 characters of the URL-safe alphabet.
  return crypto.randomBytes(24).toString('base64url');
}

function uuidText(text) {
  if (typeof text !== 'string') return false;
  const inner = text.replace(/^urn:uuid:/i, '').replace(/^\{(.*)\}$/, '$1');
  return UUID_RE.test(inner) || /^[0-9a-fA-F]{32}$/.test(inner);
}

function forced(res, status) {
  if (!Number.isInteger(status)) return false;
  sendJson(res, status, { error: 'forced_by_demo_config', status });
  return true;
}

// ---- download telemetry -------------------------------------------------------------------

export function handleTelemetry(ctx) {
  const { req, res, url, state } = ctx;
  const rest = url.pathname.slice(TELEMETRY_PREFIX.length);
  const resultMatch = /^\/attempts\/([^/]+)\/result$/.exec(rest);
  if (rest !== '/attempts' && !resultMatch) {
    sendJson(res, 404, { error: 'not_found' });
    return;
  }
  if (req.method !== 'POST') {
    methodNotAllowed(res, ['POST']);
    return;
  }
  if (forced(res, state.config.telemetryStatus)) return;
  const body = jsonBody(ctx);
  if (rest === '/attempts') {
    const fields = ['attempt_id', 'authorization_id', 'build', 'platform', 'version'];
    if (!isObject(body) || fields.some((k) => typeof body[k] !== 'string') || !UUID_RE.test(body.attempt_id)
      || !uuidText(body.authorization_id)) {
      sendJson(res, 422, { error: 'invalid_attempt' });
      return;
    }
    // A repeated registration of one attempt gets the same answer again.
    const known = state.telemetryByAttempt.get(body.attempt_id);
    if (known) {
      const entry = state.telemetry.get(known);
      sendJson(res, 200, { attempt_id: entry.server_id, report_token: entry.report_token });
      return;
    }
    const entry = {
      server_id: crypto.randomUUID(),
      report_token: crypto.randomBytes(24).toString('base64url'),
      attempt_id: body.attempt_id,
      authorization_id: body.authorization_id,
      build: body.build,
      platform: body.platform,
      version: body.version,
      cookie: req.headers.cookie ?? null,
      registered_at: new Date().toISOString(),
      result: null,
      result_at: null,
    };
    state.telemetry.set(entry.server_id, entry);
    state.telemetryByAttempt.set(entry.attempt_id, entry.server_id);
    sendJson(res, 201, { attempt_id: entry.server_id, report_token: entry.report_token });
    return;
  }
  let serverId;
  try {
    serverId = decodeURIComponent(resultMatch[1]);
  } catch {
    sendJson(res, 404, { error: 'unknown_attempt' });
    return;
  }
  const entry = state.telemetry.get(serverId);
  if (!entry) {
    sendJson(res, 404, { error: 'unknown_attempt' });
    return;
  }
  if (req.headers.authorization !== `Bearer ${entry.report_token}`) {
    sendJson(res, 401, { error: 'invalid_report_token' });
    return;
  }
  if (!isObject(body)) {
    sendJson(res, 422, { error: 'invalid_result' });
    return;
  }
  if (entry.result !== null) {
    sendJson(res, 409, { error: 'result_already_recorded' });
    return;
  }
  entry.result = body;
  entry.result_at = new Date().toISOString();
  sendJson(res, 200, { status: 'recorded' });
}

// ---- updates --------------------------------------------------------------------------------

function offeredBuild(config, platform) {
  const u = config.update;
  if (!u) return null;
  return makeFile(`app-build\0${platform}\0${u.file}\0${u.size}\0${u.version}`, u.file, u.size);
}

export async function handleUpdateCheck(ctx) {
  const { req, res, url, state } = ctx;
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    methodNotAllowed(res, ['GET', 'HEAD']);
    return;
  }
  const platform = url.searchParams.get('platform');
  const version = url.searchParams.get('version');
  const build = url.searchParams.get('build');
  if (!platform || !version || !build) {
    sendJson(res, 400, { error: 'platform, version and build are required' });
    return;
  }
  const { config } = state;
  if (forced(res, config.updateStatus)) return;
  if (typeof config.updateRaw === 'string') {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(config.updateRaw) });
    res.end(config.updateRaw);
    return;
  }
  const u = config.update;
  if (!u) {
    sendJson(res, 200, { platform, update_available: false });
    return;
  }
  // A package built from the application gives its own size and hash unless the config
  // overrides them (a wrong size or hash for tests).
  const built = u.package ? state.updatePackage : null;
  const file = built ? null : offeredBuild(config, platform);
  sendJson(res, 200, {
    platform,
    update_available: true,
    mandatory: Boolean(u.mandatory),
    release_notes: u.release_notes ?? '',
    latest: {
      version: u.version,
      build: u.build ?? '1',
      file: u.file,
      download_url: `/bemtaro2/api/app-builds/${encodeURIComponent(platform)}/${u.file}`,
      sha256: u.sha256 ?? (built ? built.sha256 : await fileSha256(file)),
      size: u.size ?? built.size,
    },
  });
}

export function handleAppBuild(ctx) {
  const { req, res, url, state } = ctx;
  const m = /^\/bemtaro2\/api\/app-builds\/([^/]+)\/([^/]+)$/.exec(url.pathname);
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    methodNotAllowed(res, ['GET', 'HEAD']);
    return;
  }
  let platform;
  try {
    platform = m && decodeURIComponent(m[1]);
  } catch {
    platform = null;
  }
  const u = state.config.update;
  // A built package's detached signature lies beside it.
  const signature = m && u?.package && m[2] === `${u.file}.sig` ? state.updatePackage.signature : null;
  if (signature) {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': signature.length });
    res.end(req.method === 'HEAD' ? undefined : signature);
    return;
  }
  if (!m || !u || m[2] !== u.file) {
    sendJson(res, 404, { error: 'not_found' });
    return;
  }
  if (u.package) {
    const { data } = state.updatePackage;
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': data.length });
    if (req.method === 'HEAD') return res.end();
    const body = packageStream(data, u.rate ?? 0);
    res.on('close', () => body.destroy());
    body.pipe(res);
    return;
  }
  serveFile(req, res, offeredBuild(state.config, platform), { rate: u.rate ?? 0 });
}

export async function updateBuildHash(config, platform) {
  const file = offeredBuild(config, platform);
  return file ? { sha256: await fileSha256(file), size: file.size } : null;
}

// An offer with `package` (a variant word) serves a package built from the application; its
// size may then be left out.
export function validUpdateOffer(u) {
  return isObject(u) && typeof u.version === 'string' && typeof u.file === 'string'
    && /^[A-Za-z0-9][A-Za-z0-9._-]{3,150}$/.test(u.file) && !u.file.includes('..')
    && (u.package === undefined || PACKAGE_VARIANTS.includes(u.package))
    && ((u.package !== undefined && u.size === undefined)
      || (Number.isSafeInteger(u.size) && u.size >= 1 && u.size <= MAX_FILE_SIZE))
    && (u.mandatory === undefined || typeof u.mandatory === 'boolean')
    && (u.release_notes === undefined || typeof u.release_notes === 'string')
    && (u.sha256 === undefined || typeof u.sha256 === 'string')
    && (u.build === undefined || typeof u.build === 'string')
    && (u.rate === undefined || (Number.isSafeInteger(u.rate) && u.rate >= 0));
}

// ---- sign-in on the public origin ------------------------------------------------------------

export function sessionOf(ctx) {
  const id = ctx.cookies.get(SESSION_COOKIE);
  return (id && ctx.state.sessions.get(id)) || null;
}

export function sessionCookie(id, maxAge = 60 * 60 * 24 * 30) {
  return `${SESSION_COOKIE}=${id}; Path=/; Max-Age=${maxAge}; HttpOnly; Secure; SameSite=Lax`;
}

export function startSession(state, user) {
  const id = crypto.randomBytes(24).toString('base64url');
  state.sessions.set(id, { user, created: Date.now() });
  return id;
}

// A one-time ticket that the app exchanges for a session in its own web view.
export function mintTicket(state, user, extra = {}) {
  const ticket = newTicket();
  state.tickets.set(ticket, { user, created: Date.now(), used: false, ...extra });
  return ticket;
}

export function mintUserTicket(state, user, challenge) {
  const ticket = newTicket();
  state.userTickets.set(ticket, { user, challenge: challenge ?? null, created: Date.now(), used: false });
  return ticket;
}

function deepLinkOf(text) {
  if (typeof text !== 'string' || !text.startsWith(DEEP_LINK_PREFIX)) return null;
  try {
    const u = new URL(text);
    if (u.protocol !== 'com.bemtaro.mobile:' || u.host !== 'auth-return' || u.hash) return null;
    const target = u.searchParams.getAll('url');
    if (target.length !== 1 || !publicUrlOrNull(target[0]) || !/^https:/.test(target[0])) return null;
    return u;
  } catch {
    return null;
  }
}

function returnTargetOf(fields) {
  const deep = deepLinkOf(fields.next);
  if (deep) return deep.searchParams.get('url');
  return (publicUrlOrNull(fields.next) ?? publicUrlOrNull(fields.frontend_url) ?? new URL(PUBLIC_ROOT)).href;
}

// The provider sign-in returns where the form would have: the app's deep link as it came (the
// user center hands it back with the tickets), or a page of the site.
function providerLoginHref(fields) {
  const returnTo = deepLinkOf(fields.next) ? fields.next : returnTargetOf(fields);
  const callback = `/oauth2.1/authorize?client_id=qiv-web&response_type=code&return_to=${encodeURIComponent(returnTo)}`;
  return `${USER_CENTER_ORIGIN}/api/auth/google/login?callback=${encodeURIComponent(callback)}`;
}

const LOGIN_FIELDS = ['next', 'frontend_url', 'callback_origin', 'desktop_auth'];

export function handleFrontendLogin(ctx) {
  const { req, res, url, state } = ctx;
  const action = url.pathname + url.search;
  if (req.method === 'GET' || req.method === 'HEAD') {
    const fields = Object.fromEntries(LOGIN_FIELDS.map((k) => [k, url.searchParams.get(k) ?? '']));
    sendHtml(res, 200, loginFormDocument({ action, fields, googleHref: providerLoginHref(fields) }));
    return;
  }
  if (req.method !== 'POST') {
    methodNotAllowed(res, ['GET', 'HEAD', 'POST']);
    return;
  }
  const form = formBody(ctx);
  const fields = Object.fromEntries(LOGIN_FIELDS.map((k) => [k, form.get(k) ?? url.searchParams.get(k) ?? '']));
  const user = (form.get('user') ?? '').trim();
  if (user === '' || user.length > 64) {
    sendHtml(res, 400, loginFormDocument({
      action, fields, error: 'Enter a name of 1 to 64 characters.', googleHref: providerLoginHref(fields),
    }));
    return;
  }
  const deep = deepLinkOf(fields.next);
  if (deep) {
    // The embedded sign-in of the desktop app: hand a ticket back through its deep link; the
    // app redeems it in its own web view.
    deep.searchParams.append('ticket', mintTicket(state, user));
    sendHtml(res, 200, returnDocument(deep.href));
    return;
  }
  // Only pages of the site are return targets; anything else returns home.
  const target = returnTargetOf(fields);
  redirect(res, 303, target, { 'Set-Cookie': sessionCookie(startSession(state, user)) });
}

export function handleLogout(ctx) {
  const { req, res, state } = ctx;
  if (req.method !== 'POST' && req.method !== 'GET') {
    methodNotAllowed(res, ['GET', 'POST']);
    return;
  }
  const id = ctx.cookies.get(SESSION_COOKIE);
  if (id) state.sessions.delete(id);
  redirect(res, 303, '/', { 'Set-Cookie': sessionCookie('', 0) });
}

function takeTicket(map, ticket) {
  const entry = typeof ticket === 'string' ? map.get(ticket) : undefined;
  if (!entry || entry.used || Date.now() - entry.created > TICKET_LIFETIME_MS) return null;
  entry.used = true;
  return entry;
}

export function handleMobileSession(ctx) {
  const { req, res, state } = ctx;
  if (req.method !== 'POST') {
    methodNotAllowed(res, ['POST']);
    return;
  }
  if (forced(res, state.config.mobileSessionStatus)) return;
  const body = jsonBody(ctx);
  if (!isObject(body) || typeof body.ticket !== 'string') {
    sendJson(res, 400, { error: 'ticket_required' });
    return;
  }
  const entry = takeTicket(state.tickets, body.ticket);
  if (!entry) {
    sendJson(res, 401, { error: 'invalid_ticket' });
    return;
  }
  const id = startSession(state, entry.user);
  sendJson(res, 200, { ok: true, user: { name: entry.user } }, { 'Set-Cookie': sessionCookie(id) });
}

export function handleSessionStatus(ctx) {
  const { req, res } = ctx;
  if (req.method !== 'POST' && req.method !== 'GET') {
    methodNotAllowed(res, ['GET', 'POST']);
    return;
  }
  const session = sessionOf(ctx);
  sendJson(res, 200, { valid: Boolean(session), user: session ? { name: session.user } : null });
}

// ---- user center ----------------------------------------------------------------------------

function challengeOf(verifier) {
  return crypto.createHash('sha256').update(verifier, 'ascii').digest('base64url');
}

export function handleUserCenter(ctx) {
  const { req, res, url, state } = ctx;
  const path = url.pathname;
  if (path === '/auth/native-session') {
    sendHtml(res, 200, simpleDocument('Signing in · Qiv Video', '<h1>Finishing sign-in…</h1><p>This takes a moment.</p>'));
    return;
  }
  if (path === '/api/auth/native-session') {
    if (req.method !== 'POST') {
      methodNotAllowed(res, ['POST']);
      return;
    }
    if (forced(res, state.config.nativeSessionStatus)) return;
    const body = jsonBody(ctx);
    if (!isObject(body) || typeof body.ticket !== 'string' || typeof body.verifier !== 'string') {
      sendJson(res, 400, { error: 'ticket_and_verifier_required' });
      return;
    }
    const entry = state.userTickets.get(body.ticket);
    if (!entry || entry.used || Date.now() - entry.created > TICKET_LIFETIME_MS) {
      sendJson(res, 401, { error: 'invalid_ticket' });
      return;
    }
    if (!entry.challenge || !/^[0-9a-f]{64}$/.test(body.verifier) || challengeOf(body.verifier) !== entry.challenge) {
      sendJson(res, 403, { error: 'verifier_mismatch' });
      return;
    }
    entry.used = true;
    const id = crypto.randomBytes(24).toString('base64url');
    state.userCenterSessions.set(id, { user: entry.user, created: Date.now() });
    sendJson(res, 200, { ok: true }, {
      'Set-Cookie': `${USER_CENTER_COOKIE}=${id}; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax`,
    });
    return;
  }
  if (path === '/api/auth/google/login') {
    const callbacks = url.searchParams.getAll('callback');
    let callback = null;
    if (callbacks.length === 1) {
      try {
        const c = new URL(callbacks[0], USER_CENTER_ORIGIN);
        if (c.origin === USER_CENTER_ORIGIN) callback = c;
      } catch { /* refused below */ }
    }
    if (!callback) {
      sendJson(res, 400, { error: 'invalid_callback' });
      return;
    }
    redirect(res, 302, `https://${PROVIDER_ACCOUNTS_HOST}/signin/identifier?continue=${encodeURIComponent(callback.href)}`);
    return;
  }
  if (path === '/oauth2.1/authorize') {
    const challenge = url.searchParams.get('native_session_challenge');
    if (challenge !== null && !/^[A-Za-z0-9_-]{43}$/.test(challenge)) {
      sendJson(res, 400, { error: 'invalid_challenge' });
      return;
    }
    const user = 'Google user';
    // The app's own deep link comes back as it was given, with the tickets added.
    let link = deepLinkOf(url.searchParams.get('return_to'));
    if (!link) {
      const returnTo = publicUrlOrNull(url.searchParams.get('return_to')) ?? new URL(PUBLIC_ROOT);
      link = new URL(DEEP_LINK_PREFIX);
      link.searchParams.append('url', returnTo.href);
    }
    link.searchParams.append('ticket', mintTicket(state, user));
    // A user ticket is redeemed with the verifier of its challenge: without one there is none.
    if (challenge !== null) link.searchParams.append('user_ticket', mintUserTicket(state, user, challenge));
    redirect(res, 302, link.href);
    return;
  }
  if (path === '/') {
    sendHtml(res, 200, simpleDocument('Qiv Video account', '<h1>Qiv Video account center</h1><p><a class="btn" href="https://qiv.test/">Back to Qiv Video</a></p>'));
    return;
  }
  sendJson(res, 404, { error: 'not_found' });
}

// ---- outside services -----------------------------------------------------------------------

// The identity provider refuses embedded browsers, which it recognises by their User-Agent.
export function handleProvider(ctx) {
  const { req, res, url } = ctx;
  const path = url.pathname;
  const cont = url.searchParams.get('continue');
  if (path === '/signin/identifier') {
    let target = null;
    try {
      target = cont ? new URL(cont) : null;
    } catch { /* refused below */ }
    if (!target || target.protocol !== 'https:' || target.hostname !== USER_CENTER_HOST || target.port) {
      sendText(res, 400, 'continue must be a user-center URL');
      return;
    }
    if (/QivVideoDesktop/.test(req.headers['user-agent'] ?? '') && !ctx.state.config.providerAcceptsEmbedded) {
      redirect(res, 302, `/v3/signin/rejected?continue=${encodeURIComponent(target.href)}`);
      return;
    }
    sendHtml(res, 200, simpleDocument('Sign in', `<h1>Choose an account</h1><p><a class="btn" href="${esc(target.href)}" data-provider-continue>Continue as Demo User</a></p>`));
    return;
  }
  if (path === '/v3/signin/rejected') {
    sendHtml(res, 200, simpleDocument('Couldn’t sign you in', '<h1>Couldn’t sign you in</h1><p>This browser or app may not be secure. Try using a different browser.</p>'));
    return;
  }
  sendText(res, 404, 'not found');
}

export function handleIpEcho(ctx) {
  const { res, url, state } = ctx;
  if (url.pathname !== '/') {
    sendText(res, 404, 'not found');
    return;
  }
  const { ipEchoStatus, ipEchoBody } = state.config;
  if (ipEchoStatus !== null || ipEchoBody !== null) {
    res.writeHead(ipEchoStatus ?? 200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
    res.end(ipEchoBody ?? '');
    return;
  }
  if (url.searchParams.get('format') === 'json') sendJson(res, 200, { ip: state.config.publicIp });
  else sendText(res, 200, state.config.publicIp);
}
