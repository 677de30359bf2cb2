import { chromeRole, NATIVE_EVENTS } from "./constants.js";
import { onNativeEvent } from "./channel.js";
import { part } from "./host.js";
import { html, icon } from "./markup.js";
import { copy } from "./messages.js";
import { setTooltip } from "./surfaces.js";
import { fillTemplate } from "./text.js";

// The status marks of the toolbar's actions group: the network dot, the recovery, sign-in and
// update chips, and the diagnostics button's recommendation mark.

const AUTH_STATE_TEXTS = {
  opening: "authOpening",
  waiting: "authWaiting",
  finishing: "authFinishing",
  complete: "authComplete",
  failed: "authFailed",
};
const AUTH_HIDE_AFTER_MS = { complete: 2400, failed: 5000 };
const UPDATE_STATES = ["idle", "checking", "up_to_date", "available", "downloading", "installing", "restarting", "opened", "failed"];

export let authStatus = "idle";
let authHideTimer = null;

export function networkDotMarkup() {
  return html`<span class="network-dot" role="img" title="${copy.online}" aria-label="${copy.online}" hidden></span>`;
}

export function recoveryChipMarkup() {
  return html`<span class="chip recovery-chip" data-state="idle" hidden><span class="chip-dot" aria-hidden="true"></span><span class="chip-label"></span></span>`;
}

export function authChipMarkup() {
  return html`<span class="chip auth-chip" role="status" aria-live="polite" aria-atomic="true" data-state="idle" hidden><span class="chip-indicator" aria-hidden="true"></span><span class="chip-label"></span></span>`;
}

export function updateChipMarkup() {
  return html`<button type="button" class="chip update-chip" title="${copy.updateChip}" aria-label="${copy.updateChip}" hidden>${icon("update")}<span class="chip-label">${copy.updateChip}</span></button>`;
}

// Shows the device's connectivity: the dot appears only while offline.
export function drawNetworkDot(online) {
  const dot = part(".network-dot");
  if (!dot) return;
  const text = online ? copy.online : copy.offline;
  dot.hidden = online;
  dot.title = text;
  dot.setAttribute("aria-label", text);
}

// The diagnostics button's warning mark while a diagnosis is recommended.
export function drawDiagnosticsRecommended(recommended) {
  const button = part(".diagnostics-button");
  if (!button) return;
  const mark = button.querySelector(".button-mark");
  if (mark) mark.hidden = !recommended;
  const label = recommended ? `${copy.networkDiagnostics}: ${copy.diagnosticsRecommended}` : copy.networkDiagnostics;
  setTooltip(button, label);
  button.setAttribute("aria-label", label);
}

// The recovery chip, given {state, message, attempt, maxAttempts, seconds} (seconds only while
// waiting), or null to hide it.
export function drawRecoveryChip(chip) {
  const element = part(".recovery-chip");
  if (!element) return;
  const shown = Boolean(chip && chip.state !== "idle" && typeof chip.message === "string" && chip.message !== "");
  element.hidden = !shown;
  if (!shown) {
    element.dataset.state = "idle";
    return;
  }
  const counts = `${chip.attempt}/${chip.maxAttempts}`;
  const text = chip.state === "waiting" ? `${counts} · ${Math.max(0, Math.ceil(Number(chip.seconds) || 0))}s` : counts;
  element.dataset.state = chip.state;
  element.title = chip.message;
  element.setAttribute("aria-label", chip.message);
  element.querySelector(".chip-label").textContent = text;
}

function drawAuthChip() {
  const chip = part(".auth-chip");
  if (!chip) return;
  chip.dataset.state = authStatus;
  chip.hidden = authStatus === "idle";
  const text = authStatus === "idle" ? "" : copy[AUTH_STATE_TEXTS[authStatus]];
  chip.title = text;
  chip.querySelector(".chip-label").textContent = text;
  if (text === "") chip.removeAttribute("aria-label");
  else chip.setAttribute("aria-label", text);
}

export function handleDesktopAuthEvent(detail) {
  if (!chromeRole || !Object.prototype.hasOwnProperty.call(AUTH_STATE_TEXTS, detail.state)) return;
  if (authHideTimer !== null) window.clearTimeout(authHideTimer);
  authHideTimer = null;
  authStatus = detail.state;
  drawAuthChip();
  const hideAfter = AUTH_HIDE_AFTER_MS[authStatus];
  if (hideAfter === undefined) return;
  authHideTimer = window.setTimeout(() => {
    authHideTimer = null;
    authStatus = "idle";
    drawAuthChip();
  }, hideAfter);
}

function nonNegativeNumber(value) {
  return typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : 0;
}

// An update event's detail as the toolbar and the settings dialog read it.
export function normalizeUpdateState(detail) {
  const source = detail && typeof detail === "object" ? detail : {};
  const offerSource = source.offer;
  const offer =
    offerSource && typeof offerSource === "object" && typeof offerSource.version === "string"
      ? {
          version: offerSource.version,
          size: nonNegativeNumber(offerSource.size),
          notes: typeof offerSource.notes === "string" ? offerSource.notes : "",
          mandatory: offerSource.mandatory === true,
        }
      : null;
  return {
    state: UPDATE_STATES.includes(source.state) ? source.state : "idle",
    offer,
    received: nonNegativeNumber(source.received),
    error: typeof source.error === "string" ? source.error : null,
  };
}

export function updatePercent(state) {
  if (!state.offer || state.offer.size <= 0) return 0;
  return Math.min(100, Math.floor((state.received / state.offer.size) * 100));
}

// The update chip shows while an offer exists: the percent while it downloads.
export function drawUpdateChip(state) {
  const chip = part(".update-chip");
  if (!chip) return;
  const offer = state.offer;
  chip.hidden = !offer;
  chip.classList.toggle("mandatory", Boolean(offer && offer.mandatory));
  let text = copy.updateChip;
  if (offer && state.state === "downloading") text = `${updatePercent(state)}%`;
  else if (offer && offer.mandatory) text = copy.updateChipRequired;
  chip.querySelector(".chip-label").textContent = text;
  const label = offer ? fillTemplate(copy.updateChipTitle, { version: offer.version }) : copy.updateChip;
  setTooltip(chip, label);
  chip.setAttribute("aria-label", label);
}

export function setupChips(root) {
  if (!chromeRole) return;
  onNativeEvent(NATIVE_EVENTS.auth, (detail) => typeof detail.state === "string", handleDesktopAuthEvent);
}
