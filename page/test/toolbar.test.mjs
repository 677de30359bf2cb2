import assert from "node:assert/strict";
import { test } from "node:test";

import { messages } from "../src/messages.js";
import { click, keyDown } from "./helpers/gestures.mjs";
import { loadPage, LOCAL_TOKEN } from "./helpers/page.mjs";

async function toolbar(options = {}) {
  const page = await loadPage({ role: "chrome", ...options });
  await page.mount();
  const root = page.shadow();
  const $ = (selector) => root.querySelector(selector);
  const settle = () => page.settle();
  const native = async (name, detail) => {
    page.dispatchNative(name, { token: LOCAL_TOKEN, ...detail });
    await settle();
  };
  const commands = () => page.actionsOf("chrome-command").map((action) => action.values);
  return { page, root, $, settle, native, commands };
}

function typeInto(window, input, text) {
  input.focus();
  input.value = text;
  input.dispatchEvent(new window.Event("input", { bubbles: true }));
}

function submit(window, form) {
  form.dispatchEvent(new window.Event("submit", { bubbles: true, cancelable: true }));
}

test("the bar's buttons send their commands", async () => {
  const { page, $, settle, commands } = await toolbar();
  const cases = [
    { selector: '[data-action="back"]', sent: { command: "back" } },
    { selector: '[data-action="forward"]', sent: { command: "forward" } },
    { selector: '[data-action="reload"]', sent: { command: "reload" } },
    { selector: ".brand", sent: { command: "navigate", target: "/" } },
  ];
  for (const item of cases) {
    click(page.window, $(item.selector));
    await settle();
    assert.deepEqual(commands().at(-1), item.sent, item.selector);
  }
  assert.equal($('[data-action="reload"]').classList.contains("spin"), true, "reload spins its icon");
  page.close();
});

test("a search goes to the site's search page and the field follows the content page", async () => {
  const { page, $, settle, native, commands } = await toolbar();
  const { window } = page;
  const input = $(".search-input");
  const form = $(".search-form");
  const cases = [
    { typed: "  harbour at dawn ", target: "/?search=harbour+at+dawn&page=1" },
    { typed: "a&b=c", target: "/?search=a%26b%3Dc&page=1" },
    { typed: "   ", target: "/" },
  ];
  for (const item of cases) {
    typeInto(window, input, item.typed);
    submit(window, form);
    await settle();
    assert.deepEqual(commands().at(-1), { command: "navigate", target: item.target }, JSON.stringify(item.typed));
    assert.notEqual(page.shadow().activeElement, input, "the field gives up the focus");
  }

  const states = [
    { href: "https://qiv.test/?search=tide&page=2", value: "tide" },
    { href: "https://qiv.test/tags_search?search=tide", value: "" },
    { href: "https://qiv.test/?search=%E6%B5%B7", value: "海" },
    { href: "https://elsewhere.example/?search=x", value: "海", name: "another origin changes nothing" },
  ];
  for (const item of states) {
    await native("qiv-video-desktop-content-state", { dark: false, href: item.href });
    assert.equal(input.value, item.value, item.name ?? item.href);
    assert.equal($(".search-clear").hidden, item.value === "", item.href);
    assert.equal(form.classList.contains("has-value"), item.value !== "", item.href);
  }
  // The field keeps what the user is typing.
  typeInto(window, input, "mine");
  await native("qiv-video-desktop-content-state", { dark: false, href: "https://qiv.test/?search=theirs" });
  assert.equal(input.value, "mine");

  // Escape empties a filled field, then leaves it; it closes nothing else.
  keyDown(window, input, { key: "Escape" });
  assert.equal(input.value, "");
  assert.equal(page.shadow().activeElement, input);
  keyDown(window, input, { key: "Escape" });
  assert.notEqual(page.shadow().activeElement, input);

  typeInto(window, input, "x");
  click(window, $(".search-clear"));
  assert.equal(input.value, "");
  assert.equal(page.shadow().activeElement, input);
  assert.equal($(".search-clear").hidden, true);
  page.close();
});

