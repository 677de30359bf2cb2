import assert from "node:assert/strict";
import { test } from "node:test";

import { flushMicrotasks, loadPage } from "./helpers/page.mjs";
import { EXPECTED_MENU, NEXT_SCRIPT, siteShell, sitePage } from "./helpers/site.mjs";

function menuOf(action) {
  return JSON.parse(action.values.sections);
}

test("the site's document is marked before mount and its shell is hidden after it", async () => {
  const page = await loadPage({ role: "content", html: sitePage({ head: NEXT_SCRIPT }) });
  const { document, window } = page;
  assert.ok(document.documentElement.classList.contains("desktop-app"));
  assert.ok(document.documentElement.classList.contains("desktop-linux"));
  assert.equal(document.getElementById("qiv-desktop-layout-style").parentElement, document.head);

  await page.mount();
  assert.equal(document.documentElement.getAttribute("data-qiv-desktop-shell"), "true");
  for (const selector of ["header", "aside", "nav.fixed"]) {
    const element = document.querySelector(selector);
    assert.equal(element.getAttribute("data-qiv-desktop-hidden"), "true", selector);
    assert.equal(window.getComputedStyle(element).display, "none", selector);
  }
  const main = document.querySelector("main");
  assert.equal(main.getAttribute("data-qiv-desktop-main"), "true");
  assert.equal(window.getComputedStyle(main).paddingTop, "0px");
  assert.equal(window.getComputedStyle(main).paddingLeft, "0px");
  assert.equal(document.getElementById("qiv-desktop-layout-style").sheet.cssRules.length, 4);
});

test("the attribute rules hide the shell where :has() is not supported", async () => {
  const page = await loadPage({ role: "content", html: sitePage() });
  await page.mount();
  const style = page.document.getElementById("qiv-desktop-layout-style");
  style.textContent = style.textContent.split("\n").filter((rule) => !rule.includes(":has(")).join("\n");
  for (const selector of ["header", "aside", "nav.fixed"]) {
    assert.equal(page.window.getComputedStyle(page.document.querySelector(selector)).display, "none", selector);
  }
});

test("a page without the site's side menu keeps its header and tab bar", async () => {
  const body = siteShell().replace(/<aside[\s\S]*?<\/aside>/, "");
  const page = await loadPage({ role: "content", html: sitePage({ body }) });
  await page.mount();
  assert.equal(page.document.documentElement.getAttribute("data-qiv-desktop-shell"), "false");
  assert.equal(page.document.querySelector("header").hasAttribute("data-qiv-desktop-hidden"), false);
  assert.notEqual(page.window.getComputedStyle(page.document.querySelector("header")).display, "none");
  assert.equal(page.actionsOf("content-menu").length, 0);
  assert.equal(page.actionsOf("content-ready").length, 1);
});

test("the site menu is reported in groups, once per change", async () => {
  const page = await loadPage({ role: "content", html: sitePage() });
  await page.mount();
  const [first, ...others] = page.actionsOf("content-menu");
  assert.deepEqual(menuOf(first), EXPECTED_MENU);
  assert.equal(others.length, 0);

  // A refresh without changes sends nothing; an edited menu is sent again, whole.
  page.window.history.replaceState({}, "", "/");
  await page.clock.tick(300);
  assert.equal(page.actionsOf("content-menu").length, 1);
  const link = page.document.createElement("a");
  link.href = "/watch-history";
  link.innerHTML = '<span class="truncate">History</span>';
  page.document.querySelector("aside nav").append(link);
  await flushMicrotasks();
  await page.clock.tick(300);
  const menus = page.actionsOf("content-menu");
  assert.equal(menus.length, 2);
  assert.deepEqual(menuOf(menus[1]).at(-1).items, [["https://apps.example/qiv", "Mobile app"], ["/watch-history", "History"]]);
});

test("a menu without a nav is read from the aside, and nine groups are all sent", async () => {
  const groups = Array.from({ length: 9 }, (_, index) => `<div><p>G${index}</p><a href="/g${index}">L${index}</a></div>`).join("");
  const page = await loadPage({ role: "content", html: sitePage({ body: siteShell(groups) }) });
  await page.mount();
  const [menu] = page.actionsOf("content-menu");
  assert.equal(menuOf(menu).length, 9);
  assert.deepEqual(menuOf(menu)[8], { title: "G8", items: [["/g8", "L8"]] });
});

test("a shell that replaces the old one is found, marked and its menu reported", async () => {
  const page = await loadPage({ role: "content", html: sitePage() });
  await page.mount();
  const { document } = page;
  document.getElementById("app-shell").remove();
  await flushMicrotasks();
  await page.clock.tick(300);
  const replacement = document.createElement("div");
  replacement.innerHTML = siteShell('<nav><a href="/popular_content"><span class="truncate">Popular</span></a></nav>');
  document.body.append(replacement);
  await flushMicrotasks();
  await page.clock.tick(300);
  assert.equal(document.querySelector("aside").getAttribute("data-qiv-desktop-hidden"), "true");
  assert.deepEqual(menuOf(page.actionsOf("content-menu").at(-1)), [{ title: "", items: [["/popular_content", "Popular"]] }]);
});

