import { chromeRole, NATIVE_EVENTS, STORAGE_LOCALE_KEY } from "./constants.js";
import { navigateAction, onNativeEvent } from "./channel.js";
import { authChipMarkup, drawDiagnosticsRecommended, networkDotMarkup, recoveryChipMarkup, setupChips, updateChipMarkup } from "./chips.js";
import { setupChromeState } from "./chrome-state.js";
import { followContentRoute, trustedContentUrl } from "./content-state.js";
import { downloadButtonMarkup, downloadsPanelMarkup } from "./downloads.js";
import { documentIsDark, part, uiRoot } from "./host.js";
import { desktopLoginReturnTarget } from "./links.js";
import { isLocale, LOCALE_NAMES, LOCALES } from "./locales.js";
import { html, icon } from "./markup.js";
import { copy, locale } from "./messages.js";
import { focusWithRing, isPanelOpen, setLanguageMenu, setPanel, setSurfaceOpen, setupSurfaces, surfaceOpen, toggleSurface } from "./surfaces.js";
import { syncTheme } from "./theme.js";
import { isPublicUrl, relativeHref, safeTarget } from "./urls.js";

// The toolbar strip of the "chrome" role: product mark, back, forward and reload, the video
// search, the language picker and the actions group, with the surfaces that hang from it.

const LOCALE_MARKS = { en: "EN", "zh-CN": "简", "zh-TW": "繁", vi: "VI", ja: "日", ko: "한" };
const SEARCH_HINT = "Ctrl K";
const THEME_STORAGE_KEY = "darkMode";
// Controls inside the bar that a press works on instead of moving the window.
const NOT_DRAGGING = "button, input, a, [role=option], .language-menu, .downloads-panel, .chip";

function languageOptionMarkup(code) {
  const selected = code === locale;
  return html`<button type="button" class="language-option" role="option" lang="${code}" data-locale="${code}" aria-selected="${String(selected)}" tabindex="-1"><span class="language-mark" aria-hidden="true">${LOCALE_MARKS[code]}</span><span class="language-option-name">${LOCALE_NAMES[code]}</span>${icon("check")}</button>`;
}

function navButtonMarkup(action, label) {
  const shapes = { back: icon("back"), forward: icon("forward"), reload: icon("reload") };
  return html`<button type="button" class="icon-button" data-action="${action}" title="${label}" aria-label="${label}">${shapes[action]}</button>`;
}

export function toolbarMarkup() {
  const languageName = LOCALE_NAMES[locale];
  return html`<header class="bar" data-window-drag="deep">
  <button type="button" class="brand" data-action="home" title="${copy.home}" aria-label="${copy.home}"><svg class="brand-mark" viewBox="0 0 24 24" aria-hidden="true"><path d="M7.5 4.8v14.4a1 1 0 0 0 1.5.86l11.2-7.2a1 1 0 0 0 0-1.72L9 3.94a1 1 0 0 0-1.5.86Z"/></svg></button>
  <div class="group nav" role="group" aria-label="${copy.navigation}">${navButtonMarkup("back", copy.back)}${navButtonMarkup("forward", copy.forward)}${navButtonMarkup("reload", copy.reload)}</div>
  <form class="search-form" role="search">
    <span class="search-icon" aria-hidden="true">${icon("search")}</span>
    <input class="search-input" type="search" enterkeyhint="search" autocomplete="off" spellcheck="false" placeholder="${copy.search}" aria-label="${copy.search}">
    <kbd class="search-hint" aria-hidden="true">${SEARCH_HINT}</kbd>
    <button type="button" class="search-clear" title="${copy.clearSearch}" aria-label="${copy.clearSearch}" hidden>${icon("close")}</button>
  </form>
  <div class="language-picker">
    <button type="button" class="language-button" aria-haspopup="listbox" aria-expanded="false" title="${copy.language}" aria-label="${copy.language}: ${languageName}">${icon("globe")}<span class="language-name">${languageName}</span><span class="language-chevron" aria-hidden="true">${icon("chevron")}</span></button>
    <div class="popover language-menu" role="listbox" aria-label="${copy.language}">${LOCALES.map(languageOptionMarkup)}</div>
  </div>
  <div class="actions">
    ${networkDotMarkup()}${recoveryChipMarkup()}${authChipMarkup()}${updateChipMarkup()}
    <div class="group tools">
      <button type="button" class="icon-button diagnostics-button" aria-haspopup="dialog" title="${copy.networkDiagnostics}" aria-label="${copy.networkDiagnostics}">${icon("activity")}<span class="button-mark" hidden></span></button>
      <button type="button" class="icon-button theme-button" title="${copy.theme}" aria-label="${copy.theme}"><span class="theme-light-icon">${icon("moon")}</span><span class="theme-dark-icon">${icon("sun")}</span></button>
      <button type="button" class="icon-button settings-button" aria-haspopup="dialog" title="${copy.settings}" aria-label="${copy.settings}">${icon("settings")}</button>
      ${downloadButtonMarkup()}
    </div>
    ${downloadsPanelMarkup()}
  </div>
</header>
<div class="live-region" role="status" aria-live="polite"></div>`;
}

