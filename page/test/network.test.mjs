import assert from "node:assert/strict";
import { test } from "node:test";

import { flushMicrotasks, loadPage } from "./helpers/page.mjs";
import { NEXT_SCRIPT, sitePage } from "./helpers/site.mjs";
import { OFFLINE_RECHECK_MS } from "../src/constants.js";

// A fetch whose answers the test gives one by one: a status, an Error, or "hang".
function scriptedFetch(answers) {
  const calls = [];
  const fetch = (input, init = {}) => {
    calls.push({ url: String(input && input.url ? input.url : input), init });
    const answer = answers.length > 0 ? answers.shift() : 200;
    if (answer === "hang") {
      return new Promise((_, reject) => init.signal?.addEventListener("abort", () => reject(new Error("aborted"))));
    }
    // Errors may come from the page's realm, so they are told apart by their brand.
    if (Object.prototype.toString.call(answer) === "[object Error]") return Promise.reject(answer);
    return Promise.resolve({ status: answer, headers: new Headers() });
  };
  return { fetch, calls };
}

async function contentPage(answers, options = {}) {
  const probe = scriptedFetch(answers);
  const page = await loadPage({ role: "content", html: sitePage({ head: NEXT_SCRIPT }), fetch: probe.fetch, ...options });
  await page.mount();
  return { page, probe };
}

const failures = (page) => page.actionsOf("network-failure").map((action) => action.values.reason);

test("the origin probe counts failures and reports the third", async () => {
  const { page, probe } = await contentPage([new TypeError("Load failed"), 503, new TypeError("Load failed"), 503, 204, 503]);
  await page.clock.tick(1800);
  assert.deepEqual(probe.calls[0].url, "https://qiv.test");
  assert.equal(probe.calls[0].init.method, "HEAD");
  assert.equal(probe.calls[0].init.credentials, "omit");
  assert.equal(probe.calls[0].init.cache, "no-store");
  assert.deepEqual(failures(page), []);
  await page.clock.tick(45000);
  assert.deepEqual(failures(page), []);
  await page.clock.tick(45000);
  assert.deepEqual(failures(page), ["request_failed"]);
  await page.clock.tick(45000);
  assert.deepEqual(failures(page), ["request_failed", "server_error"]);
  // A success starts the count afresh.
  await page.clock.tick(45000);
  await page.clock.tick(45000);
  assert.deepEqual(failures(page), ["request_failed", "server_error"]);
});

test("a probe that times out counts nothing and an overlapping probe is not started", async () => {
  const { page, probe } = await contentPage(["hang", "hang", "hang", "hang"]);
  await page.clock.tick(1800);
  assert.equal(probe.calls.length, 1);
  page.document.dispatchEvent(new page.window.Event("visibilitychange"));
  await flushMicrotasks();
  assert.equal(probe.calls.length, 1, "still pending");
  await page.clock.tick(15000);
  assert.deepEqual(failures(page), []);
  await page.clock.tick(45000);
  assert.equal(probe.calls.length, 2);
  assert.deepEqual(failures(page), []);
});

test("going offline is reported by the content page once a request to the service fails too", async () => {
  for (const role of ["content", "chrome", "sidebar"]) {
    const probe = scriptedFetch([new TypeError("Load failed"), new TypeError("Load failed"), 503]);
    const page = await loadPage({ role, html: sitePage({ head: NEXT_SCRIPT }), fetch: probe.fetch });
    await page.mount();
    page.window.__setOnLine(false);
    page.window.dispatchEvent(new page.window.Event("offline"));
    await page.settle();
    // It asks once more before it believes the failure.
    assert.deepEqual(failures(page), [], role);
    await page.clock.tick(OFFLINE_RECHECK_MS);
    await page.settle();
    // The local documents may not connect anywhere: they leave the report to the content page.
    assert.deepEqual(failures(page), role === "content" ? ["offline"] : [], role);
    if (role === "content") assert.equal(probe.calls[0].init.mode, "no-cors");
    if (role === "chrome") assert.equal(page.shadow().querySelector(".network-dot").hidden, false);
    page.window.__setOnLine(true);
    page.window.dispatchEvent(new page.window.Event("online"));
    await page.clock.tick(0);
    assert.equal(page.actionsOf("network-online").length, role === "chrome" ? 1 : 0, role);
    assert.equal(probe.calls.length, role === "content" ? 3 : 0, role);
    assert.deepEqual(failures(page), role === "content" ? ["offline", "server_error"] : [], role);
    page.close();
  }
});

