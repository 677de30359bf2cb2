import { chromeRole, desktopVersion, NATIVE_EVENTS } from "./constants.js";
import { navigateAction, onNativeEvent } from "./channel.js";
import { card, diagnosisPending, pageErrorShown, setDiagnosticsRecommended, setRecoveryContext } from "./diagnosis-card.js";
import { part } from "./host.js";
import { html, icon } from "./markup.js";
import { copy } from "./messages.js";
import { noteNetworkSuccess } from "./network.js";
import { openModal, registerOverlaySurface, rememberModalOpener, restoreModalFocus, setSurfaceOpen } from "./surfaces.js";
import { fillTemplate } from "./text.js";

// The network diagnostics dialog: runs a diagnosis on request and shows native code's report in
// five checks, with a button that copies the report. The recovery view (recovery.js) uses the
// same card. Every value of a report is shown as text.

// A run that never hears back stops counting as running after this long, so that one lost
// report does not disable the run button for the document.
export const DIAGNOSIS_PENDING_LIMIT_MS = 30000;

const CHECKS = [
  { key: "dns", icon: "globe", label: "dnsResolution" },
  { key: "tcp", icon: "wifi", label: "tcp443" },
  { key: "publicIp", icon: "activity", label: "clientIp" },
  { key: "server", icon: "server", label: "connectedServer" },
  { key: "website", icon: "video", label: "websiteStatus" },
];
const PROVIDER = "ipify";

let pendingTimer = null;

function checkMarkup(check) {
  return html`<div class="diagnostics-check" data-check="${check.key}" data-state="idle">
    <span class="check-icon" aria-hidden="true">${icon(check.icon)}</span>
    <span class="check-text"><span class="check-label">${copy[check.label]}</span><span class="check-value">—</span><span class="check-detail"></span></span>
  </div>`;
}

export function diagnosticsMarkup() {
  return html`<div class="modal diagnostics-modal" aria-hidden="true" inert>
  <div class="diagnostics-card" role="dialog" aria-modal="true" aria-labelledby="diagnostics-title" aria-describedby="diagnostics-intro">
    <div class="diagnostics-head">
      <div class="diagnostics-heading"><h2 class="diagnostics-title" id="diagnostics-title">${copy.networkDiagnostics}</h2><p class="diagnostics-intro" id="diagnostics-intro">${copy.diagnosticsIntro}</p></div>
      <button type="button" class="icon-button diagnostics-close" title="${copy.close}" aria-label="${copy.close}">${icon("close")}</button>
    </div>
    <div class="diagnostics-body">
      <div class="recovery-context" data-mode="network" data-state="checking" hidden>
        <span class="recovery-icon" aria-hidden="true"><span class="recovery-icon-network">${icon("activity")}</span><span class="recovery-icon-page">${icon("alert")}</span></span>
        <span class="recovery-text">
          <span class="recovery-context-title">${copy.networkDiagnostics}</span>
          <span class="recovery-status" role="status" aria-live="polite"></span>
          <span class="recovery-steps" aria-hidden="true">${[1, 2, 3, 4, 5].map((n) => html`<span class="recovery-step" data-step="${n}"></span>`)}</span>
        </span>
      </div>
      <div class="diagnostics-advisory" hidden>${icon("alert")}<span>${copy.diagnosticsRecommended}</span></div>
      <div class="diagnostics-summary" role="status" aria-live="polite" data-state="idle"><span class="summary-dot" aria-hidden="true"></span><span class="summary-text">${copy.runDiagnostics}</span></div>
      <div class="diagnostics-grid">${CHECKS.map(checkMarkup)}</div>
    </div>
    <div class="diagnostics-foot">
      <span class="diagnostics-provider">${copy.diagnosticsProvider}: ${PROVIDER}</span>
      <span class="diagnostics-copy-status" role="status" aria-live="polite"></span>
      <span class="diagnostics-buttons">
        <button type="button" class="text-button diagnostics-copy">${icon("copy")}<span>${copy.copyDiagnostics}</span></button>
        <button type="button" class="primary-button diagnostics-run">${copy.runDiagnostics}</button>
        <button type="button" class="text-button recovery-home" hidden>${icon("home")}<span>${copy.returnHome}</span></button>
        <button type="button" class="primary-button recovery-retry" hidden>${icon("reload")}<span class="recovery-retry-label">${copy.retryConnection}</span></button>
      </span>
    </div>
  </div>
</div>`;
}