test("the search shortcuts and the native search command focus the field with its text selected", async () => {
  const cases = [
    { name: "Ctrl+K", act: (h) => keyDown(h.page.window, h.page.document.body, { key: "k", ctrlKey: true }), focused: true },
    { name: "Ctrl+F", act: (h) => keyDown(h.page.window, h.page.document.body, { key: "f", ctrlKey: true }), focused: true },
    { name: "Ctrl+Alt+K", act: (h) => keyDown(h.page.window, h.page.document.body, { key: "k", ctrlKey: true, altKey: true }), focused: false },
    { name: "K alone", act: (h) => keyDown(h.page.window, h.page.document.body, { key: "k" }), focused: false },
    { name: "command search", act: (h) => h.native("qiv-video-desktop-command", { command: "search" }), focused: true },
    { name: "another view's token", act: (h) => h.page.dispatchNative("qiv-video-desktop-command", { token: "0".repeat(32), command: "search" }), focused: false },
  ];
  for (const item of cases) {
    const harness = await toolbar();
    const input = harness.$(".search-input");
    input.value = "harbour";
    await item.act(harness);
    assert.equal(harness.page.shadow().activeElement === input, item.focused, item.name);
    if (item.focused) assert.deepEqual([input.selectionStart, input.selectionEnd], [0, 7], item.name);
    harness.page.close();
  }
});

test("the language menu opens from its button and keys, and a new language is stored and sent", async () => {
  const { page, $, settle, commands } = await toolbar();
  const { window } = page;
  const button = $(".language-button");
  const menu = $(".language-menu");
  const focused = () => page.shadow().activeElement?.dataset.locale ?? null;
  const options = Array.from(menu.querySelectorAll('[role="option"]'));
  assert.deepEqual(options.map((option) => [option.dataset.locale, option.lang, option.querySelector(".language-mark").textContent]), [
    ["en", "en", "EN"], ["zh-CN", "zh-CN", "简"], ["zh-TW", "zh-TW", "繁"], ["vi", "vi", "VI"], ["ja", "ja", "日"], ["ko", "ko", "한"],
  ]);
  assert.equal(button.getAttribute("aria-label"), "Language: English");
  assert.equal(menu.querySelector('[aria-selected="true"]').dataset.locale, "en");

  click(window, button);
  await page.clock.frame();
  await settle();
  assert.equal(button.getAttribute("aria-expanded"), "true");
  assert.equal(focused(), "en");
  assert.deepEqual(page.actionsOf("chrome-overlay").at(-1).values, { mode: "menu" });
  const keys = [["ArrowUp", "ko"], ["ArrowDown", "en"], ["ArrowDown", "zh-CN"], ["End", "ko"], ["Home", "en"]];
  for (const [key, expected] of keys) {
    keyDown(window, page.shadow().activeElement, { key });
    assert.equal(focused(), expected, key);
  }
  keyDown(window, page.shadow().activeElement, { key: "Escape" });
  await settle();
  assert.equal(button.getAttribute("aria-expanded"), "false");
  assert.equal(page.shadow().activeElement, button);
  assert.deepEqual(page.actionsOf("chrome-overlay").at(-1).values, { mode: "closed" });

  // ArrowDown on the button and the Ctrl+Shift+L shortcut open it too.
  keyDown(window, button, { key: "ArrowDown" });
  await page.clock.frame();
  assert.equal(focused(), "en");
  keyDown(window, page.shadow().activeElement, { key: "Tab" });
  keyDown(window, page.document.body, { key: "L", ctrlKey: true, shiftKey: true });
  await page.clock.frame();
  assert.equal(button.getAttribute("aria-expanded"), "true");

  // The language in use only closes the menu; another one is stored and sent.
  click(window, options[0]);
  await settle();
  assert.equal(button.getAttribute("aria-expanded"), "false");
  assert.deepEqual(commands(), []);
  click(window, button);
  click(window, options[4]);
  await settle();
  assert.deepEqual(commands(), [{ command: "locale", value: "ja" }]);
  assert.equal(window.localStorage.getItem("qiv.desktop.locale"), "ja");
  page.close();
});

test("the bar speaks the document's language", async () => {
  const { page, $ } = await toolbar({ storage: { "qiv.desktop.locale": "ja" } });
  const ja = messages.ja;
  assert.equal($(".language-button").getAttribute("aria-label"), `${ja.language}: 日本語`);
  assert.equal($(".search-input").placeholder, ja.search);
  assert.equal($(".search-hint").textContent, "Ctrl K");
  assert.equal($(".settings-button").getAttribute("aria-label"), ja.settings);
  assert.equal($(".theme-button").title, ja.theme);
  assert.equal($('.language-option[aria-selected="true"]').dataset.locale, "ja");
  page.close();
});

test("the theme button flips the document's theme at once and asks native code for it", async () => {
  const { page, $, settle, commands, native } = await toolbar();
  const root = page.document.documentElement;
  click(page.window, $(".theme-button"));
  await settle();
  assert.equal(root.classList.contains("dark"), true);
  assert.equal(page.host().classList.contains("theme-dark"), true);
  assert.equal(page.window.localStorage.getItem("darkMode"), "true");
  assert.deepEqual(commands(), [{ command: "theme", value: "true" }]);
  assert.equal(page.actionsOf("chrome-state").at(-1).values.theme, "dark");
  // The site's answer decides.
  await native("qiv-video-desktop-content-state", { dark: false, href: "https://qiv.test/" });
  assert.equal(root.classList.contains("dark"), false);
  click(page.window, $(".theme-button"));
  await settle();
  assert.deepEqual(commands().at(-1), { command: "theme", value: "true" });
  page.close();
});

