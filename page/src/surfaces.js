import { chromeRole } from "./constants.js";
import { createStateReport } from "./channel.js";
import { host, part, uiRoot } from "./host.js";

// The toolbar's surfaces: which one is open, the report of it to native code, the rules that
// close transient surfaces, the dialog focus rules and the announcements.

// In the order that decides the reported mode. A surface counts as open by its `isOpen` test;
// `measured` is the selector of the element whose box is reported (the recovery view has none);
// `open(opener)` and `close()` change it without the shared rules, which `setSurfaceOpen` adds.
// The module that draws a surface fills its entry with `registerOverlaySurface`.
const overlaySurfaces = [
  { mode: "recovery", isOpen: () => false, measured: null, open: null, close: null },
  { mode: "settings", isOpen: () => carriesOpenClass(".settings-modal"), measured: ".settings-form", open: null, close: null },
  { mode: "diagnostics", isOpen: () => carriesOpenClass(".diagnostics-modal"), measured: ".diagnostics-card", open: null, close: null },
  { mode: "downloads", isOpen: () => panelOpen, measured: ".downloads-panel", open: () => drawPanel(true), close: () => drawPanel(false) },
  { mode: "menu", isOpen: () => carriesOpenClass(".language-menu"), measured: ".language-menu", open: () => drawLanguageMenu(true), close: () => drawLanguageMenu(false) },
];
const SURFACE_FIELDS = ["isOpen", "measured", "open", "close"];
// The dialogs that keep Tab inside themselves, in order of preference.
const DIALOG_MODES = ["settings", "diagnostics"];

// Native code starts with the window's overlay closed, so the closed state is never reported first.
const chromeOverlayReport = createStateReport("chrome-overlay", JSON.stringify({ mode: "closed" }));
let overlayHolds = 0;
let panelOpen = false;
let modalReturnFocus = null;
let surfaceObserver = null;

function carriesOpenClass(selector) {
  const element = part(selector);
  return Boolean(element && element.classList.contains("open"));
}

function surfaceEntry(mode) {
  return overlaySurfaces.find((entry) => entry.mode === mode) || null;
}

export function surfaceOpen(mode) {
  const surface = surfaceEntry(mode);
  return Boolean(surface && surface.isOpen());
}

export function isPanelOpen() {
  return panelOpen;
}

