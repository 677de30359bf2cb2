import { chromeRole, contentRole, NATIVE_EVENTS, SITE_AUTH_REDIRECT_EVENT } from "./constants.js";
import { PUBLIC_ORIGIN } from "./config.js";
import { navigateAction, onNativeEvent } from "./channel.js";
import { DEFAULT_DOWNLOAD_NAME } from "./downloads.js";
import { host, uiRoot } from "./host.js";
import { copy } from "./messages.js";
import { knownSiteShell, refreshPageShell, syncRoute } from "./site-shell.js";
import { documentUrl, safeTarget } from "./urls.js";

// The site's links, sign-in, downloads, context menu and full-screen reporting.

const LOGIN_PAGE_PATHS = ["/login", "/auth/login", "/bemtaro2/api/frontend/login"];
const LOGIN_NESTING_LIMIT = 3;
const LOGIN_PROMPT_LIFETIME_MS = 300000;
const CONCURRENT_LOGIN_ERROR = "auth.concurrentLogin";
const AUTHORIZATION_ID_PATTERN = /^[0-9a-fA-F-]{36}$/;
const STREAMING_PLAYLIST_PATTERN = /\.(?:m3u8|mpd)$/i;
const AUDIO_ACTIVATION_KEY = "bemtaro.recommendFeed.audioActivation";
const RECOMMEND_FEED_PATH = "/recommend-feed";
const ROUTE_SYNC_DELAYS_MS = [0, 180];
const EDITABLE_SELECTOR =
  'textarea, [contenteditable=""], [contenteditable="true"], input:not([type="button"], [type="submit"], [type="reset"], [type="checkbox"], [type="radio"], [type="range"], [type="color"], [type="file"])';

let loginPrompt = null;
let reportedFullscreen = false;

function homeUrl() {
  return new URL("/", PUBLIC_ORIGIN);
}

function parseOnHome(text) {
  try {
    return new URL(String(text), homeUrl());
  } catch {
    return null;
  }
}

function withoutTrailingSlashes(path) {
  return path.replace(/\/+$/, "");
}

function isLoginPagePath(path) {
  return LOGIN_PAGE_PATHS.includes(withoutTrailingSlashes(path));
}

function isPublicLoginPage(url) {
  return url.origin === PUBLIC_ORIGIN && url.pathname === "/login";
}

// A sign-in page starts a sign-in as it loads, so the return target is the page it was for,
// never another sign-in page.
export function desktopLoginReturnTarget(source) {
  const home = homeUrl();
  let page = parseOnHome(source) || home;
  for (let step = 0; step < LOGIN_NESTING_LIMIT; step += 1) {
    const next = page.searchParams.get("next") || page.searchParams.get("frontend_url");
    if (!next) return home;
    const target = parseOnHome(next);
    if (!target || target.protocol !== "https:" || target.origin !== PUBLIC_ORIGIN) return home;
    if (!isLoginPagePath(target.pathname)) return target;
    page = target;
  }
  return home;
}

export function openDesktopLoginBridge(source) {
  const target = desktopLoginReturnTarget(source);
  navigateAction("chrome-command", { command: "login", target: target.pathname + target.search + target.hash });
}

function cancelEvent(event) {
  event.preventDefault();
  event.stopImmediatePropagation();
}

function elementOf(node) {
  if (!node) return null;
  return node.nodeType === 1 ? node : node.parentElement || null;
}

function typeButton(element) {
  const button = element ? element.closest("button") : null;
  return button && button.type === "button" ? button : null;
}

function armLoginPrompt(event) {
  const detail = event.detail;
  if (!detail || typeof detail !== "object") return;
  if (detail.errorKey !== CONCURRENT_LOGIN_ERROR || typeof detail.loginUrl !== "string") return;
  const url = parseOnHome(detail.loginUrl);
  if (!url || !isPublicLoginPage(url)) return;
  loginPrompt = { loginUrl: url.href, expiresAt: Date.now() + LOGIN_PROMPT_LIFETIME_MS };
}

