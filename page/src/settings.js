import { chromeRole, desktopVersion, initialNativeSettings, NATIVE_EVENTS } from "./constants.js";
import { navigateAction, onNativeEvent } from "./channel.js";
import {
  applyAppearancePreview,
  appearanceDraft,
  connectAppearanceControls,
  normalizeAppearanceSettings,
  resetAppearanceDraft,
  setAppearanceDraft,
  syncAppearancePreview,
} from "./appearance.js";
import { SETTINGS_REPLY_ID } from "./downloads.js";
import { part } from "./host.js";
import { html, icon } from "./markup.js";
import { copy } from "./messages.js";
import { openModal, registerOverlaySurface, rememberModalOpener, restoreModalFocus, setSurfaceOpen } from "./surfaces.js";
import { updateSection } from "./update-section.js";

// The settings dialog of the toolbar: a card below the bar with the site's settings link, the
// appearance with its live preview, the download settings and the app-data reset, then the
// version and the Save button. Its sections come from `SETTINGS_SECTIONS`, in order; a section
// is {markup(), setup(root), onOpen()}, so another part of the dialog slots in as one entry.

const THREAD_CHOICES = [1, 2, 4, 6, 8, 12, 16];
const CONCURRENT_CHOICES = [1, 2, 4];
const RETRY_CHOICES = Array.from({ length: 11 }, (_, index) => index);
const DEFAULT_DOWNLOAD_SETTINGS = Object.freeze({ threads: 4, concurrentFiles: 2, retries: 5, resume: true });
const RESET_ARM_MS = 8000;
// Both save answers come within moments; one that has not come by then counts as a failure, so
// the status never stays hidden for good.
export const SAVE_ANSWER_LIMIT_MS = 10000;

let settingsOpen = false;
let downloadSettings = DEFAULT_DOWNLOAD_SETTINGS;
let resetArmed = false;
let resetArmTimer = null;
// The answers of the last Save: null while none is awaited, else "pending", "saved" or
// "failed" for each of the two.
let saveAnswers = { download: null, appearance: null };
let saveAnswerTimer = null;

function integerIn(value, low, high) {
  const number = Number(value);
  return Number.isInteger(number) && number >= low && number <= high ? number : null;
}

// Every valid thread count stands, also one the form does not offer (a file written by hand or
// by another build): the dialog shows it and saves it back unchanged.
export function normalizeDownloadSettings(value) {
  const source = value !== null && typeof value === "object" ? value : {};
  const concurrent = source.concurrentFiles !== undefined ? source.concurrentFiles : source.concurrent_files;
  const retries = Number.parseInt(String(source.retries), 10);
  return {
    threads: integerIn(source.threads, 1, 16) ?? DEFAULT_DOWNLOAD_SETTINGS.threads,
    concurrentFiles: CONCURRENT_CHOICES.includes(Number(concurrent)) ? Number(concurrent) : DEFAULT_DOWNLOAD_SETTINGS.concurrentFiles,
    retries: Number.isNaN(retries) ? DEFAULT_DOWNLOAD_SETTINGS.retries : Math.min(10, Math.max(0, retries)),
    resume: source.resume !== false,
  };
}

// Download settings as injected; the dialog falls back to the defaults field by field.
export function normalizeInitialDownloadSettings() {
  downloadSettings = normalizeDownloadSettings(initialNativeSettings);
}

// ---------------------------------------------------------------- markup

function row(id, title, help, control) {
  return html`<div class="settings-row">
  <div class="settings-row-text"><label class="settings-row-title" for="${id}">${title}</label><p class="settings-row-help">${help}</p></div>
  <div class="settings-control">${control}</div>
</div>`;
}

function switchControl(id, name) {
  return html`<input type="checkbox" class="switch" role="switch" id="${id}" name="${name}">`;
}

function sliderControl(id, name, min, max, step) {
  return html`<input type="range" class="slider" id="${id}" name="${name}" min="${min}" max="${max}" step="${step}"><output class="slider-value" for="${id}" data-for="${name}"></output>`;
}

function selectControl(id, name, choices, label) {
  return html`<select class="select" id="${id}" name="${name}">${choices.map((value) => html`<option value="${value}">${label(value)}</option>`)}</select>`;
}

