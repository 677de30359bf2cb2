import assert from "node:assert/strict";
import { test } from "node:test";

import { click, keyDown } from "./helpers/gestures.mjs";
import { DEFAULT_APPEARANCE, loadPage, LOCAL_TOKEN } from "./helpers/page.mjs";

const SAVED_APPEARANCE = { ...DEFAULT_APPEARANCE, settings: { backgroundOpacity: 55, blurPx: 30, glassEnabled: true, version: 1 } };

async function dialog(options = {}) {
  const page = await loadPage({ role: "chrome", ...options });
  await page.mount();
  const root = page.shadow();
  const form = root.querySelector(".settings-form");
  const field = (name) => form.querySelector(`[name="${name}"]`);
  const open = async () => {
    page.dispatchNative("qiv-video-desktop-command", { token: LOCAL_TOKEN, command: "settings" });
    await page.clock.tick(0);
    await page.clock.frame();
  };
  const input = async (name, value) => {
    const element = field(name);
    if (element.type === "checkbox") element.checked = value;
    else element.value = String(value);
    element.dispatchEvent(new page.window.Event(element.tagName === "SELECT" ? "change" : "input", { bubbles: true }));
    await page.clock.tick(0);
  };
  const save = async () => {
    form.requestSubmit();
    await page.clock.tick(0);
    await page.clock.tick(0);
  };
  const status = () => {
    const element = root.querySelector(".settings-save-status");
    return element.hidden ? null : element.textContent;
  };
  const settingsReply = (state, settings) =>
    page.dispatchNative("qiv-video-desktop-download", { token: LOCAL_TOKEN, id: "settings", state, settings });
  const appearanceReply = (ok, settings = SAVED_APPEARANCE.settings) =>
    page.dispatchNative("qiv-video-desktop-appearance", { token: LOCAL_TOKEN, ok, appearance: { ...SAVED_APPEARANCE, settings } });
  const isOpen = () => root.querySelector(".settings-modal").classList.contains("open");
  return { page, root, form, field, open, input, save, status, settingsReply, appearanceReply, isOpen };
}

test("the native settings command opens the dialog filled from the injected values, focus on the glass switch", async () => {
  const d = await dialog({ settings: { concurrentFiles: 4, resume: false, retries: 2, threads: 8, version: 1 } });
  assert.equal(d.isOpen(), false);
  await d.open();
  assert.equal(d.isOpen(), true);
  assert.equal(d.root.querySelector(".settings-modal").getAttribute("aria-hidden"), "false");
  assert.equal(d.root.activeElement, d.field("glassEnabled"));
  assert.deepEqual(
    ["threads", "concurrentFiles", "retries"].map((name) => d.field(name).value).concat(d.field("resume").checked),
    ["8", "4", "2", false],
  );
  assert.equal(d.root.querySelector('.slider-value[data-for="backgroundOpacity"]').textContent, "55%");
  assert.equal(d.root.querySelector('.slider-value[data-for="blurPx"]').textContent, "30px");
  assert.equal(d.root.querySelector(".settings-version").textContent, "Version 1.9.8");
  assert.equal(d.page.actionsOf("chrome-overlay").at(-1).values.mode, "settings");
  d.page.close();
});

test("injected download settings fall back field by field, and a valid count the form lacks is kept", async () => {
  const cases = [
    { given: {}, form: ["4", "2", "5", true] },
    { given: { threads: 17, concurrent_files: 4, retries: "7", resume: "false" }, form: ["4", "4", "7", true] },
    { given: { threads: 3, concurrentFiles: 3, retries: 40, resume: false }, form: ["3", "2", "10", false] },
    { given: { threads: 2.5, retries: "x" }, form: ["4", "2", "5", true] },
  ];
  for (const { given, form } of cases) {
    const d = await dialog({ settings: given });
    await d.open();
    const seen = ["threads", "concurrentFiles", "retries"].map((name) => d.field(name).value).concat(d.field("resume").checked);
    assert.deepEqual(seen, form, JSON.stringify(given));
    d.page.close();
  }
});

