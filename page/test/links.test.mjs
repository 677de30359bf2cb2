import assert from "node:assert/strict";
import { test } from "node:test";

import { messages } from "../src/messages.js";
import { click, contextMenu, keyDown } from "./helpers/gestures.mjs";
import { CONTENT_TOKEN, flushMicrotasks, loadPage, PUBLIC_ORIGIN } from "./helpers/page.mjs";
import { siteShell, sitePage } from "./helpers/site.mjs";

const AUTH_ID = "5d1f0a3c-7b2e-4c19-9a64-2f8e1b7c3d01";

async function contentPage({ url = `${PUBLIC_ORIGIN}/video/1`, body = "", ...options } = {}) {
  const page = await loadPage({ role: "content", url, html: sitePage({ body }), ...options });
  await page.mount();
  return page;
}

// Lets every queued action leave, one per task.
async function settle(page) {
  await page.clock.tick(0);
  await page.clock.tick(0);
}

function byId(page, id) {
  const element = page.document.getElementById(id);
  assert.ok(element, `#${id} exists`);
  return element;
}

// Top-level navigations other than actions: the page loading another document.
function pageLoads(page) {
  return page.log
    .filter((entry) => entry.kind === "navigate" && !entry.href.startsWith("https://qiv-video.localhost/"))
    .map((entry) => entry.href);
}

test("each kind of marked link requests a native download with its url, file name and authorization id", async () => {
  const cases = [
    {
      name: "native-download attribute",
      link: `<a href="/files/harbour-at-dawn-8m.mp4" data-qiv-native-download data-download-authorization-id="${AUTH_ID}"><span>Download</span></a>`,
      values: { url: "https://qiv.test/files/harbour-at-dawn-8m.mp4", filename: "harbour-at-dawn-8m.mp4", authorizationId: AUTH_ID },
    },
    {
      name: "named download attribute, upper-case id",
      link: `<a href="/files/city-lights-48m.mp4" download="City Lights Timelapse.mp4" data-download-authorization-id="${AUTH_ID.toUpperCase()}">Download</a>`,
      values: { url: "https://qiv.test/files/city-lights-48m.mp4", filename: "City Lights Timelapse.mp4", authorizationId: AUTH_ID.toUpperCase() },
    },
    {
      name: "empty download attribute names the file from the path",
      link: '<a href="/files/my%20clip.mp4" download="">Download</a>',
      values: { url: "https://qiv.test/files/my%20clip.mp4", filename: "my clip.mp4" },
    },
    {
      name: "save_as comes before the path",
      link: '<a href="/files/x.mp4?save_as=Mountain%20Trail.mp4" download>Download</a>',
      values: { url: "https://qiv.test/files/x.mp4?save_as=Mountain%20Trail.mp4", filename: "Mountain Trail.mp4" },
    },
    {
      name: "paired read-only input with the absolute url",
      link: '<div><input type="text" readonly value="https://qiv.test/files/mountain-trail-2m.mp4?save_as=Mountain%20Trail.mp4"><a href="/files/mountain-trail-2m.mp4?save_as=Mountain%20Trail.mp4">Download</a></div>',
      values: { url: "https://qiv.test/files/mountain-trail-2m.mp4?save_as=Mountain%20Trail.mp4", filename: "Mountain Trail.mp4" },
    },
    {
      name: "a path ending in a slash gives the default name",
      link: '<a href="/files/" data-qiv-native-download>Download</a>',
      values: { url: "https://qiv.test/files/", filename: "Qiv Video.mp4" },
    },
    {
      name: "a segment that does not decode gives the default name",
      link: '<a href="/files/bad%E0%A4%A.mp4" data-qiv-native-download>Download</a>',
      values: { url: "https://qiv.test/files/bad%E0%A4%A.mp4", filename: "Qiv Video.mp4" },
    },
    {
      name: "35-character authorization id is left out",
      link: `<a href="/files/a.mp4" data-qiv-native-download data-download-authorization-id="${AUTH_ID.slice(1)}">Download</a>`,
      values: { url: "https://qiv.test/files/a.mp4", filename: "a.mp4" },
    },
    {
      name: "authorization id with a letter beyond f is left out",
      link: `<a href="/files/a.mp4" data-qiv-native-download data-download-authorization-id="${AUTH_ID.replace("d", "g")}">Download</a>`,
      values: { url: "https://qiv.test/files/a.mp4", filename: "a.mp4" },
    },
    {
      name: "relative href on another host",
      link: '<a href="clip.mp4" data-qiv-native-download>Download</a>',
      values: { url: "https://qiv.test/video/clip.mp4", filename: "clip.mp4" },
    },
    {
      name: "a file on another https host",
      link: '<a href="https://cdn.example/v/file.mp4" download="">Download</a>',
      values: { url: "https://cdn.example/v/file.mp4", filename: "file.mp4" },
    },
  ];
  const body = cases.map((item, index) => `<div id="case-${index}">${item.link}</div>`).join("\n");
  const page = await contentPage({ body });
  for (const [index, item] of cases.entries()) {
    const link = page.document.querySelector(`#case-${index} a`);
    const outcome = click(page.window, link.firstElementChild || link);
    await settle(page);
    assert.deepEqual(outcome, { reachedSite: false, cancelled: true }, item.name);
    const action = page.actionsOf("download").at(-1);
    assert.equal(page.actionsOf("download").length, index + 1, item.name);
    assert.equal(action.token, CONTENT_TOKEN, item.name);
    assert.deepEqual(action.values, item.values, item.name);
    assert.deepEqual(action.keys, ["__qiv_action", "token", ...Object.keys(item.values)], item.name);
  }
  page.close();
});

