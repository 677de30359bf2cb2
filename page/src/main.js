import { contentRole, localRole } from "./constants.js";
import { PUBLIC_ORIGIN } from "./config.js";
import { initAppearance, listenForAppearance } from "./appearance.js";
import { setupChannel } from "./channel.js";
import { installEarlyContentListeners, installGestureListeners } from "./links.js";
import { initLocale } from "./messages.js";
import { scheduleMount } from "./mount.js";
import { installFailureListeners } from "./network.js";
import { checkDocumentStatus, installSitePageErrorListener } from "./page-status.js";
import { normalizeInitialDownloadSettings } from "./settings.js";
import { markSiteDocument, scheduleShellRefresh, trackRoutes } from "./site-shell.js";

// The content role works only in the service's own top-level pages; the local roles work in
// any top-level document of their web views.
function shouldStart() {
  if (window.top !== window) return false;
  if (localRole) return true;
  return contentRole && window.location.origin === PUBLIC_ORIGIN;
}

function startDocument() {
  checkDocumentStatus(scheduleShellRefresh);
  scheduleMount();
}

function start() {
  if (!shouldStart()) return;
  setupChannel();
  installEarlyContentListeners();
  installSitePageErrorListener();
  initAppearance();
  listenForAppearance();
  if (contentRole) {
    markSiteDocument();
    trackRoutes();
  }
  initLocale();
  normalizeInitialDownloadSettings();
  installFailureListeners();
  installGestureListeners();
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", startDocument, { once: true });
  } else {
    startDocument();
  }
}

start();
