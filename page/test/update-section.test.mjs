import assert from "node:assert/strict";
import { test } from "node:test";

import { click } from "./helpers/gestures.mjs";
import { loadPage, LOCAL_TOKEN } from "./helpers/page.mjs";

async function toolbar() {
  const page = await loadPage({ role: "chrome" });
  await page.mount();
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