test("links and clicks that are not download requests are left to the browser", async () => {
  const cases = [
    { name: "plain link", link: '<a id="l" href="/video/2">Video</a>' },
    { name: "marked http link", link: '<a id="l" href="http://qiv.test/files/a.mp4" data-qiv-native-download>x</a>' },
    { name: "marked playlist", link: '<a id="l" href="/hls/index.M3U8" data-qiv-native-download>x</a>' },
    { name: "marked dash manifest", link: '<a id="l" href="/dash/a.mpd?x=1" download>x</a>' },
    { name: "read-only input with another url", link: '<input readonly value="https://qiv.test/files/b.mp4"><a id="l" href="/files/a.mp4">x</a>' },
    { name: "empty read-only input on a link to this page", link: '<input readonly value=""><a id="l" href="/video/1">x</a>' },
    { name: "editable input with the same url", link: '<input value="https://qiv.test/files/a.mp4"><a id="l" href="/files/a.mp4">x</a>' },
    { name: "link without href", link: '<a id="l" data-qiv-native-download>x</a>' },
  ];
  const marked = '<a id="l" href="/files/a.mp4" data-qiv-native-download>x</a>';
  const gestures = [
    { name: "Command held", init: { metaKey: true } },
    { name: "Control held", init: { ctrlKey: true } },
    { name: "Shift held", init: { shiftKey: true } },
    { name: "Option held", init: { altKey: true } },
    { name: "middle button", init: { button: 1 } },
    { name: "a script's click", init: { trusted: false } },
  ];
  for (const item of [...cases, ...gestures.map((gesture) => ({ ...gesture, link: marked }))]) {
    const page = await contentPage({ body: `<div>${item.link}</div>` });
    const outcome = click(page.window, byId(page, "l"), item.init);
    await settle(page);
    assert.deepEqual(outcome, { reachedSite: true, cancelled: false }, item.name);
    assert.deepEqual(page.actionsOf("download"), [], item.name);
    page.close();
  }

  // A click the site's own capture listener already cancelled is not taken either.
  const page = await contentPage({ body: marked });
  page.window.addEventListener("click", (event) => event.preventDefault(), true);
  click(page.window, byId(page, "l"));
  await settle(page);
  assert.deepEqual(page.actionsOf("download"), []);
  page.close();
});

