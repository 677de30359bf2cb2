import assert from "node:assert/strict";
import { test } from "node:test";

import { messages } from "../src/messages.js";
import { click, keyDown } from "./helpers/gestures.mjs";
import { loadPage, LOCAL_TOKEN } from "./helpers/page.mjs";

const en = messages.en;
const START = 1_700_000_000_000;

// The toolbar with the wall clock under the test's control too (the countdown reads it).
async function toolbar() {
  const page = await loadPage({ role: "chrome" });
  page.window.Date.now = () => START + page.clock.now;
  await page.mount();
  const root = page.shadow();
  const $ = (selector) => root.querySelector(selector);
  const recovery = async (detail) => {
    page.dispatchNative("qiv-video-desktop-recovery", { token: LOCAL_TOKEN, maxAttempts: 5, attempt: 0, code: null, nextRetryAtMs: null, reason: "server_error", status: null, ...detail });
    await page.settle();
  };
  const overlays = () => page.actionsOf("chrome-overlay").map((action) => action.values.mode);
  const open = () => $(".diagnostics-modal").classList.contains("open");
  return { page, $, recovery, overlays, open };
}

test("invalid recovery events change nothing", async () => {
  const { page, $, recovery, open } = await toolbar();
  for (const detail of [
    { state: "waiting", attempt: 2, maxAttempts: 6 },
    { state: "waiting", attempt: 7 },
    { state: "sleeping", attempt: 1 },
    { state: "page_error", attempt: 0, status: 200 },
    { state: "exhausted", attempt: 5, token: "0".repeat(32) },
  ]) {
    await recovery(detail);
    assert.equal($(".recovery-chip").hidden, true, JSON.stringify(detail));
    assert.equal(open(), false, JSON.stringify(detail));
  }
  page.close();
});

test("the chip counts the wait down while the view is closed", async () => {
  const { page, $, recovery, open } = await toolbar();
  await recovery({ state: "waiting", attempt: 2, nextRetryAtMs: START + page.clock.now + 4000 });
  assert.equal(open(), false);
  const chip = $(".recovery-chip");
  assert.equal(chip.hidden, false);
  assert.equal(chip.querySelector(".chip-label").textContent, "2/5 · 4s");
  assert.equal(chip.getAttribute("aria-label"), "Retry 2/5 in 4s");
  await page.clock.tick(2100);
  assert.equal(chip.querySelector(".chip-label").textContent, "2/5 · 2s");
  await page.clock.tick(3000);
  assert.equal(chip.querySelector(".chip-label").textContent, "2/5 · 0s");
  assert.equal($('.recovery-step[data-step="1"]').classList.contains("complete"), true);
  assert.equal($('.recovery-step[data-step="2"]').classList.contains("current"), true);
  assert.equal($('.recovery-step[data-step="3"]').classList.contains("complete"), false);
  page.close();
});

test("a failed navigation with its code opens the view with the failure's texts", async () => {
  const { page, $, recovery, overlays, open } = await toolbar();
  await recovery({ state: "waiting", attempt: 1, reason: "offline", code: "g-io-error-quark 38", nextRetryAtMs: START + 1000 });
  assert.equal(open(), true);
  assert.equal($(".diagnostics-title").textContent, en.failureOfflineTitle);
  assert.equal($(".recovery-context-title").textContent, "g-io-error-quark 38");
  assert.equal($(".recovery-retry-label").textContent, en.retryPage);
  assert.equal($(".diagnostics-close").hidden, true);
  assert.equal(overlays().at(-1), "recovery");
  // Neither Escape nor the diagnostics button closes it.
  keyDown(page.window, page.document.body, "Escape");
  click(page.window, $(".diagnostics-button"));
  await page.settle();
  assert.equal(open(), true);
  // A code that fails the pattern is dropped, the event kept.
  await recovery({ state: "probing", attempt: 1, reason: "offline", code: "<b>bad</b>" });
  assert.equal($(".recovery-context-title").textContent, en.networkDiagnostics);
  page.close();
});

test("a page error shows its status, reloads on Retry and closes after the restore", async () => {
  const { page, $, recovery, overlays, open } = await toolbar();
  await recovery({ state: "page_error", status: 503, reason: "page_error" });
  assert.equal(open(), true);
  assert.equal($(".diagnostics-title").textContent, en.pageErrorUnavailableTitle);
  assert.equal($(".recovery-context-title").textContent, "HTTP 503");
  assert.equal($(".recovery-context").dataset.mode, "page");
  assert.equal($(".recovery-chip").hidden, true);
  assert.equal(overlays().at(-1), "recovery");

  click(page.window, $(".recovery-retry"));
  await page.settle();
  assert.deepEqual(page.actionsOf("chrome-command").map((a) => a.values), [{ command: "retry" }]);
  assert.equal(open(), true, "the view stays while the page reloads");
  assert.equal($(".recovery-status").textContent, en.pageReloading);

  await recovery({ state: "restored", attempt: 0, reason: "page_error" });
  assert.equal($(".recovery-status").textContent, en.pageRestored);
  await page.clock.tick(899);
  assert.equal(open(), true);
  await page.clock.tick(1);
  await page.settle();
  assert.equal(open(), false);
  assert.equal(overlays().at(-1), "closed");
  page.close();
});

test("a probe after a page error forgets the page error", async () => {
  const { page, $, recovery } = await toolbar();
  await recovery({ state: "page_error", status: 404, reason: "page_error" });
  assert.equal($(".diagnostics-title").textContent, en.pageErrorNotFoundTitle);
  await recovery({ state: "probing", attempt: 1, reason: "load_timeout" });
  assert.equal($(".recovery-context").dataset.mode, "network");
  assert.equal($(".diagnostics-title").textContent, en.recoveryTitle);
  assert.equal($(".recovery-status").textContent, "Checking Qiv Video (1/5)…");
  page.close();
});

