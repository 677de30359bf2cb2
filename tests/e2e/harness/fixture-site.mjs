// A loopback HTTPS site behind a CONNECT proxy, for end-to-end runs of the real shell. Every
// host name the proxy is asked for is served by the one HTTPS server, whose certificate comes
// from make-test-ca.sh. Usage: node fixture-site.mjs CERT_DIR PROXY_PORT
import https from "node:https";
import http from "node:http";
import net from "node:net";
import fs from "node:fs";
import path from "node:path";

const [certDir, proxyPortText] = process.argv.slice(2);
if (!certDir || !proxyPortText) {
  console.error("usage: node fixture-site.mjs CERT_DIR PROXY_PORT");
  process.exit(2);
}
const proxyPort = Number(proxyPortText);

const page = (title, body) =>
  `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title>
<style>body{font:16px sans-serif;margin:0;padding:24px;background:#fff7e6;color:#222}
h1{font-size:22px;margin:0 0 12px} iframe{border:2px dashed #c60;width:360px;height:90px}
#script{padding:6px 10px;border-radius:6px;background:#fdd;display:inline-block}
html[data-injected] #script{background:#cfc}</style></head><body>${body}</body></html>`;

const routes = {
  "/": () =>
    page("Fixture home", `<h1>Fixture site over HTTPS</h1>
<p id="host"></p>
<p><span id="script">user script: not run</span></p>
<p><a id="next" href="/second">second page</a> · <a id="blank" href="/second" target="_blank">new window</a>
 · <a id="download" href="/file.bin">download</a></p>
<iframe src="/frame"></iframe>
<script>
document.getElementById("host").textContent = "host: " + location.host;
if (document.documentElement.dataset.injected)
  document.getElementById("script").textContent = "user script: ran (" + document.documentElement.dataset.injected + ")";
if (document.documentElement.dataset.wrong)
  document.getElementById("script").textContent += " + a script for another origin";
// ?auto: follows the download link, then the next page, so a run can watch both.
if (new URLSearchParams(location.search).has("auto")) {
  setTimeout(() => document.getElementById("download").click(), 7000);
  setTimeout(() => document.getElementById("next").click(), 8000);
}
</script>`),
  "/second": () => page("Fixture second", `<h1>Second page</h1>`),
  "/frame": () => page("Fixture frame", `<p>inside a frame</p>`),
};

const server = https.createServer(
  {
    key: fs.readFileSync(path.join(certDir, "server-key.pem")),
    cert: fs.readFileSync(path.join(certDir, "server.pem")),
  },
  (req, res) => {
    const url = new URL(req.url, "https://fixture");
    if (url.pathname === "/file.bin") {
      res.writeHead(200, {
        "Content-Type": "application/octet-stream",
        "Content-Disposition": 'attachment; filename="fixture.bin"',
      });
      res.end(Buffer.alloc(1024));
      return;
    }
    const route = routes[url.pathname];
    if (!route) {
      res.writeHead(404, { "Content-Type": "text/plain" });
      res.end("Not found");
      return;
    }
    res.writeHead(200, {
      "Content-Type": "text/html; charset=utf-8",
      "Set-Cookie": "fixture=yes; Path=/; Secure",
    });
    res.end(route());
  },
);

server.listen(0, "127.0.0.1", () => {
  const httpsPort = server.address().port;
  const proxy = http.createServer((req, res) => {
    res.writeHead(405, { "Content-Type": "text/plain" });
    res.end("CONNECT only");
  });
  proxy.on("connect", (req, client, head) => {
    const upstream = net.connect(httpsPort, "127.0.0.1", () => {
      client.write("HTTP/1.1 200 Connection Established\r\n\r\n");
      if (head.length) upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    upstream.on("error", () => client.destroy());
    client.on("error", () => upstream.destroy());
  });
  proxy.listen(proxyPort, "127.0.0.1", () => {
    console.log(`fixture site ready: proxy 127.0.0.1:${proxyPort}`);
  });
});

const stop = () => process.exit(0);
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
