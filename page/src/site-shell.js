import { contentRole, FRAME_FALLBACK_MS, ROUTE_CHANGE_EVENT } from "./constants.js";
import { createStateReport, navigateAction } from "./channel.js";
import { currentPlatform } from "./appearance.js";
import { documentIsDark } from "./host.js";
import { isPageErrorReported, isStatusProbePending, pageLooksLikeCloudflareChallenge } from "./page-status.js";
import { reportSiteMenu } from "./site-menu.js";

// The class lists the site's layout puts on its shell; `class~=` needs the whole class word.
export const SITE_HEADER_SELECTOR = 'header[class~="fixed"][class~="inset-x-0"][class~="top-0"][class~="z-40"]';
export const SITE_ASIDE_SELECTOR =
  'aside[class~="fixed"][class~="bottom-0"][class~="left-0"][class~="top-14"][class~="w-64"]';
export const SITE_MAIN_SELECTOR = 'main[class~="pt-14"][class~="md:pl-64"]';
export const SITE_TAB_BAR_SELECTOR =
  'nav[class~="fixed"][class~="inset-x-0"][class~="bottom-0"][style*="safe-area-inset-bottom"]';

export const LAYOUT_STYLE_ID = "qiv-desktop-layout-style";
const ROUTE_REFRESH_DELAYS_MS = [0, 180];

// Rules 1 and 2 hide the shell from the first paint in every copy of it; rules 3 and 4 are the
// fallback for engines without :has(), which drop the first two.
function layoutStyleText() {
  const hasShell = `html:has(${SITE_ASIDE_SELECTOR})`;
  const marked = 'html[data-qiv-desktop-shell="true"]';
  const hidden = "display: none !important;";
  const flush = "padding-top: 0 !important; padding-left: 0 !important;";
  return [
    `${hasShell} ${SITE_HEADER_SELECTOR}, ${hasShell} ${SITE_ASIDE_SELECTOR}, ${hasShell} ${SITE_TAB_BAR_SELECTOR} { ${hidden} }`,
    `${hasShell} ${SITE_MAIN_SELECTOR} { ${flush} }`,
    `${marked} [data-qiv-desktop-hidden="true"], ${marked} ${SITE_HEADER_SELECTOR} { ${hidden} }`,
    `${marked} [data-qiv-desktop-main="true"], ${marked} ${SITE_MAIN_SELECTOR} { ${flush} }`,
  ].join("\n");
}

let layoutStyle = null;
let mounted = false;
let shell = { aside: null, parent: null, header: null, main: null, tabBar: null };
let asideObserver = null;
let shellObserver = null;
let refreshPending = false;
let contentReadySent = false;
const contentStateReport = createStateReport("content-state");

function attachLayoutStyle(container) {
  if (!container) return false;
  if (!layoutStyle) {
    layoutStyle = document.createElement("style");
    layoutStyle.id = LAYOUT_STYLE_ID;
    layoutStyle.textContent = layoutStyleText();
  }
  if (!layoutStyle.isConnected) container.appendChild(layoutStyle);
  return true;
}

function markDocumentOnce() {
  const root = document.documentElement;
  if (root) root.classList.add("desktop-app", `desktop-${currentPlatform()}`);
  return Boolean(root) && attachLayoutStyle(document.head);
}

// Runs at script start, before the site's own scripts: the document element and the head may
// not exist yet, so the document is watched until both do.
export function markSiteDocument() {
  if (markDocumentOnce()) return;
  const observer = new MutationObserver(() => {
    if (markDocumentOnce()) observer.disconnect();
  });
  observer.observe(document, { childList: true, subtree: true });
}

export function attachLayoutStyleAtMount() {
  attachLayoutStyle(document.head || document.documentElement);
}

function directChild(parent, selector) {
  return Array.from(parent.children).find((child) => child.matches(selector)) || null;
}

function findShell() {
  const aside = document.querySelector(SITE_ASIDE_SELECTOR);
  const parent = aside ? aside.parentElement : null;
  if (!aside || !parent) return { aside: null, parent: null, header: null, main: null, tabBar: null };
  return {
    aside,
    parent,
    header: directChild(parent, SITE_HEADER_SELECTOR),
    main: directChild(parent, SITE_MAIN_SELECTOR),
    tabBar: directChild(parent, SITE_TAB_BAR_SELECTOR),
  };
}

