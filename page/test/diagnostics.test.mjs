import assert from "node:assert/strict";
import { test } from "node:test";

import { messages } from "../src/messages.js";
import { click } from "./helpers/gestures.mjs";
import { loadPage, LOCAL_TOKEN } from "./helpers/page.mjs";

const en = messages.en;

async function toolbar(options = {}) {
  const page = await loadPage({ role: "chrome", ...options });
  await page.mount();
  const root = page.shadow();
  const $ = (selector) => root.querySelector(selector);
  const native = async (detail) => {
    page.dispatchNative("qiv-video-desktop-network-diagnostics", { token: LOCAL_TOKEN, ...detail });
    await page.settle();
  };
  const open = () => $(".diagnostics-modal").classList.contains("open");
  const check = (key) => {
    const element = $(`.diagnostics-check[data-check="${key}"]`);
    return { state: element.dataset.state, value: element.querySelector(".check-value").textContent, detail: element.querySelector(".check-detail").textContent };
  };
  return { page, root, $, native, open, check };
}

const TARGET = { host: "qiv.test", port: 443 };

function report(overrides = {}) {
  return {
    state: "completed",
    trigger: "manual",
    ok: true,
    target: TARGET,
    publicIpProvider: "ipify",
    proxy: null,
    durationMs: 120,
    dns: { ok: true, addresses: ["203.0.114.7", "2001:4860::8"], durationMs: 12.6, error: null, truncated: false },
    tcp: {
      ok: true, allReachable: false, reachableCount: 1, total: 2, error: null,
      checks: [
        { ip: "203.0.114.7", port: 443, ok: true, durationMs: 31, error: null },
        { ip: "2001:4860::8", port: 443, ok: false, durationMs: 3000, error: "timeout" },
      ],
    },
    https: { ok: true, reachable: true, status: 200, serverIp: "203.0.114.7", protocol: "HTTP/2.0", durationMs: 80, error: null },
    publicIp: { ok: true, address: "93.184.216.34", provider: { host: "ip.qiv.test", name: "ipify" }, status: 200, durationMs: 40, error: null },
    ...overrides,
  };
}

test("the diagnostics button opens the dialog and a run shows the five checks", async () => {
  const { page, $, native, open, check } = await toolbar();
  click(page.window, $(".diagnostics-button"));
  await page.settle();
  assert.equal(open(), true);
  assert.equal($(".diagnostics-button").getAttribute("aria-expanded"), "true");
  assert.equal(page.actionsOf("chrome-overlay").at(-1).values.mode, "diagnostics");
  assert.equal($(".diagnostics-grid").hidden, true, "nothing to show before a run");

  click(page.window, $(".diagnostics-run"));
  click(page.window, $(".diagnostics-run"));
  await page.settle();
  assert.equal(page.actionsOf("diagnose-network").length, 1, "a pending run is not sent again");
  assert.equal($(".diagnostics-run").disabled, true);
  assert.equal($(".diagnostics-summary .summary-text").textContent, en.diagnosing);
  // "busy" from native code reads as running too.
  await native({ state: "busy", trigger: "manual", target: TARGET });
  assert.equal($(".diagnostics-run").disabled, true);

  await native(report());
  assert.equal($(".diagnostics-run").disabled, false);
  assert.equal($(".diagnostics-summary").dataset.state, "completed");
  assert.deepEqual(check("dns"), { state: "ok", value: en.reachable, detail: "203.0.114.7 · 2001:4860::8 · Latency 12 ms" });
  assert.deepEqual(check("tcp"), { state: "ok", value: `${en.reachable} 1/2`, detail: "203.0.114.7 ✓ 31 ms · 2001:4860::8 ×" });
  assert.deepEqual(check("publicIp"), { state: "ok", value: "93.184.216.34", detail: "Latency 40 ms" });
  assert.deepEqual(check("server"), { state: "ok", value: "203.0.114.7", detail: "HTTP/2.0 · Latency 80 ms" });
  assert.deepEqual(check("website"), { state: "ok", value: "HTTP 200", detail: "Latency 80 ms" });
  assert.equal($(".diagnostics-provider").textContent, `${en.diagnosticsProvider}: ipify (ip.qiv.test)`);

  click(page.window, $(".diagnostics-close"));
  await page.settle();
  assert.equal(open(), false);
  assert.equal(page.actionsOf("chrome-overlay").at(-1).values.mode, "closed");
  page.close();
});

