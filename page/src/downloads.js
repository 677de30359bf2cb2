import { NATIVE_EVENTS } from "./constants.js";
import { navigateAction, onNativeEvent } from "./channel.js";
import { html, icon } from "./markup.js";
import { copy, formatBytes } from "./messages.js";
import { fillTemplate } from "./text.js";
import { announce, setPanel, setTooltip } from "./surfaces.js";

// The downloads panel of the toolbar: rows fed by the download events, newest first.

export const ACTIVE_DOWNLOAD_STATES = new Set(["queued", "connecting", "downloading", "retrying", "merging"]);
const VISIBLE_DOWNLOADS = 8;
const KEPT_DOWNLOADS = 24;
// The name of a download that brings none of its own.
export const DEFAULT_DOWNLOAD_NAME = "Qiv Video.mp4";
// The settings reply travels on the download event and belongs to the settings dialog.
export const SETTINGS_REPLY_ID = "settings";

// Download id to the merged record, in the order of first appearance.
export const downloads = new Map();
const downloadRows = new Map();
let panelParts = null;

const ROW_SKELETON = `<span class="download-icon" aria-hidden="true"></span>
<div class="download-text">
  <p class="download-name"></p>
  <p class="download-state-line"><span class="download-state"></span><span class="download-metrics"></span></p>
  <p class="download-meta"></p>
  <div class="download-progress" aria-hidden="true"><div class="download-progress-bar"></div></div>
</div>
<div class="download-action"></div>`;

export function downloadButtonMarkup() {
  return html`<button type="button" class="icon-button download-button" data-action="downloads" title="${copy.downloads}" aria-label="${copy.downloads}" aria-expanded="false">${icon("download")}<span class="download-badge" hidden>0</span><span class="download-mark" hidden></span></button>`;
}

export function downloadsPanelMarkup() {
  return html`<section class="popover downloads-panel" aria-label="${copy.downloads}">
  <div class="downloads-head">
    <h2 class="downloads-title">${copy.downloads}</h2>
    <button type="button" class="downloads-close" title="${copy.close}" aria-label="${copy.close}">${icon("close")}</button>
  </div>
  <div class="download-list">
    <div class="download-empty">
      <span class="download-empty-icon" aria-hidden="true">${icon("download")}</span>
      <p class="download-empty-title">${copy.noDownloads}</p>
      <p class="download-empty-hint">${copy.downloadsEmpty}</p>
    </div>
  </div>
</section>`;
}

