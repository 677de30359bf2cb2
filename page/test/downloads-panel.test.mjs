import assert from "node:assert/strict";
import { test } from "node:test";

import { click } from "./helpers/gestures.mjs";
import { loadPage, LOCAL_TOKEN } from "./helpers/page.mjs";

const EVENT = "qiv-video-desktop-download";
const MiB = 1024 * 1024;

async function toolbar(options = {}) {
  const page = await loadPage({ role: "chrome", ...options });
  await page.mount();
  const root = page.shadow();
  const send = (record) => page.dispatchNative(EVENT, { token: LOCAL_TOKEN, ...record });
  const rows = () => Array.from(root.querySelectorAll(".download-list > .download-row"));
  const row = (id) => rows().find((element) => element.getAttribute("aria-label") === id) || null;
  return { page, root, send, rows, row };
}

function describeRow(element) {
  const text = (selector) => element.querySelector(selector).textContent;
  const progress = element.querySelector(".download-progress");
  const button = element.querySelector(".download-action button");
  return {
    tone: element.dataset.tone,
    icon: element.querySelector(".download-icon").dataset.icon,
    state: text(".download-state"),
    metrics: text(".download-metrics"),
    meta: element.querySelector(".download-meta").hidden ? null : text(".download-meta"),
    progress: progress.hidden
      ? null
      : progress.classList.contains("indeterminate")
        ? "indeterminate"
        : element.querySelector(".download-progress-bar").style.width,
    action: button ? `${button.dataset.action} ${button.title} | ${button.getAttribute("aria-label")}` : null,
  };
}

function stats(overrides = {}) {
  return {
    threads: 1, activeThreads: 0, retries: 0, maxRetries: 5, resumable: false,
    resumedBytes: 0, segmentsCompleted: 0, segmentsTotal: 0, ...overrides,
  };
}

test("each download state is drawn with its tone, icon, texts, progress and action", async () => {
  const cases = [
    {
      record: { state: "queued", downloaded: 0, total: 0, speed: 0, ...stats() },
      row: { tone: "accent", icon: "video", state: "Waiting for a download slot", metrics: "", meta: "Single stream", progress: "indeterminate", action: "cancel" },
    },
    {
      record: { state: "connecting", downloaded: 0, total: 0, speed: 0, ...stats({ threads: 4 }) },
      row: { tone: "accent", icon: "video", state: "Connecting securely", metrics: "", meta: "0/4 threads", progress: "indeterminate", action: "cancel" },
    },
    {
      record: {
        state: "downloading", downloaded: MiB, total: 4 * MiB, speed: 512 * 1024,
        ...stats({ threads: 4, activeThreads: 3, segmentsCompleted: 2, segmentsTotal: 8, retries: 1, resumedBytes: 1536 }),
      },
      row: {
        tone: "accent", icon: "video", state: "Downloading", metrics: "1 MB / 4 MB · 512 KB/s",
        meta: "3/4 threads · 2/8 segments · Retrying 1/5 · Resumed 1.5\u00a0KB", progress: "25%", action: "cancel",
      },
    },
    {
      record: { state: "downloading", downloaded: 3000, total: 0, speed: 0, ...stats() },
      row: { tone: "accent", icon: "video", state: "Downloading", metrics: "2.9 KB", meta: "Single stream", progress: "indeterminate", action: "cancel" },
    },
    {
      record: { state: "retrying", downloaded: 2 * MiB, total: MiB, speed: 0, retryInMs: 2000, errorCode: "network-error", ...stats({ retries: 2 }) },
      row: { tone: "accent", icon: "video", state: "Retrying", metrics: "2 MB / 1 MB", meta: "Single stream · Retrying 2/5", progress: "100%", action: "cancel" },
    },
    {
      record: { state: "merging", downloaded: MiB, total: MiB, speed: 100, ...stats() },
      row: { tone: "accent", icon: "video", state: "Finalizing file", metrics: "1 MB / 1 MB · 100 B/s", meta: "Single stream", progress: "100%", action: "cancel" },
    },
    {
      record: { state: "completed", downloaded: MiB, total: MiB, speed: 0, ...stats() },
      row: { tone: "success", icon: "check", state: "Download complete", metrics: "1 MB / 1 MB", meta: null, progress: null, action: "reveal" },
    },
    {
      record: { state: "failed", errorCode: "forbidden", downloaded: 10, total: 100, speed: 0, ...stats() },
      row: { tone: "warning", icon: "alert", state: "Download failed", metrics: "10 B / 100 B", meta: null, progress: null, action: null },
    },
    {
      record: { state: "failed", errorCode: "network-error", downloaded: 0, total: 0, speed: 0, ...stats({ resumable: true }) },
      row: { tone: "warning", icon: "alert", state: "Interrupted — retry to resume", metrics: "", meta: null, progress: null, action: null },
    },
    {
      record: { state: "cancelled", ...stats() },
      row: { tone: "muted", icon: "video", state: "Download cancelled", metrics: "", meta: null, progress: null, action: null },
    },
    {
      record: { state: "cancelled", ...stats({ resumable: true }) },
      row: { tone: "muted", icon: "video", state: "Paused — ready to resume", metrics: "", meta: null, progress: null, action: null },
    },
    {
      record: { state: "external", ...stats() },
      row: { tone: "muted", icon: "globe", state: "Opened in your browser", metrics: "", meta: null, progress: null, action: null },
    },
    {
      record: { state: "paused-somehow", downloaded: "many", total: null, speed: 5, threads: "4" },
      row: { tone: "accent", icon: "video", state: "Downloading", metrics: "", meta: null, progress: null, action: null },
    },
  ];
  const actionText = { cancel: "Cancel", reveal: "Show in folder" };
  for (const [index, item] of cases.entries()) {
    const { page, send, row } = await toolbar();
    const id = `d${index}`;
    send({ id, filename: id, ...item.record });
    const element = row(id);
    assert.ok(element, item.record.state);
    const expected = { ...item.row };
    if (expected.action) expected.action = `${expected.action} ${actionText[expected.action]} | ${actionText[expected.action]}: ${id}`;
    assert.deepEqual(describeRow(element), expected, `${index} ${item.record.state}`);
    page.close();
  }
});