export function diagnosticsStyle() {
  return `
/* The container lies below the bar, so the bar keeps the pointer while the card is open; the
   open container takes the pointer back from the host (its backdrop closes the dialog). */
.diagnostics-modal { position: fixed; inset: 56px 0 0 0; z-index: 30; display: none; }
.diagnostics-modal.open { display: block; pointer-events: auto; }
.diagnostics-card {
  position: absolute; top: 6px; right: 12px; width: min(460px, calc(100vw - 24px)); max-height: calc(100vh - 74px);
  display: flex; flex-direction: column; overflow: auto;
  background: var(--surface-strong); color: var(--text); border-radius: var(--r-panel, 14px);
  box-shadow: var(--shadow-popover);
  -webkit-backdrop-filter: blur(var(--glass-blur)) saturate(160%); backdrop-filter: blur(var(--glass-blur)) saturate(160%);
}
.diagnostics-modal.recovery-mode { top: 56px; padding: 24px; background: var(--recovery-bg); display: none; }
.diagnostics-modal.recovery-mode.open { display: flex; align-items: center; justify-content: center; }
/* The recovery backdrop closes nothing: a press there reaches the toolbar's page as before, and
   the card takes the pointer. */
.diagnostics-modal.recovery-mode.open { pointer-events: none; }
.diagnostics-modal.recovery-mode .diagnostics-card { pointer-events: auto; }
.diagnostics-modal.recovery-mode .diagnostics-card { position: relative; top: auto; right: auto; width: min(600px, calc(100vw - 48px)); max-height: calc(100vh - 104px); }
.diagnostics-modal.recovery-mode .diagnostics-head { padding-top: 20px; }
.diagnostics-modal.recovery-mode .diagnostics-title { font-size: calc(var(--title-size) + 3px); }
.diagnostics-head { display: flex; align-items: flex-start; gap: 10px; padding: 16px 16px 6px; }
.diagnostics-heading { flex: 1; min-width: 0; }
.diagnostics-title { margin: 0; font-size: var(--title-size); font-weight: 600; line-height: 1.25; }
.diagnostics-intro { margin: 4px 0 0; font-size: 12.5px; color: var(--text-secondary); }
.diagnostics-body { display: flex; flex-direction: column; gap: 10px; padding: 8px 16px; }
.recovery-context { display: flex; gap: 12px; padding: 12px; border-radius: 10px; background: var(--accent-soft); }
.recovery-context[data-state="restored"] { background: color-mix(in srgb, var(--success) 14%, transparent); }
.recovery-context[data-state="failed"] { background: color-mix(in srgb, var(--warning) 14%, transparent); }
.recovery-icon { width: 40px; height: 40px; flex: none; display: grid; place-items: center; border-radius: 10px; background: var(--surface-raised); }
.recovery-context[data-mode="page"] .recovery-icon-network, .recovery-context[data-mode="network"] .recovery-icon-page { display: none; }
.recovery-text { display: flex; flex-direction: column; gap: 4px; min-width: 0; }
.recovery-context-title { font-weight: 600; overflow-wrap: anywhere; }
.recovery-status { font-size: 12.5px; color: var(--text-secondary); }
.recovery-steps { display: flex; gap: 4px; }
.recovery-context[data-mode="page"] .recovery-steps { display: none; }
.recovery-step { width: 28px; height: 3px; border-radius: 2px; background: var(--separator); }
.recovery-step.complete { background: var(--accent); }
.recovery-step.current { background: var(--accent); animation: chip-pulse 1.2s ease-in-out infinite; }
.diagnostics-advisory { display: flex; gap: 8px; align-items: center; padding: 8px 10px; border-radius: 8px; color: var(--warning); background: color-mix(in srgb, var(--warning) 12%, transparent); font-size: 12.5px; }
.diagnostics-summary { display: flex; gap: 8px; align-items: center; font-size: 13px; }
.summary-dot { width: 8px; height: 8px; border-radius: 50%; background: var(--text-tertiary); }
.diagnostics-summary[data-state="running"] .summary-dot { background: var(--info); animation: chip-pulse 1.2s ease-in-out infinite; }
.diagnostics-summary[data-state="completed"] .summary-dot { background: var(--success); }
.diagnostics-summary[data-state="failed"] .summary-dot { background: var(--warning); }
.diagnostics-grid { border: 1px solid var(--separator); border-radius: 10px; }
.diagnostics-check { display: flex; gap: 10px; padding: 10px 12px; }
.diagnostics-check + .diagnostics-check { border-top: 1px solid var(--separator); }
.check-icon { width: 30px; height: 30px; flex: none; display: grid; place-items: center; border-radius: 8px; background: var(--surface-raised); color: var(--text-secondary); }
.diagnostics-check[data-state="ok"] .check-icon { color: var(--success); }
.diagnostics-check[data-state="failed"] .check-icon { color: var(--warning); }
.check-text { display: flex; flex-direction: column; min-width: 0; gap: 2px; }
.check-label { font-size: 12px; color: var(--text-secondary); }
.check-value { font-weight: 600; overflow-wrap: anywhere; font-variant-numeric: tabular-nums; }
.check-detail { font-size: 12px; color: var(--text-tertiary); overflow-wrap: anywhere; font-variant-numeric: tabular-nums; }
.diagnostics-foot { display: flex; flex-wrap: wrap; gap: 8px; align-items: center; padding: 10px 16px 16px; font-size: 12px; color: var(--text-secondary); }
.diagnostics-copy-status { flex: 1; }
.diagnostics-buttons { display: flex; flex-wrap: wrap; justify-content: flex-end; gap: 8px; margin-left: auto; }
.diagnostics-buttons button { flex: none; white-space: nowrap; }
.primary-button, .text-button { display: inline-flex; align-items: center; gap: 6px; height: 30px; padding: 0 12px; border-radius: 8px; border: 0; font: inherit; font-size: 13px; cursor: default; }
.primary-button { background: var(--accent-fill); color: #fff; }
.text-button { background: transparent; color: var(--text); }
.text-button:hover { background: var(--fill-hover); }
.primary-button:disabled, .text-button:disabled { opacity: .5; }
`;
}