function section(name, title, rows) {
  return html`<section class="settings-section" data-section="${name}" aria-labelledby="settings-${name}-title">
  <h3 class="settings-section-title" id="settings-${name}-title">${title}</h3>
  <div class="settings-group">${rows}</div>
</section>`;
}

const threadLabel = (value) => `${value} ${copy.threadUnit}`;

const siteSection = {
  markup: () =>
    section("site", copy.siteSection, html`<div class="settings-row">
  <div class="settings-row-text"><p class="settings-row-title">${copy.siteSettings}</p><p class="settings-row-help">${copy.siteSettingsHelp}</p></div>
  <div class="settings-control"><button type="button" class="text-button settings-site-link">${copy.openSiteSettings}</button></div>
</div>`),
  setup(root) {
    root.querySelector(".settings-site-link").addEventListener("click", () => {
      navigateAction("chrome-command", { command: "navigate", target: "/settings" });
      setSurfaceOpen("settings", false);
    });
  },
  onOpen() {},
};

const appearanceSection = {
  markup: () =>
    section("appearance", copy.appearanceSection, [
      row("settings-glass", copy.glassEnabled, copy.glassEnabledHelp, switchControl("settings-glass", "glassEnabled")),
      row("settings-opacity", copy.backgroundOpacity, copy.backgroundOpacityHelp, sliderControl("settings-opacity", "backgroundOpacity", 35, 95, 5)),
      row("settings-blur", copy.blurStrength, copy.blurStrengthHelp, sliderControl("settings-blur", "blurPx", 0, 48, 2)),
    ]),
  setup(root) {
    for (const name of ["glassEnabled", "backgroundOpacity", "blurPx"]) {
      const input = root.querySelector(`.settings-form [name="${name}"]`);
      input.addEventListener("input", editAppearance);
      input.addEventListener("change", editAppearance);
    }
  },
  onOpen() {},
};

const downloadsSection = {
  markup: () =>
    section("downloads", copy.downloadsSection, [
      row("settings-threads", copy.threadCount, copy.threadHelp, selectControl("settings-threads", "threads", THREAD_CHOICES, threadLabel)),
      row("settings-concurrent", copy.simultaneousDownloads, copy.simultaneousHelp, selectControl("settings-concurrent", "concurrentFiles", CONCURRENT_CHOICES, String)),
      row("settings-retries", copy.retryCount, copy.retryHelp, selectControl("settings-retries", "retries", RETRY_CHOICES, String)),
      row("settings-resume", copy.resumeDownloads, copy.resumeHelp, switchControl("settings-resume", "resume")),
    ]),
  setup() {},
  onOpen() {},
};

const resetSection = {
  markup: () => html`<section class="settings-reset" data-section="reset">
  <div class="settings-row-text"><p class="settings-row-title">${copy.resetAppData}</p><p class="settings-row-help">${copy.resetAppDataHelp}</p><p class="reset-status" role="status"></p></div>
  <button type="button" class="danger-button reset-button">${icon("trash")}<span class="reset-labels"><span class="reset-label">${copy.clearAppData}</span><span aria-hidden="true">${copy.confirmClearAppData}</span><span aria-hidden="true">${copy.resettingAppData}</span></span></button>
</section>`,
  setup(root) {
    root.querySelector(".reset-button").addEventListener("click", pressReset);
  },
  onOpen() {
    setResetStatus("");
  },
};

export const SETTINGS_SECTIONS = [siteSection, appearanceSection, downloadsSection, updateSection, resetSection];

export function settingsMarkup() {
  return html`<div class="modal settings-modal" aria-hidden="true" inert>
  <form class="settings-form" role="dialog" aria-modal="true" aria-label="${copy.desktopSettings}" aria-describedby="settings-intro" novalidate>
    <header class="settings-head">
      <div class="settings-heading"><h2 class="settings-title" id="settings-title">${copy.desktopSettings}</h2><p class="settings-intro" id="settings-intro">${copy.settingsIntro}</p></div>
      <button type="button" class="icon-button settings-close" title="${copy.close}" aria-label="${copy.close}">${icon("close")}</button>
    </header>
    <div class="settings-body">${SETTINGS_SECTIONS.map((entry) => entry.markup())}</div>
    <footer class="settings-foot">
      <span class="settings-version">${copy.version} ${desktopVersion}</span>
      <span class="settings-save-status" role="status" hidden></span>
      <button type="submit" class="primary-button settings-save">${copy.saveSettings}</button>
    </footer>
  </form>
</div>`;
}

