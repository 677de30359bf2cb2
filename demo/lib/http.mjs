// Small response helpers shared by the demo's handlers.

export const PUBLIC_HOST = 'qiv.test';
export const PUBLIC_ORIGIN = 'https://qiv.test';
export const PUBLIC_ROOT = 'https://qiv.test/';
export const USER_CENTER_HOST = 'user.qiv.test';
export const USER_CENTER_ORIGIN = 'https://user.qiv.test';
export const PROVIDER_ACCOUNTS_HOST = 'accounts.idp.qiv.test';
export const IP_ECHO_HOST = 'ip.qiv.test';

export function sendJson(res, status, value, headers = {}) {
  const body = JSON.stringify(value);
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(body),
    'Cache-Control': 'no-store',
    ...headers,
  });
  res.end(body);
}

export function sendHtml(res, status, html, headers = {}) {
  res.writeHead(status, {
    'Content-Type': 'text/html; charset=utf-8',
    'Content-Length': Buffer.byteLength(html),
    'Cache-Control': 'no-store',
    ...headers,
  });
  res.end(html);
}

export function sendText(res, status, text, headers = {}) {
  const body = text.endsWith('\n') ? text : `${text}\n`;
  res.writeHead(status, {
    'Content-Type': 'text/plain; charset=utf-8',
    'Content-Length': Buffer.byteLength(body),
    ...headers,
  });
  res.end(body);
}

export function redirect(res, status, location, headers = {}) {
  res.writeHead(status, { Location: location, 'Content-Length': 0, 'Cache-Control': 'no-store', ...headers });
  res.end();
}

export function methodNotAllowed(res, allowed) {
  sendJson(res, 405, { error: 'method_not_allowed' }, { Allow: allowed.join(', ') });
}

export function parseCookies(header) {
  const cookies = new Map();
  if (typeof header !== 'string') return cookies;
  for (const part of header.split(';')) {
    const eq = part.indexOf('=');
    if (eq <= 0) continue;
    const name = part.slice(0, eq).trim();
    if (!cookies.has(name)) cookies.set(name, part.slice(eq + 1).trim());
  }
  return cookies;
}

// The body as a JSON value, or undefined when it is missing or not JSON.
export function jsonBody(ctx) {
  if (!ctx.body || ctx.body.length === 0) return undefined;
  try {
    return JSON.parse(ctx.body.toString('utf8'));
  } catch {
    return undefined;
  }
}

export function formBody(ctx) {
  return new URLSearchParams(ctx.body ? ctx.body.toString('utf8') : '');
}

export function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

export function isPublicUrl(u) {
  return u.protocol === 'https:' && u.hostname === PUBLIC_HOST && u.port === '' && u.username === '' && u.password === '';
}

// A URL text resolved against the public root, kept only when it lies on the public origin.
export function publicUrlOrNull(text) {
  if (typeof text !== 'string' || text === '') return null;
  try {
    const u = new URL(text, PUBLIC_ROOT);
    return isPublicUrl(u) ? u : null;
  } catch {
    return null;
  }
}

export const UUID_RE = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