function resultSection(name) {
  const result = card.diagnosticsResult;
  const section = result && typeof result === "object" ? result[name] : null;
  return section && typeof section === "object" ? section : {};
}

function latencyText(section) {
  const ms = section.durationMs;
  return typeof ms === "number" && Number.isFinite(ms) && ms >= 0 ? `${copy.latency} ${Math.trunc(ms)} ms` : "";
}

function failureText(section) {
  return section.error === "timeout" ? copy.timedOut : "";
}

function joinParts(parts) {
  return parts.filter((text) => typeof text === "string" && text !== "").join(" · ");
}

function proxyText() {
  const proxy = card.diagnosticsResult && card.diagnosticsResult.proxy;
  return typeof proxy === "string" && proxy !== "" ? fillTemplate(copy.viaProxy, { proxy }) : "";
}

// {ok, value, detail} of each check from the current result.
function checkTexts() {
  const dns = resultSection("dns");
  const tcp = resultSection("tcp");
  const publicIp = resultSection("publicIp");
  const https = resultSection("https");
  const checks = Array.isArray(tcp.checks) ? tcp.checks.filter((c) => c && typeof c === "object") : [];
  const okChecks = checks.filter((c) => c.ok === true).length;
  const reachableCount = typeof tcp.reachableCount === "number" && tcp.reachableCount !== 0 ? tcp.reachableCount : okChecks;
  const total = typeof tcp.total === "number" && tcp.total !== 0 ? tcp.total : checks.length;
  const tcpDetails = checks
    .filter((c) => typeof c.ip === "string")
    .map((c) => {
      const ms = c.ok === true && typeof c.durationMs === "number" && Number.isFinite(c.durationMs) ? ` ${Math.trunc(c.durationMs)} ms` : "";
      return `${c.ip} ${c.ok === true ? "✓" : "×"}${ms}`;
    });
  const addresses = Array.isArray(dns.addresses) ? dns.addresses.filter((a) => typeof a === "string") : [];
  const status = https.status;
  const hasStatus = typeof status === "number" && Number.isInteger(status) && status > 0;
  return {
    dns: {
      ok: dns.ok === true,
      value: dns.ok === true ? copy.reachable : copy.unreachable,
      detail: joinParts([dns.ok === true ? joinParts([addresses.join(" · "), latencyText(dns)]) : failureText(dns), proxyText()]),
    },
    tcp: {
      ok: tcp.ok === true,
      value: tcp.ok === true ? `${copy.reachable} ${reachableCount}/${total}` : copy.unreachable,
      detail: joinParts([tcpDetails.length > 0 ? tcpDetails.join(" · ") : failureText(tcp), proxyText()]),
    },
    publicIp: {
      ok: publicIp.ok === true,
      value: publicIp.ok === true && typeof publicIp.address === "string" ? publicIp.address : copy.notAvailable,
      detail: publicIp.ok === true ? latencyText(publicIp) : failureText(publicIp),
    },
    server: {
      ok: https.ok === true,
      value: https.ok === true && typeof https.serverIp === "string" ? https.serverIp : copy.notAvailable,
      detail: https.ok === true ? joinParts([typeof https.protocol === "string" ? https.protocol.toUpperCase() : "", latencyText(https)]) : failureText(https),
    },
    website: {
      ok: https.reachable === true,
      value: hasStatus ? `HTTP ${status}` : https.reachable === true ? copy.reachable : copy.unreachable,
      detail: https.reachable === true ? latencyText(https) : failureText(https),
    },
  };
}

