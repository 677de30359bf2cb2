import { desktopVersion, NATIVE_EVENTS } from "./constants.js";
import { navigateAction, onNativeEvent } from "./channel.js";
import { drawUpdateChip, normalizeUpdateState, updatePercent } from "./chips.js";
import { ACTIVE_DOWNLOAD_STATES, downloads } from "./downloads.js";
import { part, uiRoot } from "./host.js";
import { html, icon } from "./markup.js";
import { copy, formatBytes } from "./messages.js";
import { setSurfaceOpen, surfaceOpen, syncChromeOverlay } from "./surfaces.js";
import { fillTemplate } from "./text.js";

// The update section of the settings dialog and the update chip: both draw the last state that
// native code reported on the update event. The page keeps no update state of its own beyond it
// and the version of the mandatory update already shown in this document.

export const UPDATE_CHECK_ERRORS = ["check_failed", "invalid_response"];
const BUSY_STATES = ["downloading", "installing", "restarting"];
const FAILED_TEXTS = {
  check_failed: "updateCheckFailed",
  invalid_response: "updateCheckFailed",
  not_writable: "updateNotWritable",
  checksum_mismatch: "updateChecksumFailed",
  download_failed: "updateDownloadFailed",
  storage_failed: "updateDownloadFailed",
};

let updateState = normalizeUpdateState({});
let requiredUpdateShown = "";
// Set while the focus was on one of the section's buttons when a redraw left none of them live
// (installing): the next redraw with a live button takes the focus there.
let focusAwaitsButton = false;

// The section's buttons in the order the focus prefers them.
const UPDATE_BUTTONS = [".update-install", ".update-cancel", ".update-check"];

function liveUpdateButton(section) {
  return UPDATE_BUTTONS.map((selector) => section.querySelector(selector))
    .find((button) => button && !button.hidden && !button.disabled);
}

function isUpdateButton(section, element) {
  return Boolean(element) && section.contains(element) && UPDATE_BUTTONS.some((selector) => element.matches(selector));
}

function updateSectionMarkup() {
  return html`<section class="settings-section updates-section" data-section="updates" data-state="idle" aria-labelledby="settings-updates-title">
  <h3 class="settings-section-title" id="settings-updates-title">${copy.updatesSection}</h3>
  <div class="settings-group">
    <div class="settings-row update-row">
      <div class="settings-row-text"><p class="settings-row-title update-title"></p><p class="update-status" role="status" aria-live="polite"></p></div>
      <div class="update-buttons">
        <button type="button" class="text-button update-check">${copy.checkForUpdates}</button>
        <button type="button" class="primary-button update-install" hidden>${copy.installUpdate}</button>
        <button type="button" class="text-button update-cancel" hidden>${copy.cancel}</button>
      </div>
    </div>
    <div class="update-detail" hidden>
      <div class="update-progress" hidden><div class="update-progress-bar"></div></div>
      <h4 class="update-notes-title" hidden>${copy.updateNotes}</h4>
      <p class="update-notes" hidden></p>
      <p class="update-warning" hidden></p>
      <button type="button" class="text-button update-website" hidden>${icon("external")}<span>${copy.updateFromWebsite}</span></button>
    </div>
  </div>
</section>`;
}

export function updateSectionStyle() {
  return `
.update-status { margin: 2px 0 0; font-size: var(--font-size-small); line-height: 1.4; color: var(--text-secondary); }
.updates-section[data-state="failed"] .update-status { color: var(--danger); }
.update-buttons { display: flex; gap: 8px; flex: none; }
.update-detail { padding: 0 12px 10px; display: grid; gap: 8px; }
.update-progress { height: 4px; border-radius: 2px; background: var(--track, rgba(127, 127, 127, 0.25)); overflow: hidden; }
.update-progress-bar { height: 100%; width: 0; background: var(--accent-fill); transition: width 0.2s ease; }
.update-notes-title { margin: 0; font-size: 12px; font-weight: 600; }
.update-notes { margin: 0; max-height: 132px; overflow-y: auto; white-space: pre-wrap; user-select: text; -webkit-user-select: text; font-size: 12px; }
.update-warning { margin: 0; font-size: 12px; color: var(--warning); }
.update-website { justify-self: start; }
`;
}

function installFailed(state) {
  return state.state === "failed" && Boolean(state.error) && !UPDATE_CHECK_ERRORS.includes(state.error);
}

function statusText(state, percent) {
  const offer = state.offer;
  switch (state.state) {
    case "checking": return copy.updateChecking;
    case "up_to_date": return copy.updateUpToDate;
    case "available":
      if (!offer) return copy.updateUpToDate;
      return fillTemplate(offer.mandatory ? copy.updateRequired : copy.updateAvailable,
        { version: offer.version, size: formatBytes(offer.size) });
    case "downloading": return fillTemplate(copy.updateDownloading, { percent });
    case "installing": return copy.updateInstalling;
    case "restarting": return copy.updateRestarting;
    case "opened": return copy.updateOpened;
    case "failed": return copy[FAILED_TEXTS[state.error] || "updateInstallFailed"];
    default: return copy.updateIdle;
  }
}