test("a broken way shows where it breaks, through the proxy, as plain text", async () => {
  const { page, $, native, check } = await toolbar();
  await native(report({
    ok: false,
    proxy: "127.0.0.1:47300",
    dns: { ok: true, host: "127.0.0.1", addresses: ["127.0.0.1"], durationMs: 0, error: null, truncated: false },
    tcp: { ok: false, allReachable: false, reachableCount: 0, total: 1, error: "port_unreachable", checks: [{ ip: "127.0.0.1", port: 47300, ok: false, durationMs: 2, error: "proxy_refused" }] },
    https: { ok: false, reachable: false, status: null, serverIp: null, protocol: null, durationMs: 5, error: "connect_or_tls_failed" },
    publicIp: { ok: false, address: null, provider: { host: "<img src=x>", name: "ipify" }, status: null, durationMs: 12000, error: "timeout" },
  }));
  assert.equal($(".diagnostics-summary").dataset.state, "failed");
  assert.equal(check("dns").detail, "127.0.0.1 · Latency 0 ms · via proxy 127.0.0.1:47300");
  assert.deepEqual(check("tcp"), { state: "failed", value: en.unreachable, detail: "127.0.0.1 × · via proxy 127.0.0.1:47300" });
  assert.deepEqual(check("server"), { state: "failed", value: en.notAvailable, detail: "" });
  assert.deepEqual(check("website"), { state: "failed", value: en.unreachable, detail: "" });
  assert.deepEqual(check("publicIp"), { state: "failed", value: en.notAvailable, detail: en.timedOut });
  assert.equal($(".diagnostics-provider").textContent, `${en.diagnosticsProvider}: ipify (<img src=x>)`);
  assert.equal(page.shadow().querySelector("img"), null);
  page.close();
});

test("a manual report that arrives after the dialog closed reopens it; an automatic one does not", async () => {
  const { page, native, open } = await toolbar();
  await native(report({ trigger: "automatic_recovery" }));
  assert.equal(open(), false);
  await native(report({ trigger: "manual" }));
  assert.equal(open(), true);
  page.close();
});

test("a run that never hears back frees the run button after 30 s", async () => {
  const { page, $ } = await toolbar();
  click(page.window, $(".diagnostics-button"));
  click(page.window, $(".diagnostics-run"));
  await page.settle();
  assert.equal($(".diagnostics-run").disabled, true);
  await page.clock.tick(29999);
  assert.equal($(".diagnostics-run").disabled, true);
  await page.clock.tick(1);
  assert.equal($(".diagnostics-run").disabled, false);
  click(page.window, $(".diagnostics-run"));
  await page.settle();
  assert.equal(page.actionsOf("diagnose-network").length, 2);
  page.close();
});

test("the copied report holds the diagnosis without its token", async () => {
  let written = null;
  const { page, $, native } = await toolbar({
    beforeScript(window) {
      Object.defineProperty(window.navigator, "clipboard", { configurable: true, value: { writeText: async (text) => { written = text; } } });
    },
  });
  click(page.window, $(".diagnostics-copy"));
  await page.settle();
  let copied = JSON.parse(written);
  assert.equal(copied.application, "Qiv Video Desktop");
  assert.equal(copied.version, "1.9.8");
  assert.equal(copied.recoveryReason, null);
  assert.equal(copied.httpStatus, null);
  assert.equal(copied.failureCode, null);
  assert.equal(copied.diagnostics, null);
  assert.equal($(".diagnostics-copy-status").textContent, en.diagnosticsCopied);

  await native(report());
  click(page.window, $(".diagnostics-copy"));
  await page.settle();
  assert.ok(!written.includes(LOCAL_TOKEN));
  copied = JSON.parse(written);
  assert.equal(copied.diagnostics.state, "completed");
  assert.equal("token" in copied.diagnostics, false);
  assert.match(written, /\n  "application"/, "two-space indentation");
  page.close();
});

test("the recommendation marks the button and shows the advisory until a good report", async () => {
  const { page, $, native } = await toolbar();
  // Three failed requests make the toolbar recommend a diagnosis.
  for (let n = 0; n < 3; n += 1) {
    const event = new page.window.Event("unhandledrejection");
    event.reason = new page.window.TypeError("Failed to fetch");
    page.window.dispatchEvent(event);
  }
  await page.settle();
  assert.equal($(".diagnostics-advisory").hidden, false);
  assert.equal($(".diagnostics-button .button-mark").hidden, false);
  await native(report({ trigger: "automatic_recovery" }));
  assert.equal($(".diagnostics-advisory").hidden, true);
  assert.equal($(".diagnostics-button .button-mark").hidden, true);
  page.close();
});
