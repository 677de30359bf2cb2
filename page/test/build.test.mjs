import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { JSDOM } from "jsdom";

import { buildPage, VOCABULARY_PATH } from "../build.mjs";
import { BuildError, bundleModules } from "../tools/bundle.mjs";
import { checkMessages, checkPlaceholders, checkReferences, PLACEHOLDERS } from "../tools/checks.mjs";
import { assetsSource } from "../tools/cpp.mjs";
import { LOCALES } from "../src/locales.js";
import { messages } from "../src/messages.js";
import { builtPage, fillPlaceholders, flushMicrotasks } from "./helpers/page.mjs";

const SRC = join(dirname(fileURLToPath(import.meta.url)), "..", "src");

function count(text, needle) {
  return text.split(needle).length - 1;
}

test("the template holds each quoted placeholder once, in native code's order", async () => {
  const { script } = await builtPage();
  let previous = -1;
  for (const name of PLACEHOLDERS) {
    assert.equal(count(script, name), 1, name);
    const at = script.indexOf(`"${name}"`);
    assert.ok(at > previous, `${name} in order`);
    previous = at;
  }
  const filled = fillPlaceholders(script, { token: "t", settings: {}, version: "1.9.8", appearance: {}, role: "chrome" });
  assert.equal(count(filled, "__QIV_"), 0);
  assert.match(filled, /const desktopRole = "chrome";/);
  assert.match(filled, /const initialNativeSettings = \{\};/);
});

test("the public origin comes from the build setting", async () => {
  const { script } = await buildPage({ publicRoot: "https://video.example/" });
  assert.match(script, /const PUBLIC_ORIGIN = "https:\/\/video\.example";/);
  const roots = ["http://qiv.test/", "https://qiv.test", "https://qiv.test:8443/", "https://qiv.test/sub/", "not a url"];
  for (const publicRoot of roots) {
    await assert.rejects(buildPage({ publicRoot }), BuildError, publicRoot);
  }
});

test("the placeholder check refuses a missing, repeated or reordered placeholder", () => {
  const quoted = PLACEHOLDERS.map((name) => `"${name}"`);
  assert.doesNotThrow(() => checkPlaceholders(quoted.join(";")));
  const broken = [
    quoted.slice(1).join(";"),
    [...quoted, quoted[0]].join(";"),
    [quoted[1], quoted[0], ...quoted.slice(2)].join(";"),
    [...quoted, "__QIV_OTHER__"].join(";"),
  ];
  for (const script of broken) assert.throws(() => checkPlaceholders(script), BuildError, script);
});

test("the message check refuses locales that differ from English", () => {
  const clone = () => Object.fromEntries(LOCALES.map((locale) => [locale, { ...messages[locale] }]));
  assert.doesNotThrow(() => checkMessages(clone(), LOCALES));
  const breakers = {
    "a missing key": (table) => delete table.ja.close,
    "another order": (table) => {
      const { back, ...rest } = table.ko;
      table.ko = { ...rest, back };
    },
    "an unknown placeholder": (table) => (table.vi.close = "Đóng {name}"),
    "a missing placeholder": (table) => (table["zh-CN"].activeDownloads = "正在进行"),
    "an empty text": (table) => (table["zh-TW"].home = " "),
    "a translated product name": (table) => (table.ja.recoveryTitle = "キヴビデオに接続できません"),
  };
  for (const [name, breakTable] of Object.entries(breakers)) {
    const table = clone();
    breakTable(table);
    assert.throws(() => checkMessages(table, LOCALES), BuildError, name);
  }
});

test("the reference check refuses unknown icons and message keys", () => {
  const icons = { close: "<svg></svg>" };
  const ok = [{ name: "a.js", text: 'icon("close"); copy.home;' }];
  assert.doesNotThrow(() => checkReferences(ok, icons, messages.en));
  assert.throws(() => checkReferences([{ name: "a.js", text: 'icon("nope")' }], icons, messages.en), BuildError);
  assert.throws(() => checkReferences([{ name: "a.js", text: "copy.nope" }], icons, messages.en), BuildError);
});

test("the bundler refuses imports it cannot join", () => {
  const join = (modules) => () => bundleModules(modules);
  assert.throws(join([{ name: "a.js", text: 'import { x } from "./b.js";\n' }]), BuildError);
  assert.throws(join([{ name: "a.js", text: 'import { x } from "./b.js";\n' }, { name: "b.js", text: "export const y = 1;\n" }]), BuildError);
  assert.throws(join([{ name: "a.js", text: "export default 1;\n" }]), BuildError);
  assert.throws(join([{ name: "a.js", text: "const x = 1;\n" }, { name: "b.js", text: "function x() {}\n" }]), BuildError);
  const body = bundleModules([
    { name: "b.js", text: "export const y = 1;\n" },
    { name: "a.js", text: 'import { y } from "./b.js";\nexport function f() { return y; }\n' },
  ]);
  assert.doesNotMatch(body, /\bimport\b|\bexport\b/);
});

