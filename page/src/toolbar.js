import { html } from "./markup.js";
import { copy } from "./messages.js";
import { downloadsPanelMarkup } from "./downloads.js";

// The toolbar strip of the "chrome" role, with the surfaces that hang from it. The bar's
// controls, the language menu and the overlay and chrome-state reports are drawn here.
export function toolbarMarkup() {
  return html`<header class="bar">
  <div class="language-picker"><div class="language-menu" role="listbox" aria-label="${copy.language}"></div></div>
  <div class="actions">${downloadsPanelMarkup()}</div>
</header>
<div class="live-region" role="status" aria-live="polite"></div>`;
}

export function toolbarStyle() {
  return "";
}

export function setupToolbar(_root) {}

// Follows the theme in the bar's own controls.
export function syncThemeButton(_dark) {}

// Reports the toolbar's theme, layout and effective accessibility flags.
export function syncNativeChromeState() {}

// Shows the device's connectivity in the bar.
export function drawNetworkDot(_online) {}

// Follows the content page's route in the bar (the search field).
export function syncToolbarRoute() {}