export function toolbarStyle() {
  return `
.bar {
  /* Above the dialog layer: the menu and the panel hang from the bar and open over recovery. */
  position: fixed; top: 0; left: 0; right: 0; height: 56px; z-index: 40;
  display: grid; grid-template-columns: auto auto minmax(0, 1fr) auto auto; align-items: center; gap: 8px;
  padding: 0 12px 0 var(--chrome-leading);
  background: var(--bar-material);
  -webkit-backdrop-filter: blur(var(--glass-blur)) saturate(160%);
  backdrop-filter: blur(var(--glass-blur)) saturate(160%);
  border-bottom: 1px solid var(--separator);
  color: var(--text); font: var(--font-size)/1.3 var(--font-ui);
  pointer-events: auto;
  animation: bar-in .18s var(--ease);
}
@keyframes bar-in { from { opacity: 0; } to { opacity: 1; } }
.bar button { font: inherit; color: inherit; cursor: default; }
.bar .brand {
  display: grid; place-items: center; width: 34px; height: 34px; padding: 0; border: 0; border-radius: 10px;
  background: transparent; color: var(--accent);
}
.brand-mark { width: 22px; height: 22px; fill: currentColor; }
.brand:hover { background: var(--fill-hover); }
.group {
  display: flex; align-items: center; gap: 2px; padding: 2px;
  border: 1px solid var(--group-stroke); border-radius: 999px; background: var(--group-bg);
}
.icon-button {
  position: relative; display: inline-grid; place-items: center; width: var(--control-size); height: var(--control-size);
  padding: 0; border: 0; border-radius: var(--r-button); background: transparent; color: var(--text-secondary);
}
.group .icon-button { width: 30px; height: 30px; }
.icon-button:hover { background: var(--fill-hover); color: var(--text); }
.icon-button:active { background: var(--fill-pressed); }
.icon-button:disabled { opacity: .45; }
.icon-button[aria-expanded="true"], .language-button[aria-expanded="true"] { color: var(--accent); background: var(--accent-soft); }
.icon-button.spin .icon { animation: reload-spin .5s var(--ease); }
@keyframes reload-spin { from { transform: rotate(0); } to { transform: rotate(360deg); } }
.search-form {
  position: relative; display: flex; align-items: center; justify-self: center;
  width: 100%; max-width: 560px; height: 36px; margin: 0; padding: 0 6px 0 12px;
  border: 1px solid var(--stroke); border-radius: 999px; background: var(--button-bg);
}
.search-form:focus-within { outline: var(--focus-width) solid var(--focus-color); outline-offset: 0; }
.search-icon { display: grid; color: var(--text-tertiary); }
.search-icon .icon { width: 15px; height: 15px; }
.search-input {
  flex: 1; min-width: 0; height: 100%; margin: 0 8px; padding: 0; border: 0; outline: 0;
  background: transparent; color: var(--text); font: var(--font-size) var(--font-ui);
  -webkit-user-select: text; user-select: text;
}
.search-input::-webkit-search-cancel-button { display: none; }
.search-input::placeholder { color: var(--text-tertiary); }
.search-hint {
  flex: none; padding: 1px 6px; border: 1px solid var(--stroke); border-radius: 6px;
  color: var(--text-tertiary); font: 600 10px/16px var(--font-ui);
}
.search-form.has-value .search-hint { display: none; }
.search-clear {
  display: grid; place-items: center; width: 18px; height: 18px; padding: 0; border: 0; border-radius: 50%;
  background: var(--fill-pressed); color: var(--text-secondary);
}
.search-clear .icon { width: 11px; height: 11px; }
.language-picker { position: relative; }
.language-button {
  display: flex; align-items: center; gap: 6px; height: 36px; padding: 0 12px;
  border: 1px solid var(--stroke); border-radius: 999px; background: var(--button-bg); color: var(--text);
}
.language-button .icon { width: 16px; height: 16px; }
.language-name { max-width: 96px; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.language-chevron { display: grid; transition: transform .16s var(--ease); }
.language-chevron .icon { width: 14px; height: 14px; }
.language-button[aria-expanded="true"] .language-chevron { transform: rotate(180deg); }
.language-menu, .downloads-panel { z-index: 20; }
.language-menu {
  position: absolute; top: calc(100% + 8px); right: 0; width: 216px; padding: 5px;
  border-radius: var(--r-menu);
}
.language-option {
  display: flex; align-items: center; gap: 8px; width: 100%; min-height: 30px; padding: 4px 8px;
  border: 0; border-radius: 7px; background: transparent; color: var(--text); text-align: left;
}
.language-mark {
  display: grid; place-items: center; width: 24px; height: 20px; border-radius: 5px;
  background: var(--surface-raised); color: var(--text-secondary); font: 600 10px/1 var(--font-ui);
}
.language-option-name { flex: 1; }
.language-option .icon { width: 15px; height: 15px; visibility: hidden; }
.language-option[aria-selected="true"] .icon { visibility: visible; color: var(--accent); }
.language-option:hover, .language-option:focus { outline: 0; background: var(--accent-fill); color: var(--on-accent); }
.language-option:hover .language-mark, .language-option:focus .language-mark { background: rgba(255, 255, 255, .2); color: var(--on-accent); }
.language-option:hover .icon, .language-option:focus .icon { color: var(--on-accent); }
.keyboard-focus:focus { outline: var(--focus-width) solid var(--focus-color); outline-offset: 2px; }
.actions { display: flex; align-items: center; gap: 8px; }
.network-dot { width: 8px; height: 8px; border-radius: 50%; background: var(--warning); }
.chip {
  display: inline-flex; align-items: center; gap: 6px; height: 26px; padding: 0 10px;
  border: 1px solid var(--stroke); border-radius: 999px; background: var(--button-bg);
  color: var(--text-secondary); font: 500 11px/1 var(--font-ui); white-space: nowrap;
}
.chip-label { overflow: hidden; text-overflow: ellipsis; font-variant-numeric: tabular-nums; }
.chip-dot, .chip-indicator { flex: none; width: 7px; height: 7px; border-radius: 50%; background: var(--info); }
.recovery-chip .chip-dot { animation: chip-pulse 1.2s ease-in-out infinite; }
.recovery-chip[data-state="exhausted"] .chip-dot { animation: none; background: var(--warning); }
.recovery-chip[data-state="restored"] .chip-dot { animation: none; background: var(--success); }
.auth-chip { max-width: 260px; animation: chip-grow .3s var(--ease); }
@keyframes chip-grow { from { max-width: 0; } to { max-width: 260px; } }
.auth-chip[data-state="opening"] .chip-indicator, .auth-chip[data-state="finishing"] .chip-indicator {
  width: 10px; height: 10px; background: none; border: 1.5px solid var(--info); border-right-color: transparent;
  animation: chip-turn .8s linear infinite;
}
.auth-chip[data-state="waiting"] .chip-indicator { animation: chip-pulse 1.2s ease-in-out infinite; }
.auth-chip[data-state="complete"] .chip-indicator { background: var(--success); }
.auth-chip[data-state="failed"] .chip-indicator { background: var(--warning); }
@keyframes chip-pulse { 50% { opacity: .35; } }
@keyframes chip-turn { to { transform: rotate(360deg); } }
.update-chip { border-color: transparent; background: var(--accent-fill); color: var(--on-accent); }
.update-chip.mandatory { background: var(--warning); }
.update-chip .icon { width: 14px; height: 14px; }
.button-mark {
  position: absolute; top: 3px; right: 3px; width: 7px; height: 7px; border-radius: 50%;
  background: var(--warning); box-shadow: 0 0 0 1.5px var(--badge-ring);
}
.theme-dark-icon, .theme-light-icon { display: grid; }
:host(.theme-dark) .theme-light-icon, :host(:not(.theme-dark)) .theme-dark-icon { display: none; }
@media (max-width: 1180px) {
  .language-name, .language-chevron { display: none; }
  .language-button { width: 36px; padding: 0; justify-content: center; }
}
@media (max-width: 1060px) {
  .search-hint { display: none; }
  .auth-chip { max-width: 150px; }
}
@media (max-width: 1000px) {
  /* As specific as the mark's own rule, or the fifth item wraps onto a hidden second row. */
  .bar .brand { display: none; }
  .bar { grid-template-columns: auto minmax(0, 1fr) auto auto; }
}
`;
}

