import { ACTION_ANSWER_TIMEOUT_MS, ACTION_ENDPOINT, NATIVE_EVENTS, NAVIGATION_HOLD_MS, nativeToken } from "./constants.js";

// State reports of which at most one copy waits in the queue; every other kind is a command
// and is never dropped.
export const COALESCED_ACTIONS = new Set([
  "appearance-preview",
  "chrome-overlay",
  "chrome-state",
  "content-fullscreen",
  "content-menu",
  "content-state",
]);

const actionQueue = [];
let actionTimer = 0;
// While the document is being navigated away (the engine has let the navigation through and
// fires "beforeunload"), an action's navigation would stop that load and then be cancelled
// itself, leaving the page where it was: actions wait until the document is gone, or until it
// turns out to stay (a download, a failed load) after NAVIGATION_HOLD_MS.
let holdTimer = 0;
// The id of the action whose answer is awaited. Random, so a frame that sends an action of its
// own (answered with the id it chose) cannot guess it and release the queue early.
let awaitedId = "";

function newActionId() {
  const bytes = new Uint8Array(8);
  window.crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// Only non-empty strings, finite numbers and booleans travel; anything else leaves its key out.
function actionValueText(value) {
  if (typeof value === "string") return value === "" ? null : value;
  if (typeof value === "number") return Number.isFinite(value) ? String(value) : null;
  if (typeof value === "boolean") return value ? "true" : "false";
  return null;
}

export function actionUrl(kind, values, id = "") {
  const url = new URL(ACTION_ENDPOINT);
  url.searchParams.set("__qiv_action", kind);
  url.searchParams.set("token", nativeToken);
  if (id !== "") url.searchParams.set("__qiv_id", id);
  const source = values && typeof values === "object" ? values : {};
  for (const key of Object.keys(source)) {
    const text = actionValueText(source[key]);
    if (text !== null) url.searchParams.set(key, text);
  }
  return url.href;
}

// WebKit keeps only the last navigation scheduled within one task, and never frees one that a
// newer navigation replaces while native code is still deciding it. So an action leaves only
// when none is waiting for its answer: the first at once, each further one on the answer to the
// last (`qiv-video-desktop-action-decided`), or after ACTION_ANSWER_TIMEOUT_MS without one.
// `actionTimer` is that time-out while an answer is awaited; only the answer that echoes the
// id of the action sent last counts.
export function navigateAction(kind, values) {
  if (COALESCED_ACTIONS.has(kind)) {
    const waiting = actionQueue.findIndex((entry) => entry.kind === kind);
    if (waiting >= 0) actionQueue.splice(waiting, 1);
  }
  const id = newActionId();
  actionQueue.push({ kind, id, url: actionUrl(kind, values, id) });
  if (actionTimer === 0) sendNextAction();
}

function sendNextAction() {
  actionTimer = 0;
  awaitedId = "";
  if (holdTimer !== 0) return;
  const entry = actionQueue.shift();
  if (!entry) return;
  window.location.assign(entry.url);
  awaitedId = entry.id;
  actionTimer = window.setTimeout(sendNextAction, ACTION_ANSWER_TIMEOUT_MS);
}

function takeAnswer(detail) {
  if (actionTimer === 0 || detail.id !== awaitedId) return;
  window.clearTimeout(actionTimer);
  sendNextAction();
}

function releaseHold() {
  if (holdTimer === 0) return;
  window.clearTimeout(holdTimer);
  holdTimer = 0;
  if (actionTimer === 0) sendNextAction();
}

function holdWhileLeaving() {
  window.clearTimeout(holdTimer);
  holdTimer = window.setTimeout(releaseHold, NAVIGATION_HOLD_MS);
}

export function setupChannel() {
  onNativeEvent(NATIVE_EVENTS.actionDecided, (detail) => typeof detail.id === "string", takeAnswer);
  window.addEventListener("beforeunload", holdWhileLeaving);
  // Back from the back-forward cache: the navigation that left it is over.
  window.addEventListener("pageshow", (event) => {
    if (event.persisted) releaseHold();
  });
}

// A state report that is sent only when the JSON text of its values changed in this document.
export function createStateReport(kind, initialSignature = "") {
  let lastSignature = initialSignature;
  return {
    send(values, signature = JSON.stringify(values)) {
      if (signature === lastSignature) return false;
      lastSignature = signature;
      navigateAction(kind, values);
      return true;
    },
    // The receiver lost what was sent: the next send goes out even when unchanged.
    forget() {
      lastSignature = "";
    },
  };
}

// Listens for a native event. The detail must be an object that carries this view's own
// token; `accepts` checks the fields the handler needs.
export function onNativeEvent(name, accepts, handler, capture = false) {
  window.addEventListener(
    name,
    (event) => {
      if (!(event instanceof CustomEvent)) return;
      const detail = event.detail;
      if (!detail || typeof detail !== "object") return;
      if (nativeToken === "" || detail.token !== nativeToken) return;
      if (!accepts(detail)) return;
      handler(detail, event);
    },
    capture,
  );
}
