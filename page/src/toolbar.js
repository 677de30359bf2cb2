import { chromeRole } from "./constants.js";
import { createStateReport } from "./channel.js";
import { html } from "./markup.js";
import { copy } from "./messages.js";
import { downloadButtonMarkup, downloadsPanelMarkup } from "./downloads.js";
import { closeDiagnosticsDialog } from "./diagnostics.js";
import { host, part } from "./host.js";
import { closeSettingsDialog } from "./settings.js";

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

// The surfaces that cover the window while open, in the order that decides the reported mode.
// A surface counts as open while its owner marks it so: the "open" class its container carries,
// unless the owner gives its own test (`defineOverlaySurface`). `measured` is the element whose
// box is reported; the recovery view has none.
const overlaySurfaces = [
  { mode: "recovery", isOpen: () => false, measured: null },
  { mode: "settings", isOpen: () => carriesOpenClass(".settings-modal"), measured: ".settings-form" },
  { mode: "diagnostics", isOpen: () => carriesOpenClass(".diagnostics-modal"), measured: ".diagnostics-card" },
  { mode: "downloads", isOpen: () => panelOpen, measured: ".downloads-panel" },
  { mode: "menu", isOpen: () => carriesOpenClass(".language-menu"), measured: ".language-menu" },
];

// Native code starts with the window's overlay closed, so the closed state is never reported first.
const chromeOverlayReport = createStateReport("chrome-overlay", JSON.stringify({ mode: "closed" }));
let overlayHolds = 0;

function carriesOpenClass(selector) {
  const element = part(selector);
  return Boolean(element && element.classList.contains("open"));
}

function surfaceOpen(mode) {
  const surface = overlaySurfaces.find((entry) => entry.mode === mode);
  return Boolean(surface && surface.isOpen());
}

// Lets the module that owns a surface tell by its own state whether the surface is open.
export function defineOverlaySurface(mode, isOpen) {
  const surface = overlaySurfaces.find((entry) => entry.mode === mode);
  if (surface && typeof isOpen === "function") surface.isOpen = isOpen;
}

// Runs a change of several surfaces and reports once at its end, so that native code never
// shrinks the view to the strip between closing one surface and opening the next.
export function changeSurfaces(change) {
  overlayHolds += 1;
  try {
    change();
  } finally {
    overlayHolds -= 1;
  }
  syncChromeOverlay();
}

// The other transient surfaces close when one opens; the recovery view stays.
function closeSurfacesOtherThan(mode) {
  if (mode !== "settings" && surfaceOpen("settings")) closeSettingsDialog();
  if (mode !== "diagnostics" && surfaceOpen("diagnostics")) closeDiagnosticsDialog();
  if (mode !== "downloads") setPanel(false);
  if (mode !== "menu") setLanguageMenu(false);
}

// Opens or closes the downloads panel.
export function setPanel(open) {
  const next = Boolean(open);
  if (next === panelOpen) return;
  changeSurfaces(() => {
    if (next) closeSurfacesOtherThan("downloads");
    panelOpen = next;
    const panel = part(".downloads-panel");
    const button = part(".download-button");
    if (panel) panel.classList.toggle("open", next);
    if (button) button.setAttribute("aria-expanded", String(next));
  });
}

// Opens or closes the language menu, focusing the selected option on the next frame when asked.
export function setLanguageMenu(open, focusSelected = false) {
  const next = Boolean(open);
  const menu = part(".language-menu");
  const changed = next !== carriesOpenClass(".language-menu");
  const apply = () => {
    if (next && changed) closeSurfacesOtherThan("menu");
    if (menu) menu.classList.toggle("open", next);
    const button = part(".language-button");
    if (button) button.setAttribute("aria-expanded", String(next));
  };
  if (changed) changeSurfaces(apply);
  else apply();
  if (next && focusSelected && menu) {
    window.requestAnimationFrame(() => {
      const option = menu.querySelector('[aria-selected="true"]');
      if (option) option.focus({ preventScroll: true });
    });
  }
}