// The site's concurrent sign-in dialog: two buttons, the last of which goes to the sign-in page.
function isLoginPromptButton(button) {
  const dialog = button.closest('[role="dialog"]');
  if (!dialog) return false;
  const buttons = Array.from(dialog.querySelectorAll("button")).filter((candidate) => candidate.type === "button");
  return buttons.length === 2 && buttons[1] === button;
}

function takeLoginPrompt(button) {
  if (!loginPrompt || loginPrompt.expiresAt < Date.now()) return null;
  if (!button || !isLoginPromptButton(button)) return null;
  const prompt = loginPrompt;
  loginPrompt = null;
  return prompt;
}

function downloadFileName(link, url) {
  const attribute = link.getAttribute("download");
  if (attribute) return attribute;
  const saveAs = url.searchParams.get("save_as");
  if (saveAs) return saveAs;
  const segment = url.pathname.slice(url.pathname.lastIndexOf("/") + 1);
  try {
    const decoded = decodeURIComponent(segment);
    if (decoded) return decoded;
  } catch {
    // A segment that does not decode gives no name.
  }
  return DEFAULT_DOWNLOAD_NAME;
}

// The site puts a read-only copy of the download URL beside a link that serves a file.
function hasPairedInput(link, url) {
  const parent = link.parentElement;
  const input = parent ? parent.querySelector("input[readonly]") : null;
  if (!input || String(input.value).trim() === "") return false;
  const paired = documentUrl(input.value);
  return Boolean(paired) && paired.href === url.href;
}

function isDownloadLink(link, url) {
  return link.hasAttribute("data-qiv-native-download") || link.hasAttribute("download") || hasPairedInput(link, url);
}

// The action values for a click on a link, or null when the browser keeps the click.
function downloadRequestFor(link, url) {
  if (url.protocol !== "https:" || STREAMING_PLAYLIST_PATTERN.test(url.pathname)) return null;
  if (!isDownloadLink(link, url)) return null;
  const authorizationId = link.getAttribute("data-download-authorization-id");
  return {
    url: url.href,
    filename: downloadFileName(link, url),
    authorizationId: authorizationId !== null && AUTHORIZATION_ID_PATTERN.test(authorizationId) ? authorizationId : undefined,
  };
}

function isPlainPrimaryClick(event) {
  return (
    event.isTrusted &&
    !event.defaultPrevented &&
    event.button === 0 &&
    !event.ctrlKey &&
    !event.metaKey &&
    !event.shiftKey &&
    !event.altKey
  );
}

function handleClick(event) {
  if (!isPlainPrimaryClick(event)) return;
  const target = elementOf(event.target);
  if (!target) return;
  if (contentRole) {
    const button = typeButton(target);
    const prompt = takeLoginPrompt(button);
    if (prompt) {
      cancelEvent(event);
      openDesktopLoginBridge(prompt.loginUrl);
      return;
    }
    if (button && window.location.pathname === "/login" && button.querySelector("svg")) {
      cancelEvent(event);
      openDesktopLoginBridge(window.location.href);
      return;
    }
  }
  const link = target.closest("a[href]");
  if (!link) return;
  const url = documentUrl(link.getAttribute("href"));
  if (!url) return;
  if (contentRole && isPublicLoginPage(url)) {
    cancelEvent(event);
    openDesktopLoginBridge(url.href);
    return;
  }
  const request = downloadRequestFor(link, url);
  if (!request) return;
  cancelEvent(event);
  navigateAction("download", request);
}

function hasTextSelection() {
  try {
    const selection = window.getSelection();
    return Boolean(selection) && String(selection).trim() !== "";
  } catch {
    return false;
  }
}

// Events from the closed shadow root reach the window with the host as their target; the
// element under the pointer (or the focused one) stands in for the control inside.
function contextTarget(event) {
  const target = elementOf(event.target);
  if (!target || target !== host || !uiRoot) return target;
  let inner = null;
  if (typeof uiRoot.elementFromPoint === "function") inner = uiRoot.elementFromPoint(event.clientX, event.clientY);
  return inner || uiRoot.activeElement || target;
}

