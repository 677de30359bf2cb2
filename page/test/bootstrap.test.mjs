import assert from "node:assert/strict";
import { test } from "node:test";

import { click } from "./helpers/gestures.mjs";

import {
  builtPage,
  CONTENT_TOKEN,
  fillPlaceholders,
  flushMicrotasks,
  LOCAL_TOKEN,
  loadPage,
  PUBLIC_ORIGIN,
  USER_CENTER_ORIGIN,
} from "./helpers/page.mjs";

const SITE = `<!doctype html><html><head></head><body><main>video</main></body></html>`;

test("the content role does nothing off the public origin", async () => {
  for (const url of [`${USER_CENTER_ORIGIN}/auth/native-session`, "about:blank", "https://other.example/"]) {
    let added = 0;
    const page = await loadPage({
      role: "content",
      url,
      html: SITE,
      beforeScript(window) {
        const add = window.EventTarget.prototype.addEventListener;
        window.EventTarget.prototype.addEventListener = function counted(...args) {
          added += 1;
          return add.apply(this, args);
        };
      },
    });
    await page.mount();
    page.dispatchNative("bemtaro:page-error", { status: 404 });
    await page.clock.tick(60000);
    assert.equal(page.host(), null, url);
    assert.equal(page.document.documentElement.className, "", url);
    assert.equal(page.document.getElementById("qiv-desktop-layout-style"), null, url);
    assert.deepEqual(page.actions(), [], url);
    assert.equal(added, 0, url);
  }
});

test("an unknown role and a sub-frame start nothing", async () => {
  const unknown = await loadPage({ role: "toolbar", url: `${PUBLIC_ORIGIN}/`, html: SITE });
  await unknown.mount();
  assert.equal(unknown.host(), null);
  assert.deepEqual(unknown.actions(), []);

  const page = await loadPage({ role: "chrome" });
  await page.mount();
  const { script } = await builtPage();
  const frame = page.document.createElement("iframe");
  page.document.body.appendChild(frame);
  frame.contentWindow.eval(
    fillPlaceholders(script, { token: LOCAL_TOKEN, settings: {}, version: "1.9.8", appearance: {}, role: "chrome" }),
  );
  await page.clock.tick(1000);
  assert.equal(frame.contentWindow.document.getElementById("qiv-desktop-chrome"), null);
});

test("each role mounts once, with its role class, and the local roles announce it", async () => {
  const cases = [
    { role: "content", hostClass: "role-content", localReady: 0 },
    { role: "chrome", hostClass: "role-chrome", localReady: 1 },
    { role: "sidebar", hostClass: "role-sidebar", localReady: 1 },
  ];
  for (const item of cases) {
    const page = await loadPage({ role: item.role, html: SITE });
    await page.clock.frame();
    await page.clock.frame();
    await page.clock.tick(0);
    assert.ok(page.host(), `${item.role} mounted by the second frame`);
    await page.clock.tick(250);
    assert.equal(page.document.querySelectorAll("qiv-desktop-chrome").length, 1, item.role);
    assert.equal(page.document.body.firstElementChild, page.host(), item.role);
    assert.ok(page.host().classList.contains(item.hostClass), item.role);
    assert.equal(page.actionsOf("local-ready").length, item.localReady, item.role);
    for (const action of page.actions()) {
      assert.equal(action.token, item.role === "content" ? CONTENT_TOKEN : LOCAL_TOKEN);
    }
  }
});

test("a document that already holds the host element is not mounted again", async () => {
  const page = await loadPage({
    role: "chrome",
    html: '<!doctype html><html><head></head><body><div id="qiv-desktop-chrome"></div></body></html>',
  });
  await page.mount();
  assert.equal(page.document.querySelectorAll("#qiv-desktop-chrome").length, 1);
  assert.equal(page.shadow(), undefined);
  assert.deepEqual(page.actions(), []);
});

test("a hidden view still mounts through the timer when frames never come", async () => {
  const page = await loadPage({ role: "sidebar" });
  await page.clock.tick(249);
  assert.equal(page.host(), null);
  await page.clock.tick(1);
  assert.ok(page.host());
});