export function settingsStyle() {
  return `
/* Above the diagnostics container: settings asked for while the recovery view shows open over it. */
.settings-modal {
  position: fixed; inset: 56px 0 0 0; z-index: 35;
  display: flex; justify-content: flex-end; align-items: flex-start;
  padding: 10px 12px 12px;
  opacity: 0; pointer-events: none;
  transition: opacity .16s var(--ease);
}
.settings-modal.open { opacity: 1; pointer-events: auto; }
.settings-form {
  display: flex; flex-direction: column;
  width: min(420px, calc(100vw - 24px)); max-height: calc(100vh - 78px); margin: 0;
  border: 1px solid var(--stroke); border-radius: var(--r-panel);
  background: var(--surface-strong); box-shadow: var(--shadow-card);
  -webkit-backdrop-filter: blur(var(--glass-blur)) saturate(160%);
  backdrop-filter: blur(var(--glass-blur)) saturate(160%);
  color: var(--text); font: var(--font-size)/1.35 var(--font-ui);
  transform: translateY(-6px) scale(.985); transform-origin: top right;
  transition: transform .2s var(--ease);
}
.settings-modal.open .settings-form { transform: none; }
.settings-head { display: flex; align-items: flex-start; gap: 12px; padding: 16px 12px 10px 18px; }
.settings-heading { flex: 1; min-width: 0; }
.settings-title { margin: 0; font-size: var(--title-size); font-weight: 600; line-height: 1.25; }
.settings-intro { margin: 2px 0 0; font-size: 12px; color: var(--text-secondary); }
.settings-body { flex: 1; min-height: 0; overflow: auto; padding: 2px 18px 16px; display: grid; gap: 6px; align-content: start; }
.settings-section-title { margin: 8px 0 6px; font-size: 12px; font-weight: 600; color: var(--text-secondary); }
.settings-group { border: 1px solid var(--separator); border-radius: var(--r-inset); background: var(--surface-raised); overflow: hidden; }
.settings-row { display: flex; align-items: center; justify-content: space-between; gap: 16px; min-height: 48px; padding: 9px 12px; }
.settings-row + .settings-row { border-top: 1px solid var(--separator); }
.settings-row-text { min-width: 0; }
.settings-row-title { display: block; margin: 0; font-weight: 500; }
.settings-row-help { margin: 2px 0 0; font-size: var(--font-size-small); color: var(--text-secondary); }
.settings-control { flex: none; display: flex; align-items: center; gap: 8px; }
.slider { width: 124px; accent-color: var(--accent); border-radius: 999px; }
.slider:focus-visible { outline-offset: 3px; }
.slider:disabled { opacity: .5; }
.slider-value { width: 42px; text-align: right; font-variant-numeric: tabular-nums; color: var(--text-secondary); }
.select {
  min-width: 120px; height: var(--button-height); padding: 0 8px;
  border: 1px solid var(--stroke); border-radius: var(--r-input); background: var(--button-bg);
  color: var(--text); font: inherit;
}
.switch {
  -webkit-appearance: none; appearance: none; flex: none;
  width: 38px; height: 22px; margin: 0; border-radius: 11px;
  /* The knob is drawn in the background: inputs take no generated content in WebKit. */
  background: radial-gradient(circle 9px at 11px 50%, #fff 92%, transparent 100%), var(--fill-pressed);
  box-shadow: inset 0 0 0 1px var(--stroke);
  transition: background-color .16s var(--ease);
}
.switch:checked { background: radial-gradient(circle 9px at 27px 50%, #fff 92%, transparent 100%), var(--accent-fill); }
.settings-reset {
  display: flex; flex-wrap: wrap; align-items: center; justify-content: space-between; gap: 10px 16px;
  margin-top: 10px; padding: 11px 12px;
  border: 1px solid var(--separator); border-radius: var(--r-inset);
}
.reset-status:empty { display: none; }
.reset-status { margin: 4px 0 0; font-size: var(--font-size-small); color: var(--danger); }
.settings-foot {
  display: flex; align-items: center; gap: 12px; padding: 12px 18px;
  border-top: 1px solid var(--separator);
}
.settings-version { color: var(--text-tertiary); font-size: var(--font-size-small); }
.settings-save-status { flex: 1; text-align: right; font-size: 12px; animation: status-in .16s var(--ease); }
.settings-save-status[data-tone="success"] { color: var(--success); }
.settings-save-status[data-tone="danger"] { color: var(--danger); }
@keyframes status-in { from { opacity: 0; } to { opacity: 1; } }
.settings-save { margin-left: auto; }
.settings-save-status:not([hidden]) + .settings-save { margin-left: 0; }
.settings-form :is(.text-button, .primary-button, .danger-button) {
  display: inline-flex; align-items: center; justify-content: center; gap: 6px;
  height: var(--button-height); padding: 0 14px; border-radius: 999px;
  font: 500 var(--font-size) var(--font-ui); white-space: nowrap;
}
.settings-form .text-button { border: 1px solid var(--stroke); background: var(--button-bg); color: var(--accent); }
.settings-form .primary-button { border: 0; background: var(--accent-fill); color: var(--on-accent); }
.settings-form .danger-button { min-width: 112px; border: 1px solid var(--danger); background: transparent; color: var(--danger); }
/* Never narrower than its label (longer in some languages): the help text beside it gives way,
   and the button moves below it when both cannot fit. It is as wide as its widest state, so
   arming it moves nothing and the confirming click lands where the first one did. */
.settings-reset .danger-button { flex: none; margin-left: auto; }
.settings-reset .settings-row-text { flex: 1 1 180px; }
.reset-labels { display: grid; justify-items: center; }
.reset-labels > * { grid-area: 1 / 1; }
.reset-labels > [aria-hidden] { visibility: hidden; }
.settings-form .danger-button.armed { background: var(--danger-fill); border-color: var(--danger-fill); color: #fff; }
.settings-form .danger-button .icon { width: 15px; height: 15px; }
.settings-form :is(.text-button, .danger-button):hover { background: var(--fill-hover); }
.settings-form .danger-button.armed:hover { background: var(--danger-fill); }
.settings-form :is(.text-button, .primary-button, .danger-button):disabled { opacity: .5; }
`;
}