function handleContextMenu(event) {
  const target = contextTarget(event);
  if ((target && target.closest(EDITABLE_SELECTOR)) || hasTextSelection()) return;
  event.preventDefault();
  if (!contentRole || !target) return;
  const link = target.closest("a[href]");
  const url = link ? documentUrl(link.getAttribute("href")) : null;
  if (!url || url.protocol !== "https:") return;
  navigateAction("context-menu", { href: url.href, openLabel: copy.openInBrowser, copyLabel: copy.copyLink });
}

function handleFindShortcut(event) {
  if (!(event.metaKey || event.ctrlKey) || event.altKey || event.shiftKey) return;
  if (event.key !== "f" && event.key !== "F") return;
  event.preventDefault();
  if (!chromeRole) navigateAction("desktop-shortcut", { command: "search" });
}

function markAudioActivation(target) {
  if (target.origin !== PUBLIC_ORIGIN || target.pathname !== RECOMMEND_FEED_PATH) return;
  try {
    window.sessionStorage.setItem(AUDIO_ACTIVATION_KEY, String(Date.now()));
  } catch {
    // Without session storage the feed simply starts muted.
  }
}

function sameDocumentTarget(url, target) {
  return url.origin === target.origin && url.pathname === target.pathname && url.search === target.search;
}

// The site's own link to a target, so that following it stays a route change inside the site.
function sourceAnchorFor(target) {
  let shell = knownSiteShell();
  if (!shell.aside || !shell.aside.isConnected) {
    refreshPageShell();
    shell = knownSiteShell();
  }
  for (const container of [shell.aside, shell.tabBar, shell.header]) {
    if (!container || !container.isConnected) continue;
    for (const link of Array.from(container.querySelectorAll("a[href]"))) {
      const url = safeTarget(link.getAttribute("href"));
      if (url && sameDocumentTarget(url, target)) return link;
    }
  }
  return null;
}

// Carries out a navigation inside the content page (also the content role's navigateHref).
export function navigateContent(target) {
  if (isPublicLoginPage(target)) {
    openDesktopLoginBridge(target.href);
    return;
  }
  markAudioActivation(target);
  const link = sourceAnchorFor(target);
  if (link) {
    link.click();
    for (const delay of ROUTE_SYNC_DELAYS_MS) window.setTimeout(syncRoute, delay);
    return;
  }
  if (target.origin === PUBLIC_ORIGIN) window.location.assign(target.href);
}

// Until the interface is mounted the site's shell is not known, so the page is simply loaded.
function navigateContentTo(target) {
  if (host) navigateContent(target);
  else window.location.assign(target.href);
}

function isSitePath(value) {
  return typeof value === "string" && value.startsWith("/") && !value.startsWith("//");
}

// Listeners that must work before mount: navigation requests relayed by native code and the
// site's sign-in redirect.
export function installEarlyContentListeners() {
  if (!contentRole) return;
  onNativeEvent(
    NATIVE_EVENTS.navigate,
    (detail) => isSitePath(detail.target),
    (detail) => {
      const target = parseOnHome(detail.target);
      if (target && target.origin === PUBLIC_ORIGIN) navigateContentTo(target);
    },
    true,
  );
  window.addEventListener(SITE_AUTH_REDIRECT_EVENT, armLoginPrompt, true);
}

// Clicks, context menus and the find shortcut, on the document from script start.
export function installGestureListeners() {
  document.addEventListener("click", handleClick, true);
  window.addEventListener("contextmenu", handleContextMenu, true);
  document.addEventListener("keydown", handleFindShortcut, true);
}

function fullscreenActive() {
  return Boolean(document.fullscreenElement || document.webkitFullscreenElement);
}

function reportFullscreen() {
  const active = fullscreenActive();
  if (active === reportedFullscreen) return;
  reportedFullscreen = active;
  navigateAction("content-fullscreen", { active });
}

export function startFullscreenReporting() {
  if (!contentRole) return;
  document.addEventListener("fullscreenchange", reportFullscreen);
  document.addEventListener("webkitfullscreenchange", reportFullscreen);
}