// The queue and the URL form, driven through the content page's own reports.
test("actions leave one per task; a waiting state report is replaced by its newer copy", async () => {
  const page = await loadPage({ role: "content", html: SITE });
  await page.mount();
  page.log.length = 0;
  const { history } = page.window;
  // A route change sends content-state: the first leaves at once, the page error waits behind
  // it, and of the two later states only the newest is sent, after the command.
  history.pushState({}, "", "/a");
  page.dispatchNative("bemtaro:page-error", {});
  history.pushState({}, "", "/b");
  history.pushState({}, "", "/c?x=1#y");
  assert.deepEqual(page.actions().map((action) => action.kind), ["content-state"]);
  await page.clock.tick(0);
  assert.deepEqual(
    page.actions().map((action) => [action.kind, action.values]),
    [
      ["content-state", { dark: "false", target: "/a" }],
      ["page-error", { status: "500" }],
      ["content-state", { dark: "false", target: "/c?x=1#y" }],
    ],
  );
});

// Answers the reports of the mount one by one, each on the answer to the one before.
async function answerUntilIdle(page) {
  for (let sent = -1; sent !== page.actions().length; ) {
    sent = page.actions().length;
    page.answerAction();
    await page.clock.tick(0);
  }
}

test("an action leaves once native code has answered the last one, or after the answer's time-out", async () => {
  const page = await loadPage({ role: "chrome", answerActions: false });
  await page.mount();
  // The reports of the mount leave one by one, each on the answer to the one before.
  await answerUntilIdle(page);
  assert.ok(page.actions().length >= 2);
  const root = page.shadow();
  const commands = () => page.actionsOf("chrome-command").map((action) => action.values.command);
  for (const action of ["back", "forward", "reload"]) click(page.window, root.querySelector(`[data-action="${action}"]`));
  await page.clock.tick(0);
  assert.deepEqual(commands(), ["back"], "the others wait for the answer");
  // An answer with another view's token is no answer.
  page.dispatchNative("qiv-video-desktop-action-decided", { token: "someone-else" });
  await page.clock.tick(0);
  assert.deepEqual(commands(), ["back"]);
  page.answerAction();
  await page.clock.tick(0);
  assert.deepEqual(commands(), ["back", "forward"]);
  // No answer comes: the last one leaves after the time-out, and a late answer sends nothing twice.
  await page.clock.tick(499);
  assert.deepEqual(commands(), ["back", "forward"]);
  await page.clock.tick(1);
  assert.deepEqual(commands(), ["back", "forward", "reload"]);
  page.answerAction();
  page.answerAction();
  await page.clock.tick(1000);
  assert.deepEqual(commands(), ["back", "forward", "reload"]);
  // Idle again: the next action leaves at once.
  click(page.window, root.querySelector('[data-action="back"]'));
  assert.deepEqual(commands(), ["back", "forward", "reload", "back"]);
  page.close();
});

test("only the answer that echoes the id of the action in flight sends the next one", async () => {
  const page = await loadPage({ role: "chrome", answerActions: false });
  await page.mount();
  await answerUntilIdle(page);
  const root = page.shadow();
  const commands = () => page.actionsOf("chrome-command");
  for (const action of ["back", "forward"]) click(page.window, root.querySelector(`[data-action="${action}"]`));
  await page.clock.tick(0);
  assert.equal(commands().length, 1, "the second waits for the answer to the first");
  const inFlight = commands()[0].id;
  assert.match(inFlight, /^[0-9a-f]{16}$/);
  const ids = new Set(page.actions().map((action) => action.id));
  assert.equal(ids.size, page.actions().length, "each action carries an id of its own");
  const foreign = [
    { name: "a frame's action, answered with its own id", detail: { token: LOCAL_TOKEN, id: "0123456789abcdef" } },
    { name: "an answer with no id", detail: { token: LOCAL_TOKEN } },
    { name: "an id that is no string", detail: { token: LOCAL_TOKEN, id: 7 } },
    { name: "the id with another view's token", detail: { token: "someone-else", id: inFlight } },
  ];
  for (const item of foreign) {
    page.dispatchNative("qiv-video-desktop-action-decided", item.detail);
    await page.clock.tick(0);
    assert.equal(commands().length, 1, item.name);
  }
  page.answerAction(inFlight);
  await page.clock.tick(0);
  assert.deepEqual(commands().map((action) => action.values.command), ["back", "forward"]);
  // The answer to an action already answered releases nothing more.
  click(page.window, root.querySelector('[data-action="reload"]'));
  page.answerAction(inFlight);
  await page.clock.tick(0);
  assert.equal(commands().length, 2);
  page.close();
});

