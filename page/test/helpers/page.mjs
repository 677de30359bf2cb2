// Loads the built page script into jsdom the way a web view runs it: filled like native code
// fills it, evaluated at document start, with a controllable clock and recorded actions.
import { createRequire } from "node:module";
import { JSDOM } from "jsdom";

import { buildPage } from "../../build.mjs";

const require = createRequire(import.meta.url);

export const PUBLIC_ROOT = "https://qiv.test/";
export const PUBLIC_ORIGIN = "https://qiv.test";
export const USER_CENTER_ORIGIN = "https://user.qiv.test";
// The web views give the local scheme an origin with its own storage; jsdom gives a custom
// scheme an opaque origin without one, so the local documents load from a plain origin here.
export const LOCAL_URL = "http://localhost/";
export const CONTENT_TOKEN = "c".repeat(32);
export const LOCAL_TOKEN = "1".repeat(32);

export const DEFAULT_APPEARANCE = {
  increaseContrast: false,
  material: "vibrancy",
  platform: "linux",
  reduceMotion: false,
  reduceTransparency: false,
  settings: { backgroundOpacity: 55, blurPx: 30, glassEnabled: true, version: 1 },
};

let built = null;

export async function builtPage() {
  built ??= await buildPage({ publicRoot: PUBLIC_ROOT });
  return built;
}

const PLACEHOLDER_ORDER = [
  ["__QIV_NATIVE_TOKEN__", "token"],
  ["__QIV_DOWNLOAD_SETTINGS__", "settings"],
  ["__QIV_DESKTOP_VERSION__", "version"],
  ["__QIV_DESKTOP_APPEARANCE__", "appearance"],
  ["__QIV_DESKTOP_ROLE__", "role"],
];

// Replaces each quoted placeholder, quotes included, by JSON text, in native code's order.
export function fillPlaceholders(template, values) {
  let script = template;
  for (const [name, key] of PLACEHOLDER_ORDER) {
    script = script.split(`"${name}"`).join(JSON.stringify(values[key]));
  }
  return script;
}

// jsdom cannot navigate; the page's actions are top-level navigations, so they are recorded.
const navigationLog = new WeakMap();
// Native code answers each action in a task of its own once it has decided it.
const actionAnswers = new WeakMap();
const LocationImpl = require("jsdom/lib/jsdom/living/window/Location-impl.js").implementation;
const originalNavigate = LocationImpl.prototype._locationObjectNavigate;
const originalReload = LocationImpl.prototype.reload;
LocationImpl.prototype._locationObjectNavigate = function record(url, options) {
  const log = navigationLog.get(this._relevantDocument._defaultView);
  if (!log) return originalNavigate.call(this, url, options);
  const href = require("whatwg-url").serializeURL(url);
  log.push({ kind: "navigate", href });
  const params = new URL(href).searchParams;
  if (params.has("__qiv_action")) actionAnswers.get(this._relevantDocument._defaultView)?.(params.get("__qiv_id") ?? "");
};
LocationImpl.prototype.reload = function recordReload() {
  const log = navigationLog.get(this._relevantDocument._defaultView);
  if (!log) return originalReload.call(this);
  log.push({ kind: "reload" });
};

export function flushMicrotasks() {
  return new Promise((resolve) => setImmediate(resolve));
}

// Timers and animation frames under the test's control.
class FakeClock {
  constructor() {
    this.now = 0;
    this.nextId = 1;
    this.timers = new Map();
    this.frames = new Map();
  }

  install(window) {
    window.setTimeout = (fn, delay = 0) => this.addTimer(fn, delay, false);
    window.setInterval = (fn, delay = 0) => this.addTimer(fn, delay, true);
    window.clearTimeout = (id) => this.timers.delete(id);
    window.clearInterval = (id) => this.timers.delete(id);
    window.requestAnimationFrame = (fn) => {
      const id = this.nextId++;
      this.frames.set(id, fn);
      return id;
    };
    window.cancelAnimationFrame = (id) => this.frames.delete(id);
  }

  addTimer(fn, delay, repeat) {
    const id = this.nextId++;
    const wait = Math.max(0, Number(delay) || 0);
    this.timers.set(id, { fn, at: this.now + wait, wait, repeat });
    return id;
  }

  // Runs the timers due within the next `ms` milliseconds, in time order.
  async tick(ms = 0) {
    const end = this.now + ms;
    await flushMicrotasks();
    for (;;) {
      let nextId = null;
      let next = null;
      for (const [id, timer] of this.timers) {
        if (timer.at <= end && (!next || timer.at < next.at)) {
          nextId = id;
          next = timer;
        }
      }
      if (!next) break;
      this.now = Math.max(this.now, next.at);
      if (next.repeat) next.at = this.now + Math.max(1, next.wait);
      else this.timers.delete(nextId);
      next.fn();
      await flushMicrotasks();
    }
    this.now = end;
    await flushMicrotasks();
  }

  // Runs the earliest timer alone: one task of the page.
  async runNextTask() {
    let nextId = null;
    let next = null;
    for (const [id, timer] of this.timers) {
      if (!next || timer.at < next.at) {
        nextId = id;
        next = timer;
      }
    }
    if (!next) return false;
    this.now = Math.max(this.now, next.at);
    if (next.repeat) next.at = this.now + Math.max(1, next.wait);
    else this.timers.delete(nextId);
    next.fn();
    await flushMicrotasks();
    return true;
  }