// ---------------------------------------------------------------- the form

function control(name) {
  return part(`.settings-form [name="${name}"]`);
}

// The thread select offers a stored count outside its choices too, so that it is shown and
// saved as it is.
function offerThreadCount(select, threads) {
  if (!select || Array.from(select.options).some((option) => Number(option.value) === threads)) return;
  const option = document.createElement("option");
  option.value = String(threads);
  option.textContent = threadLabel(threads);
  const after = Array.from(select.options).find((candidate) => Number(candidate.value) > threads);
  select.insertBefore(option, after || null);
}

function fillDownloadInputs() {
  const threads = control("threads");
  offerThreadCount(threads, downloadSettings.threads);
  if (threads) threads.value = String(downloadSettings.threads);
  const concurrent = control("concurrentFiles");
  if (concurrent) concurrent.value = String(downloadSettings.concurrentFiles);
  const retries = control("retries");
  if (retries) retries.value = String(downloadSettings.retries);
  const resume = control("resume");
  if (resume) resume.checked = downloadSettings.resume;
}

export function fillSettingsInputs() {
  fillDownloadInputs();
  fillAppearanceInputs(appearanceDraft);
}

// Refills the glass switch and sliders from the appearance being shown.
export function fillAppearanceInputs(draft) {
  const glass = control("glassEnabled");
  if (glass) glass.checked = draft.glassEnabled;
  const opacity = control("backgroundOpacity");
  if (opacity) opacity.value = String(draft.backgroundOpacity);
  const blur = control("blurPx");
  if (blur) blur.value = String(draft.blurPx);
  syncAppearanceControls(draft);
}

