import { chromeRole, sidebarRole, STORAGE_SIDEBAR_COLLAPSED_KEY } from "./constants.js";
import { createStateReport } from "./channel.js";
import { documentIsDark, host } from "./host.js";

// The report of the toolbar's theme, the sidebar layout and the effective accessibility flags
// (`chrome-state`), from which native code sizes the sidebar web view.

// Without a stored choice the sidebar starts collapsed in windows narrower than this.
const AUTO_COLLAPSE_WIDTH = 1120;
// The sidebar web view shows its collapsed look while narrower than this.
export const SIDEBAR_COLLAPSED_BELOW = 140;

const chromeStateReport = createStateReport("chrome-state");
let reportedSidebarCollapsed = false;

// The user's choice from the sidebar's toggle: true, false, or null when none is stored.
export function storedSidebarCollapsed() {
  let value = null;
  try {
    value = window.localStorage.getItem(STORAGE_SIDEBAR_COLLAPSED_KEY);
  } catch {
    return null;
  }
  if (value === "true") return true;
  if (value === "false") return false;
  return null;
}

export function storeSidebarCollapsed(collapsed) {
  try {
    window.localStorage.setItem(STORAGE_SIDEBAR_COLLAPSED_KEY, String(collapsed));
  } catch {
    // Without storage the choice lasts as long as the native layout does.
  }
}

// The toolbar owns the automatic collapse; the sidebar only follows the width it is given.
export function sidebarCollapsedNow() {
  if (sidebarRole) return window.innerWidth < SIDEBAR_COLLAPSED_BELOW;
  const stored = storedSidebarCollapsed();
  return stored === null ? window.innerWidth < AUTO_COLLAPSE_WIDTH : stored;
}

// The flags as this document draws them: the host's classes carry the effective values.
function hostFlag(name) {
  return Boolean(host && host.classList.contains(name));
}

export function chromeStateValues(collapsed = reportedSidebarCollapsed) {
  return {
    theme: documentIsDark() ? "dark" : "light",
    layout: collapsed ? "collapsed" : "expanded",
    reduceTransparency: hostFlag("reduce-transparency"),
    increaseContrast: hostFlag("increase-contrast"),
    reduceMotion: hostFlag("reduce-motion"),
  };
}

export function reportChromeState(values) {
  if (!host) return;
  chromeStateReport.send(values);
}

// The toolbar reports; the sidebar reports only its own toggle. The layout is read again each
// time: the sidebar shares this process and its storage, so the read is current even when the
// "storage" event of its toggle comes late or not at all, and a later report (a theme flip)
// must not undo the user's choice.
export function syncNativeChromeState() {
  if (!chromeRole) return;
  reportedSidebarCollapsed = sidebarCollapsedNow();
  reportChromeState(chromeStateValues());
}

function followSidebarLayout() {
  if (sidebarCollapsedNow() === reportedSidebarCollapsed) return;
  syncNativeChromeState();
}

export function setupChromeState() {
  if (!chromeRole) return;
  reportedSidebarCollapsed = sidebarCollapsedNow();
  window.addEventListener("resize", followSidebarLayout);
  window.addEventListener("storage", (event) => {
    if (event.key === STORAGE_SIDEBAR_COLLAPSED_KEY || event.key === null) followSidebarLayout();
  });
}