test("actions wait while the document is being navigated away, until it turns out to stay", async () => {
  const page = await loadPage({ role: "chrome" });
  await page.mount();
  const root = page.shadow();
  const commands = () => page.actionsOf("chrome-command").map((action) => action.values.command);
  const back = () => click(page.window, root.querySelector('[data-action="back"]'));
  page.window.dispatchEvent(new page.window.Event("beforeunload"));
  back();
  await page.clock.tick(2999);
  assert.deepEqual(commands(), [], "an action would stop the load under way");
  await page.clock.tick(1);
  assert.deepEqual(commands(), ["back"], "the document stayed (a download, a failed load)");
  // Back from the back-forward cache, the queue goes on at once.
  page.window.dispatchEvent(new page.window.Event("beforeunload"));
  back();
  back();
  await page.clock.tick(100);
  assert.deepEqual(commands(), ["back"]);
  page.window.dispatchEvent(new page.window.PageTransitionEvent("pageshow", { persisted: true }));
  await page.clock.tick(0);
  assert.deepEqual(commands(), ["back", "back", "back"]);
  page.close();
});

test("commands are never dropped and keep their order", async () => {
  const page = await loadPage({ role: "chrome" });
  await page.mount();
  page.log.length = 0;
  const root = page.shadow();
  // Three commands within one task.
  for (const action of ["back", "forward", "back"]) click(page.window, root.querySelector(`[data-action="${action}"]`));
  assert.equal(page.actions().length, 1);
  await page.clock.runNextTask();
  assert.equal(page.actions().length, 2);
  await page.clock.runNextTask();
  assert.equal(page.actions().length, 3);
  assert.deepEqual(
    page.actions().map((action) => [action.kind, action.values.command]),
    [
      ["chrome-command", "back"],
      ["chrome-command", "forward"],
      ["chrome-command", "back"],
    ],
  );
});

test("action URLs carry the kind and token first and drop values that are not sendable", async () => {
  const page = await loadPage({ role: "content", html: SITE, url: `${PUBLIC_ORIGIN}/watch?v=a+b&t=0` });
  await page.mount();
  const [state] = page.actionsOf("content-state");
  assert.deepEqual(state.keys, ["__qiv_action", "token", "dark", "target"]);
  assert.ok(state.href.startsWith("https://qiv-video.localhost/?__qiv_action=content-state&token="));
  assert.equal(state.values.target, "/watch?v=a+b&t=0");
  assert.match(state.href, /target=%2Fwatch%3Fv%3Da%2Bb%26t%3D0/);
});

test("native events count only with the view's own token and the fields they need", async () => {
  const page = await loadPage({ role: "sidebar" });
  await page.mount();
  const root = page.document.documentElement;
  const cases = [
    { detail: { token: CONTENT_TOKEN, dark: true }, dark: false, name: "another view's token" },
    { detail: { dark: true }, dark: false, name: "no token" },
    { detail: { token: LOCAL_TOKEN, dark: "true" }, dark: false, name: "dark as text" },
    { detail: null, dark: false, name: "no detail" },
    { detail: { token: LOCAL_TOKEN, dark: true }, dark: true, name: "own token" },
    { detail: { token: LOCAL_TOKEN, dark: false, href: 42 }, dark: false, name: "a non-string href is ignored" },
  ];
  for (const item of cases) {
    page.dispatchNative("qiv-video-desktop-content-state", item.detail);
    await flushMicrotasks();
    assert.equal(root.classList.contains("dark"), item.dark, item.name);
    assert.equal(page.host().classList.contains("theme-dark"), item.dark, item.name);
  }
  // A plain Event with the right name carries no detail and changes nothing.
  root.classList.remove("dark");
  const plain = new page.window.Event("qiv-video-desktop-content-state");
  plain.detail = { token: LOCAL_TOKEN, dark: true };
  page.window.dispatchEvent(plain);
  assert.equal(root.classList.contains("dark"), false);
});

test("an empty token, from a failed fill, accepts no event", async () => {
  const page = await loadPage({ role: "sidebar", token: "" });
  await page.mount();
  page.dispatchNative("qiv-video-desktop-content-state", { token: "", dark: true });
  assert.equal(page.document.documentElement.classList.contains("dark"), false);
});
