import assert from "node:assert/strict";
import { test } from "node:test";

import { click } from "./helpers/gestures.mjs";
import { loadPage, LOCAL_TOKEN } from "./helpers/page.mjs";

async function toolbar() {
  const page = await loadPage({ role: "chrome" });
  await page.mount();
  // jsdom does not lay out, so it has no scrolling; record what the page scrolls into view.
  page.scrolled = [];
  page.window.HTMLElement.prototype.scrollIntoView = function record(options) {
    page.scrolled.push(`${this.className} ${options && options.block}`);
  };
  const root = page.shadow();
  const $ = (selector) => root.querySelector(selector);
  const native = async (detail) => {
    page.dispatchNative("qiv-video-desktop-update", { token: LOCAL_TOKEN, ...detail });
    await page.settle();
  };
  return { page, $, native };
}

const offer = { version: "1.9.9", size: 2 * 1024 * 1024, notes: "Faster downloads.\nFixes.", mandatory: false };

test("the update section draws each state the native event reports", async () => {
  const { page, $, native } = await toolbar();
  const shown = (selector) => !$(selector).hidden;
  const look = () => ({
    status: $(".update-status").textContent,
    buttons: [".update-check", ".update-install", ".update-cancel"].filter(shown),
    checkDisabled: $(".update-check").disabled,
    progress: shown(".update-progress") ? $(".update-progress-bar").style.width : null,
    notes: shown(".update-notes") ? $(".update-notes").textContent : null,
    website: shown(".update-website"),
    detail: shown(".update-detail"),
  });
  const base = { checkDisabled: false, progress: null, notes: null, website: false, detail: false };
  const cases = [
    { detail: { state: "idle" }, look: { ...base, status: "Check whether a newer version of Qiv Video is available.", buttons: [".update-check"] } },
    { detail: { state: "checking" }, look: { ...base, status: "Checking for updates…", buttons: [".update-check"], checkDisabled: true } },
    { detail: { state: "up_to_date" }, look: { ...base, status: "Qiv Video is up to date.", buttons: [".update-check"] } },
    { detail: { state: "available", offer }, look: { ...base, status: "Version 1.9.9 is available · 2 MB", buttons: [".update-install"], notes: offer.notes, detail: true } },
    { detail: { state: "available", offer: { ...offer, mandatory: true, notes: "" } },
      look: { ...base, status: "Version 1.9.9 is required to keep using the app · 2 MB", buttons: [".update-install"] } },
    { detail: { state: "available" }, look: { ...base, status: "Qiv Video is up to date.", buttons: [".update-check"] }, name: "available without an offer" },
    { detail: { state: "downloading", offer, received: offer.size / 4 },
      look: { ...base, status: "Downloading the update… 25%", buttons: [".update-cancel"], progress: "25%", notes: offer.notes, detail: true } },
    { detail: { state: "downloading", offer: { ...offer, size: 0, notes: "" }, received: 9 },
      look: { ...base, status: "Downloading the update… 0%", buttons: [".update-cancel"], progress: "0%", detail: true } },
    { detail: { state: "installing", offer }, look: { ...base, status: "Installing the update…", buttons: [], notes: offer.notes, detail: true } },
    { detail: { state: "restarting", offer }, look: { ...base, status: "Restarting Qiv Video…", buttons: [], notes: offer.notes, detail: true } },
    { detail: { state: "failed", error: "invalid_response", offer },
      look: { ...base, status: "Couldn't check for updates. Check your connection and try again.", buttons: [".update-check"] } },
    { detail: { state: "failed", error: "checksum_mismatch", offer },
      look: { ...base, status: "The download didn't match its SHA-256 checksum and was discarded. Try again.", buttons: [".update-install"], notes: offer.notes, website: true, detail: true } },
    { detail: { state: "failed", error: "not_writable" },
      look: { ...base, status: "Qiv Video can't replace itself in this folder. Download the new version from the website.", buttons: [".update-check"], website: true, detail: true } },
    { detail: { state: "failed", error: "signature_invalid", offer: { ...offer, notes: "" } },
      look: { ...base, status: "The update couldn't be installed. Try again, or download it from the website.", buttons: [".update-install"], website: true, detail: true } },
    { detail: { state: "failed", error: "storage_failed", offer: { ...offer, notes: "" } },
      look: { ...base, status: "The update couldn't be downloaded. Check your connection and try again.", buttons: [".update-install"], website: true, detail: true } },
  ];
  for (const item of cases) {
    await native(item.detail);
    assert.deepEqual(look(), item.look, item.name ?? JSON.stringify(item.detail));
    assert.equal($(".updates-section").dataset.state, item.detail.state);
  }
  assert.match($(".update-title").textContent, /^Current version \d+\.\d+\.\d+$/);
  assert.equal($("#settings-updates-title").textContent, "Updates");
  // An event whose state is no text changes nothing.
  await native({ state: 5 });
  assert.equal($(".updates-section").dataset.state, "failed");
  page.close();
});