// An href of a local view's control: a sign-in request for the site's "/login", a navigation
// of the content view otherwise. Only https targets are followed.
export function navigateHref(href) {
  const target = safeTarget(href);
  if (!target) return;
  if (isPublicUrl(target) && target.pathname === "/login") {
    const page = trustedContentUrl.pathname + trustedContentUrl.search;
    const back = desktopLoginReturnTarget(`/login?next=${encodeURIComponent(page)}`);
    navigateAction("chrome-command", { command: "login", target: back.pathname + back.search + back.hash });
    return;
  }
  navigateAction("chrome-command", { command: "navigate", target: relativeHref(target) });
}

function searchParts() {
  return { form: part(".search-form"), input: part(".search-input"), clear: part(".search-clear") };
}

function syncSearchMarks() {
  const { form, input, clear } = searchParts();
  if (!form || !input) return;
  const hasValue = input.value !== "";
  form.classList.toggle("has-value", hasValue);
  if (clear) clear.hidden = !hasValue;
}

export function focusSearch() {
  const { input } = searchParts();
  if (!input) return;
  input.focus({ preventScroll: true });
  input.select();
}

// The field shows the query of the content page, unless the user is typing in it.
export function syncSearch() {
  const { input } = searchParts();
  if (!input || (uiRoot && uiRoot.activeElement === input)) return;
  input.value = trustedContentUrl.pathname === "/" ? trustedContentUrl.searchParams.get("search") || "" : "";
  syncSearchMarks();
}