test("the toolbar and sidebar never send downloads of their own controls", async () => {
  for (const role of ["chrome", "sidebar"]) {
    const page = await loadPage({ role });
    await page.mount();
    const outcome = click(page.window, page.host());
    await settle(page);
    assert.equal(outcome.cancelled, false, role);
    assert.deepEqual(page.actionsOf("download"), [], role);
    page.close();
  }
});

test("a sign-in link asks native code to sign in, returning to the page it was for", async () => {
  const nested = (...paths) => paths.reduceRight((inner, path) => `${path}?next=${encodeURIComponent(inner)}`);
  const cases = [
    { href: `/login?next=${encodeURIComponent("/video/3?t=1")}`, target: "/video/3?t=1" },
    { href: `/login?next=${encodeURIComponent("/video/1#comments")}`, target: "/video/1#comments" },
    { href: `/login?next=${encodeURIComponent("/auth/login/?next=/")}`, target: "/" },
    { href: "/login", target: "/" },
    { href: `/login?next=&frontend_url=${encodeURIComponent("https://qiv.test/tags_search")}`, target: "/tags_search" },
    { href: `/login?next=${encodeURIComponent("https://other.example/video/1")}`, target: "/" },
    { href: `/login?next=${encodeURIComponent("http://qiv.test/video/1")}`, target: "/" },
    { href: nested("/login", "/login", "/auth/login", "/video/5"), target: "/video/5" },
    { href: nested("/login", "/login", "/auth/login", "/bemtaro2/api/frontend/login", "/video/5"), target: "/" },
    { href: `https://qiv.test/login?next=${encodeURIComponent("/popular_content")}`, target: "/popular_content" },
  ];
  const body = cases.map((item, index) => `<a id="login-${index}" href="${item.href.replace(/&/g, "&amp;")}">Sign in</a>`).join("");
  const page = await contentPage({ body });
  for (const [index, item] of cases.entries()) {
    const outcome = click(page.window, byId(page, `login-${index}`));
    await settle(page);
    assert.equal(outcome.cancelled, true, item.href);
    const action = page.actionsOf("chrome-command").at(-1);
    assert.deepEqual(action.values, { command: "login", target: item.target }, item.href);
    assert.equal(action.token, CONTENT_TOKEN);
  }
  assert.equal(page.actionsOf("chrome-command").length, cases.length);
  page.close();

  // Only the public origin's exact "/login" is taken; the other sign-in paths are native code's.
  const others = ["/login/", "/auth/login?next=/video/1", "https://user.qiv.test/login"];
  const second = await contentPage({ body: others.map((href, index) => `<a id="o-${index}" href="${href}">x</a>`).join("") });
  for (const [index, href] of others.entries()) {
    assert.deepEqual(click(second.window, byId(second, `o-${index}`)), { reachedSite: true, cancelled: false }, href);
  }
  await settle(second);
  assert.deepEqual(second.actionsOf("chrome-command"), []);
  second.close();
});

test("the retry button of the sign-in page signs in through native code", async () => {
  const body = '<button id="retry" type="button"><svg><path id="shape"></path></svg><span>Try again</span></button><button id="plain" type="button">Other</button>';
  const page = await contentPage({ url: `${PUBLIC_ORIGIN}/login?next=${encodeURIComponent("/video/2")}`, body });
  assert.deepEqual(click(page.window, byId(page, "plain")), { reachedSite: true, cancelled: false });
  assert.deepEqual(click(page.window, byId(page, "shape")), { reachedSite: false, cancelled: true });
  await settle(page);
  assert.deepEqual(page.actionsOf("chrome-command").map((action) => action.values), [{ command: "login", target: "/video/2" }]);
  page.close();

  const elsewhere = await contentPage({ url: `${PUBLIC_ORIGIN}/video/2`, body });
  assert.equal(click(elsewhere.window, byId(elsewhere, "retry")).cancelled, false);
  await settle(elsewhere);
  assert.deepEqual(elsewhere.actionsOf("chrome-command"), []);
  elsewhere.close();
});