test("every icon is a 24-unit line drawing and the icons from chat to dashboard are Lucide's", async () => {
  const { script } = await builtPage();
  const icons = JSON.parse(script.match(/const icons = (\{[\s\S]*?\n\});/)[1]);
  const names = Object.keys(icons);
  assert.equal(names.length, 54);
  assert.deepEqual(names.slice(names.indexOf("chat")), [
    "chat", "bot", "send", "megaphone", "logs", "wrench", "barChart", "lineChart", "review", "key", "database",
    "devices", "bag", "mail", "rss", "users", "userBan", "signIn", "external", "update", "dashboard",
  ]);
  const { window } = new JSDOM("");
  for (const [name, markup] of Object.entries(icons)) {
    const holder = window.document.createElement("div");
    holder.innerHTML = markup;
    const svg = holder.firstElementChild;
    assert.equal(svg.localName, "svg", name);
    assert.equal(svg.getAttribute("viewBox"), "0 0 24 24", name);
    assert.equal(svg.getAttribute("aria-hidden"), "true", name);
    assert.equal(svg.getAttribute("stroke-width"), "1.75", name);
    assert.equal(svg.getAttribute("stroke-linecap"), "round", name);
    assert.ok(svg.children.length > 0, name);
    for (const shape of svg.children) assert.equal(shape.getAttribute("vector-effect"), "non-scaling-stroke", name);
  }
  assert.match(script, /ISC License/);
});

test("the local document is the fixed 446-byte transparent page", async () => {
  const { localPageDocument } = await builtPage();
  assert.equal(Buffer.byteLength(localPageDocument), 446);
  assert.doesNotMatch(localPageDocument, />\s+</);
  const { window } = new JSDOM(localPageDocument);
  const { document } = window;
  assert.equal(document.title, "Qiv Video");
  assert.equal(document.querySelector('meta[charset]').getAttribute("charset"), "utf-8");
  assert.equal(
    document.querySelector('meta[http-equiv="Content-Security-Policy"]').getAttribute("content"),
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'",
  );
  assert.equal(document.querySelector("style").textContent, "html,body{margin:0;min-height:100%;background:transparent;overflow:hidden}");
  assert.equal(document.body.childNodes.length, 0);
});

test("the language switch script stores the locale, sets the site's cookie and reloads", async () => {
  const { localeSwitchScript } = await builtPage();
  assert.equal(count(localeSwitchScript, "{}"), 2);
  assert.ok(localeSwitchScript.indexOf("{}") === localeSwitchScript.indexOf("const locale = {}") + "const locale = ".length);
  const script = localeSwitchScript.replace("{}", JSON.stringify("zh-TW"));
  let reloads = 0;
  const { window } = new JSDOM("", {
    url: "https://qiv.test/tags_search",
    runScripts: "outside-only",
  });
  const { implementation } = await import("jsdom/lib/jsdom/living/window/Location-impl.js");
  const reload = implementation.prototype.reload;
  implementation.prototype.reload = () => {
    reloads += 1;
  };
  try {
    window.eval(script);
  } finally {
    implementation.prototype.reload = reload;
  }
  await flushMicrotasks();
  assert.equal(window.localStorage.getItem("qiv.desktop.locale"), "zh-TW");
  assert.match(window.document.cookie, /(^|; )bemtaro\.locale=zh-TW(;|$)/);
  assert.equal(reloads, 1);
});

