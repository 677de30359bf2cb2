// Deterministic download files: the bytes of a file are an AES-128-CTR key stream whose key
// comes from the file's name and size, so any byte range can be produced on the fly without
// holding the file, and its SHA-256 is the same on every run.

import crypto from 'node:crypto';
import { Readable } from 'node:stream';

export const MAX_FILE_SIZE = 1024 * 1024 * 1024;
export const DEFAULT_FILE_SIZE = 1024 * 1024;
const CHUNK = 256 * 1024;
const ZEROS = Buffer.alloc(CHUNK);
const NAME_RE = /^[A-Za-z0-9][A-Za-z0-9._-]{0,150}$/;
const UNITS = { '': 1, k: 1024, m: 1024 * 1024, g: 1024 * 1024 * 1024 };

const CONTENT_TYPES = {
  mp4: 'video/mp4',
  m4v: 'video/x-m4v',
  mkv: 'video/x-matroska',
  webm: 'video/webm',
  mov: 'video/quicktime',
  dmg: 'application/x-apple-diskimage',
  zip: 'application/zip',
};

// The size a file name asks for: "clip-8m.mp4" is 8 MiB, "data-1500.bin" 1500 bytes; null
// when the name carries none.
export function sizeFromName(name) {
  const m = /-(\d{1,10})([kmg]?)(?:\.[A-Za-z0-9]+)?$/i.exec(name);
  if (!m) return null;
  return Number(m[1]) * UNITS[m[2].toLowerCase()];
}

// Describes the file /files/<name> with an optional size query. Gives null for names that are
// not served, so that callers answer 404.
export function describeFile(name, sizeParam, rev = '') {
  if (typeof name !== 'string' || !NAME_RE.test(name) || name.includes('..')) return null;
  let size;
  if (sizeParam !== null && sizeParam !== undefined && sizeParam !== '') {
    if (!/^\d{1,10}$/.test(sizeParam)) return null;
    size = Number(sizeParam);
  } else {
    size = sizeFromName(name) ?? DEFAULT_FILE_SIZE;
  }
  if (!Number.isSafeInteger(size) || size < 0 || size > MAX_FILE_SIZE) return null;
  return makeFile(`file\0${name}\0${size}\0${rev}`, name, size);
}

// Files that are not under /files/ (update images) use their own namespace for the key.
export function makeFile(seedText, name, size) {
  const digest = crypto.createHash('sha256').update(`qiv-demo\0${seedText}`).digest();
  const ext = name.includes('.') ? name.slice(name.lastIndexOf('.') + 1).toLowerCase() : '';
  return {
    name,
    size,
    key: digest.subarray(0, 16),
    nonce: digest.subarray(16, 24),
    tag: crypto.createHash('sha256').update(digest).digest('hex').slice(0, 32),
    contentType: CONTENT_TYPES[ext] ?? 'application/octet-stream',
  };
}

function cipherAt(file, offset) {
  const iv = Buffer.alloc(16);
  file.nonce.copy(iv, 0);
  iv.writeBigUInt64BE(BigInt(Math.floor(offset / 16)), 8);
  return crypto.createCipheriv('aes-128-ctr', file.key, iv);
}

// Bytes [start, end] (inclusive) of the file as a stream. `rate`, in bytes per second, slows the
// stream down so that tests can act while a transfer is running.
export function fileStream(file, start, end, { rate = 0 } = {}) {
  const cipher = cipherAt(file, start);
  let skip = start % 16;
  let left = end - start + 1;
  let timer = null;
  const step = rate > 0 ? Math.max(1, Math.min(CHUNK, Math.floor(rate / 10))) : CHUNK;
  const produce = () => {
    const want = Math.min(step, left + skip);
    let out = cipher.update(want === CHUNK ? ZEROS : ZEROS.subarray(0, want));
    if (skip) {
      out = out.subarray(skip);
      skip = 0;
    }
    left -= out.length;
    return out;
  };
  return new Readable({
    highWaterMark: CHUNK,
    read() {
      if (left <= 0) {
        this.push(null);
        return;
      }
      if (rate > 0) {
        if (timer) return;
        timer = setTimeout(() => {
          timer = null;
          const out = produce();
          this.push(out);
        }, Math.round((step / rate) * 1000));
        return;
      }
      while (left > 0) {
        if (!this.push(produce())) return;
      }
      this.push(null);
    },
    destroy(err, cb) {
      if (timer) clearTimeout(timer);
      cb(err);
    },
  });
}

