import { chromeRole, NATIVE_EVENTS } from "./constants.js";
import { navigateAction, onNativeEvent } from "./channel.js";
import { drawRecoveryChip } from "./chips.js";
import {
  card,
  diagnosisPending,
  failureHasText,
  IDLE_RECOVERY,
  MAX_ATTEMPTS,
  pageErrorShown,
  setDiagnosticsRecommended,
  setRecoveryContext,
} from "./diagnosis-card.js";
import { clearCopyStatus, drawCardOpen, dropDiagnosticsResult, renderDiagnostics } from "./diagnostics.js";
import { part } from "./host.js";
import { copy } from "./messages.js";
import { noteConfirmedOffline, noteNetworkSuccess, syncNetwork } from "./network.js";
import { changeSurfaces, registerOverlaySurface, rememberModalOpener, setSurfaceOpen } from "./surfaces.js";
import { fillTemplate } from "./text.js";

// The recovery view: while native code recovers "main" from a failed load it takes the window
// below the toolbar in the diagnostics card, explains the failure, counts down the automatic
// retries and offers Retry and Home; it closes by itself shortly after the page is restored.
// The toolbar's recovery chip shows the retries while the view is closed.

export const RESTORED_CLOSE_MS = 900;
const COUNTDOWN_MS = 250;
const STATES = ["idle", "waiting", "probing", "loading", "diagnosing", "restored", "exhausted", "page_error", "page_loading"];
const PAGE_STATES = ["page_error", "page_loading"];
const CODE_PATTERN = /^[\w .:()-]{1,80}$/;

let countdownTimer = null;
let restoredCloseTimer = null;

function isHttpErrorStatus(value) {
  return typeof value === "number" && Number.isInteger(value) && value >= 400 && value <= 599;
}

function acceptsRecoveryEvent(detail) {
  if (!STATES.includes(detail.state)) return false;
  const attempt = Number(detail.attempt);
  if (!Number.isInteger(attempt) || attempt < 0 || attempt > MAX_ATTEMPTS) return false;
  if (detail.maxAttempts !== MAX_ATTEMPTS) return false;
  return !PAGE_STATES.includes(detail.state) || isHttpErrorStatus(detail.status);
}

function secondsLeft(state) {
  if (typeof state.nextRetryAtMs !== "number") return 0;
  return Math.max(0, Math.ceil((state.nextRetryAtMs - Date.now()) / 1000));
}

export function recoveryMessage(state = card.recoveryState) {
  const values = { attempt: state.attempt, max: MAX_ATTEMPTS, seconds: secondsLeft(state) };
  switch (state.state) {
    case "page_error": return copy.pageErrorHint;
    case "page_loading":
      if (card.pageRecoveryAction === "home") return copy.pageOpeningHome;
      if (card.pageRecoveryAction === "retry") return copy.pageReloading;
      return copy.pageLoading;
    case "waiting": return fillTemplate(copy.retryWaiting, values);
    case "probing": return fillTemplate(copy.retryProbing, values);
    case "loading": return copy.retryLoading;
    case "diagnosing": return copy.recoveryChecking;
    case "exhausted": return copy.retryExhausted;
    case "restored": return pageErrorShown() ? copy.pageRestored : copy.recoveryRestored;
    default: return "";
  }
}

export function renderRecovery() {
  const state = card.recoveryState;
  const message = recoveryMessage(state);
  const chipShown = !pageErrorShown() && state.state !== "idle" && message !== "";
  drawRecoveryChip(chipShown ? { state: state.state, message, attempt: state.attempt, maxAttempts: MAX_ATTEMPTS, seconds: secondsLeft(state) } : null);
  const exhausted = state.state === "exhausted";
  for (const step of [1, 2, 3, 4, 5]) {
    const bar = part(`.recovery-step[data-step="${step}"]`);
    if (!bar) continue;
    bar.classList.toggle("complete", exhausted || step < state.attempt);
    bar.classList.toggle("current", !exhausted && step === state.attempt);
  }
  if (!card.recoveryOpen || message === "") return;
  const context = state.state === "restored" ? "restored" : exhausted || state.state === "page_error" ? "failed" : "checking";
  setRecoveryContext(context, message);
}

