import { contentRole } from "./constants.js";
import { applyAppearancePreview } from "./appearance.js";
import { documentIsDark, host } from "./host.js";
import { syncContentState } from "./site-shell.js";

// Follows the "dark" class of the document element, in every role.
export function syncTheme() {
  const dark = documentIsDark();
  const scheme = dark ? "dark" : "light";
  if (document.documentElement) document.documentElement.style.colorScheme = scheme;
  if (document.body) document.body.style.colorScheme = scheme;
  if (host) {
    host.classList.toggle("theme-dark", dark);
    host.classList.toggle("theme-light", !dark);
  }
  applyAppearancePreview();
  if (contentRole) syncContentState();
}

export function observeTheme() {
  if (!document.documentElement) return;
  new MutationObserver(syncTheme).observe(document.documentElement, {
    attributes: true,
    attributeFilter: ["class"],
  });
}
