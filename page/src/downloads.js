import { html } from "./markup.js";
import { copy } from "./messages.js";

// The downloads panel of the toolbar: rows fed by the download events.
export function downloadsPanelMarkup() {
  return html`<section class="downloads-panel" aria-label="${copy.downloads}"></section>`;
}

export function downloadsStyle() {
  return "";
}

export function setupDownloads(_root) {}

export function renderDownloads() {}
