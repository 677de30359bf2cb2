import { contentRole, desktopRole, FRAME_FALLBACK_MS, HOST_ID, HOST_TAG, localRole } from "./constants.js";
import { navigateAction } from "./channel.js";
import { applyInitialAppearance, setupAppearance } from "./appearance.js";
import { setupContentStateListener } from "./content-state.js";
import { closeDiagnosticsDialog, diagnosticsMarkup, diagnosticsStyle, renderDiagnostics, setupDiagnostics } from "./diagnostics.js";
import { renderRecovery, setupRecovery } from "./recovery.js";
import { downloadsStyle, renderDownloads, setupDownloads } from "./downloads.js";
import { setHost } from "./host.js";
import { html } from "./markup.js";
import { setupNetwork, startOriginProbes, syncNetwork } from "./network.js";
import { closeSettingsDialog, fillSettingsInputs, settingsMarkup, settingsStyle, setupSettings } from "./settings.js";
import { renderSidebar, setupSidebar, sidebarMarkup, sidebarStyle, syncSidebarState } from "./sidebar.js";
import { attachLayoutStyleAtMount, markShellMounted, refreshPageShell, startShellWatch } from "./site-shell.js";
import { startFullscreenReporting } from "./links.js";
import { baseStyle } from "./style.js";
import { observeTheme, syncTheme } from "./theme.js";
import { setupToolbar, toolbarMarkup, toolbarStyle } from "./toolbar.js";
import { updateSectionStyle } from "./update-section.js";

let mountStarted = false;

function interfaceStyle() {
  return [baseStyle(), toolbarStyle(), downloadsStyle(), settingsStyle(), updateSectionStyle(), diagnosticsStyle(), sidebarStyle()].join("\n");
}

// The same markup in every role; the role class on the host hides what the role does not show.
// The style sheet is filled in as text: markup escaping would turn the quotes of its attribute
// selectors into entities, which a style element does not decode.
function interfaceMarkup() {
  return html`<style></style>
<div class="content-frost" aria-hidden="true"></div>
${toolbarMarkup()}
${settingsMarkup()}
${diagnosticsMarkup()}
${sidebarMarkup()}`;
}

export function mount() {
  if (mountStarted || !document.body || document.getElementById(HOST_ID)) return;
  mountStarted = true;

  const element = document.createElement(HOST_TAG);
  element.id = HOST_ID;
  element.className = `role-${desktopRole}`;
  const root = element.attachShadow({ mode: "closed" });
  if (contentRole) attachLayoutStyleAtMount();
  root.innerHTML = interfaceMarkup().toString();
  root.querySelector("style").textContent = interfaceStyle();
  setHost(element, root);

  setupAppearance();
  setupContentStateListener();
  setupNetwork();
  setupToolbar(root);
  setupDownloads(root);
  setupSettings(root);
  setupDiagnostics(root);
  setupRecovery(root);
  setupSidebar(root);

  applyInitialAppearance();
  document.body.insertBefore(element, document.body.firstChild);
  closeSettingsDialog();
  closeDiagnosticsDialog();
  syncSidebarState();
  renderSidebar();
  syncNetwork();
  fillSettingsInputs();
  renderDiagnostics();
  renderRecovery();
  syncTheme();
  renderDownloads();
  if (contentRole) {
    markShellMounted();
    refreshPageShell();
    startShellWatch();
  }
  observeTheme();
  if (localRole) navigateAction("local-ready", {});
  if (contentRole) {
    startOriginProbes();
    startFullscreenReporting();
  }
}

// Two animation frames let the page settle; the timer covers a hidden view, where frames pause.
export function scheduleMount() {
  window.requestAnimationFrame(() => window.requestAnimationFrame(mount));
  window.setTimeout(mount, FRAME_FALLBACK_MS);
}
