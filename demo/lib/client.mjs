// A client of the demo service that reaches it the way the app does: CONNECT through the proxy,
// then TLS that trusts only the test CA. For the demo's own tests and the end-to-end stand-ins.
import http from 'node:http';
import tls from 'node:tls';

// Sends CONNECT target through the proxy; gives the status and, on 200, the tunnel socket.
export function connectThroughProxy(proxyPort, target) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: proxyPort, method: 'CONNECT', path: target, headers: { Host: target } });
    req.on('connect', (res, socket) => {
      if (res.statusCode !== 200) socket.destroy();
      resolve({ status: res.statusCode, socket });
    });
    req.on('error', reject);
    req.end();
  });
}

export function secure(socket, servername, ca) {
  return new Promise((resolve, reject) => {
    const s = tls.connect({ socket, servername, ca: [ca] }, () => resolve(s));
    s.once('error', reject);
  });
}

// One request to a demo host over its own tunnel: {status, headers, body}.
export async function demoRequest({ proxyPort, ca }, host, pathAndQuery, { method = 'GET', headers = {}, body } = {}) {
  const { status, socket } = await connectThroughProxy(proxyPort, `${host}:443`);
  if (status !== 200) throw new Error(`CONNECT ${host}: ${status}`);
  const s = await secure(socket, host, ca);
  return new Promise((resolve, reject) => {
    const req = http.request({ host, method, path: pathAndQuery, headers: { Host: host, ...headers }, createConnection: () => s }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        s.destroy();
        resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}
