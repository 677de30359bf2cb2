import { html } from "./markup.js";
import { copy } from "./messages.js";

// The sidebar of the "sidebar" role: the site's menu and the collapse toggle.
export function sidebarMarkup() {
  return html`<div class="sidebar">
  <nav class="sidebar-nav" aria-label="${copy.navigation}"></nav>
  <footer class="sidebar-footer"></footer>
</div>`;
}

export function sidebarStyle() {
  return "";
}

export function setupSidebar(_root) {}

export function syncSidebarState() {}

export function renderSidebar() {}

// Marks the entry of the content page's current route.
export function syncActiveNavigation() {}
