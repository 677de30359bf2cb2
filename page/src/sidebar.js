import { NATIVE_EVENTS, sidebarRole, STORAGE_MENU_KEY } from "./constants.js";
import { PUBLIC_ORIGIN } from "./config.js";
import { onNativeEvent } from "./channel.js";
import { chromeStateValues, reportChromeState, sidebarCollapsedNow, storeSidebarCollapsed } from "./chrome-state.js";
import { followContentRoute, trustedContentUrl } from "./content-state.js";
import { host, part } from "./host.js";
import { html, icon } from "./markup.js";
import { copy, locale } from "./messages.js";
import { normalizeMenu } from "./site-menu.js";
import { navigateHref } from "./toolbar.js";
import { safeTarget } from "./urls.js";

// The sidebar of the "sidebar" role: the site's menu (or the built-in one) as icon-and-label
// buttons in titled sections, and the toggle that collapses it to icons.

const FALLBACK_MENU = [
  { title: "", items: [["/", "home"], ["/tags_search", "tags"], ["/popular_content", "popular"], ["/recommend-feed", "recommend"]] },
  { title: "library", items: [["/purchased-videos", "purchased"], ["/favorited-videos", "favorites"], ["/watch-history", "history"]] },
  { title: "services", items: [["/premium-routes", "premiumRoutes"], ["/balance-exchange", "balance"], ["/mobile-app-download", "mobileApp"]] },
];

// Every route has a symbol of its own, so that entries stay apart in the collapsed sidebar.
const ROUTE_ICONS = {
  "/": "home",
  "/tags_search": "tags",
  "/popular_content": "compass",
  "/recommend-feed": "sparkle",
  "/smart-chat": "chat",
  "/upload": "upload",
  "/manager-videos": "video",
  "/purchased-videos": "bag",
  "/favorited-videos": "heart",
  "/watch-history": "clock",
  "/premium-routes": "shield",
  "/inbox": "mail",
  "/following-feed": "rss",
  "/following": "users",
  "/balance-exchange": "wallet",
  "/mobile-app-download": "packageDownload",
  "/my": "user",
  "/settings": "settings",
  "/admin/center": "dashboard",
  "/admin/smart-chat": "bot",
  "/admin/inbox": "send",
  "/admin/user-restrictions": "userBan",
  "/admin/announcements": "megaphone",
  "/admin/system-logs": "logs",
  "/admin/maintenance": "wrench",
  "/admin/app-updates": "devices",
  "/dash_stats": "barChart",
  "/stats": "lineChart",
  "/manage-upload-videos": "review",
  "/admin/video-tags": "key",
  "/admin/database-management": "database",
  "/login": "signIn",
};

let siteMenu = null;
let sidebarSignature = "";
let sidebarLookCollapsed = false;

export function sidebarMarkup() {
  return html`<div class="sidebar">
  <nav class="sidebar-nav" aria-label="${copy.navigation}"></nav>
  <footer class="sidebar-footer"><button type="button" class="sidebar-item sidebar-toggle" title="${copy.collapseSidebar}" aria-label="${copy.collapseSidebar}" aria-expanded="true"><span class="sidebar-icon" aria-hidden="true">${icon("panelLeft")}</span><span class="sidebar-label">${copy.collapseSidebar}</span></button></footer>
</div>`;
}