const hashCache = new Map();

// SHA-256 (hex) of the whole file, computed once per file and kept.
export async function fileSha256(file) {
  const cacheKey = file.key.toString('hex') + file.nonce.toString('hex') + file.size;
  if (!hashCache.has(cacheKey)) {
    hashCache.set(
      cacheKey,
      (async () => {
        const hash = crypto.createHash('sha256');
        if (file.size > 0) {
          for await (const chunk of fileStream(file, 0, file.size - 1)) hash.update(chunk);
        }
        return hash.digest('hex');
      })(),
    );
  }
  return hashCache.get(cacheKey);
}

// Reads a Range header against a size. Gives {kind: 'full'} when the header is absent or not
// one this server honours (several ranges, bad syntax: RFC 9110 lets a server ignore those),
// {kind: 'range', start, end} or {kind: 'unsatisfiable'}.
export function parseRange(header, size) {
  if (typeof header !== 'string') return { kind: 'full' };
  const m = /^bytes=(\d*)-(\d*)$/.exec(header.trim());
  if (!m || (m[1] === '' && m[2] === '')) return { kind: 'full' };
  if (m[1] === '') {
    const suffix = Number(m[2]);
    if (suffix === 0 || size === 0) return { kind: 'unsatisfiable' };
    return { kind: 'range', start: Math.max(0, size - suffix), end: size - 1 };
  }
  const start = Number(m[1]);
  let end = m[2] === '' ? size - 1 : Number(m[2]);
  if (m[2] !== '' && end < start) return { kind: 'full' };
  if (start >= size) return { kind: 'unsatisfiable' };
  end = Math.min(end, size - 1);
  return { kind: 'range', start, end };
}

// Whether an If-Match header admits the current strong tag.
export function ifMatchAllows(header, etag) {
  if (header === undefined) return true;
  const wanted = header.split(',').map((t) => t.trim());
  if (wanted.includes('*')) return etag !== null;
  return etag !== null && !etag.startsWith('W/') && wanted.includes(etag);
}

function dispositionFor(name) {
  const ascii = name.replace(/[^A-Za-z0-9._ -]/g, '_');
  return `attachment; filename="${ascii}"; filename*=UTF-8''${encodeURIComponent(name)}`;
}

// Answers a GET or HEAD for a generated file with ranges, a strong ETag and If-Match.
// Options: etag 'strong' | 'weak' | 'none', ranges (false: ignore Range, as a server without
// range support does), rate (bytes per second), filename (for Content-Disposition).
export function serveFile(req, res, file, { etag = 'strong', ranges = true, rate = 0, filename } = {}) {
  const tag = etag === 'none' ? null : etag === 'weak' ? `W/"${file.tag}"` : `"${file.tag}"`;
  const headers = {
    'Content-Type': file.contentType,
    'Cache-Control': 'private, max-age=0',
    'Last-Modified': 'Mon, 01 Jan 2024 00:00:00 GMT',
    'Content-Disposition': dispositionFor(filename || file.name),
  };
  if (tag) headers.ETag = tag;
  if (ranges) headers['Accept-Ranges'] = 'bytes';
  if (!ifMatchAllows(req.headers['if-match'], tag)) {
    res.writeHead(412, { ...headers, 'Content-Length': 0 });
    res.end();
    return;
  }
  const range = ranges ? parseRange(req.headers.range, file.size) : { kind: 'full' };
  if (range.kind === 'unsatisfiable') {
    res.writeHead(416, { ...headers, 'Content-Range': `bytes */${file.size}`, 'Content-Length': 0 });
    res.end();
    return;
  }
  let start = 0;
  let end = file.size - 1;
  let status = 200;
  if (range.kind === 'range') {
    ({ start, end } = range);
    status = 206;
    headers['Content-Range'] = `bytes ${start}-${end}/${file.size}`;
  }
  headers['Content-Length'] = end - start + 1;
  res.writeHead(status, headers);
  if (req.method === 'HEAD' || end < start) {
    res.end();
    return;
  }
  const body = fileStream(file, start, end, { rate });
  body.on('error', () => res.destroy());
  res.on('close', () => body.destroy());
  body.pipe(res);
}