// The engine's word on the network alone does not make the device offline: where a proxy is
// the only way out, it reads offline while the proxy answers. Any answer the diagnosis got on
// the way out (the proxy's refusal included) shows the device online.
function deviceOffline() {
  if (navigator.onLine !== false) return false;
  const tcp = resultSection("tcp");
  const checks = Array.isArray(tcp.checks) ? tcp.checks.filter((c) => c && typeof c === "object") : [];
  const https = resultSection("https");
  const answered =
    tcp.ok === true ||
    checks.some((c) => c.ok === true || c.error === "proxy_refused") ||
    resultSection("publicIp").ok === true ||
    https.reachable === true ||
    (Number.isInteger(https.status) && https.status > 0);
  return !answered;
}

function drawCheck(key, state, value, detail) {
  const element = part(`.diagnostics-check[data-check="${key}"]`);
  if (!element) return;
  element.dataset.state = state;
  element.querySelector(".check-value").textContent = value === "" ? copy.notAvailable : value;
  element.querySelector(".check-detail").textContent = detail;
}

function drawSummary(state, text) {
  const summary = part(".diagnostics-summary");
  if (!summary) return;
  summary.dataset.state = state;
  summary.querySelector(".summary-text").textContent = text;
}

function drawProvider() {
  const line = part(".diagnostics-provider");
  if (!line) return;
  const result = card.diagnosticsResult && typeof card.diagnosticsResult === "object" ? card.diagnosticsResult : {};
  const provider = result.publicIp && typeof result.publicIp === "object" && result.publicIp.provider && typeof result.publicIp.provider === "object" ? result.publicIp.provider : {};
  const name = typeof provider.name === "string" ? provider.name : typeof result.publicIpProvider === "string" ? result.publicIpProvider : PROVIDER;
  const hostText = typeof provider.host === "string" && provider.host !== "" ? ` (${provider.host})` : "";
  line.textContent = `${copy.diagnosticsProvider}: ${name}${hostText}`;
}

export function renderDiagnostics() {
  const result = card.diagnosticsResult;
  const pending = diagnosisPending();
  const run = part(".diagnostics-run");
  if (run) {
    run.disabled = pending;
    run.setAttribute("aria-busy", String(pending));
  }
  const grid = part(".diagnostics-grid");
  const provider = part(".diagnostics-provider");
  const summary = part(".diagnostics-summary");
  if (grid) grid.hidden = !result;
  if (provider) provider.hidden = !result;
  // Before a run the summary would only repeat the run button's own words.
  if (summary) summary.hidden = !result;
  if (!result) {
    drawSummary("idle", copy.runDiagnostics);
    for (const check of CHECKS) drawCheck(check.key, "idle", "—", "");
    return;
  }
  drawProvider();
  if (pending) {
    drawSummary("running", copy.diagnosing);
    if (card.recoveryOpen && !pageErrorShown()) setRecoveryContext("checking", copy.recoveryChecking);
    return;
  }
  const completed = result.state === "completed";
  const ok = completed && result.ok === true;
  drawSummary(ok ? "completed" : "failed", ok ? copy.diagnosticComplete : copy.diagnosticFailed);
  if (card.recoveryOpen && completed && !pageErrorShown()) {
    if (ok) setRecoveryContext("restored", copy.recoveryRestored);
    else setRecoveryContext("failed", deviceOffline() ? copy.recoveryOffline : copy.recoveryUnavailable);
  }
  const texts = checkTexts();
  for (const check of CHECKS) {
    const text = texts[check.key];
    drawCheck(check.key, text.ok ? "ok" : "failed", text.value, text.detail);
  }
}

// Sets the result, with a limit on how long a pending run may hold the run button.
function setDiagnosticsResult(result) {
  card.diagnosticsResult = result;
  if (pendingTimer !== null) window.clearTimeout(pendingTimer);
  pendingTimer = null;
  if (!diagnosisPending()) return;
  pendingTimer = window.setTimeout(() => {
    pendingTimer = null;
    if (!diagnosisPending()) return;
    card.diagnosticsResult = null;
    renderDiagnostics();
  }, DIAGNOSIS_PENDING_LIMIT_MS);
}