test("the sign-in chip shows each sign-in state and hides itself after the final ones", async () => {
  const { page, $, native } = await toolbar();
  const chip = $(".auth-chip");
  const look = () => (chip.hidden ? null : [chip.dataset.state, chip.textContent, chip.title]);
  const en = messages.en;
  assert.equal(look(), null);
  await native("qiv-video-desktop-auth", { state: "opening" });
  assert.deepEqual(look(), ["opening", en.authOpening, en.authOpening]);
  await native("qiv-video-desktop-auth", { state: "nonsense" });
  assert.deepEqual(look(), ["opening", en.authOpening, en.authOpening], "an unknown state is ignored");
  await native("qiv-video-desktop-auth", { state: "waiting" });
  await page.clock.tick(60000);
  assert.deepEqual(look(), ["waiting", en.authWaiting, en.authWaiting], "waiting stays");

  await native("qiv-video-desktop-auth", { state: "failed" });
  await page.clock.tick(4000);
  await native("qiv-video-desktop-auth", { state: "opening" });
  await page.clock.tick(2000);
  assert.deepEqual(look(), ["opening", en.authOpening, en.authOpening], "a new state cancels the pending hide");
  await native("qiv-video-desktop-auth", { state: "complete" });
  await page.clock.tick(2399);
  assert.deepEqual(look(), ["complete", en.authComplete, en.authComplete]);
  await page.clock.tick(1);
  assert.equal(look(), null);
  assert.equal(chip.dataset.state, "idle");
  await native("qiv-video-desktop-auth", { state: "failed" });
  await page.clock.tick(4999);
  assert.notEqual(look(), null);
  await page.clock.tick(1);
  assert.equal(look(), null);
  page.close();
});

test("the update chip shows while an offer exists, with the percent while it downloads", async () => {
  const { page, $, native } = await toolbar();
  const chip = $(".update-chip");
  const look = () => (chip.hidden ? null : [chip.textContent, chip.getAttribute("aria-label"), chip.classList.contains("mandatory")]);
  const offer = { version: "2.0.0", size: 1000, notes: "", mandatory: false };
  const cases = [
    { detail: { state: "checking" }, look: null },
    { detail: { state: "available", offer }, look: ["Update", "Version 2.0.0 is available", false] },
    { detail: { state: "downloading", offer, received: 456 }, look: ["45%", "Version 2.0.0 is available", false] },
    { detail: { state: "downloading", offer, received: 5000 }, look: ["100%", "Version 2.0.0 is available", false] },
    { detail: { state: "downloading", offer: { ...offer, size: 0 }, received: 5 }, look: ["0%", "Version 2.0.0 is available", false] },
    { detail: { state: "available", offer: { ...offer, mandatory: true } }, look: ["Update required", "Version 2.0.0 is available", true] },
    { detail: { state: 7, offer }, look: ["Update required", "Version 2.0.0 is available", true], name: "a state that is no string is ignored" },
    { detail: { state: "available", offer: { version: 2 } }, look: null, name: "an offer without a text version is none" },
  ];
  for (const item of cases) {
    await native("qiv-video-desktop-update", item.detail);
    assert.deepEqual(look(), item.look, item.name ?? JSON.stringify(item.detail));
  }
  page.close();
});