test("site and native texts are inserted as text, and a missing name reads as the default", async () => {
  const { page, root, send, rows } = await toolbar();
  const name = '<img src=x onerror="window.hit=1">&amp;.mp4';
  send({ id: "a", filename: name, state: "completed", downloaded: 1, total: 1 });
  send({ id: "b", filename: "", state: "failed" });
  send({ id: "c", state: "<b>downloading</b>", filename: 7 });
  const [third, second, first] = rows();
  assert.equal(root.querySelector(".download-list img, .download-list b"), null);
  assert.equal(first.querySelector(".download-name").textContent, name);
  assert.equal(first.querySelector(".download-name").title, name);
  assert.equal(first.getAttribute("aria-label"), name);
  assert.equal(first.querySelector(".download-action button").getAttribute("aria-label"), `Show in folder: ${name}`);
  assert.equal(second.querySelector(".download-name").textContent, "Qiv Video.mp4");
  assert.equal(third.querySelector(".download-name").textContent, "Qiv Video.mp4");
  assert.equal(third.querySelector(".download-state").textContent, "Downloading");
  assert.equal(page.window.hit, undefined);
  page.close();
});

test("events are merged by id, drawn newest first, and events that are not rows are ignored", async () => {
  const { page, root, send, rows, row } = await toolbar();
  send({ id: "x", filename: "x.mp4", state: "downloading", downloaded: MiB, total: 2 * MiB, speed: 10, ...stats() });
  send({ id: "x", state: "retrying", retries: 1 });
  assert.equal(row("x.mp4").querySelector(".download-metrics").textContent, "1 MB / 2 MB · 10 B/s");
  assert.equal(row("x.mp4").querySelector(".download-state").textContent, "Retrying");

  page.dispatchNative(EVENT, { token: "0".repeat(32), id: "y", filename: "wrong token", state: "queued" });
  page.dispatchNative(EVENT, { id: "y", filename: "no token", state: "queued" });
  page.dispatchNative(EVENT, { token: LOCAL_TOKEN, id: 5, filename: "number id", state: "queued" });
  page.dispatchNative(EVENT, { token: LOCAL_TOKEN, id: "settings", ok: true, settings: {} });
  page.window.dispatchEvent(new page.window.Event(EVENT));
  assert.equal(rows().length, 1);

  // Nine finished downloads and an active one: the active one and the newest seven finished
  // show, newest first; an update keeps a row's place.
  for (let index = 1; index <= 9; index += 1) send({ id: `n${index}`, filename: `n${index}`, state: "completed" });
  // The retrying download keeps its row below them.
  assert.deepEqual(rows().map((element) => element.getAttribute("aria-label")), ["n9", "n8", "n7", "n6", "n5", "n4", "n3", "x.mp4"]);
  const kept = row("n5");
  send({ id: "n5", state: "completed", downloaded: 9 });
  assert.equal(row("n5"), kept);
  assert.deepEqual(rows().map((element) => element.getAttribute("aria-label")).slice(0, 5), ["n9", "n8", "n7", "n6", "n5"]);
  assert.equal(root.querySelector(".download-empty").hidden, true);
  page.close();
});