const DIALOG = `<div role="dialog"><p>Signed in elsewhere</p>
  <button id="dismiss" type="button">Not now</button><button id="again" type="button"><span id="again-text">Sign in again</span></button>
</div>
<div role="dialog"><button type="button">A</button><button type="button">B</button><button id="third" type="button">C</button></div>`;

function redirect(page, detail) {
  page.window.dispatchEvent(new page.window.CustomEvent("bemtaro:auth-redirect", { detail }));
}

test("the concurrent sign-in dialog's last button signs in through native code while the prompt is armed", async () => {
  const page = await contentPage({ body: DIALOG });
  let now = 1_000_000;
  page.window.Date.now = () => now;
  const loginUrl = `/login?next=${encodeURIComponent("/video/4")}`;

  // Unarmed, or armed by an event that does not qualify, nothing is taken.
  for (const detail of [
    null,
    { errorKey: "auth.expired", loginUrl },
    { errorKey: "auth.concurrentLogin", loginUrl: "/auth/login" },
    { errorKey: "auth.concurrentLogin", loginUrl: "https://user.qiv.test/login" },
    { errorKey: "auth.concurrentLogin", loginUrl: 42 },
  ]) {
    redirect(page, detail);
    assert.equal(click(page.window, byId(page, "again")).cancelled, false, JSON.stringify(detail));
  }

  redirect(page, { errorKey: "auth.concurrentLogin", loginUrl });
  assert.equal(click(page.window, byId(page, "dismiss")).cancelled, false, "first button");
  assert.equal(click(page.window, byId(page, "third")).cancelled, false, "dialog of three buttons");
  assert.equal(click(page.window, byId(page, "again-text"), { metaKey: true }).cancelled, false, "modified click");
  now += 300000;
  assert.deepEqual(click(page.window, byId(page, "again-text")), { reachedSite: false, cancelled: true });
  assert.equal(click(page.window, byId(page, "again")).cancelled, false, "used once");
  await settle(page);
  assert.deepEqual(page.actionsOf("chrome-command").map((action) => action.values), [{ command: "login", target: "/video/4" }]);

  // An expired prompt is ignored until a new event replaces it.
  redirect(page, { errorKey: "auth.concurrentLogin", loginUrl: "/login" });
  now += 300001;
  assert.equal(click(page.window, byId(page, "again")).cancelled, false, "expired");
  redirect(page, { errorKey: "auth.concurrentLogin", loginUrl: `${PUBLIC_ORIGIN}/login?next=%2Ftags_search` });
  assert.equal(click(page.window, byId(page, "again")).cancelled, true, "armed again");
  await settle(page);
  assert.deepEqual(page.actionsOf("chrome-command").at(-1).values, { command: "login", target: "/tags_search" });
  page.close();
});