const PAGE_ERROR_TEXTS = [
  { test: (s) => s === 401 || s === 403, title: "pageErrorDeniedTitle", message: "pageErrorDeniedMessage" },
  { test: (s) => s === 404 || s === 410, title: "pageErrorNotFoundTitle", message: "pageErrorNotFoundMessage" },
  { test: (s) => s === 429, title: "pageErrorRateLimitedTitle", message: "pageErrorRateLimitedMessage" },
  { test: (s) => [502, 503, 504, 530].includes(s) || (s >= 520 && s <= 526), title: "pageErrorUnavailableTitle", message: "pageErrorUnavailableMessage" },
  { test: (s) => s >= 500, title: "pageErrorServerTitle", message: "pageErrorServerMessage" },
  { test: () => true, title: "pageErrorGenericTitle", message: "pageErrorGenericMessage" },
];
const FAILURE_TEXTS = {
  offline: ["failureOfflineTitle", "failureOfflineMessage"],
  timeout: ["failureTimeoutTitle", "failureTimeoutMessage"],
  unreachable: ["failureUnreachableTitle", "failureUnreachableMessage"],
  secure: ["failureSecureTitle", "failureSecureMessage"],
};

function setText(selector, text) {
  const element = part(selector);
  if (element && element.textContent !== text) element.textContent = text;
}

export function renderRecoveryCopy() {
  const pageError = card.recoveryOpen && pageErrorShown();
  const failure = card.recoveryOpen && !pageErrorShown() && failureHasText(card.recoveryReason);
  let title = card.recoveryOpen ? copy.recoveryTitle : copy.networkDiagnostics;
  let intro = card.recoveryOpen ? copy.recoveryIntro : copy.diagnosticsIntro;
  if (pageError) {
    const texts = PAGE_ERROR_TEXTS.find((entry) => entry.test(card.pageErrorStatus));
    title = copy[texts.title];
    intro = copy[texts.message];
  } else if (failure) {
    const [titleKey, messageKey] = FAILURE_TEXTS[card.recoveryReason];
    title = copy[titleKey];
    intro = copy[messageKey];
  }
  setText(".diagnostics-title", title);
  setText(".diagnostics-intro", intro);
  const context = part(".recovery-context");
  if (context) {
    context.hidden = !card.recoveryOpen;
    context.dataset.mode = pageErrorShown() ? "page" : "network";
  }
  const contextTitle = pageErrorShown() ? `HTTP ${card.pageErrorStatus}` : failureHasText(card.recoveryReason) ? card.recoveryState.code : copy.networkDiagnostics;
  setText(".recovery-context-title", contextTitle);
  setText(".recovery-retry-label", pageError || failure ? copy.retryPage : copy.retryConnection);
  const run = part(".diagnostics-run");
  if (run) run.className = `${card.recoveryOpen ? "text-button" : "primary-button"} diagnostics-run`;
  const close = part(".diagnostics-close");
  if (close) close.hidden = card.recoveryOpen;
  for (const selector of [".recovery-home", ".recovery-retry"]) {
    const button = part(selector);
    if (button) button.hidden = !card.recoveryOpen;
  }
}

function forgetPageError() {
  card.pageErrorStatus = null;
  card.pageRecoveryAction = "";
}

export function setRecoveryOpen(open, reason = card.recoveryReason) {
  card.recoveryOpen = Boolean(open);
  card.recoveryReason = card.recoveryOpen ? reason : "";
  if (!card.recoveryOpen) forgetPageError();
  const modal = part(".diagnostics-modal");
  changeSurfaces(() => {
    if (modal) modal.classList.toggle("recovery-mode", card.recoveryOpen);
    renderRecoveryCopy();
    clearCopyStatus();
    if (card.recoveryOpen) {
      for (const mode of ["downloads", "menu", "settings"]) setSurfaceOpen(mode, false);
      rememberModalOpener(null);
      drawCardOpen(true);
      if (!pageErrorShown()) {
        if (card.recoveryReason === "offline") setRecoveryContext("failed", copy.recoveryOffline);
        else setRecoveryContext("checking", copy.recoveryChecking);
      }
      renderDiagnostics();
    } else {
      drawCardOpen(false);
    }
  });
}