test("finished records beyond 24 are forgotten oldest first, active ones never", async () => {
  // A forgotten id comes back as a new download at the top; a kept one keeps its old place.
  const atTop = (harness, id) => harness.rows()[0].getAttribute("aria-label") === id;

  const finished = await toolbar();
  for (let index = 0; index < 25; index += 1) finished.send({ id: `f${index}`, filename: `f${index}`, state: "completed" });
  finished.send({ id: "f1", state: "completed" });
  assert.equal(atTop(finished, "f1"), false, "the second oldest is kept");
  finished.send({ id: "f0", filename: "f0", state: "completed" });
  assert.equal(atTop(finished, "f0"), true, "the oldest was forgotten");
  finished.page.close();

  const mixed = await toolbar();
  for (let index = 0; index < 18; index += 1) mixed.send({ id: `f${index}`, filename: `f${index}`, state: "failed" });
  for (let index = 0; index < 7; index += 1) mixed.send({ id: `a${index}`, filename: `a${index}`, state: "downloading" });
  mixed.send({ id: "a0", state: "downloading" });
  mixed.send({ id: "f1", state: "failed" });
  assert.equal(atTop(mixed, "a0"), false, "the oldest active record is kept");
  assert.equal(atTop(mixed, "f1"), false, "the second finished record is kept");
  mixed.send({ id: "f0", filename: "f0", state: "failed" });
  assert.equal(atTop(mixed, "f0"), true, "only the oldest finished record was forgotten");
  mixed.page.close();

  const active = await toolbar();
  for (let index = 0; index < 30; index += 1) active.send({ id: `a${index}`, filename: `a${index}`, state: "queued" });
  active.send({ id: "a0", state: "connecting" });
  assert.equal(atTop(active, "a0"), false, "active records are all kept");
  active.page.close();
});

test("the download button counts the visible active downloads and marks a failure", async () => {
  const { page, root, send } = await toolbar();
  const button = root.querySelector(".download-button");
  const badge = button.querySelector(".download-badge");
  const mark = button.querySelector(".download-mark");
  const look = () => ({ badge: badge.hidden ? null : badge.textContent, mark: !mark.hidden, label: button.getAttribute("aria-label"), title: button.title });

  assert.deepEqual(look(), { badge: null, mark: false, label: "Downloads", title: "Downloads" });
  assert.equal(root.querySelector(".download-empty").hidden, false);
  send({ id: "a", filename: "a", state: "downloading" });
  send({ id: "b", filename: "b", state: "queued" });
  assert.deepEqual(look(), { badge: "2", mark: false, label: "Downloads, 2 in progress", title: "Downloads, 2 in progress" });
  send({ id: "c", filename: "c", state: "failed" });
  assert.deepEqual(look(), { badge: "2", mark: false, label: "Download failed", title: "Download failed" });
  send({ id: "a", state: "completed" });
  send({ id: "b", state: "cancelled" });
  assert.deepEqual(look(), { badge: null, mark: true, label: "Download failed", title: "Download failed" });

  // Eight newer finished downloads push the failure out of the rows, never an active download:
  // it keeps its row, its cancel button and its place in the badge.
  send({ id: "q", filename: "q", state: "queued" });
  for (let index = 0; index < 8; index += 1) send({ id: `n${index}`, filename: `n${index}`, state: "completed" });
  assert.deepEqual(look(), { badge: "1", mark: false, label: "Downloads, 1 in progress", title: "Downloads, 1 in progress" });
  const labels = () => Array.from(root.querySelectorAll(".download-row"), (element) => element.getAttribute("aria-label"));
  assert.deepEqual(labels(), ["n7", "n6", "n5", "n4", "n3", "n2", "n1", "q"]);
  assert.equal(root.querySelector('.download-row[aria-label="q"] [data-action="cancel"]') !== null, true);
  send({ id: "q", state: "completed" });
  assert.deepEqual(labels(), ["n7", "n6", "n5", "n4", "n3", "n2", "n1", "n0"]);
  assert.deepEqual(look(), { badge: null, mark: false, label: "Downloads", title: "Downloads" });
  page.close();
});