test("the section's buttons send the update commands", async () => {
  const { page, $, native } = await toolbar();
  const cases = [
    { detail: { state: "idle" }, button: ".update-check", action: ["app-update", { command: "check" }] },
    { detail: { state: "available", offer }, button: ".update-install", action: ["app-update", { command: "install" }] },
    { detail: { state: "downloading", offer, received: 1 }, button: ".update-cancel", action: ["app-update", { command: "cancel" }] },
    { detail: { state: "failed", error: "install_failed", offer }, button: ".update-website",
      action: ["chrome-command", { command: "navigate", target: "/mobile-app-download" }] },
  ];
  for (const item of cases) {
    await native(item.detail);
    click(page.window, $(item.button));
    await page.settle();
    const [kind, values] = item.action;
    assert.deepEqual(page.actionsOf(kind).at(-1)?.values, values, item.button);
  }
  page.close();
});

test("release notes are shown as text, never as markup", async () => {
  const { page, $, native } = await toolbar();
  await native({ state: "available", offer: { ...offer, notes: "<img src=x onerror=alert(1)>" } });
  assert.equal($(".update-notes").textContent, "<img src=x onerror=alert(1)>");
  assert.equal($(".update-notes").querySelector("img"), null);
  page.close();
});

test("a mandatory offer opens the dialog at the install button once per version", async () => {
  const { page, $, native } = await toolbar();
  const open = () => $(".settings-modal").classList.contains("open");
  const focused = () => page.shadow().activeElement;
  const required = { ...offer, mandatory: true };
  await native({ state: "available", offer: required });
  await page.clock.frame();
  assert.equal(open(), true);
  assert.equal(focused(), $(".update-install"));
  assert.deepEqual(page.scrolled, ["settings-section updates-section nearest"]);

  click(page.window, $(".settings-close"));
  await page.settle();
  assert.equal(open(), false);
  await native({ state: "available", offer: required });
  assert.equal(open(), false, "the same version does not open it again");
  await native({ state: "available", offer: { ...offer, mandatory: false, version: "2.0.0" } });
  assert.equal(open(), false, "an optional offer never opens it");
  await native({ state: "available", offer: { ...required, version: "2.0.0" } });
  assert.equal(open(), true, "a newer required version opens it");
  page.close();
});

test("the chip opens the dialog at its update section, with a warning while downloads run", async () => {
  const { page, $, native } = await toolbar();
  page.dispatchNative("qiv-video-desktop-download", {
    token: LOCAL_TOKEN, id: "d1", state: "downloading", filename: "a.mp4", downloaded: 1, total: 10, speed: 1,
    threads: 1, activeThreads: 1, retries: 0, maxRetries: 5, resumable: false, resumedBytes: 0, segmentsCompleted: 0, segmentsTotal: 0,
  });
  await native({ state: "available", offer });
  assert.equal($(".update-warning").hidden, false);
  assert.equal($(".update-warning").textContent, "Installing restarts the app and stops the downloads in progress.");
  click(page.window, $(".update-chip"));
  await page.clock.frame();
  assert.equal($(".settings-modal").classList.contains("open"), true);
  assert.equal(page.shadow().activeElement, $(".update-install"));
  await page.settle();
  assert.equal(page.actionsOf("chrome-overlay").at(-1)?.values.mode, "settings");
  page.close();
});