test("a stored thread count the form does not offer is saved back unchanged", async () => {
  const d = await dialog({ settings: { concurrentFiles: 2, resume: true, retries: 5, threads: 3, version: 1 } });
  await d.open();
  const labels = Array.from(d.field("threads").options).map((option) => option.textContent);
  assert.deepEqual(labels, ["1 threads", "2 threads", "3 threads", "4 threads", "6 threads", "8 threads", "12 threads", "16 threads"]);
  await d.input("concurrentFiles", 4);
  await d.save();
  assert.deepEqual(d.page.actionsOf("settings").at(-1).values, { threads: "3", concurrentFiles: "4", retries: "5", resume: "true" });
  d.page.close();
});

test("the settings in force that a freshly loaded toolbar is sent replace the injected ones, saying nothing", async () => {
  // The injected values are those the window was built with; a save since then outdates them.
  const d = await dialog({ settings: { concurrentFiles: 2, resume: true, retries: 5, threads: 4, version: 1 } });
  d.settingsReply("settings", { concurrentFiles: 1, resume: false, retries: 3, threads: 8 });
  await d.page.clock.tick(0);
  await d.open();
  assert.deepEqual(
    ["threads", "concurrentFiles", "retries"].map((name) => d.field(name).value).concat(d.field("resume").checked),
    ["8", "1", "3", false],
  );
  assert.equal(d.status(), null);
  await d.save();
  assert.deepEqual(d.page.actionsOf("settings").at(-1).values, { threads: "8", concurrentFiles: "1", retries: "3", resume: "false" });
  d.page.close();
});

test("each opening starts at the top of the dialog", async () => {
  const d = await dialog();
  await d.open();
  const body = d.root.querySelector(".settings-body");
  body.scrollTop = 400;
  click(d.page.window, d.root.querySelector(".settings-close"));
  await d.page.clock.tick(0);
  assert.equal(d.isOpen(), false);
  await d.open();
  assert.equal(body.scrollTop, 0);
  d.page.close();
});

test("the sliders preview at once and closing without saving shows the saved look again", async () => {
  const d = await dialog();
  await d.open();
  const host = d.page.host();
  await d.input("backgroundOpacity", 80);
  await d.input("blurPx", 12);
  assert.equal(host.style.getPropertyValue("--glass-blur"), "12px");
  assert.equal(d.root.querySelector('.slider-value[data-for="backgroundOpacity"]').textContent, "80%");
  assert.deepEqual(d.page.actionsOf("appearance-preview").at(-1).values, { glassEnabled: "true", backgroundOpacity: "80", blurPx: "12" });
  await d.input("glassEnabled", false);
  assert.equal(d.field("blurPx").disabled, true);
  assert.equal(d.field("backgroundOpacity").disabled, true);

  keyDown(d.page.window, d.field("blurPx"), { key: "Escape" });
  await d.page.clock.tick(0);
  assert.equal(d.isOpen(), false);
  assert.equal(host.style.getPropertyValue("--glass-blur"), "30px");
  assert.deepEqual(d.page.actionsOf("appearance-preview").at(-1).values, { glassEnabled: "true", backgroundOpacity: "55", blurPx: "30" });
  assert.equal(d.page.actionsOf("chrome-overlay").at(-1).values.mode, "closed");
  await d.open();
  assert.equal(d.field("blurPx").value, "30", "each opening starts from the saved look");
  d.page.close();
});