function activeDownloadExists() {
  for (const record of downloads.values()) {
    if (ACTIVE_DOWNLOAD_STATES.has(record.state)) return true;
  }
  return false;
}

function show(element, visible) {
  if (element) element.hidden = !visible;
  return visible;
}

// Draws the section from the last update state, then the chip, then reports the overlay again
// (the dialog's size may have changed).
export function renderUpdate() {
  const state = updateState;
  const section = part(".updates-section");
  if (section) {
    const focused = uiRoot.activeElement;
    // The focus is still the section's when it sits on one of its buttons, or when it was waiting
    // for one and has gone nowhere else meanwhile (a hidden button loses the focus to nothing).
    const focusWasHere = isUpdateButton(section, focused) || (focusAwaitsButton && !focused);
    const percent = updatePercent(state);
    const failedInstall = installFailed(state);
    const busy = BUSY_STATES.includes(state.state);
    const installable = Boolean(state.offer) && (state.state === "available" || failedInstall);
    section.dataset.state = state.state;
    section.querySelector(".update-title").textContent = fillTemplate(copy.updateCurrent, { version: desktopVersion });
    section.querySelector(".update-status").textContent = statusText(state, percent);

    const check = section.querySelector(".update-check");
    show(check, !installable && !busy);
    check.disabled = state.state === "checking";
    show(section.querySelector(".update-install"), installable);
    show(section.querySelector(".update-cancel"), state.state === "downloading");

    const progressShown = show(section.querySelector(".update-progress"), state.state === "downloading");
    section.querySelector(".update-progress-bar").style.width = `${percent}%`;

    const notes = (installable || busy) && state.offer ? state.offer.notes : "";
    show(section.querySelector(".update-notes-title"), Boolean(notes));
    const notesShown = show(section.querySelector(".update-notes"), Boolean(notes));
    section.querySelector(".update-notes").textContent = notes;

    const warning = installable && activeDownloadExists() ? copy.updateStopsDownloads : "";
    const warningShown = show(section.querySelector(".update-warning"), Boolean(warning));
    section.querySelector(".update-warning").textContent = warning;

    const websiteShown = show(section.querySelector(".update-website"), failedInstall);
    show(section.querySelector(".update-detail"), progressShown || notesShown || warningShown || websiteShown);
    if (focusWasHere) keepFocusOnSection(section, focused);
    else focusAwaitsButton = false;
  }
  drawUpdateChip(state);
  syncChromeOverlay();
}

// A redraw that hid or disabled the focused button moves the focus to the first live one, or,
// when none is live, leaves it waiting for the next redraw that has one.
function keepFocusOnSection(section, focused) {
  focusAwaitsButton = false;
  if (!surfaceOpen("settings")) return;
  if (focused && !focused.hidden && !focused.disabled) return;
  const target = liveUpdateButton(section);
  if (target) target.focus({ preventScroll: true });
  else focusAwaitsButton = true;
}

// Opens the settings dialog at its update section, with the focus on its first live button.
export function openUpdateSettings() {
  const chip = part(".update-chip");
  const opener = !surfaceOpen("settings") && chip && !chip.hidden ? chip : null;
  setSurfaceOpen("settings", true, opener);
  window.requestAnimationFrame(() => {
    const section = part(".updates-section");
    if (!section || !surfaceOpen("settings")) return;
    section.scrollIntoView({ block: "nearest" });
    const target = liveUpdateButton(section);
    if (target) target.focus({ preventScroll: true });
  });
}

// A required update opens the dialog once per version and document, unless the recovery view is
// in the way.
function showRequiredUpdate() {
  const { offer, state } = updateState;
  if (!offer || !offer.mandatory || state !== "available") return;
  if (offer.version === requiredUpdateShown || surfaceOpen("recovery")) return;
  requiredUpdateShown = offer.version;
  openUpdateSettings();
}

function setupUpdateSection(root) {
  const on = (selector, handler) => {
    const element = root.querySelector(selector);
    if (element) element.addEventListener("click", handler);
  };
  on(".update-check", () => navigateAction("app-update", { command: "check" }));
  on(".update-install", () => navigateAction("app-update", { command: "install" }));
  on(".update-cancel", () => navigateAction("app-update", { command: "cancel" }));
  // Like the site-settings button, the website button leaves the dialog for the page it opens.
  on(".update-website", () => {
    navigateAction("chrome-command", { command: "navigate", target: "/mobile-app-download" });
    setSurfaceOpen("settings", false);
  });
  on(".update-chip", openUpdateSettings);
  onNativeEvent(
    NATIVE_EVENTS.update,
    (detail) => typeof detail.state === "string",
    (detail) => {
      updateState = normalizeUpdateState(detail);
      renderUpdate();
      showRequiredUpdate();
    },
  );
  renderUpdate();
}

// One entry of the settings dialog's sections (toolbar role only, like the dialog).
export const updateSection = { markup: updateSectionMarkup, setup: setupUpdateSection, onOpen: renderUpdate };
