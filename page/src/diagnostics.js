import { html } from "./markup.js";
import { copy } from "./messages.js";

// The network diagnostics dialog, which is also the recovery view.
export function diagnosticsMarkup() {
  return html`<div class="modal diagnostics-modal" aria-hidden="true">
  <div class="diagnostics-card" role="dialog" aria-modal="true" aria-label="${copy.networkDiagnostics}"></div>
</div>`;
}

export function diagnosticsStyle() {
  return "";
}

export function setupDiagnostics(_root) {}

export function closeDiagnosticsDialog() {}

export function renderDiagnostics() {}

// Marks diagnostics as recommended after counted network failures.
export function markDiagnosticsRecommended() {}