test("an appearance event while the dialog is open sends the draft's preview to the content page again", async () => {
  const d = await dialog();
  await d.open();
  await d.input("blurPx", 0);
  const sent = d.page.actionsOf("appearance-preview").length;
  // The window got the focus back (a select's popup closed): the content page was reset to the
  // saved look by this event.
  d.page.dispatchNative("qiv-video-desktop-appearance", { token: LOCAL_TOKEN, appearance: SAVED_APPEARANCE });
  await d.page.settle();
  const previews = d.page.actionsOf("appearance-preview");
  assert.equal(previews.length, sent + 1);
  assert.deepEqual(previews.at(-1).values, { glassEnabled: "true", backgroundOpacity: "55", blurPx: "0" });
  assert.equal(d.field("blurPx").value, "0", "the slider keeps the draft");
  assert.equal(d.page.host().style.getPropertyValue("--glass-blur"), "0px");

  // Closed, the dialog has no draft to hold: the event alone decides.
  keyDown(d.page.window, d.field("blurPx"), { key: "Escape" });
  await d.page.settle();
  const closed = d.page.actionsOf("appearance-preview").length;
  d.page.dispatchNative("qiv-video-desktop-appearance", { token: LOCAL_TOKEN, appearance: SAVED_APPEARANCE });
  await d.page.settle();
  assert.equal(d.page.actionsOf("appearance-preview").length, closed);
  d.page.close();
});

test("save sends the download settings, then the appearance, and says saved only when both were", async () => {
  const saved = { concurrentFiles: 1, resume: true, retries: 0, threads: 1, version: 1 };
  const cases = [
    { name: "both saved, download first", answers: [["download", true], ["appearance", true]], status: [null, "Settings saved"] },
    { name: "both saved, appearance first", answers: [["appearance", true], ["download", true]], status: [null, "Settings saved"] },
    { name: "download failed", answers: [["appearance", true], ["download", false]], status: [null, "Download settings could not be saved"] },
    { name: "appearance failed", answers: [["download", true], ["appearance", false]], status: [null, "Appearance settings could not be saved"] },
    { name: "a failure shows at once", answers: [["download", false], ["appearance", true]], status: ["Download settings could not be saved", "Download settings could not be saved"] },
    { name: "both failed", answers: [["download", false], ["appearance", false]], status: ["Download settings could not be saved", "Settings could not be saved"] },
  ];
  for (const c of cases) {
    const d = await dialog();
    await d.open();
    await d.input("threads", 1);
    await d.input("concurrentFiles", 1);
    await d.input("retries", 0);
    await d.input("blurPx", 12);
    await d.save();
    const kinds = d.page.actions().map((action) => action.kind).filter((kind) => kind === "settings" || kind === "appearance-settings");
    assert.deepEqual(kinds, ["settings", "appearance-settings"], c.name);
    assert.deepEqual(d.page.actionsOf("settings")[0].values, { threads: "1", concurrentFiles: "1", retries: "0", resume: "true" });
    assert.deepEqual(d.page.actionsOf("appearance-settings")[0].values, { glassEnabled: "true", backgroundOpacity: "55", blurPx: "12" });
    const seen = [];
    for (const [which, ok] of c.answers) {
      if (which === "download") d.settingsReply(ok ? "settings" : "settings-failed", ok ? saved : { threads: 4, concurrentFiles: 2, retries: 5, resume: true });
      else d.appearanceReply(ok, ok ? { backgroundOpacity: 55, blurPx: 12, glassEnabled: true, version: 1 } : undefined);
      await d.page.clock.tick(0);
      seen.push(d.status());
    }
    assert.deepEqual(seen, c.status, c.name);
    // The user's values stay in the form whatever failed; the dialog stays open.
    assert.equal(d.isOpen(), true, c.name);
    assert.equal(d.field("threads").value, "1", c.name);
    assert.equal(d.field("blurPx").value, "12", c.name);
    d.page.close();
  }
});