test("the C++ source holds every text exactly, whatever the text contains", () => {
  const tricky = 'x = ")qivpage" + ")qivpage0";';
  const source = assetsSource({ script: tricky, localPageDocument: "<p>", localeSwitchScript: "{}", notice: "notice" });
  const literal = source.match(/kDesktopPageScript\[\] = R"([^(]*)\(/);
  assert.ok(literal, "raw literal");
  const delimiter = literal[1];
  assert.ok(!tricky.includes(`)${delimiter}"`));
  assert.ok(source.includes(`R"${delimiter}(${tricky})${delimiter}"`));
  assert.match(source, /std::string_view desktop_page_script\(\)/);
  assert.match(source, /std::string_view local_page_document\(\)/);
  assert.match(source, /std::string_view locale_switch_script\(\)/);
});

test("the build refuses an action kind or key the vocabulary does not have", async () => {
  const source = (name) => readFileSync(join(SRC, name), "utf8");
  const planted = {
    "an unknown kind": { "network.js": source("network.js").replace('navigateAction("network-online"', 'navigateAction("network-onlin"') },
    "an unknown key": { "links.js": source("links.js").replace("{ active }", "{ active, on: true }") },
    "a key of another kind": { "toolbar.js": source("toolbar.js").replace('{ command: "reload" }', '{ command: "reload", id: "x" }') },
    "an unknown state report": { "site-menu.js": source("site-menu.js").replace('createStateReport("content-menu")', 'createStateReport("site-menu")') },
    "an unknown coalesced kind": { "channel.js": source("channel.js").replace('"chrome-overlay",', '"chrome-overlays",') },
    "an event native code does not send": { "constants.js": source("constants.js").replace('reset: "qiv-video-desktop-reset"', 'reset: "qiv-video-desktop-resets"') },
  };
  for (const [name, sources] of Object.entries(planted)) {
    const [file, text] = Object.entries(sources)[0];
    assert.notEqual(text, source(file), `${name}: the plant took`);
    await assert.rejects(buildPage({ sources }), (error) => error instanceof BuildError && error.message.includes(file), name);
  }
  await assert.rejects(buildPage({ sources: planted["an unknown kind"] }), {
    message: 'network.js sends the action "network-onlin", which the vocabulary does not have',
  });
});

test("the build refuses a vocabulary that does not hold together", async () => {
  const vocabulary = JSON.parse(readFileSync(VOCABULARY_PATH, "utf8"));
  const dir = mkdtempSync(join(tmpdir(), "qiv-vocabulary-"));
  const broken = {
    "a kind twice": (v) => v.actions.push({ ...v.actions[0] }),
    "a required key it does not have": (v) => v.actions[0].required.push("missing"),
    "an unknown sender": (v) => (v.actions[0].senders = ["window"]),
    "the token as a key of its own": (v) => v.actions[0].keys.push("token"),
    "a command rule for a kind main cannot send": (v) => (v.actions.find((row) => row.kind === "app-update").mainCommand = "check"),
  };
  try {
    for (const [name, breakIt] of Object.entries(broken)) {
      const copy = structuredClone(vocabulary);
      breakIt(copy);
      const path = join(dir, "vocabulary.json");
      writeFileSync(path, JSON.stringify(copy));
      await assert.rejects(buildPage({ vocabularyPath: path }), (error) => error instanceof BuildError && error.message.startsWith("vocabulary: "), name);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("the native rows are the vocabulary's, the token first and the acknowledgements last", async () => {
  const { vocabularyCpp } = await buildPage();
  assert.match(vocabularyCpp, /^\/\/ Generated by page\/build\.mjs from src\/desktop_actions\/vocabulary\.json/);
  assert.ok(vocabularyCpp.includes('constexpr std::string_view kKeys0[] = {"token", "status"};'));
  assert.ok(
    vocabularyCpp.includes(
      '{"chrome-command", kKeys7, kRequired7, ViewSet{View::Main, View::Chrome, View::Sidebar}, PortRule::Refused, "login", Admission::Token},',
    ),
  );
  assert.match(vocabularyCpp, /\{"network-online", kKeys6, \{\}, ViewSet\{View::Chrome, View::Sidebar\}, PortRule::Refused, "", Admission::Token\},/);
  assert.match(vocabularyCpp, /constexpr std::string_view kKeys22\[\] = \{"ticket", "nonce"\};/);
  assert.match(vocabularyCpp, /\{"auth-failed", kKeys24, kRequired24, ViewSet\{View::Main\}, PortRule::Refused, "", Admission::SignInRecord\},/);
});

test("the page events' names reach native code as one constant each", async () => {
  const { pageEventsCpp } = await buildPage();
  assert.match(pageEventsCpp, /^\/\/ Generated by page\/build\.mjs from src\/desktop_actions\/vocabulary\.json/);
  for (const line of [
    'inline constexpr std::string_view APPEARANCE_PREVIEW_EVENT = "qiv-video-desktop-appearance-preview";',
    'inline constexpr std::string_view NETWORK_DIAGNOSTICS_EVENT = "qiv-video-desktop-network-diagnostics";',
    'inline constexpr std::string_view ACTION_DECIDED_EVENT = "qiv-video-desktop-action-decided";',
  ]) {
    assert.ok(pageEventsCpp.includes(line), line);
  }
});

test("native code names a page event only through the vocabulary's constants", () => {
  const nativeDir = join(SRC, "..", "..", "src");
  for (const entry of readdirSync(nativeDir, { recursive: true })) {
    if (!/\.(cpp|h)$/.test(entry)) continue;
    const lines = readFileSync(join(nativeDir, entry), "utf8").split("\n");
    lines.forEach((line, index) => {
      if (/^\s*\/\//.test(line)) return;
      const named = line.match(/["'](qiv-video-desktop-[a-z-]+)["']/);
      assert.ok(!named, `${entry}:${index + 1} spells the page event "${named?.[1]}" instead of its constant`);
    });
  }
});