  async frame() {
    const callbacks = [...this.frames.values()];
    this.frames.clear();
    for (const callback of callbacks) callback(this.now);
    await flushMicrotasks();
  }
}

function parseAction(href) {
  const url = new URL(href);
  const values = {};
  for (const [key, value] of url.searchParams) values[key] = value;
  const { __qiv_action: kind, __qiv_id: id, token, ...rest } = values;
  // The keys as native code reads them: the answer id is taken out before.
  const keys = [...url.searchParams.keys()].filter((key) => key !== "__qiv_id");
  return { kind, id, token, values: rest, href, keys };
}

// Loads one document with the page script of a role.
//   role: "content" | "chrome" | "sidebar"; url; html: the document's markup;
//   appearance, settings, token: injected values; language, onLine, cookie, storage: browser state;
//   fetch: stands in for window.fetch; navigationStatus: the response status WebKit exposes;
//   matchMedia: query text -> boolean; beforeScript(window): last chance before the script runs;
//   answerActions: false when native code answers no action (the test answers with `answerAction`).
export async function loadPage(options = {}) {
  const role = options.role ?? "content";
  const url = options.url ?? (role === "content" ? `${PUBLIC_ORIGIN}/` : LOCAL_URL);
  const token = options.token ?? (role === "content" ? CONTENT_TOKEN : LOCAL_TOKEN);
  const { script: template } = await builtPage();
  const script = fillPlaceholders(template, {
    token,
    settings: options.settings ?? { concurrentFiles: 2, resume: true, retries: 5, threads: 4, version: 1 },
    version: options.version ?? "1.9.8",
    appearance: options.appearance ?? DEFAULT_APPEARANCE,
    role,
  });
  const clock = new FakeClock();
  // Answers with the id of the action sent last, unless told another.
  const lastActionId = () => {
    const sent = log.filter((entry) => entry.kind === "navigate").map((entry) => parseAction(entry.href));
    return sent.at(-1)?.id ?? "";
  };
  const answerAction = (window, id = lastActionId()) =>
    window.dispatchEvent(new window.CustomEvent("qiv-video-desktop-action-decided", { detail: { token, id } }));
  const log = [];
  const shadowRoots = new WeakMap();
  const markup = options.html ?? "<!doctype html><html><head><title>Qiv Video</title></head><body><main></main></body></html>";

  const dom = new JSDOM(markup, {
    url,
    runScripts: "outside-only",
    pretendToBeVisual: true,
    beforeParse(window) {
      navigationLog.set(window, log);
      if (options.answerActions !== false) {
        actionAnswers.set(window, (id) => clock.addTimer(() => answerAction(window, id), 0, false));
      }
      clock.install(window);
      Object.defineProperty(window.navigator, "language", { configurable: true, get: () => options.language ?? "en-US" });
      let onLine = options.onLine ?? true;
      Object.defineProperty(window.navigator, "onLine", { configurable: true, get: () => onLine });
      window.__setOnLine = (value) => {
        onLine = value;
      };
      if (options.cookie) window.document.cookie = options.cookie;
      for (const [key, value] of Object.entries(options.storage ?? {})) window.localStorage.setItem(key, value);
      if (options.fetch) window.fetch = options.fetch;
      const status = options.navigationStatus;
      window.performance.getEntriesByType = (type) =>
        type === "navigation" && status !== undefined ? [{ responseStatus: status }] : [];
      const queries = options.matchMedia ?? {};
      window.matchMedia = (query) => ({
        matches: Boolean(queries[query]),
        media: query,
        addEventListener() {},
        removeEventListener() {},
      });
      const attachShadow = window.Element.prototype.attachShadow;
      window.Element.prototype.attachShadow = function capture(init) {
        const root = attachShadow.call(this, init);
        shadowRoots.set(this, root);
        return root;
      };
      options.beforeScript?.(window);
      window.eval(script);
    },
  });
  await flushMicrotasks();
  const { window } = dom;

  return {
    dom,
    window,
    document: window.document,
    clock,
    log,
    actions: () => log.filter((entry) => entry.kind === "navigate").map((entry) => parseAction(entry.href)),
    actionsOf: (kind) =>
      log.filter((entry) => entry.kind === "navigate").map((entry) => parseAction(entry.href)).filter((action) => action.kind === kind),
    host: () => window.document.getElementById("qiv-desktop-chrome"),
    shadow: () => {
      const element = window.document.getElementById("qiv-desktop-chrome");
      return element ? shadowRoots.get(element) : null;
    },
    // Mounts through the timer path and lets the queued actions leave.
    async mount() {
      await clock.tick(250);
      await clock.tick(0);
    },
    // Lets the queued actions leave and what they started run.
    async settle() {
      await clock.tick(0);
      await clock.tick(0);
    },
    answerAction: (id) => answerAction(window, id),
    dispatchNative(name, detail) {
      window.dispatchEvent(new window.CustomEvent(name, { detail }));
    },
    // Stops the page's timers; the window itself is left to the garbage collector.
    close() {
      clock.timers.clear();
      clock.frames.clear();
    },
  };
}