// Forgets a finished result, so that the card offers a fresh run.
export function dropDiagnosticsResult() {
  if (diagnosisPending()) return;
  setDiagnosticsResult(null);
}

export function runNetworkDiagnostics() {
  if (diagnosisPending()) return;
  setDiagnosticsResult({ state: "running", trigger: card.recoveryOpen ? "recovery" : "manual" });
  renderDiagnostics();
  navigateAction("diagnose-network", {});
}

function handleDiagnosticsEvent(detail) {
  setDiagnosticsResult(detail);
  renderDiagnostics();
  if (detail.state !== "completed") return;
  if (detail.ok === true) {
    noteNetworkSuccess();
    setDiagnosticsRecommended(false);
  }
  if (!card.recoveryOpen && detail.trigger === "manual") setDiagnosticsOpen(true);
}

export function diagnosticsReportText() {
  let diagnostics = null;
  if (card.diagnosticsResult && typeof card.diagnosticsResult === "object") {
    const { token: _token, ...rest } = card.diagnosticsResult;
    diagnostics = rest;
  }
  const report = {
    application: "Qiv Video Desktop",
    version: desktopVersion,
    createdAt: new Date().toISOString(),
    online: navigator.onLine,
    recoveryReason: card.recoveryReason || null,
    httpStatus: card.pageErrorStatus,
    failureCode: card.recoveryState.code,
    diagnostics,
  };
  return JSON.stringify(report, null, 2);
}

function copyWithCommand(text) {
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  let copied = false;
  try {
    copied = document.execCommand("copy");
  } catch {
    copied = false;
  }
  area.remove();
  return copied;
}

export async function copyDiagnosticsReport() {
  const text = diagnosticsReportText();
  let copied = false;
  try {
    if (!navigator.clipboard || typeof navigator.clipboard.writeText !== "function") throw new Error("no clipboard");
    await navigator.clipboard.writeText(text);
    copied = true;
  } catch {
    copied = copyWithCommand(text);
  }
  const status = part(".diagnostics-copy-status");
  if (status) status.textContent = copied ? copy.diagnosticsCopied : copy.diagnosticsCopyFailed;
}

export function clearCopyStatus() {
  const status = part(".diagnostics-copy-status");
  if (status) status.textContent = "";
}

// Puts the card on screen or takes it off (both the dialog and the recovery view).
export function drawCardOpen(open) {
  card.diagnosticsOpen = open;
  openModal(part(".diagnostics-modal"), open);
  const button = part(".diagnostics-button");
  if (button) button.setAttribute("aria-expanded", String(open));
}

function openDialog(opener) {
  renderDiagnostics();
  if (!card.diagnosticsOpen) rememberModalOpener(opener || part(".diagnostics-button"));
  window.requestAnimationFrame(() => {
    const run = part(".diagnostics-run");
    if (run) run.focus({ preventScroll: true });
  });
  drawCardOpen(true);
}

function closeDialog() {
  if (card.recoveryOpen) return;
  drawCardOpen(false);
  restoreModalFocus(part(".diagnostics-card"));
}

// The dialog's own opening and closing; closing is refused while the recovery view shows.
export function setDiagnosticsOpen(open, opener = null) {
  if (!open && card.recoveryOpen) return;
  setSurfaceOpen("diagnostics", open, opener);
}

export function closeDiagnosticsDialog() {
  if (card.recoveryOpen) return;
  drawCardOpen(false);
}

export function setupDiagnostics(root) {
  if (!chromeRole) return;
  registerOverlaySurface("diagnostics", { isOpen: () => card.diagnosticsOpen, open: openDialog, close: closeDialog });
  root.querySelector(".diagnostics-run").addEventListener("click", runNetworkDiagnostics);
  root.querySelector(".diagnostics-copy").addEventListener("click", () => copyDiagnosticsReport());
  root.querySelector(".diagnostics-close").addEventListener("click", () => setDiagnosticsOpen(false));
  const modal = root.querySelector(".diagnostics-modal");
  modal.addEventListener("click", (event) => {
    if (event.target === modal) setDiagnosticsOpen(false);
  });
  onNativeEvent(NATIVE_EVENTS.networkDiagnostics, (detail) => typeof detail.state === "string", handleDiagnosticsEvent);
}
