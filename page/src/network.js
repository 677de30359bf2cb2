import {
  chromeRole,
  contentRole,
  OFFLINE_RECHECK_MS,
  ORIGIN_PROBE_FIRST_DELAY_MS,
  ORIGIN_PROBE_INTERVAL_MS,
  ORIGIN_PROBE_TIMEOUT_MS,
} from "./constants.js";
import { PUBLIC_ORIGIN } from "./config.js";
import { navigateAction } from "./channel.js";
import { setDiagnosticsRecommended } from "./diagnosis-card.js";
import { drawNetworkDot } from "./chips.js";
import { documentUrl } from "./urls.js";

const FAILURE_LIMIT = 3;
const FETCH_FAILURE_MESSAGE = /failed to fetch|load failed|\bnetwork(?:error| request failed)/i;

let failureCounter = 0;
let originProbePending = false;

// The engine's fetch, taken before the site's scripts run; the page's own probes use it.
export let nativeFetch = null;

// Rejections of the site's requests to other origins, which say nothing about the service.
const foreignFetchFailures = new WeakSet();

export function noteNetworkFailure(reason = "request_failed", immediate = false) {
  failureCounter = Math.min(FAILURE_LIMIT, failureCounter + 1);
  if (!immediate && failureCounter < FAILURE_LIMIT) return;
  setDiagnosticsRecommended(true);
  navigateAction("network-failure", { reason });
}

export function noteNetworkSuccess() {
  failureCounter = 0;
}

// An offline state that the content page confirmed (the service did not answer either) and
// native code relayed: it counts at once here too. Native code has it already, so nothing is
// sent back.
export function noteConfirmedOffline() {
  failureCounter = FAILURE_LIMIT;
  setDiagnosticsRecommended(true);
  drawNetworkDot(false);
}

function requestUrl(input) {
  if (input && typeof input === "object" && typeof input.url === "string") return documentUrl(input.url);
  return documentUrl(input);
}

// Keeps the site's fetch as it is, only remembering which failures came from other origins.
function watchSiteFetch() {
  if (typeof window.fetch !== "function") return;
  nativeFetch = window.fetch;
  if (!contentRole) return;
  const original = window.fetch;
  window.fetch = function fetch(...args) {
    const pending = original.apply(this === undefined ? window : this, args);
    const url = requestUrl(args[0]);
    if (url && url.origin === PUBLIC_ORIGIN) return pending;
    return pending.catch((error) => {
      if (error !== null && typeof error === "object") foreignFetchFailures.add(error);
      throw error;
    });
  };
}

function isServiceResourceFailure(target) {
  if (!target || typeof target.getAttribute !== "function") return false;
  const tag = String(target.tagName || "").toLowerCase();
  let address = null;
  if (tag === "script") address = target.getAttribute("src");
  else if (tag === "link" && /(^|\s)stylesheet(\s|$)/i.test(target.getAttribute("rel") || "")) {
    address = target.getAttribute("href");
  }
  if (!address) return false;
  const url = documentUrl(address);
  return Boolean(url) && url.origin === PUBLIC_ORIGIN;
}

function isFetchFailure(reason) {
  return (
    reason instanceof TypeError &&
    !foreignFetchFailures.has(reason) &&
    FETCH_FAILURE_MESSAGE.test(String(reason.message))
  );
}

// Failure counting that works without the interface: resource errors and failed requests.
export function installFailureListeners() {
  watchSiteFetch();
  window.addEventListener(
    "error",
    (event) => {
      if (isServiceResourceFailure(event.target)) noteNetworkFailure("resource_failed");
    },
    true,
  );
  window.addEventListener("unhandledrejection", (event) => {
    if (isFetchFailure(event.reason)) noteNetworkFailure("request_failed");
  });
}

// The engine's online flag follows the system's network monitor, which counts the network as
// available only while a default route exists. A proxy on loopback, a VPN with routes of its own
// or a network namespace without a default route reach the service all the same, so the flag
// alone would keep such a computer "offline" for good: the content page believes it only when a
// request to the public origin fails too.
let offlineCheck = null;

async function publicOriginAnswers() {
  if (typeof nativeFetch !== "function") return false;
  const controller = new AbortController();
  const timer = window.setTimeout(() => controller.abort(), ORIGIN_PROBE_TIMEOUT_MS);
  try {
    await nativeFetch.call(window, PUBLIC_ORIGIN, {
      method: "HEAD",
      mode: "no-cors",
      cache: "no-store",
      credentials: "omit",
      signal: controller.signal,
    });
    return true;
  } catch {
    return false;
  } finally {
    window.clearTimeout(timer);
  }
}

// A request that a navigation of the page cancels fails as a lost connection does; one more a
// moment later tells the two apart (by then the page is gone, or its next load is under way and
// the request goes through), so a page being left does not report the computer offline.
async function publicOriginAnswersTwice() {
  if (await publicOriginAnswers()) return true;
  await new Promise((resolve) => window.setTimeout(resolve, OFFLINE_RECHECK_MS));
  return publicOriginAnswers();
}

function confirmOffline() {
  offlineCheck ??= publicOriginAnswersTwice().then((answered) => {
    offlineCheck = null;
    return !answered && navigator.onLine === false;
  });
  return offlineCheck;
}

export function syncNetwork() {
  if (navigator.onLine !== false) {
    drawNetworkDot(true);
    return;
  }
  // The local documents may not connect anywhere; the content page checks and reports.
  if (!contentRole) {
    drawNetworkDot(false);
    return;
  }
  confirmOffline().then((offline) => {
    drawNetworkDot(!offline);
    if (offline) noteNetworkFailure("offline", true);
  });
}

export async function probePublicOrigin(immediate = false) {
  if (document.hidden) return;
  if (originProbePending || typeof nativeFetch !== "function") return;
  originProbePending = true;
  const controller = new AbortController();
  let timedOut = false;
  const timer = window.setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, ORIGIN_PROBE_TIMEOUT_MS);
  try {
    const response = await nativeFetch.call(window, PUBLIC_ORIGIN, {
      method: "HEAD",
      cache: "no-store",
      credentials: "omit",
      redirect: "follow",
      signal: controller.signal,
    });
    if (response.status >= 500) noteNetworkFailure("server_error", immediate);
    else noteNetworkSuccess();
  } catch {
    // A slow site is no outage: only a failure before the time limit counts.
    if (!timedOut) noteNetworkFailure("request_failed", immediate);
  } finally {
    window.clearTimeout(timer);
    originProbePending = false;
  }
}

export function setupNetwork() {
  window.addEventListener("online", () => {
    syncNetwork();
    if (chromeRole) navigateAction("network-online", {});
    if (contentRole) probePublicOrigin(true);
  });
  window.addEventListener("offline", syncNetwork);
}

export function startOriginProbes() {
  if (!contentRole) return;
  window.setTimeout(() => probePublicOrigin(false), ORIGIN_PROBE_FIRST_DELAY_MS);
  window.setInterval(() => probePublicOrigin(false), ORIGIN_PROBE_INTERVAL_MS);
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden) probePublicOrigin(false);
  });
}
