// Update packages built at run time from the real application: an install folder holding the
// executable given with --update-app and an app-info.json of the offered version, the list of
// its executables, its manifest of SHA-256s signed with the test key of the certificate folder,
// packed as tar.xz; the tar.xz itself is signed with the same key (served beside it as
// "<file>.sig"). Variants break one rule each, so tests can see the application refuse them.
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Readable } from 'node:stream';

// "loose-modes" is signed and sound, but its archive asks for group- and world-writable modes
// and set-id bits, which the application must not keep; "unsigned-package" has no signature
// beside it.
export const PACKAGE_VARIANTS = ['signed', 'bad-signature', 'foreign-key', 'two-folders', 'escaping-path',
  'loose-modes', 'unsigned-package'];
export const APP_IDENTIFIER = 'com.nadri.bemtaro.desktop';
const FOLDER = 'Qiv Video';
const EXECUTABLE = 'qiv-video-desktop';

// One ustar header and the data padded to 512 bytes.
function tarEntry(name, { type = '0', mode = 0o644, data = Buffer.alloc(0) } = {}) {
  const header = Buffer.alloc(512);
  const put = (text, offset, length) => header.write(text, offset, length, 'utf8');
  const octal = (n, length) => n.toString(8).padStart(length - 1, '0');
  if (Buffer.byteLength(name) > 100) throw new Error(`tar name too long: ${name}`);
  put(name, 0, 100);
  put(octal(mode, 8), 100, 8);
  put(octal(0, 8), 108, 8);
  put(octal(0, 8), 116, 8);
  put(octal(data.length, 12), 124, 12);
  put(octal(1704067200, 12), 136, 12);
  put('        ', 148, 8);
  put(type, 156, 1);
  put('ustar\0', 257, 6);
  put('00', 263, 2);
  let sum = 0;
  for (const byte of header) sum += byte;
  put(`${sum.toString(8).padStart(6, '0')}\0 `, 148, 8);
  const padding = Buffer.alloc((512 - (data.length % 512)) % 512);
  return Buffer.concat([header, data, padding]);
}

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');

// The install folder's files by relative path, with the manifest and its signature.
function installFiles(executable, version, signingKey) {
  const files = new Map([
    ['app-info.json', { data: Buffer.from(JSON.stringify({ identifier: APP_IDENTIFIER, version })), mode: 0o644 }],
    [EXECUTABLE, { data: executable, mode: 0o755 }],
  ]);
  const byBytes = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));
  const executables = [...files.keys()].filter((n) => files.get(n).mode & 0o100).sort(byBytes);
  files.set('update-executables', { data: Buffer.from(executables.map((n) => `${n}\n`).join('')), mode: 0o644 });
  const names = [...files.keys()].sort(byBytes);
  const manifest = Buffer.from(names.map((n) => `${sha256(files.get(n).data)}  ${n}\n`).join(''));
  files.set('update-manifest', { data: manifest, mode: 0o644 });
  files.set('update-manifest.sig', { data: crypto.sign(null, manifest, signingKey), mode: 0o644 });
  return files;
}

function xz(tar) {
  return new Promise((resolve, reject) => {
    const child = execFile('xz', ['-T0', '-0', '-c'], { encoding: 'buffer', maxBuffer: 1024 * 1024 * 1024 },
      (err, out) => (err ? reject(err) : resolve(out)));
    child.stdin.end(tar);
  });
}

export async function buildUpdatePackage({ executablePath, certDir, version, variant }) {
  const executable = fs.readFileSync(executablePath);
  const key = variant === 'foreign-key'
    ? crypto.generateKeyPairSync('ed25519').privateKey
    : crypto.createPrivateKey(fs.readFileSync(path.join(certDir, 'update-key.pem')));
  const files = installFiles(executable, version, key);
  if (variant === 'bad-signature') {
    const sig = Buffer.from(files.get('update-manifest.sig').data);
    sig[0] ^= 0xff;
    files.get('update-manifest.sig').data = sig;
  }
  const loose = variant === 'loose-modes';
  const parts = [tarEntry(`${FOLDER}/`, { type: '5', mode: loose ? 0o7777 : 0o755 })];
  for (const [name, file] of files) {
    parts.push(tarEntry(`${FOLDER}/${name}`, loose ? { ...file, mode: file.mode & 0o100 ? 0o6777 : 0o666 } : file));
  }
  if (variant === 'two-folders') parts.push(tarEntry('Other/', { type: '5', mode: 0o755 }));
  if (variant === 'escaping-path') parts.push(tarEntry(`${FOLDER}/../../escaped-by-update`, { data: Buffer.from('x') }));
  parts.push(Buffer.alloc(1024));
  const data = await xz(Buffer.concat(parts));
  const signature = variant === 'unsigned-package' ? null : crypto.sign(null, data, key);
  return { data, size: data.length, sha256: sha256(data), signature };
}

// The package as a response body, at `rate` bytes per second when it is above 0.
export function packageStream(data, rate = 0) {
  if (!(rate > 0)) return Readable.from([data]);
  const step = Math.max(1, Math.floor(rate / 10));
  let offset = 0;
  let timer = null;
  return new Readable({
    read() {
      if (timer) return;
      if (offset >= data.length) {
        this.push(null);
        return;
      }
      timer = setTimeout(() => {
        timer = null;
        const end = Math.min(data.length, offset + step);
        this.push(data.subarray(offset, end));
        offset = end;
      }, 100);
    },
    destroy(err, cb) {
      if (timer) clearTimeout(timer);
      cb(err);
    },
  });
}