export function downloadsStyle() {
  return `
.actions { position: relative; }
.download-button { position: relative; }
.download-badge {
  position: absolute; top: -3px; right: -3px;
  min-width: 16px; height: 16px; padding: 0 4px; border-radius: 8px;
  background: var(--accent-fill); color: var(--on-accent); box-shadow: 0 0 0 2px var(--badge-ring);
  font: 700 10px/16px var(--font-ui); font-variant-numeric: tabular-nums; text-align: center;
}
.download-mark {
  position: absolute; top: 3px; right: 3px; width: 7px; height: 7px; border-radius: 50%;
  background: var(--warning); box-shadow: 0 0 0 1.5px var(--badge-ring);
}
.downloads-panel {
  position: absolute; top: calc(100% + 8px); right: 0;
  width: min(360px, calc(100vw - 24px)); padding: 6px;
  border-radius: var(--r-panel);
  font: var(--font-size)/1.35 var(--font-ui);
}
.downloads-head { display: flex; align-items: center; justify-content: space-between; padding: 4px 4px 6px 10px; }
.downloads-title { margin: 0; font-size: var(--font-size); font-weight: 600; }
.downloads-close, .download-action-button {
  display: inline-grid; place-items: center; padding: 0; border: 0; border-radius: 50%;
  background: transparent; color: var(--text-secondary); cursor: default;
}
.downloads-close { width: 26px; height: 26px; }
.downloads-close .icon { width: 15px; height: 15px; }
.download-action-button { width: 28px; height: 28px; }
.download-action-button .icon { width: 16px; height: 16px; }
.downloads-close:hover, .download-action-button:hover { background: var(--fill-hover); color: var(--text); }
.downloads-close:active, .download-action-button:active { background: var(--fill-pressed); }
.download-list {
  display: flex; flex-direction: column; gap: 2px;
  max-height: min(380px, calc(100vh - 140px)); overflow-y: auto; overscroll-behavior: contain;
}
.download-empty { display: flex; flex-direction: column; align-items: center; text-align: center; padding: 24px 16px 26px; }
.download-empty-icon {
  display: grid; place-items: center; width: 40px; height: 40px; margin-bottom: 10px;
  border-radius: var(--r-inset); background: var(--surface-raised); color: var(--text-secondary);
}
.download-empty-title { margin: 0; font-weight: 600; }
.download-empty-hint { margin: 4px 0 0; color: var(--text-secondary); font-size: var(--font-size-small); }
.download-row {
  --tone: var(--accent);
  display: grid; grid-template-columns: 32px minmax(0, 1fr) auto; gap: 10px; align-items: center;
  padding: 8px; border-radius: var(--r-row);
}
.download-row:hover { background: var(--fill-hover); }
.download-row[data-tone="success"] { --tone: var(--success); }
.download-row[data-tone="warning"] { --tone: var(--warning); }
.download-row[data-tone="muted"] { --tone: var(--text-tertiary); }
.download-icon {
  display: grid; place-items: center; width: 32px; height: 32px; border-radius: var(--r-inset);
  background: color-mix(in srgb, var(--tone) 14%, transparent); color: var(--tone);
}
.download-icon .icon { width: 17px; height: 17px; }
.download-text { min-width: 0; }
.download-text p { margin: 0; }
.download-name { font-weight: 500; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.download-state-line {
  display: flex; justify-content: space-between; gap: 8px;
  color: var(--text-secondary); font-size: var(--font-size-small);
}
.download-state { min-width: 0; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.download-row[data-tone="warning"] .download-state { color: var(--warning); }
.download-metrics { flex: none; font-variant-numeric: tabular-nums; }
.download-meta { color: var(--text-tertiary); font-size: var(--font-size-small); font-variant-numeric: tabular-nums; }
.download-progress { position: relative; height: 3px; margin-top: 6px; overflow: hidden; border-radius: 2px; background: var(--separator); }
.download-progress-bar { height: 100%; width: 0; border-radius: 2px; background: var(--tone); transition: width .25s var(--ease); }
.download-progress.indeterminate .download-progress-bar {
  position: absolute; left: 0; width: 35%; transition: none;
  animation: download-slide 1.2s var(--ease) infinite;
}
@keyframes download-slide { from { transform: translateX(-100%); } to { transform: translateX(290%); } }
.download-action:empty { display: none; }
`;
}