// The box before transforms, so that the open and close animations do not move it.
export function layoutRect(element) {
  let x = 0;
  let y = 0;
  for (let node = element; node; node = node.offsetParent) {
    x += node.offsetLeft;
    y += node.offsetTop;
  }
  return { x: Math.round(x), y: Math.round(y), width: Math.round(element.offsetWidth), height: Math.round(element.offsetHeight) };
}

// Reports the open surface and its layout box.
export function syncChromeOverlay() {
  if (!chromeRole || overlayHolds > 0) return;
  const surface = overlaySurfaces.find((entry) => entry.isOpen());
  const mode = surface ? surface.mode : "closed";
  const element = surface && surface.measured ? part(surface.measured) : null;
  const box = element ? layoutRect(element) : null;
  chromeOverlayReport.send(box && box.width > 0 && box.height > 0 ? { mode, ...box } : { mode });
}

function isWithin(target, selectors) {
  return selectors.some((selector) => {
    const element = part(selector);
    return Boolean(element && target instanceof Node && element.contains(target));
  });
}

// A press in the toolbar closes the popover it did not land in.
function closePopoversAround(event) {
  const closePanel = panelOpen && !isWithin(event.target, [".downloads-panel", ".download-button"]);
  const closeMenu = carriesOpenClass(".language-menu") && !isWithin(event.target, [".language-menu", ".language-button"]);
  if (!closePanel && !closeMenu) return;
  changeSurfaces(() => {
    if (closePanel) setPanel(false);
    if (closeMenu) setLanguageMenu(false);
  });
}

// While a surface is open the view covers the window; the page area around the host is
// transparent, so a press or a wheel turn there means the user has turned to the page beneath.
function closePopoversOutsideHost(event) {
  if (host && event.composedPath().includes(host)) return;
  if (!panelOpen && !carriesOpenClass(".language-menu")) return;
  changeSurfaces(() => {
    setPanel(false);
    setLanguageMenu(false);
  });
}

function focusPart(selector) {
  const element = part(selector);
  if (element) element.focus({ preventScroll: true });
}

// Escape closes one surface, the dialogs first; the diagnostics dialog may refuse, and then
// nothing else closes.
function closeSurfaceOnEscape(event) {
  if (event.key !== "Escape") return;
  if (surfaceOpen("settings")) {
    closeSettingsDialog();
  } else if (surfaceOpen("diagnostics")) {
    closeDiagnosticsDialog();
  } else if (panelOpen) {
    setPanel(false);
    focusPart(".download-button");
  } else if (carriesOpenClass(".language-menu")) {
    setLanguageMenu(false);
    focusPart(".language-button");
  }
}

function watchOverlaySurfaces(root) {
  window.addEventListener("resize", syncChromeOverlay);
  if (typeof ResizeObserver !== "function") return;
  const observer = new ResizeObserver(syncChromeOverlay);
  for (const surface of overlaySurfaces) {
    const element = surface.measured ? root.querySelector(surface.measured) : null;
    if (element) observer.observe(element);
  }
}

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
  if (!chromeRole) return;
  root.addEventListener("pointerdown", closePopoversAround);
  document.addEventListener("pointerdown", closePopoversOutsideHost);
  document.addEventListener("wheel", closePopoversOutsideHost, { passive: true });
  document.addEventListener("keydown", closeSurfaceOnEscape);
  watchOverlaySurfaces(root);
}

// Follows the theme in the bar's own controls.
export function syncThemeButton(_dark) {}

// Reports the toolbar's theme, layout and effective accessibility flags.
export function syncNativeChromeState() {}

// Shows the device's connectivity in the bar.
export function drawNetworkDot(_online) {}

// Follows the content page's route in the bar (the search field).
export function syncToolbarRoute() {}