export function sidebarStyle() {
  return `
.sidebar {
  position: fixed; inset: 0; display: flex; flex-direction: column; padding: 10px 8px 8px;
  border-right: 1px solid var(--separator); background: var(--bar-material); color: var(--text);
  font: var(--font-size)/1.3 var(--font-ui); pointer-events: auto;
}
.sidebar-nav {
  flex: 1; min-height: 0; display: flex; flex-direction: column; gap: 12px;
  overflow-y: auto; padding-bottom: 8px; scrollbar-width: thin;
}
.sidebar-nav::-webkit-scrollbar { width: 6px; }
.sidebar-nav::-webkit-scrollbar-thumb { border-radius: 3px; background: var(--separator); }
.sidebar-section { display: flex; flex-direction: column; gap: 1px; }
.sidebar-title {
  margin: 0; padding: 2px 10px 5px; color: var(--text-secondary); font-size: 11px; font-weight: 600;
  white-space: nowrap; overflow: hidden; text-overflow: ellipsis;
}
.sidebar-item {
  display: flex; align-items: center; gap: 9px; width: 100%; height: 32px; padding: 0 10px;
  border: 0; border-radius: 8px; background: transparent; color: var(--text);
  font: inherit; text-align: left; cursor: default;
}
.sidebar-item:hover { background: var(--fill-hover); }
.sidebar-item:active { background: var(--fill-pressed); }
.sidebar-item.active { background: var(--accent-soft); color: var(--accent); font-weight: 600; }
.sidebar-icon { flex: none; display: grid; place-items: center; width: 20px; height: 20px; color: var(--accent); }
.sidebar-icon .icon { width: 18px; height: 18px; }
.sidebar-badge {
  display: grid; place-items: center; width: 20px; height: 20px; border-radius: 5px;
  box-shadow: inset 0 0 0 1.5px var(--text); color: var(--text); font-size: 11.7px; font-weight: 600; line-height: 1;
}
.sidebar-label { min-width: 0; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.sidebar-footer { padding-top: 6px; border-top: 1px solid var(--separator); }
.sidebar-toggle { color: var(--text-secondary); }
.sidebar-toggle .sidebar-icon { color: inherit; transition: transform .2s var(--ease); }
:host(.sidebar-collapsed) .sidebar { padding-left: 10px; padding-right: 10px; }
:host(.sidebar-collapsed) .sidebar-item { justify-content: center; height: 40px; padding: 0; }
:host(.sidebar-collapsed) .sidebar-label { display: none; }
:host(.sidebar-collapsed) .sidebar-title { height: 1px; margin: 2px 12px 9px; padding: 0; overflow: hidden; color: transparent; background: var(--separator); }
:host(.sidebar-collapsed) .sidebar-toggle .sidebar-icon { transform: scaleX(-1); }
/* The scrolling list clips what lies outside it: the ring is drawn inside the item. */
.sidebar-item:focus-visible { outline-offset: -2px; }
`;
}

function fallbackSections() {
  return FALLBACK_MENU.map((section) => ({
    title: section.title === "" ? "" : copy[section.title],
    items: section.items.map(([href, key]) => [href, copy[key]]),
  }));
}

export function iconForTarget(target) {
  if (target.origin !== PUBLIC_ORIGIN) return "external";
  const path = target.pathname;
  if (Object.prototype.hasOwnProperty.call(ROUTE_ICONS, path)) return ROUTE_ICONS[path];
  return path.startsWith("/admin/") ? "settings" : "grid";
}

function isCategoryTarget(target) {
  return target.origin === PUBLIC_ORIGIN && target.pathname === "/" && target.searchParams.has("plate_id");
}

// The label's first grapheme, upper-cased by the rules of the locale; "#" for an empty label.
export function categoryBadge(label) {
  const text = String(label).trim();
  if (text === "") return "#";
  let first = String.fromCodePoint(text.codePointAt(0));
  try {
    if (typeof Intl.Segmenter === "function") {
      const segment = new Intl.Segmenter(locale, { granularity: "grapheme" }).segment(text)[Symbol.iterator]().next();
      if (!segment.done) first = segment.value.segment;
    }
  } catch {
    // The first code point stands in for the grapheme.
  }
  try {
    return first.toLocaleUpperCase(locale);
  } catch {
    return first.toUpperCase();
  }
}

// A menu target is current when it names the page the content view shows.
export function isCurrentTarget(target, current) {
  if (target.origin !== current.origin || target.pathname !== current.pathname) return false;
  if (target.pathname === "/") {
    if (target.searchParams.has("plate_id")) return current.searchParams.get("plate_id") === target.searchParams.get("plate_id");
    return !current.searchParams.has("plate_id");
  }
  return target.search === "" || target.search === current.search;
}