test("the reset asks twice, gives up after 8 s, and shows a failure", async () => {
  const d = await dialog();
  await d.open();
  const button = d.root.querySelector(".reset-button");
  const label = () => button.querySelector(".reset-label").textContent;

  click(d.page.window, button, { trusted: false });
  assert.equal(label(), "Clear app data", "a script's click does nothing");
  click(d.page.window, button);
  assert.equal(label(), "Click again to clear");
  assert.equal(button.classList.contains("armed"), true);
  await d.page.clock.tick(8000);
  assert.equal(label(), "Clear app data");
  assert.deepEqual(d.page.actionsOf("reset-app-data"), []);

  click(d.page.window, button);
  click(d.page.window, button);
  await d.page.clock.tick(0);
  assert.equal(label(), "Clearing app data…");
  assert.equal(button.disabled, true);
  assert.equal(d.page.actionsOf("reset-app-data").length, 1);
  d.page.dispatchNative("qiv-video-desktop-reset", { token: LOCAL_TOKEN, ok: false });
  assert.equal(label(), "Clear app data");
  assert.equal(button.disabled, false);
  assert.equal(d.root.querySelector(".reset-status").textContent, "Some app data could not be cleared");

  // Closing while armed disarms at once.
  click(d.page.window, button);
  click(d.page.window, d.root.querySelector(".settings-close"));
  await d.page.clock.tick(0);
  assert.equal(d.isOpen(), false);
  assert.equal(label(), "Clear app data");
  await d.open();
  assert.equal(d.root.querySelector(".reset-status").textContent, "", "a new opening starts without the old failure");
  d.page.close();
});

test("the dialog closes by its button, its backdrop, Escape and the site link, and gives the focus back", async () => {
  const d = await dialog();
  const settingsButton = d.root.querySelector(".settings-button");
  const cases = [
    ["close button", () => click(d.page.window, d.root.querySelector(".settings-close"))],
    ["backdrop", () => click(d.page.window, d.root.querySelector(".settings-modal"))],
    ["escape", () => keyDown(d.page.window, d.field("glassEnabled"), { key: "Escape" })],
    ["site settings", () => click(d.page.window, d.root.querySelector(".settings-site-link"))],
  ];
  for (const [name, close] of cases) {
    settingsButton.focus();
    click(d.page.window, settingsButton);
    await d.page.clock.tick(0);
    await d.page.clock.frame();
    assert.equal(d.isOpen(), true, name);
    assert.equal(settingsButton.getAttribute("aria-expanded"), "true", name);
    close();
    await d.page.clock.tick(0);
    assert.equal(d.isOpen(), false, name);
    assert.equal(settingsButton.getAttribute("aria-expanded"), "false", name);
    assert.equal(d.root.activeElement, settingsButton, name);
  }
  // A click inside the card does not close it.
  await d.open();
  click(d.page.window, d.root.querySelector(".settings-title"));
  assert.equal(d.isOpen(), true);
  assert.deepEqual(d.page.actionsOf("chrome-command").at(-1).values, { command: "navigate", target: "/settings" });
  d.page.close();
});

test("a save answer that never comes shows the failure once the wait is over", async () => {
  const cases = [
    { name: "no download answer", answer: ["appearance", true], status: "Download settings could not be saved" },
    { name: "no appearance answer", answer: ["download", true], status: "Appearance settings could not be saved" },
    { name: "no answer at all", answer: null, status: "Settings could not be saved" },
  ];
  for (const c of cases) {
    const d = await dialog();
    await d.open();
    await d.save();
    if (c.answer?.[0] === "download") d.settingsReply("settings", { concurrentFiles: 2, resume: true, retries: 5, threads: 4, version: 1 });
    if (c.answer?.[0] === "appearance") d.appearanceReply(true);
    await d.page.clock.tick(9999);
    assert.equal(d.status(), null, c.name);
    await d.page.clock.tick(1);
    assert.equal(d.status(), c.status, c.name);
    d.page.close();
  }
  // Both answers in time: nothing changes when the wait would have ended.
  const d = await dialog();
  await d.open();
  await d.save();
  d.settingsReply("settings", { concurrentFiles: 2, resume: true, retries: 5, threads: 4, version: 1 });
  d.appearanceReply(true);
  await d.page.clock.tick(10000);
  assert.equal(d.status(), "Settings saved");
  d.page.close();
});