function submitSearch(event) {
  event.preventDefault();
  const { input } = searchParts();
  if (!input) return;
  const query = input.value.trim();
  const params = new URLSearchParams();
  if (query !== "") {
    params.set("search", query);
    params.set("page", "1");
  }
  navigateHref(query === "" ? "/" : `/?${params.toString()}`);
  input.blur();
}

function searchFieldKey(event) {
  if (event.key !== "Escape") return;
  event.stopPropagation();
  event.preventDefault();
  const input = event.currentTarget;
  if (input.value !== "") {
    input.value = "";
    syncSearchMarks();
  } else {
    input.blur();
  }
}

function setupSearch() {
  const { form, input, clear } = searchParts();
  if (!form || !input) return;
  form.addEventListener("submit", submitSearch);
  input.addEventListener("input", syncSearchMarks);
  input.addEventListener("keydown", searchFieldKey);
  if (clear) {
    clear.addEventListener("click", () => {
      input.value = "";
      syncSearchMarks();
      input.focus({ preventScroll: true });
    });
  }
}

function languageOptions() {
  const menu = part(".language-menu");
  return menu ? Array.from(menu.querySelectorAll(".language-option")) : [];
}

function chooseLanguage(code) {
  if (!isLocale(code)) return;
  setLanguageMenu(false);
  if (code === locale) return;
  try {
    window.localStorage.setItem(STORAGE_LOCALE_KEY, code);
  } catch {
    // Native code stores the choice again when it switches the views.
  }
  navigateAction("chrome-command", { command: "locale", value: code });
}

function languageOptionKey(event) {
  const options = languageOptions();
  const at = options.indexOf(event.currentTarget);
  const focusAt = (index) => options[(index + options.length) % options.length].focus({ preventScroll: true });
  switch (event.key) {
    case "ArrowDown":
      event.preventDefault();
      focusAt(at + 1);
      break;
    case "ArrowUp":
      event.preventDefault();
      focusAt(at - 1);
      break;
    case "Home":
      event.preventDefault();
      focusAt(0);
      break;
    case "End":
      event.preventDefault();
      focusAt(options.length - 1);
      break;
    case "Escape":
    case "Tab": {
      if (event.key === "Escape") event.preventDefault();
      event.stopPropagation();
      setLanguageMenu(false);
      focusWithRing(part(".language-button"));
      break;
    }
    default:
  }
}