function itemIcon(item) {
  if (isCategoryTarget(item.target)) return html`<span class="sidebar-badge">${categoryBadge(item.label)}</span>`;
  return icon(iconForTarget(item.target));
}

function sectionMarkup(section) {
  return html`<section class="sidebar-section">${section.title !== "" ? html`<p class="sidebar-title">${section.title}</p>` : ""}${section.items.map(
    (item) =>
      html`<button type="button" class="sidebar-item" data-href="${item.href}" title="${item.label}"><span class="sidebar-icon" aria-hidden="true">${itemIcon(item)}</span><span class="sidebar-label">${item.label}</span></button>`,
  )}</section>`;
}

export function renderSidebar() {
  if (!sidebarRole) return;
  const nav = part(".sidebar-nav");
  if (!nav) return;
  const sections = siteMenu || normalizeMenu(fallbackSections()) || [];
  const signature = JSON.stringify(sections.map((section) => [section.title, section.items.map((item) => [item.href, item.label])]));
  if (signature !== sidebarSignature) {
    sidebarSignature = signature;
    nav.innerHTML = sections.map(sectionMarkup).join("");
  }
  syncActiveNavigation();
}

// Marks the entry of the content page's current route.
export function syncActiveNavigation() {
  const nav = part(".sidebar-nav");
  if (!nav) return;
  for (const item of nav.querySelectorAll(".sidebar-item")) {
    const target = safeTarget(item.dataset.href);
    const current = Boolean(target) && isCurrentTarget(target, trustedContentUrl);
    item.classList.toggle("active", current);
    if (current) item.setAttribute("aria-current", "page");
    else item.removeAttribute("aria-current");
  }
}

// The look follows the width native code gives the view, never the stored choice alone: a
// narrow window keeps the view narrow whatever was chosen.
export function syncSidebarState() {
  sidebarLookCollapsed = sidebarRole && sidebarCollapsedNow();
  if (host) host.classList.toggle("sidebar-collapsed", sidebarLookCollapsed);
  const toggle = part(".sidebar-toggle");
  if (!toggle) return;
  const text = sidebarLookCollapsed ? copy.expandSidebar : copy.collapseSidebar;
  toggle.title = text;
  toggle.setAttribute("aria-label", text);
  toggle.setAttribute("aria-expanded", String(!sidebarLookCollapsed));
  toggle.querySelector(".sidebar-label").textContent = text;
}

function storedMenu() {
  try {
    return normalizeMenu(JSON.parse(window.localStorage.getItem(STORAGE_MENU_KEY)));
  } catch {
    return null;
  }
}

function takeMenu(detail) {
  const sections = normalizeMenu(detail.sections);
  if (!sections) return;
  siteMenu = sections;
  try {
    window.localStorage.setItem(STORAGE_MENU_KEY, JSON.stringify(detail.sections));
  } catch {
    // The menu still shows; the next start begins with the last stored one or the built-in one.
  }
  renderSidebar();
}

function toggleSidebar(event) {
  if (!event.isTrusted) return;
  // The view may already have its new width while its resize event is still to come: a click
  // then must not ask again for the layout it already has.
  syncSidebarState();
  const collapsed = !sidebarLookCollapsed;
  storeSidebarCollapsed(collapsed);
  reportChromeState(chromeStateValues(collapsed));
}

function clickItem(event) {
  if (!event.isTrusted || !(event.target instanceof Element)) return;
  const item = event.target.closest(".sidebar-item[data-href]");
  if (item) navigateHref(item.dataset.href);
}

export function setupSidebar(root) {
  if (!sidebarRole) return;
  siteMenu = storedMenu();
  root.querySelector(".sidebar-nav").addEventListener("click", clickItem);
  root.querySelector(".sidebar-toggle").addEventListener("click", toggleSidebar);
  window.addEventListener("resize", syncSidebarState);
  onNativeEvent(NATIVE_EVENTS.menu, () => true, takeMenu);
  followContentRoute(syncActiveNavigation);
}
