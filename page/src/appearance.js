import { chromeRole, contentRole, initialDesktopAppearance, NATIVE_EVENTS } from "./constants.js";
import { createStateReport, onNativeEvent } from "./channel.js";
import { documentIsDark, host, part } from "./host.js";
import { syncNativeChromeState } from "./chrome-state.js";

// The platform words the appearance object may carry; this build's native code reports "linux".
const PLATFORMS = ["linux", "windows", "other"];
const MATERIALS = ["liquid-glass", "vibrancy", "mica", "acrylic", "css"];
const FROSTED_SURFACES = ["menu", "downloads", "settings", "diagnostics"];

const DEFAULT_APPEARANCE_SETTINGS = Object.freeze({
  glassEnabled: true,
  backgroundOpacity: 55,
  blurPx: 30,
});

// The settings dialog's appearance controls; the dialog connects them when it is set up.
let controls = { isEditing: () => false, fill() {}, sync() {}, saved() {} };

export function connectAppearanceControls(next) {
  controls = { ...controls, ...next };
}

let nativeAppearance = normalizeDesktopAppearance({});
let savedAppearanceSettings = nativeAppearance.settings;
export let appearanceDraft = nativeAppearance.settings;
const mediaQueries = { reduceTransparency: null, increaseContrast: null, reduceMotion: null };
const previewReport = createStateReport("appearance-preview");

function asObject(value) {
  return value !== null && typeof value === "object" ? value : {};
}

function numberIn(value, accepts, fallback) {
  const number = Number(value);
  return Number.isInteger(number) && accepts(number) ? number : fallback;
}

export function normalizeAppearanceSettings(value) {
  const source = asObject(value);
  return {
    glassEnabled: source.glassEnabled !== false,
    backgroundOpacity: numberIn(
      source.backgroundOpacity,
      (n) => n >= 35 && n <= 95 && n % 5 === 0,
      DEFAULT_APPEARANCE_SETTINGS.backgroundOpacity,
    ),
    blurPx: numberIn(source.blurPx, (n) => n >= 0 && n <= 48 && n % 2 === 0, DEFAULT_APPEARANCE_SETTINGS.blurPx),
  };
}

export function normalizeDesktopAppearance(value) {
  const source = asObject(value);
  return {
    platform: PLATFORMS.includes(source.platform) ? source.platform : "other",
    material: MATERIALS.includes(source.material) ? source.material : "css",
    reduceTransparency: source.reduceTransparency === true,
    increaseContrast: source.increaseContrast === true,
    reduceMotion: source.reduceMotion === true,
    settings: normalizeAppearanceSettings(source.settings),
  };
}

export function currentPlatform() {
  return nativeAppearance.platform;
}

function queryMatches(query) {
  return Boolean(query && query.matches);
}

export function effectiveAppearance() {
  return {
    ...nativeAppearance,
    reduceTransparency:
      nativeAppearance.reduceTransparency ||
      !appearanceDraft.glassEnabled ||
      queryMatches(mediaQueries.reduceTransparency),
    increaseContrast: nativeAppearance.increaseContrast || queryMatches(mediaQueries.increaseContrast),
    reduceMotion: nativeAppearance.reduceMotion || queryMatches(mediaQueries.reduceMotion),
  };
}

function rounded(value, digits) {
  const factor = 10 ** digits;
  return Math.round(value * factor) / factor;
}

// The four glass custom properties for a draft, theme and transparency choice.
function glassProperties(draft, dark, reduced) {
  const opacity = draft.backgroundOpacity / 100;
  const bar = dark ? "30, 30, 32" : "246, 246, 248";
  const panel = dark ? "38, 38, 42" : "252, 252, 253";
  const panelAlpha = reduced ? 1 : rounded(Math.min(0.97, Math.max(0.86, opacity + 0.3)), 3);
  return {
    "--glass-blur": `${draft.blurPx}px`,
    "--bar-bg": `rgba(${bar}, ${reduced ? 1 : rounded(opacity, 3)})`,
    "--surface-strong": `rgba(${panel}, ${panelAlpha})`,
    "--content-frost-tint": reduced ? "1" : String(rounded(0.04 + 0.12 * opacity, 3)),
  };
}

export function initAppearance() {
  nativeAppearance = normalizeDesktopAppearance(initialDesktopAppearance);
  savedAppearanceSettings = nativeAppearance.settings;
  appearanceDraft = nativeAppearance.settings;
  if (typeof window.matchMedia !== "function") return;
  try {
    mediaQueries.reduceTransparency = window.matchMedia("(prefers-reduced-transparency: reduce)");
    mediaQueries.increaseContrast = window.matchMedia("(prefers-contrast: more)");
    mediaQueries.reduceMotion = window.matchMedia("(prefers-reduced-motion: reduce)");
  } catch {
    // A query the engine cannot build simply does not match.
  }
}