function setupLanguagePicker() {
  const button = part(".language-button");
  if (button) {
    button.addEventListener("click", () => {
      const open = !surfaceOpen("menu");
      setLanguageMenu(open, open);
    });
    button.addEventListener("keydown", (event) => {
      if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
      event.preventDefault();
      setLanguageMenu(true, true);
    });
  }
  for (const option of languageOptions()) {
    option.addEventListener("click", () => chooseLanguage(option.dataset.locale));
    option.addEventListener("keydown", languageOptionKey);
  }
}

function flipTheme() {
  const dark = !documentIsDark();
  document.documentElement.classList.toggle("dark", dark);
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, String(dark));
  } catch {
    // The site's page reports the theme back either way.
  }
  syncTheme();
  navigateAction("chrome-command", { command: "theme", value: String(dark) });
}

// Restarts the half-second spin: the class comes off, a layout read, and it goes on again.
function spinReload(button) {
  const shape = button.querySelector(".icon");
  button.classList.remove("spin");
  void button.offsetWidth;
  button.classList.add("spin");
  if (shape) shape.addEventListener("animationend", () => button.classList.remove("spin"), { once: true });
}

function barCommand(event) {
  const button = event.target instanceof Element ? event.target.closest("[data-action]") : null;
  if (!button) return;
  switch (button.dataset.action) {
    case "home":
      navigateHref("/");
      break;
    case "back":
    case "forward":
      navigateAction("chrome-command", { command: button.dataset.action });
      break;
    case "reload":
      spinReload(button);
      navigateAction("chrome-command", { command: "reload" });
      break;
    default:
  }
}

function documentKey(event) {
  const command = event.metaKey || event.ctrlKey;
  if (!command || event.altKey) return;
  const key = String(event.key).toLowerCase();
  if (!event.shiftKey && (key === "k" || key === "f")) {
    event.preventDefault();
    focusSearch();
  } else if (event.shiftKey && key === "l") {
    event.preventDefault();
    setLanguageMenu(true, true);
  }
}

// The bar moves the window where the window has no decorations of its own (the shell decides).
function windowMessage(command) {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qivWindow;
  if (handler && typeof handler.postMessage === "function") handler.postMessage(command);
}

function setupWindowDrag(bar) {
  const inDragRegion = (event) =>
    event.button === 0 && event.target instanceof Element && !event.target.closest(NOT_DRAGGING);
  bar.addEventListener("mousedown", (event) => {
    if (inDragRegion(event) && event.detail < 2) windowMessage("start-dragging");
  });
  bar.addEventListener("dblclick", (event) => {
    if (inDragRegion(event)) windowMessage("toggle-maximize");
  });
}

function handleCommandEvent(detail) {
  if (detail.command === "settings") setSurfaceOpen("settings", true);
  else if (detail.command === "search") focusSearch();
}

export function setupToolbar(root) {
  const downloadButton = root.querySelector(".download-button");
  if (downloadButton) downloadButton.addEventListener("click", () => setPanel(!isPanelOpen()));
  if (!chromeRole) return;
  const bar = root.querySelector(".bar");
  bar.addEventListener("click", barCommand);
  const settingsButton = root.querySelector(".settings-button");
  settingsButton.addEventListener("click", () => toggleSurface("settings", settingsButton));
  const diagnosticsButton = root.querySelector(".diagnostics-button");
  diagnosticsButton.addEventListener("click", () => toggleSurface("diagnostics", diagnosticsButton));
  root.querySelector(".theme-button").addEventListener("click", flipTheme);
  setupSearch();
  setupLanguagePicker();
  setupWindowDrag(bar);
  setupSurfaces(root);
  setupChips(root);
  setupChromeState();
  document.addEventListener("keydown", documentKey);
  onNativeEvent(NATIVE_EVENTS.command, (detail) => typeof detail.command === "string", handleCommandEvent);
  followContentRoute(syncSearch);
  drawDiagnosticsRecommended(false);
}