test("finished downloads are announced once", async () => {
  const { page, root, send } = await toolbar();
  const region = root.querySelector(".live-region");
  send({ id: "a", filename: "clip.mp4", state: "downloading" });
  await page.clock.frame();
  assert.equal(region.textContent, "");
  send({ id: "a", state: "completed" });
  assert.equal(region.textContent, "");
  await page.clock.frame();
  assert.equal(region.textContent, "Download complete: clip.mp4");

  region.textContent = "unchanged";
  send({ id: "a", state: "completed", downloaded: 5 });
  await page.clock.frame();
  assert.equal(region.textContent, "unchanged");

  send({ id: "b", state: "failed" });
  await page.clock.frame();
  assert.equal(region.textContent, "Download failed: Qiv Video.mp4");
  page.close();
});

test("the row buttons send cancel and reveal with the page's token, on trusted clicks only", async () => {
  const { page, send, row } = await toolbar();
  const id = "0123456789abcdef0123456789abcdef";
  send({ id, filename: "clip.mp4", state: "downloading", downloaded: 1, total: 2 });
  const cancel = row("clip.mp4").querySelector(".download-action button");
  click(page.window, cancel, { trusted: false });
  await page.clock.tick(0);
  assert.deepEqual(page.actionsOf("cancel"), []);
  click(page.window, cancel);
  await page.clock.tick(0);
  assert.deepEqual(page.actionsOf("cancel").map((action) => [action.token, action.values]), [[LOCAL_TOKEN, { id }]]);

  send({ id, state: "downloading", downloaded: 2 });
  assert.equal(row("clip.mp4").querySelector(".download-action button"), cancel, "an unchanged action keeps its button");
  send({ id, state: "completed" });
  const reveal = row("clip.mp4").querySelector(".download-action button");
  assert.equal(reveal.dataset.action, "reveal");
  click(page.window, reveal);
  await page.clock.tick(0);
  assert.deepEqual(page.actionsOf("reveal").map((action) => [action.token, action.values]), [[LOCAL_TOKEN, { id }]]);
  assert.deepEqual(page.actions().at(-1).keys, ["__qiv_action", "token", "id"]);
  assert.equal(page.actionsOf("cancel").length, 1);
  page.close();
});

test("the download button toggles the panel and its close button returns the focus", async () => {
  const { page, root } = await toolbar();
  const button = root.querySelector(".download-button");
  const panel = root.querySelector(".downloads-panel");
  click(page.window, button);
  assert.equal(panel.classList.contains("open"), true);
  assert.equal(button.getAttribute("aria-expanded"), "true");
  click(page.window, button);
  assert.equal(panel.classList.contains("open"), false);
  click(page.window, button);
  click(page.window, panel.querySelector(".downloads-close"));
  assert.equal(panel.classList.contains("open"), false);
  assert.equal(button.getAttribute("aria-expanded"), "false");
  assert.equal(root.activeElement, button);
  page.close();
});

test("the panel's fixed texts follow the page's language", async () => {
  const { page, root } = await toolbar({ storage: { "qiv.desktop.locale": "ko" } });
  const { messagesKo } = await import("../src/messages/ko.js");
  assert.equal(root.querySelector(".downloads-title").textContent, messagesKo.downloads);
  assert.equal(root.querySelector(".download-empty-title").textContent, messagesKo.noDownloads);
  assert.equal(root.querySelector(".downloads-close").getAttribute("aria-label"), messagesKo.close);
  page.close();
});