test("the focus stays on the section's buttons as the states hide and show them", async () => {
  const downloading = { state: "downloading", offer, received: 1 };
  const installing = { state: "installing", offer };
  const opened = { state: "opened", offer };
  // Each case opens the dialog, puts the focus on `start`, then takes its steps: an update event
  // (`detail`) or what the user or the web view does meanwhile (`act`). `focus` is the control that
  // holds the focus after the step; null: none of the section's live buttons does.
  const cases = [
    { name: "Return on Install, then on Cancel", first: { state: "available", offer }, start: ".update-install", steps: [
      { detail: downloading, focus: ".update-cancel" },
      { detail: { ...downloading, received: 2 }, focus: ".update-cancel" },
      { detail: { state: "available", offer }, focus: ".update-install" },
    ] },
    { name: "installing has no live button; the next state's button takes the focus", first: { state: "available", offer }, start: ".update-install", steps: [
      { detail: downloading, focus: ".update-cancel" },
      { detail: installing, focus: null },
      { detail: opened, focus: ".update-check" },
    ] },
    { name: "the web view drops the focus of the hidden button", first: { state: "available", offer }, start: ".update-install", steps: [
      { detail: downloading, focus: ".update-cancel" },
      { detail: installing, focus: null },
      { act: "blur", focus: null },
      { detail: { state: "failed", error: "install_failed", offer }, focus: ".update-install" },
    ] },
    { name: "a check disables its button until it ends", first: { state: "idle" }, start: ".update-check", steps: [
      { detail: { state: "checking" }, focus: null },
      { detail: { state: "failed", error: "check_failed" }, focus: ".update-check" },
    ] },
    { name: "the focus moved elsewhere meanwhile", first: { state: "available", offer }, start: ".update-install", steps: [
      { detail: installing, focus: null },
      { act: ".settings-close", focus: ".settings-close" },
      { detail: opened, focus: ".settings-close" },
    ] },
    { name: "the focus was never on the section", first: { state: "available", offer }, start: ".settings-close", steps: [
      { detail: downloading, focus: ".settings-close" },
      { detail: { state: "available", offer }, focus: ".settings-close" },
    ] },
    { name: "the dialog closed meanwhile", first: { state: "available", offer }, start: ".update-install", steps: [
      { detail: installing, focus: null },
      { act: "close", focus: null },
      { detail: opened, focus: null },
    ] },
  ];
  for (const item of cases) {
    const { page, $, native } = await toolbar();
    const focused = () => page.shadow().activeElement;
    const liveSectionButton = () => {
      const element = focused();
      return element && element.closest(".update-buttons") && !element.hidden && !element.disabled ? element : null;
    };
    await native(item.first);
    click(page.window, $(".settings-button"));
    await page.settle();
    $(item.start).focus();
    for (const [index, step] of item.steps.entries()) {
      const where = `${item.name}, step ${index + 1}`;
      if (step.detail) await native(step.detail);
      else if (step.act === "blur") focused().blur();
      else if (step.act === "close") click(page.window, $(".settings-close"));
      else $(step.act).focus();
      await page.settle();
      if (step.focus === null) assert.equal(liveSectionButton(), null, where);
      else assert.equal(focused(), $(step.focus), `${where}: ${focused()?.className}`);
    }
    page.close();
  }
});

test("the website button leaves the dialog for the site's download page", async () => {
  const { page, $, native } = await toolbar();
  page.dispatchNative("qiv-video-desktop-command", { token: LOCAL_TOKEN, command: "settings" });
  await page.settle();
  await native({ state: "failed", error: "install_failed", offer });
  assert.equal($(".settings-modal").classList.contains("open"), true);
  click(page.window, $(".update-website"));
  await page.settle();
  assert.deepEqual(page.actionsOf("chrome-command").at(-1)?.values, { command: "navigate", target: "/mobile-app-download" });
  assert.equal($(".settings-modal").classList.contains("open"), false);
  assert.equal(page.actionsOf("chrome-overlay").at(-1).values.mode, "closed");
  page.close();
});