function stopCountdown() {
  if (countdownTimer !== null) window.clearInterval(countdownTimer);
  countdownTimer = null;
}

export function handleRecoveryEvent(detail) {
  const previous = card.recoveryState;
  const pageState = PAGE_STATES.includes(detail.state);
  const code = !pageState && typeof detail.code === "string" && CODE_PATTERN.test(detail.code) ? detail.code : null;
  card.recoveryState = {
    state: detail.state,
    attempt: Number(detail.attempt),
    maxAttempts: MAX_ATTEMPTS,
    nextRetryAtMs: typeof detail.nextRetryAtMs === "number" && Number.isFinite(detail.nextRetryAtMs) ? detail.nextRetryAtMs : null,
    reason: typeof detail.reason === "string" ? detail.reason : "request_failed",
    code,
  };
  if (restoredCloseTimer !== null) window.clearTimeout(restoredCloseTimer);
  restoredCloseTimer = null;

  const state = detail.state;
  if (pageState) {
    if (state === "page_error") card.pageRecoveryAction = "";
    if (!pageErrorShown() && !diagnosisPending()) dropDiagnosticsResult();
    card.pageErrorStatus = detail.status;
    if (card.recoveryOpen) {
      card.recoveryReason = "page_error";
      renderRecoveryCopy();
      renderDiagnostics();
    } else {
      setRecoveryOpen(true, "page_error");
    }
  } else {
    if (state !== "restored" && pageErrorShown()) {
      // A reload that never answered now counts as a network failure.
      forgetPageError();
      renderRecoveryCopy();
    }
    const settled = state === "idle" || state === "restored";
    const reason = card.recoveryState.reason;
    if (state === "diagnosing" || state === "exhausted" || (!card.recoveryOpen && !settled && failureHasText(reason))) {
      if (card.recoveryOpen) {
        card.recoveryReason = reason;
        renderRecoveryCopy();
      } else {
        setRecoveryOpen(true, reason);
      }
    } else if (card.recoveryOpen && !settled && !pageErrorShown() && (reason !== previous.reason || code !== previous.code)) {
      card.recoveryReason = reason;
      renderRecoveryCopy();
    }
  }

  // The recovery loop runs for the reason "offline" only once the device was found offline and
  // the service did not answer (the content page's check, or a load that failed for it).
  if (state !== "idle" && state !== "restored" && card.recoveryState.reason === "offline") noteConfirmedOffline();

  if (state === "restored") {
    noteNetworkSuccess();
    setDiagnosticsRecommended(false);
    syncNetwork();
    restoredCloseTimer = window.setTimeout(() => {
      restoredCloseTimer = null;
      if (card.recoveryOpen) setRecoveryOpen(false);
      forgetPageError();
      card.recoveryState = { ...IDLE_RECOVERY };
      renderRecovery();
      renderRecoveryCopy();
    }, RESTORED_CLOSE_MS);
  }

  renderRecovery();
  stopCountdown();
  if (state === "waiting") countdownTimer = window.setInterval(renderRecovery, COUNTDOWN_MS);
}

export function requestRecoveryCommand(command) {
  if (pageErrorShown()) {
    card.pageRecoveryAction = command;
    card.recoveryState = { ...card.recoveryState, state: "page_loading", nextRetryAtMs: null };
    stopCountdown();
    renderRecovery();
  } else if (card.recoveryState.code === null) {
    setRecoveryOpen(false);
  }
  navigateAction("chrome-command", { command });
}

export function setupRecovery(root) {
  if (!chromeRole) return;
  registerOverlaySurface("recovery", { isOpen: () => card.recoveryOpen });
  root.querySelector(".recovery-retry").addEventListener("click", () => requestRecoveryCommand("retry"));
  root.querySelector(".recovery-home").addEventListener("click", () => requestRecoveryCommand("home"));
  onNativeEvent(NATIVE_EVENTS.recovery, acceptsRecoveryEvent, handleRecoveryEvent);
}