// Enables the sliders while glass is on and writes their value labels.
export function syncAppearanceControls(draft) {
  const labels = { backgroundOpacity: `${draft.backgroundOpacity}%`, blurPx: `${draft.blurPx}px` };
  for (const [name, text] of Object.entries(labels)) {
    const slider = control(name);
    if (slider) slider.disabled = !draft.glassEnabled;
    const value = part(`.slider-value[data-for="${name}"]`);
    if (value) value.textContent = text;
  }
}

function readDownloadInputs() {
  return normalizeDownloadSettings({
    threads: control("threads")?.value,
    concurrentFiles: control("concurrentFiles")?.value,
    retries: control("retries")?.value,
    resume: Boolean(control("resume")?.checked),
  });
}

function editAppearance() {
  const draft = normalizeAppearanceSettings({
    glassEnabled: Boolean(control("glassEnabled")?.checked),
    backgroundOpacity: control("backgroundOpacity")?.value,
    blurPx: control("blurPx")?.value,
  });
  setAppearanceDraft(draft);
  fillAppearanceInputs(draft);
  applyAppearancePreview();
  syncAppearancePreview();
  hideSaveStatus();
}

// ---------------------------------------------------------------- saving

function hideSaveStatus() {
  const status = part(".settings-save-status");
  if (!status) return;
  status.hidden = true;
  status.textContent = "";
  delete status.dataset.tone;
}

function showSaveStatus(text, tone) {
  const status = part(".settings-save-status");
  if (!status) return;
  status.textContent = text;
  status.dataset.tone = tone;
  status.hidden = false;
}

// "Saved" only once both files are written; a failure says which one, and the form keeps the
// user's values either way.
function drawSaveAnswers() {
  const { download, appearance } = saveAnswers;
  if (download === "failed" && appearance === "failed") return showSaveStatus(copy.settingsFailed, "danger");
  if (download === "failed") return showSaveStatus(copy.downloadSettingsFailed, "danger");
  if (appearance === "failed") return showSaveStatus(copy.appearanceSettingsFailed, "danger");
  if (download === "pending" || appearance === "pending") return hideSaveStatus();
  if (download === "saved" || appearance === "saved") showSaveStatus(copy.settingsSaved, "success");
}

function stopSaveAnswerTimer() {
  if (saveAnswerTimer !== null) window.clearTimeout(saveAnswerTimer);
  saveAnswerTimer = null;
}

function noteSaveAnswer(which, ok) {
  saveAnswers = { ...saveAnswers, [which]: ok ? "saved" : "failed" };
  if (saveAnswers.download !== "pending" && saveAnswers.appearance !== "pending") stopSaveAnswerTimer();
  drawSaveAnswers();
}

function giveUpOnSaveAnswers() {
  saveAnswerTimer = null;
  const late = (answer) => (answer === "pending" ? "failed" : answer);
  saveAnswers = { download: late(saveAnswers.download), appearance: late(saveAnswers.appearance) };
  drawSaveAnswers();
}

function submitSettings(event) {
  event.preventDefault();
  const settings = readDownloadInputs();
  hideSaveStatus();
  saveAnswers = { download: "pending", appearance: "pending" };
  stopSaveAnswerTimer();
  saveAnswerTimer = window.setTimeout(giveUpOnSaveAnswers, SAVE_ANSWER_LIMIT_MS);
  navigateAction("settings", {
    threads: settings.threads,
    concurrentFiles: settings.concurrentFiles,
    retries: settings.retries,
    resume: settings.resume,
  });
  navigateAction("appearance-settings", {
    glassEnabled: appearanceDraft.glassEnabled,
    backgroundOpacity: appearanceDraft.backgroundOpacity,
    blurPx: appearanceDraft.blurPx,
  });
}

function handleSettingsReply(detail) {
  if (detail.state === "settings" && detail.settings && typeof detail.settings === "object") {
    downloadSettings = normalizeDownloadSettings(detail.settings);
    fillDownloadInputs();
    // Native code also sends the settings in force to a toolbar that has just loaded: that is no
    // answer to a save.
    if (saveAnswers.download === "pending") noteSaveAnswer("download", true);
  } else if (detail.state === "settings-failed") {
    noteSaveAnswer("download", false);
  }
}

