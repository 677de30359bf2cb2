// The five injected values. Native code replaces each quoted placeholder, quotes included, by
// JSON text when it builds the script of one web view, so these stay in this order and appear
// nowhere else in the script.
export const nativeToken = "__QIV_NATIVE_TOKEN__";
export const initialNativeSettings = "__QIV_DOWNLOAD_SETTINGS__";
export const desktopVersion = "__QIV_DESKTOP_VERSION__";
export const initialDesktopAppearance = "__QIV_DESKTOP_APPEARANCE__";
export const desktopRole = "__QIV_DESKTOP_ROLE__";

export const chromeRole = desktopRole === "chrome";
export const sidebarRole = desktopRole === "sidebar";
export const contentRole = desktopRole === "content";
export const localRole = chromeRole || sidebarRole;

export const HOST_ID = "qiv-desktop-chrome";
export const HOST_TAG = "qiv-desktop-chrome";

// Native code intercepts top-level navigations to this URL; it is never loaded.
export const ACTION_ENDPOINT = "https://qiv-video.localhost/";

export const NATIVE_EVENTS = Object.freeze({
  appearance: "qiv-video-desktop-appearance",
  appearancePreview: "qiv-video-desktop-appearance-preview",
  glassSurface: "qiv-video-desktop-glass-surface",
  contentState: "qiv-video-desktop-content-state",
  menu: "qiv-video-desktop-menu",
  navigate: "qiv-video-desktop-navigate",
  command: "qiv-video-desktop-command",
  download: "qiv-video-desktop-download",
  update: "qiv-video-desktop-update",
  recovery: "qiv-video-desktop-recovery",
  networkDiagnostics: "qiv-video-desktop-network-diagnostics",
  auth: "qiv-video-desktop-auth",
  reset: "qiv-video-desktop-reset",
  actionDecided: "qiv-video-desktop-action-decided",
});

export const SITE_PAGE_ERROR_EVENT = "bemtaro:page-error";
export const SITE_AUTH_REDIRECT_EVENT = "bemtaro:auth-redirect";
export const ROUTE_CHANGE_EVENT = "qiv-video-desktop-route-change";

export const PAGE_STATUS_PROBE_TIMEOUT_MS = 7500;
export const ORIGIN_PROBE_TIMEOUT_MS = 15000;
// How long after a failed request the content page asks the service once more before it calls
// the computer offline.
export const OFFLINE_RECHECK_MS = 1000;
// How long an action waits for native code's answer before the next one leaves without it.
export const ACTION_ANSWER_TIMEOUT_MS = 500;
// How long actions wait once the document is being navigated away, in case it stays after all.
export const NAVIGATION_HOLD_MS = 3000;
export const ORIGIN_PROBE_FIRST_DELAY_MS = 1800;
export const ORIGIN_PROBE_INTERVAL_MS = 45000;

// A hidden web view pauses animation frames, so every frame-based step also has a timer.
export const FRAME_FALLBACK_MS = 250;

export const STORAGE_LOCALE_KEY = "qiv.desktop.locale";
export const SITE_LOCALE_COOKIE = "bemtaro.locale";
export const STORAGE_SIDEBAR_COLLAPSED_KEY = "qiv.desktop.sidebar.collapsed";
export const STORAGE_MENU_KEY = "qiv.desktop.menu";