test("the engine's offline flag is not believed while the service answers", async () => {
  // As on a computer without a default route that reaches the service through a local proxy.
  const probe = scriptedFetch([204, 204, 204]);
  const page = await loadPage({ role: "content", html: sitePage({ head: NEXT_SCRIPT }), fetch: probe.fetch, onLine: false });
  await page.mount();
  await page.settle();
  assert.deepEqual(failures(page), []);
  page.close();
});

test("a content page that mounts offline reports it", async () => {
  const probe = scriptedFetch([new TypeError("Load failed"), new TypeError("Load failed")]);
  const page = await loadPage({ role: "content", html: sitePage({ head: NEXT_SCRIPT }), fetch: probe.fetch, onLine: false });
  await page.mount();
  await page.clock.tick(OFFLINE_RECHECK_MS);
  await page.settle();
  assert.deepEqual(failures(page), ["offline"]);
  page.close();
});

test("a request that the page's own navigation cancels does not make the computer offline", async () => {
  // The engine cancels the leaving page's requests as soon as a new load starts: the first
  // request fails, the one a moment later goes through.
  const probe = scriptedFetch([new TypeError("Load cancelled"), 204]);
  const page = await loadPage({ role: "content", html: sitePage({ head: NEXT_SCRIPT }), fetch: probe.fetch, onLine: false });
  await page.mount();
  await page.clock.tick(OFFLINE_RECHECK_MS);
  await page.settle();
  assert.equal(probe.calls.length, 2);
  assert.deepEqual(failures(page), []);
  page.close();
});

test("failed scripts and style sheets of the service count; other resources do not", async () => {
  const { page } = await contentPage([]);
  const cases = [
    { tag: "script", attributes: { src: "/_next/static/chunks/main.js" }, counts: true },
    { tag: "link", attributes: { rel: "preload stylesheet", href: "https://qiv.test/app.css" }, counts: true },
    { tag: "script", attributes: { src: "https://cdn.example/lib.js" }, counts: false },
    { tag: "link", attributes: { rel: "preload", href: "/font.woff2" }, counts: false },
    { tag: "link", attributes: { rel: "icon", href: "/favicon.ico" }, counts: false },
    { tag: "img", attributes: { src: "/poster.jpg" }, counts: false },
  ];
  let expected = 0;
  for (const item of cases) {
    const element = page.document.createElement(item.tag);
    for (const [name, value] of Object.entries(item.attributes)) element.setAttribute(name, value);
    page.document.head.append(element);
    element.dispatchEvent(new page.window.Event("error"));
    if (item.counts) expected += 1;
  }
  assert.equal(expected, 2);
  // Two counted failures send nothing; a third does.
  assert.deepEqual(failures(page), []);
  const third = page.document.createElement("script");
  third.setAttribute("src", "/_next/static/chunks/other.js");
  page.document.head.append(third);
  third.dispatchEvent(new page.window.Event("error"));
  assert.deepEqual(failures(page), ["resource_failed"]);
});

test("failed requests of the service count and failed requests to other origins do not", async () => {
  const answers = [];
  const { page } = await contentPage(answers);
  const { window } = page;
  const rejection = (reason) => {
    const event = new window.Event("unhandledrejection");
    event.reason = reason;
    window.dispatchEvent(event);
  };
  // The site's own request to another origin fails; its rejection is not the service's.
  for (let count = 0; count < 3; count += 1) {
    answers.push(new window.TypeError("Failed to fetch"));
    await window.fetch("https://analytics.example/collect").catch(rejection);
  }
  assert.deepEqual(failures(page), []);
  const cases = [
    { reason: new window.Error("Failed to fetch"), counts: false },
    { reason: new window.TypeError("undefined is not a function"), counts: false },
    { reason: new window.TypeError("NetworkError when attempting to fetch resource."), counts: true },
    { reason: new window.TypeError("Network request failed"), counts: true },
  ];
  for (const item of cases) rejection(item.reason);
  assert.deepEqual(failures(page), []);
  answers.push(new window.TypeError("Load failed"));
  await window.fetch("/api/videos").catch(rejection);
  assert.deepEqual(failures(page), ["request_failed"]);
});
