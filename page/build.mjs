#!/usr/bin/env node
// Builds the desktop page script from src/ and writes it, with the local toolbar and sidebar
// document and the language switch script, into one C++ source for the native code.
//
//   node build.mjs --out DIR [--public-root https://host/] [--user-center-host HOST]
//
// Writes DIR/page_assets.cpp, DIR/action_vocabulary.inc and DIR/page_events.inc (the page
// channel's rows and event names for the native code, from src/desktop_actions/vocabulary.json)
// and DIR/desktop-page.js (the script template, for the tests).
// Fails, writing nothing, when a check does not hold.

import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import vm from "node:vm";

import { BuildError, bundleModules } from "./tools/bundle.mjs";
import { checkMessages, checkPlaceholders, checkReferences } from "./tools/checks.mjs";
import { assetsSource } from "./tools/cpp.mjs";
import { renderIcons } from "./tools/icons.mjs";
import { checkPageActions, pageEventsSource, readVocabulary, vocabularySource } from "./tools/vocabulary.mjs";

const PAGE_DIR = dirname(fileURLToPath(import.meta.url));
const SRC_DIR = join(PAGE_DIR, "src");
const LUCIDE_DIR = join(PAGE_DIR, "node_modules", "lucide-static");
export const VOCABULARY_PATH = join(PAGE_DIR, "..", "src", "desktop_actions", "vocabulary.json");

export const DEFAULT_PUBLIC_ROOT = "https://qiv.test/";
export const DEFAULT_USER_CENTER_HOST = "user.qiv.test";
export const LOCAL_PAGE_DOCUMENT_BYTES = 446;

// Bundle order: tables and helpers first, the entry module last. The build writes config.js
// from its options (the file in src/ holds the demo value, for tests that import modules) and
// icons.js from src/icon-shapes.js.
const MODULES = [
  "constants.js",
  "config.js",
  "locales.js",
  "text.js",
  "messages/en.js",
  "messages/zh-CN.js",
  "messages/zh-TW.js",
  "messages/vi.js",
  "messages/ja.js",
  "messages/ko.js",
  "messages.js",
  "icons.js",
  "markup.js",
  "urls.js",
  "channel.js",
  "host.js",
  "style.js",
  "surfaces.js",
  "chrome-state.js",
  "chips.js",
  "diagnosis-card.js",
  "downloads.js",
  "toolbar.js",
  "update-section.js",
  "settings.js",
  "network.js",
  "diagnostics.js",
  "recovery.js",
  "sidebar.js",
  "links.js",
  "appearance.js",
  "page-status.js",
  "site-menu.js",
  "site-shell.js",
  "theme.js",
  "content-state.js",
  "mount.js",
  "main.js",
];

function parsePublicRoot(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    throw new BuildError(`--public-root is not a URL: ${text}`);
  }
  if (url.protocol !== "https:" || url.port !== "" || url.username !== "" || url.password !== "") {
    throw new BuildError(`--public-root must be an https URL without a port or user: ${text}`);
  }
  if (url.pathname !== "/" || url.search !== "" || url.hash !== "" || !text.endsWith("/")) {
    throw new BuildError(`--public-root must be the origin's root with a trailing slash: ${text}`);
  }
  return url.origin;
}

function parseHost(text) {
  if (!/^[a-z0-9.-]+$/i.test(text)) throw new BuildError(`--user-center-host is not a host name: ${text}`);
  return text.toLowerCase();
}

function readText(path) {
  return readFileSync(path, "utf8").replace(/\r\n?/g, "\n");
}

// A fixed asset kept in a file; a final line break of the file is not part of it.
function readAsset(name) {
  return readText(join(PAGE_DIR, "assets", name)).replace(/\n$/, "");
}

function lucidePackage() {
  let nodes;
  let manifest;
  let licence;
  try {
    nodes = JSON.parse(readFileSync(join(LUCIDE_DIR, "icon-nodes.json"), "utf8"));
    manifest = JSON.parse(readFileSync(join(LUCIDE_DIR, "package.json"), "utf8"));
    licence = readText(join(LUCIDE_DIR, "LICENSE"));
  } catch (error) {
    throw new BuildError(`lucide-static is not installed (run "npm ci" in page/): ${error.message}`);
  }
  return { nodes, version: manifest.version, licence };
}

async function importSource(name) {
  return import(pathToFileURL(join(SRC_DIR, name)).href);
}