test("the sidebar layout follows the stored choice, else the window's width", async () => {
  const cases = [
    { name: "no choice, wide", storage: {}, widths: [[1400, "expanded"]] },
    { name: "no choice, narrow then wide", storage: {}, widths: [[1100, "collapsed"], [1200, "expanded"]] },
    { name: "collapsed by choice", storage: { "qiv.desktop.sidebar.collapsed": "true" }, widths: [[1400, "collapsed"], [2000, "collapsed"]] },
    { name: "expanded by choice", storage: { "qiv.desktop.sidebar.collapsed": "false" }, widths: [[900, "expanded"]] },
    { name: "an unreadable choice", storage: { "qiv.desktop.sidebar.collapsed": "yes" }, widths: [[1000, "collapsed"]] },
  ];
  for (const item of cases) {
    const page = await loadPage({
      role: "chrome",
      storage: item.storage,
      beforeScript(window) {
        Object.defineProperty(window, "innerWidth", { configurable: true, writable: true, value: item.widths[0][0] });
      },
    });
    await page.mount();
    const layouts = [];
    for (const [width, layout] of item.widths) {
      page.window.innerWidth = width;
      page.window.dispatchEvent(new page.window.Event("resize"));
      await page.clock.tick(0);
      layouts.push(layout);
      assert.equal(page.actionsOf("chrome-state").at(-1).values.layout, layout, `${item.name} at ${width}`);
    }
    const sent = page.actionsOf("chrome-state").map((action) => action.values.layout);
    assert.deepEqual(sent, [...new Set(layouts)], `${item.name}: one report per change`);
    assert.deepEqual(page.actionsOf("chrome-state")[0].keys, ["__qiv_action", "token", "theme", "layout", "reduceTransparency", "increaseContrast", "reduceMotion"]);
    page.close();
  }

  // The sidebar's toggle, seen from the toolbar as a storage event.
  const page = await loadPage({ role: "chrome" });
  await page.mount();
  page.window.localStorage.setItem("qiv.desktop.sidebar.collapsed", "true");
  page.window.dispatchEvent(new page.window.StorageEvent("storage", { key: "qiv.desktop.sidebar.collapsed", newValue: "true" }));
  await page.clock.tick(0);
  assert.equal(page.actionsOf("chrome-state").at(-1).values.layout, "collapsed");
  page.close();

  // The toggle's storage event never arrives: the theme button's report still carries the
  // stored choice instead of taking the sidebar back to the old layout.
  const missed = await toolbar({
    beforeScript(window) {
      Object.defineProperty(window, "innerWidth", { configurable: true, writable: true, value: 1400 });
    },
  });
  assert.equal(missed.page.actionsOf("chrome-state").at(-1).values.layout, "expanded");
  missed.page.window.localStorage.setItem("qiv.desktop.sidebar.collapsed", "true");
  click(missed.page.window, missed.$(".theme-button"));
  await missed.settle();
  assert.equal(missed.page.actionsOf("chrome-state").at(-1).values.theme, "dark");
  assert.equal(missed.page.actionsOf("chrome-state").at(-1).values.layout, "collapsed");
  missed.page.close();
});

test("one transient surface at a time; the settings dialog closes the others", async () => {
  const { page, $, settle } = await toolbar();
  const { window } = page;
  const reports = () => page.actionsOf("chrome-overlay").map((action) => action.values.mode);
  click(window, $(".download-button"));
  await settle();
  click(window, $(".language-button"));
  await settle();
  assert.equal($(".downloads-panel").classList.contains("open"), false, "the menu closed the panel");
  assert.equal($(".download-button").getAttribute("aria-expanded"), "false");
  click(window, $(".language-button"));
  await settle();
  assert.deepEqual(reports(), ["downloads", "menu", "closed"]);

  click(window, $(".download-button"));
  await settle();
  click(window, $(".settings-button"));
  await settle();
  assert.equal($(".downloads-panel").classList.contains("open"), false, "the dialog closed the panel");
  page.dispatchNative("qiv-video-desktop-command", { token: LOCAL_TOKEN, command: "settings" });
  await settle();
  assert.deepEqual(reports(), ["downloads", "menu", "closed", "downloads", "settings"]);
  const others = page.actions().filter((action) => !["chrome-overlay", "chrome-state", "local-ready"].includes(action.kind));
  assert.deepEqual(others.map((action) => action.kind), ["appearance-preview"], "opening reports the look it shows");
  page.close();
});

test("the bar asks the shell to move or maximize the window from its empty parts only", async () => {
  const posted = [];
  const page = await loadPage({
    role: "chrome",
    beforeScript(window) {
      window.webkit = { messageHandlers: { qivWindow: { postMessage: (message) => posted.push(message) } } };
    },
  });
  await page.mount();
  const { window } = page;
  const root = page.shadow();
  const press = (element, init = {}) => {
    element.dispatchEvent(new window.MouseEvent("mousedown", { bubbles: true, composed: true, button: 0, detail: 1, ...init }));
  };
  press(root.querySelector(".bar"));
  press(root.querySelector(".bar"), { button: 2 });
  press(root.querySelector(".search-input"));
  press(root.querySelector('[data-action="back"] svg'));
  press(root.querySelector(".actions"));
  root.querySelector(".bar").dispatchEvent(new window.MouseEvent("dblclick", { bubbles: true, composed: true, button: 0 }));
  root.querySelector(".language-button").dispatchEvent(new window.MouseEvent("dblclick", { bubbles: true, composed: true, button: 0 }));
  assert.deepEqual(posted, ["start-dragging", "start-dragging", "toggle-maximize"]);
  assert.equal(root.querySelector(".bar").dataset.windowDrag, "deep");
  page.close();
});