test("Retry after an exhausted server failure closes the view at once", async () => {
  const { page, $, recovery, open } = await toolbar();
  await recovery({ state: "exhausted", attempt: 5 });
  assert.equal(open(), true);
  assert.equal($(".recovery-status").textContent, en.retryExhausted);
  for (const n of [1, 2, 3, 4, 5]) assert.equal($(`.recovery-step[data-step="${n}"]`).classList.contains("complete"), true);
  click(page.window, $(".recovery-home"));
  await page.settle();
  assert.equal(open(), false);
  assert.deepEqual(page.actionsOf("chrome-command").map((a) => a.values), [{ command: "home" }]);
  page.close();
});

test("an offline state the recovery view reports counts at once: the diagnostics button's mark and the dot", async () => {
  const cases = [
    { name: "offline, confirmed", detail: { state: "diagnosing", reason: "offline" }, marked: true },
    { name: "offline, waiting", detail: { state: "waiting", attempt: 1, reason: "offline", nextRetryAtMs: START + 2000 }, marked: true },
    { name: "a server failure", detail: { state: "diagnosing", reason: "server_error" }, marked: false },
  ];
  for (const c of cases) {
    const { page, $, recovery } = await toolbar();
    assert.equal($(".diagnostics-button .button-mark").hidden, true, c.name);
    await recovery(c.detail);
    assert.equal($(".diagnostics-button .button-mark").hidden, !c.marked, c.name);
    assert.equal($(".diagnostics-advisory").hidden, !c.marked, c.name);
    assert.equal($(".network-dot").hidden, !c.marked, c.name);
    // Nothing goes back to native code, which relayed it.
    assert.deepEqual(page.actionsOf("network-failure"), [], c.name);
    if (c.marked) {
      await recovery({ state: "restored", attempt: 1, reason: "offline" });
      assert.equal($(".diagnostics-button .button-mark").hidden, true, `${c.name}: restored`);
      assert.equal($(".network-dot").hidden, true, `${c.name}: restored`);
    }
    page.close();
  }
});

test("a button shows no tooltip while its surface is open, and its title comes back on closing", async () => {
  const { page, $, recovery } = await toolbar();
  const cases = [
    { opener: ".language-button", open: () => click(page.window, $(".language-button")), title: "Language" },
    { opener: ".download-button", open: () => click(page.window, $(".download-button")), title: "Downloads" },
    { opener: ".settings-button", open: () => click(page.window, $(".settings-button")), title: "Settings" },
    { opener: ".diagnostics-button", open: () => click(page.window, $(".diagnostics-button")), title: "Network diagnostics" },
  ];
  for (const c of cases) {
    c.open();
    await page.settle();
    assert.equal($(c.opener).hasAttribute("title"), false, c.opener);
    keyDown(page.window, page.document.body, { key: "Escape" });
    await page.settle();
    assert.equal($(c.opener).getAttribute("title"), c.title, c.opener);
  }
  // A title changed while its surface is open waits for the closing.
  await recovery({ state: "diagnosing", reason: "offline" });
  assert.equal($(".diagnostics-button").hasAttribute("title"), false);
  await recovery({ state: "restored", attempt: 1, reason: "offline" });
  await page.clock.tick(900);
  assert.equal($(".diagnostics-button").getAttribute("title"), "Network diagnostics");
  page.close();
});

test("a failed diagnosis in the recovery view says offline only when nothing on the way out answered", async () => {
  const refused = {
    dns: { ok: true, addresses: ["127.0.0.1"] },
    tcp: { ok: false, error: "port_unreachable", checks: [{ ip: "127.0.0.1", ok: false, error: "proxy_refused" }] },
    publicIp: { ok: false, error: "connect_or_tls_failed" },
    https: { ok: false, reachable: false, error: "connect_or_tls_failed" },
  };
  const silent = {
    dns: { ok: false, error: "resolution_failed" },
    tcp: { ok: false, error: "no_addresses", checks: [] },
    publicIp: { ok: false, error: "request_failed" },
    https: { ok: false, reachable: false, error: "request_failed" },
  };
  const forbidden = { ...silent, https: { ok: false, reachable: true, status: 403, error: "http_status" } };
  const cases = [
    { name: "the proxy refused the tunnel, the engine says offline", onLine: false, result: refused, text: en.recoveryUnavailable },
    { name: "the site answered 403, the engine says offline", onLine: false, result: forbidden, text: en.recoveryUnavailable },
    { name: "no answer at all, the engine says offline", onLine: false, result: silent, text: en.recoveryOffline },
    { name: "no answer at all, the engine says online", onLine: true, result: silent, text: en.recoveryUnavailable },
  ];
  for (const c of cases) {
    const { page, $, recovery } = await toolbar();
    page.window.__setOnLine(c.onLine);
    await recovery({ state: "waiting", attempt: 1, reason: "unreachable", code: "HTTP 403", nextRetryAtMs: START + 5000 });
    page.dispatchNative("qiv-video-desktop-network-diagnostics", { token: LOCAL_TOKEN, state: "completed", trigger: "automatic_recovery", ok: false, ...c.result });
    await page.settle();
    assert.equal($(".recovery-status").textContent, c.text, c.name);
    assert.equal($(".recovery-context").dataset.state, "failed", c.name);
    assert.equal($(".diagnostics-summary .summary-text").textContent, en.diagnosticFailed, c.name);
    page.close();
  }
});