// `sources` replaces the text of source modules by name (for the build's own tests).
export async function buildPage({
  publicRoot = DEFAULT_PUBLIC_ROOT,
  userCenterHost = DEFAULT_USER_CENTER_HOST,
  vocabularyPath = VOCABULARY_PATH,
  sources = {},
} = {}) {
  const publicOrigin = parsePublicRoot(publicRoot);
  // Checked with the other settings; the script itself works on the public origin alone.
  parseHost(userCenterHost);

  const lucide = lucidePackage();
  const { ICON_SOURCES } = await importSource("icon-shapes.js");
  const { icons } = renderIcons(ICON_SOURCES, lucide.nodes);
  const { LOCALES } = await importSource("locales.js");
  const { messages } = await importSource("messages.js");
  checkMessages(messages, LOCALES);

  const generated = {
    "config.js": `// The service's public origin, from the build setting PUBLIC_ROOT.\nexport const PUBLIC_ORIGIN = ${JSON.stringify(publicOrigin)};\n`,
    "icons.js": `// Icon name to SVG markup.\nexport const icons = ${JSON.stringify(icons, null, 2)};\n`,
  };
  const modules = MODULES.map((name) => ({ name, text: generated[name] ?? sources[name] ?? readText(join(SRC_DIR, name)) }));
  checkReferences(modules, icons, messages.en);
  const vocabulary = readVocabulary(vocabularyPath);
  checkPageActions(modules, vocabulary);

  const notice = `Icon shapes from lucide-static ${lucide.version}:\n\n${lucide.licence.trim()}`;
  if (notice.includes("*/")) throw new BuildError("the licence notice cannot be held in a comment");
  const script = `/*!\n${notice}\n*/\n(function () {\n"use strict";\n\n${bundleModules(modules)}})();\n`;
  checkPlaceholders(script);
  try {
    new vm.Script(script, { filename: "desktop-page.js" });
  } catch (error) {
    throw new BuildError(`the assembled script does not compile: ${error.message}`);
  }

  const localPageDocument = readAsset("local-page.html");
  if (Buffer.byteLength(localPageDocument, "utf8") !== LOCAL_PAGE_DOCUMENT_BYTES) {
    throw new BuildError(`assets/local-page.html must be exactly ${LOCAL_PAGE_DOCUMENT_BYTES} bytes`);
  }
  const localeSwitchScript = readAsset("locale-switch.js");
  if (localeSwitchScript.split("const locale = {};").length !== 2 || localeSwitchScript.includes("\n")) {
    throw new BuildError('assets/locale-switch.js must be one line with one "const locale = {};" slot');
  }

  return {
    script,
    localPageDocument,
    localeSwitchScript,
    cpp: assetsSource({ script, localPageDocument, localeSwitchScript, notice }),
    vocabularyCpp: vocabularySource(vocabulary),
    pageEventsCpp: pageEventsSource(vocabulary),
  };
}

function parseArguments(argv) {
  const options = {};
  for (let index = 0; index < argv.length; index += 1) {
    const flag = argv[index];
    const value = argv[index + 1];
    if (!["--out", "--public-root", "--user-center-host"].includes(flag) || value === undefined) {
      throw new BuildError(`usage: node build.mjs --out DIR [--public-root URL] [--user-center-host HOST] (at "${flag}")`);
    }
    options[flag] = value;
    index += 1;
  }
  if (!options["--out"]) throw new BuildError("--out is required");
  return options;
}

async function main() {
  try {
    const options = parseArguments(process.argv.slice(2));
    const result = await buildPage({
      publicRoot: options["--public-root"] ?? DEFAULT_PUBLIC_ROOT,
      userCenterHost: options["--user-center-host"] ?? DEFAULT_USER_CENTER_HOST,
    });
    const out = options["--out"];
    mkdirSync(out, { recursive: true });
    writeFileSync(join(out, "desktop-page.js"), result.script);
    writeFileSync(join(out, "page_assets.cpp"), result.cpp);
    writeFileSync(join(out, "action_vocabulary.inc"), result.vocabularyCpp);
    writeFileSync(join(out, "page_events.inc"), result.pageEventsCpp);
  } catch (error) {
    if (!(error instanceof BuildError)) throw error;
    process.stderr.write(`page build failed: ${error.message}\n`);
    process.exitCode = 1;
  }
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) await main();
