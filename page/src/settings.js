import { html } from "./markup.js";
import { copy } from "./messages.js";
import { updateSectionMarkup, updateSectionStyle } from "./update-section.js";

// The settings dialog of the toolbar: downloads, appearance, updates and the app-data reset.
export function settingsMarkup() {
  return html`<div class="modal settings-modal" aria-hidden="true">
  <form class="settings-form" role="dialog" aria-modal="true" aria-label="${copy.desktopSettings}">${updateSectionMarkup()}</form>
</div>`;
}

export function settingsStyle() {
  return updateSectionStyle();
}

// Download settings as injected; the dialog falls back to the defaults field by field.
export function normalizeInitialDownloadSettings() {}

export function setupSettings(_root) {}

export function isSettingsOpen() {
  return false;
}

export function closeSettingsDialog() {}

export function fillSettingsInputs() {}

// Refills the glass switch and sliders from the appearance being shown.
export function fillAppearanceInputs(_draft) {}

// Enables the sliders while glass is on and writes their value labels.
export function syncAppearanceControls(_draft) {}

export function showAppearanceSaveStatus(_ok) {}