test("route changes and theme changes report the content state once each", async () => {
  const page = await loadPage({ role: "content", html: sitePage(), url: "https://qiv.test/tags_search" });
  await page.mount();
  page.window.history.pushState({}, "", "/watch?v=1#t");
  page.window.history.pushState({}, "", "/watch?v=1#t");
  page.document.documentElement.classList.add("dark");
  await flushMicrotasks();
  await page.clock.tick(200);
  assert.deepEqual(
    page.actionsOf("content-state").map((action) => action.values),
    [
      { dark: "false", target: "/tags_search" },
      { dark: "false", target: "/watch?v=1#t" },
      { dark: "true", target: "/watch?v=1#t" },
    ],
  );
  assert.equal(page.document.documentElement.style.colorScheme, "dark");
  assert.deepEqual(page.actionsOf("content-ready").map((action) => action.values), [{ dark: "false" }]);
});

test("an error document is hidden, reported once and never ready", async () => {
  const cases = [
    { status: 404, sent: "404" },
    { status: 503, sent: "503" },
    { status: 600, sent: "500" },
  ];
  for (const item of cases) {
    const page = await loadPage({ role: "content", html: sitePage(), navigationStatus: item.status });
    assert.equal(page.document.documentElement.style.getPropertyValue("visibility"), "hidden", String(item.status));
    assert.equal(page.document.documentElement.style.getPropertyPriority("visibility"), "important");
    await page.mount();
    assert.deepEqual(page.actionsOf("page-error").map((action) => action.values), [{ status: item.sent }]);
    assert.equal(page.actionsOf("content-ready").length, 0);
  }
});

test("a challenge answered with 403 is no error and counts as ready", async () => {
  const body = '<form id="challenge-form"></form>';
  const page = await loadPage({ role: "content", html: sitePage({ body }), navigationStatus: 403 });
  await page.mount();
  assert.equal(page.actionsOf("page-error").length, 0);
  assert.equal(page.document.documentElement.style.getPropertyValue("visibility"), "");
  assert.equal(page.actionsOf("content-ready").length, 1);
});

function probeFetch(responses) {
  const calls = [];
  const fetch = (input, init) => {
    calls.push({ url: String(input), init });
    const next = responses.shift();
    return next instanceof Error ? Promise.reject(next) : Promise.resolve(next);
  };
  return { fetch, calls };
}

test("a document whose status was not exposed is probed, and readiness waits for the answer", async () => {
  const notFound = probeFetch([{ status: 404, headers: new Headers() }]);
  const missing = await loadPage({ role: "content", html: sitePage(), fetch: notFound.fetch });
  await missing.mount();
  assert.equal(notFound.calls.length, 1);
  assert.equal(notFound.calls[0].url, "https://qiv.test/");
  assert.equal(notFound.calls[0].init.cache, "no-store");
  assert.equal(notFound.calls[0].init.credentials, "include");
  assert.deepEqual(missing.actionsOf("page-error").map((action) => action.values), [{ status: "404" }]);
  assert.equal(missing.document.documentElement.style.getPropertyValue("visibility"), "hidden");
  assert.equal(missing.actionsOf("content-ready").length, 0);

  let answer;
  const pending = new Promise((resolve) => (answer = resolve));
  const fine = await loadPage({ role: "content", html: sitePage(), fetch: () => pending });
  await fine.mount();
  assert.equal(fine.actionsOf("content-ready").length, 0);
  answer({ status: 200, headers: new Headers() });
  await fine.clock.tick(300);
  assert.equal(fine.actionsOf("content-ready").length, 1);
  assert.equal(fine.actionsOf("page-error").length, 0);
});

test("the site's own application and documents with a known status are not probed", async () => {
  for (const options of [{ head: NEXT_SCRIPT }, { navigationStatus: 200 }]) {
    const probe = probeFetch([]);
    const page = await loadPage({ role: "content", html: sitePage({ head: options.head }), navigationStatus: options.navigationStatus, fetch: probe.fetch });
    await page.mount();
    assert.equal(probe.calls.length, 0);
    assert.equal(page.actionsOf("content-ready").length, 1);
  }
});

test("the site's error event is reported once and cancelled every time", async () => {
  const page = await loadPage({ role: "content", html: sitePage({ head: NEXT_SCRIPT }) });
  await page.mount();
  const fire = (detail) => {
    const event = new page.window.CustomEvent("bemtaro:page-error", { cancelable: true, detail });
    page.window.dispatchEvent(event);
    return event.defaultPrevented;
  };
  assert.equal(fire(undefined), true);
  assert.equal(fire({ status: 404 }), true);
  await page.clock.tick(0);
  assert.deepEqual(page.actionsOf("page-error").map((action) => action.values), [{ status: "500" }]);
  assert.equal(page.actionsOf("content-ready").length, 1, "ready before the error");

  const other = await loadPage({ role: "content", html: sitePage({ head: NEXT_SCRIPT }) });
  const event = new other.window.CustomEvent("bemtaro:page-error", { cancelable: true, detail: { status: "429" } });
  other.window.dispatchEvent(event);
  assert.equal(event.defaultPrevented, true);
  assert.deepEqual(other.actionsOf("page-error").map((action) => action.values), [{ status: "429" }]);
});
