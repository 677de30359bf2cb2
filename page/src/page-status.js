import { contentRole, PAGE_STATUS_PROBE_TIMEOUT_MS, SITE_PAGE_ERROR_EVENT } from "./constants.js";
import { PUBLIC_ORIGIN } from "./config.js";
import { navigateAction } from "./channel.js";
import { nativeFetch } from "./network.js";

const CHALLENGE_ELEMENT_IDS = ["challenge-form", "challenge-error-text", "cf-challenge-running"];

let statusCheckDone = false;
let statusProbePending = false;
let pageErrorReported = false;

export function isStatusProbePending() {
  return statusProbePending;
}

export function isPageErrorReported() {
  return pageErrorReported;
}

function onPublicOrigin() {
  return contentRole && window.location.origin === PUBLIC_ORIGIN;
}

export function normalizePageErrorStatus(value) {
  const number = Math.trunc(Number(value));
  return Number.isInteger(number) && number >= 400 && number <= 599 ? number : 500;
}

// A challenge page answers 403 yet must stay usable: it is never an error and counts as ready.
export function pageLooksLikeCloudflareChallenge(response) {
  try {
    const mitigated = response && response.headers ? response.headers.get("cf-mitigated") : null;
    if (typeof mitigated === "string" && mitigated.trim().toLowerCase() === "challenge") return true;
  } catch {
    // Unreadable headers say nothing.
  }
  if ("_cf_chl_opt" in window) return true;
  return CHALLENGE_ELEMENT_IDS.some((id) => document.getElementById(id) !== null);
}

export function reportPageError(status) {
  if (!onPublicOrigin()) return false;
  if (pageErrorReported) return true;
  pageErrorReported = true;
  navigateAction("page-error", { status: String(normalizePageErrorStatus(status)) });
  return true;
}

// Hides a server or CDN error document before it paints, then reports it.
export function reportDocumentError(status) {
  if (pageErrorReported) return;
  if (onPublicOrigin() && document.documentElement) {
    document.documentElement.style.setProperty("visibility", "hidden", "important");
  }
  reportPageError(status);
}

function navigationStatus() {
  try {
    const entry = window.performance.getEntriesByType("navigation")[0];
    const status = Number(entry && entry.responseStatus);
    return Number.isFinite(status) ? status : 0;
  } catch {
    return 0;
  }
}

function hasSiteApplicationScript() {
  return Array.from(document.scripts || []).some((script) => {
    const source = script.getAttribute("src");
    return typeof source === "string" && source.includes("/_next/");
  });
}

// `onProbeSettled` runs once a probe of the server ends without a report, so the page shell
// the probe held back can be drawn.
export function checkDocumentStatus(onProbeSettled) {
  if (statusCheckDone || !onPublicOrigin()) return;
  statusCheckDone = true;
  const status = navigationStatus();
  if (status >= 400) {
    if (!pageLooksLikeCloudflareChallenge(null)) reportDocumentError(status);
    return;
  }
  if (status > 0 || hasSiteApplicationScript() || pageLooksLikeCloudflareChallenge(null)) return;
  if (typeof nativeFetch !== "function") return;
  statusProbePending = true;
  probeDocumentStatus(onProbeSettled);
}

// WebKit did not expose the status: ask the server again for this document.
async function probeDocumentStatus(onProbeSettled) {
  const controller = new AbortController();
  const timer = window.setTimeout(() => controller.abort(), PAGE_STATUS_PROBE_TIMEOUT_MS);
  let reported = false;
  try {
    const response = await nativeFetch.call(window, window.location.href, {
      cache: "no-store",
      credentials: "include",
      redirect: "follow",
      headers: { Accept: "text/html,application/xhtml+xml;q=0.9,*/*;q=0.1" },
      signal: controller.signal,
    });
    if (response.status >= 400 && !pageLooksLikeCloudflareChallenge(response)) {
      reportDocumentError(response.status);
      reported = true;
    }
  } catch {
    // Connectivity belongs to the origin probe.
  } finally {
    window.clearTimeout(timer);
    statusProbePending = false;
    if (!reported && typeof onProbeSettled === "function") onProbeSettled();
  }
}

// The site's error boundary asks whether the desktop shell shows the error; cancelling the
// event tells it to render a blank placeholder instead of its own error screen.
export function installSitePageErrorListener() {
  window.addEventListener(
    SITE_PAGE_ERROR_EVENT,
    (event) => {
      const detail = event.detail;
      const status = detail !== null && typeof detail === "object" ? detail.status : undefined;
      if (reportPageError(status)) event.preventDefault();
    },
    true,
  );
}