test("navigation requests load the page before mount and follow the site's own links after it", async () => {
  const early = await loadPage({ role: "content", html: sitePage() });
  early.dispatchNative("qiv-video-desktop-navigate", { token: CONTENT_TOKEN, target: "/tags_search?page=2" });
  assert.deepEqual(pageLoads(early), ["https://qiv.test/tags_search?page=2"]);
  early.close();

  const page = await loadPage({ role: "content", html: sitePage() });
  await page.mount();
  const followed = [];
  page.document.querySelector("aside").addEventListener("click", (event) => {
    followed.push(event.target.closest("a").getAttribute("href"));
    event.preventDefault();
  });
  const navigate = (detail) => page.dispatchNative("qiv-video-desktop-navigate", { token: CONTENT_TOKEN, ...detail });

  navigate({ target: "/favorited-videos#top" });
  assert.deepEqual(followed, ["/favorited-videos"]);
  page.window.history.pushState({}, "", "/favorited-videos");
  await page.clock.tick(200);
  assert.equal(page.actionsOf("content-state").at(-1).values.target, "/favorited-videos");

  for (const target of ["//evil.example/x", "https://qiv.test/video/1", "video/1", 7]) navigate({ target });
  navigate({ token: "0".repeat(32), target: "/video/1" });
  assert.deepEqual(pageLoads(page), []);

  navigate({ target: "/video/9?x=1" });
  navigate({ target: "/tags_search?page=3" });
  assert.deepEqual(pageLoads(page), ["https://qiv.test/video/9?x=1", "https://qiv.test/tags_search?page=3"]);
  assert.deepEqual(followed, ["/favorited-videos"]);

  page.window.Date.now = () => 1234567;
  navigate({ target: "/recommend-feed" });
  assert.equal(page.window.sessionStorage.getItem("bemtaro.recommendFeed.audioActivation"), "1234567");

  navigate({ target: `/login?next=${encodeURIComponent("/video/1")}` });
  await settle(page);
  assert.deepEqual(page.actionsOf("chrome-command").map((action) => action.values), [{ command: "login", target: "/video/1" }]);
  assert.equal(pageLoads(page).length, 3);
  page.close();
});

test("a link of a shell that replaced the known one is still followed", async () => {
  const page = await loadPage({ role: "content", html: sitePage() });
  await page.mount();
  page.document.getElementById("app-shell").remove();
  const replacement = page.document.createElement("div");
  replacement.innerHTML = siteShell('<nav><a href="/popular_content">Popular</a></nav>');
  page.document.body.append(replacement);
  const followed = [];
  replacement.addEventListener("click", (event) => {
    followed.push(event.target.getAttribute("href"));
    event.preventDefault();
  });
  page.dispatchNative("qiv-video-desktop-navigate", { token: CONTENT_TOKEN, target: "/popular_content" });
  assert.deepEqual(followed, ["/popular_content"]);
  assert.deepEqual(pageLoads(page), []);
  page.close();
});

test("the context menu asks for the native link menu on https links and keeps the editing menu", async () => {
  const body = `<a id="video" href="/video/3?t=2#c"><img id="thumb" alt=""></a>
    <a id="insecure" href="http://qiv.test/video/3">x</a>
    <a id="mail" href="mailto:help@qiv.test">x</a>
    <p id="text">Some text</p>
    <div contenteditable="true"><a id="editable-link" href="/video/1">x</a></div>
    <input id="field"><input id="box" type="checkbox"><textarea id="area"></textarea>`;
  const page = await contentPage({ body });
  const cases = [
    { id: "thumb", cancelled: true, href: "https://qiv.test/video/3?t=2#c" },
    { id: "insecure", cancelled: true },
    { id: "mail", cancelled: true },
    { id: "text", cancelled: true },
    { id: "editable-link", cancelled: false },
    { id: "field", cancelled: false },
    { id: "area", cancelled: false },
    { id: "box", cancelled: true },
  ];
  for (const item of cases) {
    const before = page.actionsOf("context-menu").length;
    const outcome = contextMenu(page.window, byId(page, item.id));
    await settle(page);
    assert.deepEqual(outcome, { reachedSite: true, cancelled: item.cancelled }, item.id);
    const sent = page.actionsOf("context-menu").slice(before);
    if (item.href) {
      assert.deepEqual(sent.map((action) => action.values), [{ href: item.href, openLabel: "Open in Browser", copyLabel: "Copy Link" }], item.id);
      assert.deepEqual(sent[0].keys, ["__qiv_action", "token", "href", "openLabel", "copyLabel"]);
    } else {
      assert.deepEqual(sent, [], item.id);
    }
  }

  // Selected text keeps the system menu, even on a link.
  const range = page.document.createRange();
  range.selectNodeContents(byId(page, "text"));
  page.window.getSelection().addRange(range);
  assert.equal(contextMenu(page.window, byId(page, "thumb")).cancelled, false);
  await settle(page);
  assert.equal(page.actionsOf("context-menu").length, 1);
  page.close();
});