function count(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

function downloadName(record) {
  return typeof record.filename === "string" && record.filename !== "" ? record.filename : DEFAULT_DOWNLOAD_NAME;
}

function isActiveRecord(record) {
  return ACTIVE_DOWNLOAD_STATES.has(record.state);
}

function stateText(record) {
  const resumable = record.resumable === true;
  switch (record.state) {
    case "queued":
      return copy.queued;
    case "connecting":
      return copy.connecting;
    case "retrying":
      return copy.retrying;
    case "merging":
      return copy.merging;
    case "completed":
      return copy.completed;
    case "failed":
      return resumable ? copy.failedResumable : copy.failed;
    case "cancelled":
      return resumable ? copy.paused : copy.cancelled;
    case "external":
      return copy.external;
    default:
      return copy.downloading;
  }
}

function toneOf(state) {
  if (state === "completed") return "success";
  if (state === "failed") return "warning";
  if (state === "cancelled" || state === "external") return "muted";
  return "accent";
}

function iconKindOf(state) {
  if (state === "completed") return "check";
  if (state === "failed") return "alert";
  if (state === "external") return "globe";
  return "video";
}

function iconMarkup(kind) {
  if (kind === "check") return icon("check");
  if (kind === "alert") return icon("alert");
  if (kind === "globe") return icon("globe");
  return icon("video");
}

function metricsText(record, active) {
  const downloaded = count(record.downloaded);
  const total = count(record.total);
  const speed = count(record.speed);
  const parts = [];
  if (total > 0) parts.push(`${formatBytes(downloaded)} / ${formatBytes(total)}`);
  else if (downloaded > 0) parts.push(formatBytes(downloaded));
  if (active && speed > 0) parts.push(`${formatBytes(speed)}/s`);
  return parts.join(" · ");
}

function metaText(record) {
  const threads = Math.max(1, count(record.threads));
  const activeThreads = Math.max(0, count(record.activeThreads));
  const segmentsTotal = Math.max(0, count(record.segmentsTotal));
  const segmentsCompleted = Math.max(0, count(record.segmentsCompleted));
  const retries = Math.max(0, count(record.retries));
  const maxRetries = Math.max(0, count(record.maxRetries));
  const resumedBytes = Math.max(0, count(record.resumedBytes));
  const parts = [threads > 1 ? `${activeThreads}/${threads} ${copy.threadUnit}` : copy.singleStream];
  if (segmentsTotal > 1) parts.push(`${segmentsCompleted}/${segmentsTotal} ${copy.segmentUnit}`);
  if (retries > 0) parts.push(`${copy.retrying} ${retries}/${maxRetries}`);
  // A size never breaks between its number and its unit when the line wraps.
  if (resumedBytes > 0) parts.push(`${copy.resumeActive} ${formatBytes(resumedBytes).replace(/ /g, "\u00a0")}`);
  return parts.join(" · ");
}

function actionOf(record) {
  if (isActiveRecord(record)) return "cancel";
  return record.state === "completed" ? "reveal" : "";
}

function createDownloadRow(id) {
  const element = document.createElement("article");
  element.className = "download-row";
  element.innerHTML = ROW_SKELETON;
  const part = (selector) => element.querySelector(selector);
  return {
    id,
    element,
    icon: part(".download-icon"),
    name: part(".download-name"),
    state: part(".download-state"),
    metrics: part(".download-metrics"),
    meta: part(".download-meta"),
    progress: part(".download-progress"),
    bar: part(".download-progress-bar"),
    action: part(".download-action"),
    iconKind: "",
    actionKind: "",
    actionName: "",
  };
}

function sendRowAction(kind, id, event) {
  if (!event.isTrusted) return;
  navigateAction(kind, { id });
}

function drawRowAction(row, kind, name) {
  if (kind === row.actionKind && name === row.actionName) return;
  const rebuild = kind !== row.actionKind;
  row.actionKind = kind;
  row.actionName = name;
  if (rebuild) {
    row.action.replaceChildren();
    if (kind === "") return;
    const button = document.createElement("button");
    button.type = "button";
    button.className = "download-action-button";
    button.dataset.action = kind;
    button.innerHTML = (kind === "cancel" ? icon("close") : icon("folder")).toString();
    button.addEventListener("click", (event) => sendRowAction(kind, row.id, event));
    row.action.append(button);
  }
  const button = row.action.firstElementChild;
  if (!button) return;
  const text = kind === "cancel" ? copy.cancel : copy.reveal;
  button.title = text;
  button.setAttribute("aria-label", `${text}: ${name}`);
}

function updateDownloadRow(row, record) {
  const name = downloadName(record);
  const active = isActiveRecord(record);
  row.element.setAttribute("aria-label", name);
  row.element.dataset.tone = toneOf(record.state);
  const iconKind = iconKindOf(record.state);
  if (iconKind !== row.iconKind) {
    row.iconKind = iconKind;
    row.icon.dataset.icon = iconKind;
    row.icon.innerHTML = iconMarkup(iconKind).toString();
  }
  row.name.textContent = name;
  row.name.title = name;
  row.state.textContent = stateText(record);
  row.metrics.textContent = metricsText(record, active);
  const meta = active ? metaText(record) : "";
  row.meta.textContent = meta;
  row.meta.hidden = meta === "";
  row.progress.hidden = !active;
  const total = count(record.total);
  row.progress.classList.toggle("indeterminate", active && total <= 0);
  row.bar.style.width = active && total > 0 ? `${Math.min(100, (Math.max(0, count(record.downloaded)) / total) * 100)}%` : "";
  drawRowAction(row, actionOf(record), name);
}

function drawDownloadButton(visible) {
  if (!panelParts) return;
  const active = visible.filter(isActiveRecord).length;
  const failed = visible.some((record) => record.state === "failed");
  const { badge, mark, button } = panelParts;
  badge.textContent = String(active);
  badge.hidden = active === 0;
  mark.hidden = !failed || active > 0;
  let label = copy.downloads;
  if (failed) label = copy.failed;
  else if (active > 0) label = `${copy.downloads}, ${fillTemplate(copy.activeDownloads, { count: active })}`;
  setTooltip(button, label);
  button.setAttribute("aria-label", label);
}

// The newest records, newest first; an active download always keeps its row (and with it its
// cancel button and its place in the badge), finished ones fill the rows that are left.
function visibleDownloads() {
  const newestFirst = Array.from(downloads.values()).reverse();
  let finishedRows = VISIBLE_DOWNLOADS - newestFirst.filter(isActiveRecord).length;
  return newestFirst.filter((record) => {
    if (isActiveRecord(record)) return true;
    finishedRows -= 1;
    return finishedRows >= 0;
  });
}

export function renderDownloads() {
  if (!panelParts) return;
  const { list, empty } = panelParts;
  const visible = visibleDownloads();
  const visibleIds = new Set(visible.map((record) => record.id));
  for (const [id, row] of downloadRows) {
    if (visibleIds.has(id)) continue;
    row.element.remove();
    downloadRows.delete(id);
  }
  empty.hidden = visible.length > 0;
  visible.forEach((record, index) => {
    let row = downloadRows.get(record.id);
    if (!row) {
      row = createDownloadRow(record.id);
      downloadRows.set(record.id, row);
    }
    updateDownloadRow(row, record);
    const place = list.children[index + 1] || null;
    if (place !== row.element) list.insertBefore(row.element, place);
  });
  drawDownloadButton(visible);
}

// Finished records go first, oldest first; active ones are always kept.
function pruneDownloads() {
  while (downloads.size > KEPT_DOWNLOADS) {
    const finished = Array.from(downloads.values()).find((record) => !isActiveRecord(record));
    if (!finished) return;
    downloads.delete(finished.id);
  }
}

function takeDownloadEvent(detail) {
  const previous = downloads.get(detail.id) || { id: detail.id };
  const record = { ...previous, ...detail };
  delete record.token;
  downloads.set(detail.id, record);
  if (record.state !== previous.state && (record.state === "completed" || record.state === "failed")) {
    const text = record.state === "completed" ? copy.completed : copy.failed;
    announce(`${text}: ${downloadName(record)}`);
  }
  pruneDownloads();
  renderDownloads();
}

export function setupDownloads(root) {
  const panel = root.querySelector(".downloads-panel");
  const button = root.querySelector(".download-button");
  if (panel && button) {
    panelParts = {
      panel,
      button,
      badge: button.querySelector(".download-badge"),
      mark: button.querySelector(".download-mark"),
      list: panel.querySelector(".download-list"),
      empty: panel.querySelector(".download-empty"),
    };
    panel.querySelector(".downloads-close").addEventListener("click", () => {
      setPanel(false);
      button.focus({ preventScroll: true });
    });
  }
  onNativeEvent(
    NATIVE_EVENTS.download,
    (detail) => typeof detail.id === "string" && detail.id !== SETTINGS_REPLY_ID,
    takeDownloadEvent,
  );
}