// The appearance event's `ok` after a save.
export function showAppearanceSaveStatus(ok) {
  noteSaveAnswer("appearance", ok);
}

// ---------------------------------------------------------------- the reset

function setResetStatus(text) {
  const status = part(".reset-status");
  if (status) status.textContent = text;
}

function drawResetButton(label, { armed = false, disabled = false } = {}) {
  const button = part(".reset-button");
  if (!button) return;
  button.classList.toggle("armed", armed);
  button.disabled = disabled;
  button.querySelector(".reset-label").textContent = label;
}

function disarmReset() {
  resetArmed = false;
  if (resetArmTimer !== null) window.clearTimeout(resetArmTimer);
  resetArmTimer = null;
  drawResetButton(copy.clearAppData);
}

function pressReset(event) {
  const button = event.currentTarget;
  if (!event.isTrusted || button.disabled) return;
  if (!resetArmed) {
    resetArmed = true;
    drawResetButton(copy.confirmClearAppData, { armed: true });
    resetArmTimer = window.setTimeout(disarmReset, RESET_ARM_MS);
    return;
  }
  resetArmed = false;
  window.clearTimeout(resetArmTimer);
  resetArmTimer = null;
  drawResetButton(copy.resettingAppData, { disabled: true });
  setResetStatus("");
  navigateAction("reset-app-data", {});
}

// ---------------------------------------------------------------- opening and closing

export function isSettingsOpen() {
  return settingsOpen;
}

function drawOpen(open) {
  openModal(part(".settings-modal"), open);
  const button = part(".settings-button");
  if (button) button.setAttribute("aria-expanded", String(open));
}

// Shows the saved look again, in this view and in the content page.
function dropAppearanceDraft() {
  resetAppearanceDraft();
  fillAppearanceInputs(appearanceDraft);
  applyAppearancePreview();
  syncAppearancePreview();
}

function openSettings(opener) {
  settingsOpen = true;
  rememberModalOpener(opener || part(".settings-button"));
  resetAppearanceDraft();
  fillSettingsInputs();
  applyAppearancePreview();
  syncAppearancePreview();
  hideSaveStatus();
  for (const entry of SETTINGS_SECTIONS) entry.onOpen();
  // Each opening starts at the top, where the first control takes the focus.
  const body = part(".settings-body");
  if (body) body.scrollTop = 0;
  drawOpen(true);
  window.requestAnimationFrame(() => {
    const glass = control("glassEnabled");
    if (settingsOpen && glass) glass.focus({ preventScroll: true });
  });
}

function closeSettings() {
  settingsOpen = false;
  dropAppearanceDraft();
  disarmReset();
  drawOpen(false);
  restoreModalFocus(part(".settings-form"));
}

// Draws the dialog closed at mount; an open one closes with the shared rules.
export function closeSettingsDialog() {
  if (settingsOpen) setSurfaceOpen("settings", false);
  else drawOpen(false);
}

export function setupSettings(root) {
  if (!chromeRole) return;
  connectAppearanceControls({ isEditing: isSettingsOpen, fill: fillAppearanceInputs, sync: syncAppearanceControls, saved: showAppearanceSaveStatus });
  for (const entry of SETTINGS_SECTIONS) entry.setup(root);
  registerOverlaySurface("settings", { isOpen: isSettingsOpen, measured: ".settings-form", open: openSettings, close: closeSettings });
  const container = root.querySelector(".settings-modal");
  container.addEventListener("click", (event) => {
    if (event.target === container) setSurfaceOpen("settings", false);
  });
  root.querySelector(".settings-close").addEventListener("click", () => setSurfaceOpen("settings", false));
  root.querySelector(".settings-form").addEventListener("submit", submitSettings);
  onNativeEvent(
    NATIVE_EVENTS.download,
    (detail) => detail.id === SETTINGS_REPLY_ID && typeof detail.state === "string",
    handleSettingsReply,
  );
  onNativeEvent(
    NATIVE_EVENTS.reset,
    (detail) => detail.ok === false,
    () => {
      disarmReset();
      setResetStatus(copy.resetAppDataFailed);
    },
  );
}