// How a page module plugs its surface in: any of `isOpen`, `measured`, `open(opener)` and
// `close()`; the fields left out keep the toolbar's defaults. The toolbar's buttons, its
// keyboard rules and the overlay report then treat the surface like its own.
export function registerOverlaySurface(mode, fields) {
  const surface = surfaceEntry(mode);
  if (!surface || !fields || typeof fields !== "object") return;
  for (const name of SURFACE_FIELDS) {
    if (fields[name] !== undefined) surface[name] = fields[name];
  }
  if (surfaceObserver && surface.measured) {
    const element = part(surface.measured);
    if (element) surfaceObserver.observe(element);
  }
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

function closeSurface(surface) {
  if (surface.close && surface.isOpen()) surface.close();
}

// Opening one transient surface closes the others; nothing closes the recovery view, and the
// recovery view leaves the diagnostics card it lives in alone.
function closeSurfacesOtherThan(mode) {
  for (const surface of overlaySurfaces) {
    if (surface.mode === mode || surface.mode === "recovery") continue;
    if (mode === "recovery" && surface.mode === "diagnostics") continue;
    closeSurface(surface);
  }
}

// Opens or closes a surface with the shared rules; `opener` is the control that gets the focus
// back when a dialog closes. A surface whose module has not registered how to open it stays shut.
export function setSurfaceOpen(mode, open, opener = null) {
  const surface = surfaceEntry(mode);
  if (!surface) return;
  const next = Boolean(open);
  if (next === surface.isOpen()) return;
  if (next && !surface.open) return;
  changeSurfaces(() => {
    if (next) {
      closeSurfacesOtherThan(mode);
      surface.open(opener);
    } else {
      closeSurface(surface);
    }
  });
}

export function toggleSurface(mode, opener = null) {
  setSurfaceOpen(mode, !surfaceOpen(mode), opener);
}

function drawPanel(open) {
  panelOpen = open;
  const panel = part(".downloads-panel");
  const button = part(".download-button");
  if (panel) panel.classList.toggle("open", open);
  if (button) button.setAttribute("aria-expanded", String(open));
}

function drawLanguageMenu(open) {
  const menu = part(".language-menu");
  if (menu) menu.classList.toggle("open", open);
  const button = part(".language-button");
  if (button) button.setAttribute("aria-expanded", String(open));
}

// Opens or closes the downloads panel.
export function setPanel(open) {
  setSurfaceOpen("downloads", open);
}

// Opens or closes the language menu, focusing the selected option on the next frame when asked.
export function setLanguageMenu(open, focusSelected = false) {
  setSurfaceOpen("menu", open);
  const menu = part(".language-menu");
  if (open && focusSelected && menu) {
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

// The buttons that open each surface. While its surface is open a button shows no tooltip: the
// tooltip would lie over the surface (the language menu's first row lies under the button's).
const SURFACE_OPENERS = {
  menu: [".language-button"],
  downloads: [".download-button"],
  settings: [".settings-button", ".update-chip"],
  diagnostics: [".diagnostics-button"],
  recovery: [".diagnostics-button"],
};

// A title that waits in `data-tooltip` while the button's surface is open.
export function setTooltip(element, text) {
  if (!element) return;
  if (element.hasAttribute("data-tooltip")) element.dataset.tooltip = text;
  else element.title = text;
}

function syncOpenerTooltips() {
  const quiet = new Set();
  for (const surface of overlaySurfaces) {
    if (surface.isOpen()) for (const selector of SURFACE_OPENERS[surface.mode] || []) quiet.add(selector);
  }
  for (const selector of new Set(Object.values(SURFACE_OPENERS).flat())) {
    const button = part(selector);
    if (!button) continue;
    if (quiet.has(selector) && !button.hasAttribute("data-tooltip")) {
      button.dataset.tooltip = button.getAttribute("title") || "";
      button.removeAttribute("title");
    } else if (!quiet.has(selector) && button.hasAttribute("data-tooltip")) {
      button.title = button.dataset.tooltip;
      button.removeAttribute("data-tooltip");
    }
  }
}

// Reports the open surface and its layout box.
export function syncChromeOverlay() {
  if (!chromeRole || overlayHolds > 0) return;
  syncOpenerTooltips();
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
  const closeMenu = surfaceOpen("menu") && !isWithin(event.target, [".language-menu", ".language-button"]);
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
  if (!panelOpen && !surfaceOpen("menu")) return;
  changeSurfaces(() => {
    setPanel(false);
    setLanguageMenu(false);
  });
}

function focusPart(selector) {
  focusWithRing(part(selector));
}

// The focus handed back by a key (Escape, Tab) shows its ring, which the engine leaves off a
// control focused by script after the pointer last opened its surface.
export function focusWithRing(element) {
  if (!element) return;
  element.classList.add("keyboard-focus");
  element.addEventListener("blur", () => element.classList.remove("keyboard-focus"), { once: true });
  element.focus({ preventScroll: true, focusVisible: true });
}

// Escape closes one surface, the dialogs first; the diagnostics dialog may refuse, and then
// nothing else closes.
function closeSurfaceOnEscape(event) {
  if (event.key !== "Escape") return;
  if (surfaceOpen("settings")) {
    setSurfaceOpen("settings", false);
  } else if (surfaceOpen("diagnostics")) {
    setSurfaceOpen("diagnostics", false);
  } else if (panelOpen) {
    setPanel(false);
    focusPart(".download-button");
  } else if (surfaceOpen("menu")) {
    setLanguageMenu(false);
    focusPart(".language-button");
  }
}

// Dialogs: a container with the class "open" while shown, hidden from assistive technology
// and inert while closed.
export function openModal(container, open) {
  if (!container) return;
  container.classList.toggle("open", open);
  container.setAttribute("aria-hidden", String(!open));
  container.toggleAttribute("inert", !open);
}

// The control that opened a dialog, given the focus again when the dialog closes.
export function rememberModalOpener(element) {
  modalReturnFocus = element || null;
}

export function restoreModalFocus(dialog) {
  const target = modalReturnFocus;
  modalReturnFocus = null;
  if (!target || typeof target.focus !== "function") return;
  const focused = focusedElement();
  if (!focused || (dialog && dialog.contains(focused))) target.focus({ preventScroll: true });
}

function focusedElement() {
  return uiRoot ? uiRoot.activeElement : null;
}

function isRendered(element) {
  if (element.closest("[hidden]")) return false;
  return typeof element.checkVisibility === "function" ? element.checkVisibility() : true;
}

// The controls of a dialog that Tab reaches.
export function focusableIn(container) {
  if (!container) return [];
  const candidates = container.querySelectorAll("button, input, select, textarea, [tabindex]");
  return Array.from(candidates).filter((element) => !element.disabled && element.tabIndex >= 0 && isRendered(element));
}

function openDialogElement() {
  for (const mode of DIALOG_MODES) {
    const surface = surfaceEntry(mode);
    if (surface && surface.measured && surface.isOpen()) return part(surface.measured);
  }
  return null;
}

// Tab and Shift+Tab stay inside the open dialog.
function keepFocusInDialog(event) {
  if (event.key !== "Tab") return;
  const dialog = openDialogElement();
  if (!dialog) return;
  const controls = focusableIn(dialog);
  if (controls.length === 0) return;
  const focused = focusedElement();
  const inside = Boolean(focused && dialog.contains(focused));
  const first = controls[0];
  const last = controls[controls.length - 1];
  if (event.shiftKey && (!inside || focused === first)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (!inside || focused === last)) {
    event.preventDefault();
    first.focus();
  }
}

function watchOverlaySurfaces(root) {
  window.addEventListener("resize", syncChromeOverlay);
  if (typeof ResizeObserver !== "function") return;
  surfaceObserver = new ResizeObserver(syncChromeOverlay);
  for (const surface of overlaySurfaces) {
    const element = surface.measured ? root.querySelector(surface.measured) : null;
    if (element) surfaceObserver.observe(element);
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

export function setupSurfaces(root) {
  if (!chromeRole) return;
  root.addEventListener("pointerdown", closePopoversAround);
  document.addEventListener("pointerdown", closePopoversOutsideHost);
  document.addEventListener("wheel", closePopoversOutsideHost, { passive: true });
  document.addEventListener("keydown", closeSurfaceOnEscape);
  document.addEventListener("keydown", keepFocusInDialog);
  watchOverlaySurfaces(root);
}
