import { drawDiagnosticsRecommended } from "./chips.js";
import { part } from "./host.js";

// The state of the toolbar's one diagnostics card, shared by the diagnostics dialog and the
// recovery view that take turns in it. Nothing is stored: a reloaded toolbar rebuilds it from
// native events.

export const MAX_ATTEMPTS = 5;
export const IDLE_RECOVERY = Object.freeze({ state: "idle", attempt: 0, maxAttempts: MAX_ATTEMPTS, nextRetryAtMs: null, reason: "", code: null });
// The failure reasons with a text of their own.
export const FAILURE_REASONS = ["offline", "timeout", "unreachable", "secure"];

export const card = {
  recoveryOpen: false,
  recoveryReason: "",
  diagnosticsOpen: false,
  diagnosticsResult: null,
  recoveryState: { ...IDLE_RECOVERY },
  pageErrorStatus: null,
  pageRecoveryAction: "",
  recommended: false,
};

export function pageErrorShown() {
  return card.pageErrorStatus !== null;
}

export function diagnosisPending() {
  const state = card.diagnosticsResult && card.diagnosticsResult.state;
  return state === "running" || state === "busy";
}

// A failure with a text: a kept code and one of the four reasons.
export function failureHasText(reason = card.recoveryState.reason) {
  return card.recoveryState.code !== null && FAILURE_REASONS.includes(reason);
}

// The recovery context's state and status line, rewritten only when they change, so that a
// screen reader hears each new text once.
export function setRecoveryContext(state, text) {
  const context = part(".recovery-context");
  const status = part(".recovery-status");
  if (context && context.dataset.state !== state) context.dataset.state = state;
  if (status && status.textContent !== text) status.textContent = text;
}

// The recommendation after counted network failures: the button's warning mark and the card's
// advisory.
export function setDiagnosticsRecommended(recommended) {
  card.recommended = Boolean(recommended);
  drawDiagnosticsRecommended(card.recommended);
  const advisory = part(".diagnostics-advisory");
  if (advisory) advisory.hidden = !card.recommended;
}
