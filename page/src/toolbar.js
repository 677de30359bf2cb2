import { html } from "./markup.js";
import { copy } from "./messages.js";
import { downloadButtonMarkup, downloadsPanelMarkup } from "./downloads.js";
import { part } from "./host.js";

// The toolbar strip of the "chrome" role, with the surfaces that hang from it. The bar's
// controls, the language menu and the overlay and chrome-state reports are drawn here.
export function toolbarMarkup() {
  return html`<header class="bar">
  <div class="language-picker"><div class="language-menu" role="listbox" aria-label="${copy.language}"></div></div>
  <div class="actions">${downloadButtonMarkup()}${downloadsPanelMarkup()}</div>
</header>
<div class="live-region" role="status" aria-live="polite"></div>`;
}

export function toolbarStyle() {
  return "";
}

let panelOpen = false;

// Opens or closes the downloads panel.
export function setPanel(open) {
  const next = Boolean(open);
  if (next === panelOpen) return;
  panelOpen = next;
  const panel = part(".downloads-panel");
  const button = part(".download-button");
  if (panel) panel.classList.toggle("open", next);
  if (button) button.setAttribute("aria-expanded", String(next));
  syncChromeOverlay();
}

// Reports the open surface and its layout box.
export function syncChromeOverlay() {}

// Emptied first and written on the next frame, so that a repeated message is read again.
export function announce(message) {
  const region = part(".live-region");
  if (!region) return;
  region.textContent = "";
  window.requestAnimationFrame(() => {
    region.textContent = String(message);
  });
}

export function setupToolbar(root) {
  const downloadButton = root.querySelector(".download-button");
  if (downloadButton) downloadButton.addEventListener("click", () => setPanel(!panelOpen));
}

// Follows the theme in the bar's own controls.
export function syncThemeButton(_dark) {}

// Reports the toolbar's theme, layout and effective accessibility flags.
export function syncNativeChromeState() {}

// Shows the device's connectivity in the bar.
export function drawNetworkDot(_online) {}

// Follows the content page's route in the bar (the search field).
export function syncToolbarRoute() {}