test("the link menu's labels come from the page's language and are clean for the native menu", async () => {
  for (const [locale, table] of Object.entries(messages)) {
    for (const label of [table.openInBrowser, table.copyLink]) {
      assert.ok(label.length > 0 && label.length <= 80, `${locale}: ${label}`);
      assert.equal(label, label.trim().replace(/\s+/g, " "), `${locale}: ${label}`);
      assert.doesNotMatch(label, /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/, locale);
    }
  }
  const page = await contentPage({ body: '<a id="l" href="/video/1">x</a>', cookie: "bemtaro.locale=ja" });
  contextMenu(page.window, byId(page, "l"));
  await settle(page);
  const [action] = page.actionsOf("context-menu");
  assert.deepEqual(action.values, { href: "https://qiv.test/video/1", openLabel: messages.ja.openInBrowser, copyLabel: messages.ja.copyLink });
  page.close();
});

test("the local views suppress the browser menu and send no link menu", async () => {
  for (const role of ["chrome", "sidebar"]) {
    const page = await loadPage({ role, html: '<!doctype html><html><body><a id="l" href="https://qiv.test/video/1">x</a></body></html>' });
    await page.mount();
    assert.equal(contextMenu(page.window, byId(page, "l")).cancelled, true, role);
    assert.equal(contextMenu(page.window, page.host()).cancelled, true, role);
    await settle(page);
    assert.deepEqual(page.actionsOf("context-menu"), [], role);
    page.close();
  }
});

test("the find shortcut becomes the toolbar's video search", async () => {
  const cases = [
    { role: "content", init: { key: "f", ctrlKey: true }, cancelled: true, sent: 1 },
    { role: "content", init: { key: "F", metaKey: true }, cancelled: true, sent: 1 },
    { role: "content", init: { key: "f", ctrlKey: true, shiftKey: true }, cancelled: false, sent: 0 },
    { role: "content", init: { key: "f", metaKey: true, altKey: true }, cancelled: false, sent: 0 },
    { role: "content", init: { key: "f" }, cancelled: false, sent: 0 },
    { role: "content", init: { key: "g", ctrlKey: true }, cancelled: false, sent: 0 },
    { role: "sidebar", init: { key: "f", ctrlKey: true }, cancelled: true, sent: 1 },
    { role: "chrome", init: { key: "f", ctrlKey: true }, cancelled: true, sent: 0 },
  ];
  for (const item of cases) {
    const page = await loadPage({ role: item.role, html: sitePage() });
    await page.mount();
    const outcome = keyDown(page.window, page.document.body, item.init);
    await settle(page);
    const name = `${item.role} ${JSON.stringify(item.init)}`;
    assert.equal(outcome.cancelled, item.cancelled, name);
    assert.deepEqual(
      page.actionsOf("desktop-shortcut").map((action) => action.values),
      Array.from({ length: item.sent }, () => ({ command: "search" })),
      name,
    );
    page.close();
  }
});

test("full screen is reported from mount, once per change", async () => {
  const page = await loadPage({ role: "content", html: sitePage() });
  let element = null;
  Object.defineProperty(page.document, "fullscreenElement", { configurable: true, get: () => element });
  const change = async (next) => {
    element = next;
    page.document.dispatchEvent(new page.window.Event("fullscreenchange"));
    await flushMicrotasks();
    await settle(page);
  };
  await change(page.document.body);
  assert.deepEqual(page.actionsOf("content-fullscreen"), [], "before mount");
  element = null;
  await page.mount();

  const video = page.document.querySelector("main");
  await change(video);
  await change(video);
  await change(null);
  await change(null);
  assert.deepEqual(page.actionsOf("content-fullscreen").map((action) => action.values), [{ active: "true" }, { active: "false" }]);
  page.close();
});