function setDocumentMarks(effective) {
  const root = document.documentElement;
  if (!root) return;
  root.dataset.qivDesktopReduceTransparency = String(effective.reduceTransparency);
  root.dataset.qivDesktopIncreaseContrast = String(effective.increaseContrast);
  root.dataset.qivDesktopReduceMotion = String(effective.reduceMotion);
}

function setHostClasses(effective) {
  if (!host) return;
  for (const platform of PLATFORMS) host.classList.toggle(`platform-${platform}`, platform === effective.platform);
  host.classList.toggle("reduce-transparency", effective.reduceTransparency);
  host.classList.toggle("increase-contrast", effective.increaseContrast);
  host.classList.toggle("reduce-motion", effective.reduceMotion);
}

export function applyDesktopAppearance(candidate) {
  nativeAppearance = normalizeDesktopAppearance(candidate);
  savedAppearanceSettings = nativeAppearance.settings;
  const editing = controls.isEditing();
  if (!editing) appearanceDraft = savedAppearanceSettings;
  const effective = effectiveAppearance();
  setHostClasses(effective);
  setDocumentMarks(effective);
  controls.fill(appearanceDraft);
  applyAppearancePreview();
  // The same event has reset the content page's preview to the saved settings (it comes when
  // the window gets the focus back, a native popup's closing included): the open dialog's
  // draft goes to it again.
  if (editing) {
    previewReport.forget();
    syncAppearancePreview();
  }
}

export function applyAppearancePreview() {
  const effective = effectiveAppearance();
  if (host) {
    const properties = glassProperties(appearanceDraft, documentIsDark(), effective.reduceTransparency);
    for (const [name, value] of Object.entries(properties)) host.style.setProperty(name, value);
    host.classList.toggle("reduce-transparency", effective.reduceTransparency);
  }
  controls.sync(appearanceDraft);
  syncNativeChromeState();
}

// The settings dialog edits a draft; the toolbar passes it on so the content page can frost
// with the edited values. Nothing is saved.
export function setAppearanceDraft(settings) {
  appearanceDraft = normalizeAppearanceSettings(settings);
}

// The dialog's draft returns to the saved settings.
export function resetAppearanceDraft() {
  appearanceDraft = savedAppearanceSettings;
}

export function syncAppearancePreview() {
  if (!chromeRole) return;
  previewReport.send({
    glassEnabled: appearanceDraft.glassEnabled,
    backgroundOpacity: appearanceDraft.backgroundOpacity,
    blurPx: appearanceDraft.blurPx,
  });
}

function finiteRect(rect) {
  if (rect === null || typeof rect !== "object") return null;
  const box = { x: Number(rect.x), y: Number(rect.y), width: Number(rect.width), height: Number(rect.height) };
  return Object.values(box).every(Number.isFinite) ? box : null;
}

export function applyGlassSurface(surface, rect, viewportWidth) {
  if (!host) return;
  const box = finiteRect(rect);
  const shown = contentRole && FROSTED_SURFACES.includes(surface) && box !== null && box.width > 0 && box.height > 0;
  host.classList.toggle("frost-active", shown);
  if (!shown) return;
  const frost = part(".content-frost");
  if (!frost) return;
  const width = Number(viewportWidth);
  const zoom = width > 0 && window.innerWidth > 0 ? width / window.innerWidth : 1;
  frost.dataset.surface = surface;
  frost.style.left = `${box.x / zoom}px`;
  frost.style.top = `${box.y / zoom}px`;
  frost.style.width = `${box.width / zoom}px`;
  frost.style.height = `${box.height / zoom}px`;
}

function watchMediaQuery(query) {
  if (!query) return;
  const follow = () => applyDesktopAppearance(nativeAppearance);
  if (typeof query.addEventListener === "function") query.addEventListener("change", follow);
  else if (typeof query.addListener === "function") query.addListener(follow);
}

// From script start: the event after a finished load may come before the document mounts, and
// it is what brings a new document from the appearance injected at window creation to the
// settings in force.
export function listenForAppearance() {
  onNativeEvent(
    NATIVE_EVENTS.appearance,
    (detail) => detail.appearance !== undefined,
    (detail) => {
      applyDesktopAppearance(detail.appearance);
      if (typeof detail.ok === "boolean") controls.saved(detail.ok);
    },
  );
}

export function setupAppearance() {
  for (const query of Object.values(mediaQueries)) watchMediaQuery(query);
  onNativeEvent(
    NATIVE_EVENTS.appearancePreview,
    (detail) => contentRole && detail.settings !== undefined,
    (detail) => {
      setAppearanceDraft(detail.settings);
      applyAppearancePreview();
    },
  );
  onNativeEvent(
    NATIVE_EVENTS.glassSurface,
    (detail) => contentRole && typeof detail.surface === "string",
    (detail) => applyGlassSurface(detail.surface, detail.rect, detail.viewportWidth),
  );
}

// Applies the appearance of this document at mount.
export function applyInitialAppearance() {
  applyDesktopAppearance(nativeAppearance);
}