function observeShell(previous) {
  if (shell.aside !== previous.aside) {
    if (asideObserver) asideObserver.disconnect();
    asideObserver = null;
    if (shell.aside) {
      asideObserver = new MutationObserver(scheduleShellRefresh);
      asideObserver.observe(shell.aside, { childList: true, subtree: true, characterData: true });
    }
  }
  if (shell.parent !== previous.parent) {
    if (shellObserver) shellObserver.disconnect();
    shellObserver = null;
    if (shell.parent) {
      shellObserver = new MutationObserver(scheduleShellRefresh);
      shellObserver.observe(shell.parent, { childList: true });
    }
  }
}

export function knownSiteShell() {
  return shell;
}

export function refreshPageShell() {
  if (!contentRole) return;
  const previous = shell;
  shell = findShell();
  for (const element of [shell.header, shell.aside, shell.tabBar]) {
    if (element) element.setAttribute("data-qiv-desktop-hidden", "true");
  }
  if (shell.main) shell.main.setAttribute("data-qiv-desktop-main", "true");
  observeShell(previous);
  reportSiteMenu(shell.aside);
  syncRoute();
  maybeSendContentReady();
}

function pageIsUsable() {
  return (
    Boolean(shell.main) ||
    document.querySelector("#app-shell main, main") !== null ||
    pageLooksLikeCloudflareChallenge(null)
  );
}

// Readiness dismisses the native recovery view, so an error document never sends it.
function maybeSendContentReady() {
  if (contentReadySent || isPageErrorReported() || isStatusProbePending() || !pageIsUsable()) return;
  contentReadySent = true;
  navigateAction("content-ready", { dark: documentIsDark() });
}

// Asks for a refresh on the next frame and in a timer, whichever comes first: frames pause
// while the content view is hidden behind the native recovery view.
export function scheduleShellRefresh() {
  if (!mounted || refreshPending) return;
  refreshPending = true;
  const run = () => {
    if (!refreshPending) return;
    refreshPending = false;
    refreshPageShell();
  };
  window.requestAnimationFrame(run);
  window.setTimeout(run, FRAME_FALLBACK_MS);
}

export function syncContentState() {
  if (!contentRole) return;
  const { pathname, search, hash } = window.location;
  contentStateReport.send({ dark: documentIsDark(), target: pathname + search + hash });
}

export function syncRoute() {
  if (!contentRole) return;
  if (document.documentElement) {
    document.documentElement.setAttribute(
      "data-qiv-desktop-shell",
      shell.aside && shell.main ? "true" : "false",
    );
  }
  syncContentState();
}

function onRouteChange() {
  syncRoute();
  for (const delay of ROUTE_REFRESH_DELAYS_MS) window.setTimeout(scheduleShellRefresh, delay);
}

// The site routes on the client; wrapping the history methods tells the page about it.
export function trackRoutes() {
  const history = window.history;
  for (const name of ["pushState", "replaceState"]) {
    const original = history[name];
    if (typeof original !== "function") continue;
    history[name] = function (...args) {
      const result = original.apply(this, args);
      window.dispatchEvent(new Event(ROUTE_CHANGE_EVENT));
      return result;
    };
  }
  window.addEventListener(ROUTE_CHANGE_EVENT, onRouteChange);
  window.addEventListener("popstate", onRouteChange);
}

// Navigating can replace the whole shell long after the route change, which the observers
// on the old shell never see.
export function startShellWatch() {
  if (!document.body) return;
  new MutationObserver(() => {
    const lost = shell.aside && !shell.aside.isConnected;
    const appeared = !shell.aside && document.querySelector(SITE_ASIDE_SELECTOR) !== null;
    if (lost || appeared) scheduleShellRefresh();
  }).observe(document.body, { childList: true, subtree: true });
}

// Refreshes asked for before mount are left to the mount's own refresh.
export function markShellMounted() {
  mounted = true;
}
